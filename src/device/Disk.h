// A removable medium opened by drive letter. Sectors move through the whole physical drive, so
// sector 0 is the disk's first sector; the volume handle carries the lock, dismount and unlock.
#pragma once

#include "device/RawDisk.h"

class Disk : public RawDiskBase {
  public:
    Disk(char letter, bool writeAccess);
    // Unlocks the volume (whether or not it was locked) and closes both handles.
    ~Disk() override;

    // The whole disk in sectors from a fresh geometry query; a partial last sector is not
    // counted. 0 when the query fails or the device answers 0 bytes per sector.
    std::uint64_t GetSectorCount() override;
    bool IsOpen() override;

    // The whole disk in bytes and its bytes per sector, from a fresh geometry query. A driver
    // that has no size query at all is asked for the length, and failing that the last readable
    // sector is searched for (said on standard output). False, reported, when none answers.
    bool QuerySize(std::uint64_t* bytes, DWORD* bytesPerSector);

    char letter;
    // "\\.\PhysicalDriveN" (or the volume where that is the whole disk, see
    // GetPhysicalDrivePath); INVALID_HANDLE_VALUE after a failed open
    HANDLE physicalHandle = nullptr;
    HANDLE volumeHandle = nullptr;  // "\\.\X:"; INVALID_HANDLE_VALUE after a failed open

  private:
    std::uint64_t SizeByReading();
    std::uint64_t sizeByReading_ = 0;  // found once per Disk: the search reads dozens of sectors
};

// The number N of the physical drive "\\.\PhysicalDriveN" that holds the volume of `letter`, or -1.
int GetDeviceNumber(char letter);
