// Sector devices: a handle plus a sector size, moving whole runs of sectors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/win32.h"

// Reports the calling thread's last Win32 error: its system text goes to the debugger output and,
// unchanged, to standard output. Call it right after the failed call, before any other Win32 call.
void ReportLastError();

// Abstract sector device. Sector runs are half-open: `first` up to, not including, `end`.
class RawDiskBase {
  public:
    RawDiskBase() = default;
    RawDiskBase(const RawDiskBase&) = delete;
    RawDiskBase& operator=(const RawDiskBase&) = delete;
    virtual ~RawDiskBase();

    virtual std::uint64_t GetSectorCount() = 0;
    virtual bool IsOpen();

    // A new buffer of (end - first) * sectorSize bytes holding the sectors, or null when the read
    // fails. A short read (the last, partial sector of an image file) comes back padded with
    // zeros. The byte count of one call must stay below 4 GiB.
    std::unique_ptr<BYTE[]> ReadSectors(std::uint64_t first, std::uint64_t end);

    // Writes (end - first) * sectorSize bytes from `buffer`; false when the write fails.
    bool WriteSectors(const BYTE* buffer, std::uint64_t first, std::uint64_t end);

    // Makes everything written so far durable on the device or in the file; false (reported)
    // when that fails, which means earlier writes may be lost.
    bool Flush();

    HANDLE handle = nullptr;  // sectors go through this handle; NULL when there is none
    DWORD sectorSize = 0;     // bytes per sector; 0 until the device or the owner sets it
};

// An image file as a sector device: the source of a write job (opened for reading, others may
// read it too) or the target of a back-up (created or emptied, nobody else may open it).
class RawFile : public RawDiskBase {
  public:
    RawFile(const std::string& path, bool writeAccess);
    ~RawFile() override;

    // The file's length in sectors, rounded up; 2^64 - 1 when no sector size is set, 0 when the
    // size cannot be had.
    std::uint64_t GetSectorCount() override;
    bool IsOpen() override;

    HANDLE fileHandle = nullptr;  // NULL when the open failed
};
