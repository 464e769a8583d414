/*
 * Loops over pread and pwrite until a buffer is done, since one call may move fewer bytes than
 * asked, and never uses or moves the descriptor's own file position.
 */
#include "platform/linux/fd_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tessaroll::linux_platform {

int ReadAll(int fd, void* data, std::size_t length, std::uint64_t offset, std::size_t* done) {
    auto* out = static_cast<char*>(data);
    *done = 0;
    while (*done < length) {
        ssize_t n = pread(fd, out + *done, length - *done, static_cast<off_t>(offset + *done));
        if (n < 0) {
            // An interrupted call transferred nothing, so the same range is tried again.
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        // The end is no error: asking for 8192 bytes of a 5000-byte file from offset 0 returns 0
        // with *done at 5000.
        if (n == 0) {
            break;
        }
        *done += static_cast<std::size_t>(n);
    }
    return 0;
}

int WriteAll(int fd, const void* data, std::size_t length, std::uint64_t offset,
             std::size_t* done) {
    const auto* in = static_cast<const char*>(data);
    *done = 0;
    while (*done < length) {
        ssize_t n = pwrite(fd, in + *done, length - *done, static_cast<off_t>(offset + *done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        // Looping on zero progress might never end.
        if (n == 0) {
            return ENOSPC;
        }
        *done += static_cast<std::size_t>(n);
    }
    return 0;
}

int Reopen(int fd, int flags) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return open(self.c_str(), flags | O_CLOEXEC);
}

}  // namespace tessaroll::linux_platform
