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

    char letter;
    HANDLE physicalHandle =
        nullptr;  // "\\.\PhysicalDriveN"; INVALID_HANDLE_VALUE after a failed open
    HANDLE volumeHandle = nullptr;  // "\\.\X:"; INVALID_HANDLE_VALUE after a failed open
};

// The number N of the physical drive "\\.\PhysicalDriveN" that holds the volume of `letter`, or -1.
int GetDeviceNumber(char letter);
