// What a HANDLE of the Linux layer stands for: an ordinary file, a physical drive (sector I/O on
// a disk's device node) or a volume (requests only: lock, dismount, unlock and queries).
//
// Each method follows its Win32 function's contract: TRUE, or FALSE with the thread's last error
// set. win32_linux.cpp finds the object for a HANDLE and serialises calls on it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/linux/errors.h"
#include "platform/platform_ext.h"
#include "platform/win32.h"

namespace tessaroll::linux_platform {

class HandleObject {
  public:
    virtual ~HandleObject() = default;

    virtual BOOL Read(void* data, DWORD length, DWORD* got);
    virtual BOOL Write(const void* data, DWORD length, DWORD* written);
    virtual BOOL Size(std::uint64_t* size);
    virtual BOOL Flush();
    virtual BOOL Control(DWORD code, void* out, DWORD outSize, DWORD* returned);
    // What the handle is open on (GetHandleKind).
    virtual PathKind Kind() const { return PathKind::Unknown; }
    // Whether reads reach the device or file itself rather than pages this process left in the
    // cache (IsReadBackIndependent).
    virtual bool ReadsBypassCache() const { return true; }
    // Releases everything; FALSE when that showed data was lost (a failed write-behind or close).
    virtual BOOL Close() = 0;

    // The disk this object works on (physical drives only), so that unlocking a volume can first
    // let queued writes to that disk land.
    virtual std::uint64_t PhysicalDev() const { return 0; }
    // Waits for this object's queued writes, keeping any error for the object's own next call.
    virtual void Settle() {}
    // Asks the kernel to read the partition table of the disk `dev` anew through the exclusive
    // claim this object holds on it (a locked volume): while a claim is held, the kernel refuses
    // that request from every other descriptor. 0 or the errno; -1 when it holds no such claim.
    virtual int RereadPartitionsByClaim(std::uint64_t dev) {
        (void)dev;
        return -1;
    }
    // What became of the writes through this object once they all ended (GetWriteTally); false
    // for an object whose writes end with their calls.
    virtual bool WriteTally(std::uint64_t* /*landedBytes*/, std::uint64_t* /*firstFailedOffset*/) {
        return false;
    }

    std::mutex callMutex;        // one call at a time, also against Settle from another thread
    std::uint64_t position = 0;  // SetFilePointer's position
    // The stretch that ExpectReads announced: reads within it read ahead no further than its end.
    std::uint64_t expectedFrom = 0;
    std::uint64_t expectedEnd = 0;

    // How far a read of `length` bytes at `position` may read ahead on an object of `size` bytes.
    std::uint64_t ReadAheadLimit(std::uint64_t size, std::uint64_t length) const {
        if (position >= expectedFrom && position + length <= expectedEnd && expectedEnd < size) {
            return expectedEnd;
        }
        return size;
    }
};

// Each returns the object or null with the last error set. `access` and `share` are
// CreateFileA's; devices ignore the share mode, as their opens always share.
std::shared_ptr<HandleObject> OpenOrdinaryFile(const char* path, DWORD access, DWORD share,
                                               DWORD disposition);
std::shared_ptr<HandleObject> OpenPhysicalDrive(int number, DWORD access, DWORD flags = 0);
std::shared_ptr<HandleObject> OpenVolume(char letter, DWORD access);

// Settle() on every open physical-drive handle of the disk `dev` (see win32_linux.cpp).
void SettlePhysicalDrives(std::uint64_t dev);
// RereadPartitionsByClaim on the open handles until one holds a claim on `dev`: its answer, or -1
// when none does (or the one that does is busy with a call of another thread).
int RereadPartitionsThroughClaim(std::uint64_t dev);

}  // namespace tessaroll::linux_platform
