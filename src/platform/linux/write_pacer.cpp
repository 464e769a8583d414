#include "platform/linux/write_pacer.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "platform/linux/errors.h"

namespace tessaroll::linux_platform {

namespace {

// Dirty data a writer may leave in the page cache before it waits for the kernel.
constexpr std::uint64_t kWriteBackWindow = std::uint64_t{32} << 20;

DWORD SyncRange(int fd, std::uint64_t begin, std::uint64_t end, unsigned flags) {
    if (sync_file_range(fd, static_cast<off_t>(begin), static_cast<off_t>(end - begin), flags) !=
        0) {
        // Not every file system or file supports it; only a real failure counts.
        if (errno != EINVAL && errno != ESPIPE && errno != ENOSYS && errno != EOPNOTSUPP) {
            return Win32ErrorFromErrno(errno);
        }
    }
    return 0;
}

}  // namespace

DWORD WritePacer::Wrote(int fd, std::uint64_t offset, std::uint64_t length) {
    if (length == 0) {
        return 0;
    }
    if (dirtyBytes_ == 0) {
        dirtyBegin_ = offset;
        dirtyEnd_ = offset + length;
    } else {
        dirtyBegin_ = std::min(dirtyBegin_, offset);
        dirtyEnd_ = std::max(dirtyEnd_, offset + length);
    }
    dirtyBytes_ += length;
    if (dirtyBytes_ < kWriteBackWindow) {
        return 0;
    }
    DWORD error = 0;
    if (previousEnd_ > previousBegin_) {
        error = SyncRange(
            fd, previousBegin_, previousEnd_,
            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    }
    const DWORD started = SyncRange(fd, dirtyBegin_, dirtyEnd_, SYNC_FILE_RANGE_WRITE);
    previousBegin_ = dirtyBegin_;
    previousEnd_ = dirtyEnd_;
    dirtyBytes_ = 0;
    return error != 0 ? error : started;
}

}  // namespace tessaroll::linux_platform
