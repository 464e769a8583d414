// The few POSIX file calls that the simulated platform makes for real files, also where the C
// library is Windows' own (the unit tests built with MinGW and run under wine): there is no
// pread, pwrite or fdatasync, and a file must be opened in binary mode. The world's lock is held
// around every call, so a seek and a transfer stay together.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#if defined(_WIN32)
#include <io.h>
#endif

namespace sim::posix_io {

inline int Open(const char* path, int flags) {
#if defined(_WIN32)
    return ::_open(path, flags | _O_BINARY | _O_NOINHERIT, 0644);
#else
    return ::open(path, flags | O_CLOEXEC, 0644);
#endif
}

inline long long ReadAt(int fd, void* buffer, unsigned bytes, std::uint64_t offset) {
#if defined(_WIN32)
    if (::_lseeki64(fd, static_cast<long long>(offset), SEEK_SET) < 0)
        return -1;
    return ::_read(fd, buffer, bytes);
#else
    return ::pread(fd, buffer, bytes, static_cast<off_t>(offset));
#endif
}

inline long long WriteAt(int fd, const void* buffer, unsigned bytes, std::uint64_t offset) {
#if defined(_WIN32)
    if (::_lseeki64(fd, static_cast<long long>(offset), SEEK_SET) < 0)
        return -1;
    return ::_write(fd, buffer, bytes);
#else
    return ::pwrite(fd, buffer, bytes, static_cast<off_t>(offset));
#endif
}

inline long long End(int fd) {
#if defined(_WIN32)
    return ::_lseeki64(fd, 0, SEEK_END);
#else
    return ::lseek(fd, 0, SEEK_END);
#endif
}

inline int Resize(int fd, std::uint64_t size) {
#if defined(_WIN32)
    return ::_chsize_s(fd, static_cast<long long>(size)) == 0 ? 0 : -1;
#else
    return ::ftruncate(fd, static_cast<off_t>(size));
#endif
}

inline int Sync(int fd) {
#if defined(_WIN32)
    return ::_commit(fd);
#else
    return ::fdatasync(fd);
#endif
}

}  // namespace sim::posix_io
