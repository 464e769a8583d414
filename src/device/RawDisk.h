// Sector devices: a handle plus a sector size, moving whole runs of sectors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform_ext.h"
#include "platform/win32.h"

// Reports the calling thread's last Win32 error: its system text goes to the debugger output and,
// unchanged, to standard output. Call it right after the failed call, before any other Win32 call.
void ReportLastError();

// The system text of the error that ReportLastError reported last on this thread, without its
// line end ("The media is write protected."); empty when it reported none yet. Jobs add it to
// their failure texts, so the user learns the cause with the failure.
std::string LastReportedError();
// Forgets it, so that a later failure that reported nothing is not blamed on an old cause.
void ClearReportedError();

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
    // fails. Only the last, partial sector of an image file may come back short, padded with
    // zeros; a read that misses a whole sector or more (a medium that ended early) fails with
    // ERROR_HANDLE_EOF. The byte count of one call must stay below 4 GiB.
    virtual std::unique_ptr<BYTE[]> ReadSectors(std::uint64_t first, std::uint64_t end);

    // Writes (end - first) * sectorSize bytes from `buffer`; false when the write fails.
    virtual bool WriteSectors(const BYTE* buffer, std::uint64_t first, std::uint64_t end);

    // Says that the reads that follow stay within sectors `first` up to `end` until the next such
    // call, so that nothing past `end` is read ahead (see ExpectReads).
    void ExpectReads(std::uint64_t first, std::uint64_t end);

    // Makes everything written so far durable on the device or in the file; false (reported)
    // when that fails, which means earlier writes may be lost.
    virtual bool Flush();

    // --- Sources read as a stream (compressed images). Plain files and disks keep the defaults.

    // False for a source whose length shows only when it has been read to its end (a compressed
    // stream that records no size). GetSectorCount is then an estimate for progress, reads must
    // go front to back, and the last ReadSectors may yield fewer sectors than asked for (see
    // SectorsYielded), the rest of its buffer zeros.
    virtual bool IsLengthKnown() { return true; }
    // Sectors the last successful ReadSectors really yielded: (end - first) but at the end of a
    // source of unknown length, where 0 means the source had ended already.
    virtual std::uint64_t SectorsYielded() const { return lastYield_; }
    // For a source of unknown length: whether data follows what has been read so far. Reads ahead
    // if it must (the next ReadSectors still gets that data); false on a read failure too.
    virtual bool HasMoreData() { return false; }
    // How far through its file a stream source is, 0..1, for progress while its length is
    // unknown; -1 when it cannot say.
    virtual double ConsumedFraction() { return -1; }
    // Whether a read of what was written and flushed through this device reaches the device or
    // file itself, not a cache of this machine that kept the writes (see IsReadBackIndependent).
    // A device without a handle of its own here (a stream source) reads through a file handle
    // it never wrote through.
    virtual bool ReadBackIndependent() {
        return handle == nullptr || IsReadBackIndependent(handle);
    }
    // What became of the writes to the device so far, once all of them have ended (see
    // GetWriteTally); false when its writes end with their calls.
    virtual bool WriteTally(std::uint64_t* landedBytes, std::uint64_t* firstFailedOffset) {
        return handle != nullptr && GetWriteTally(handle, landedBytes, firstFailedOffset);
    }
    // Why the last read, write or flush failed, in English, when the device knows more than the
    // system's last error ("xz: Compressed data is corrupt"); empty otherwise.
    virtual std::string FailureCause() const { return {}; }

    HANDLE handle = nullptr;  // sectors go through this handle; NULL when there is none
    DWORD sectorSize = 0;     // bytes per sector; 0 until the device or the owner sets it

  protected:
    std::uint64_t lastYield_ = 0;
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
