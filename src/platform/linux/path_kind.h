// What a path is, symbolic links followed, from stat(2): shared by the Linux layer and the
// simulated platform, whose real files are Linux files too.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/platform_ext.h"

namespace tessaroll::linux_platform {

inline PathKind PathKindOfMode(mode_t mode) {
    if (S_ISREG(mode))
        return PathKind::Regular;
    if (S_ISDIR(mode))
        return PathKind::Directory;
    if (S_ISBLK(mode))
        return PathKind::BlockDevice;
    if (S_ISCHR(mode))
        return PathKind::CharDevice;
    if (S_ISFIFO(mode))
        return PathKind::Fifo;
#ifdef S_ISSOCK  // the simulated platform built for Windows has no sockets in the file system
    if (S_ISSOCK(mode))
        return PathKind::Socket;
#endif
    return PathKind::Unknown;
}

inline PathKind PathKindOf(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENAMETOOLONG)
            return PathKind::NameTooLong;
        return errno == ENOENT || errno == ENOTDIR ? PathKind::Missing : PathKind::Unknown;
    }
    return PathKindOfMode(st.st_mode);
}

// What a descriptor is open on.
inline PathKind PathKindOfFd(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return PathKind::Unknown;
    return PathKindOfMode(st.st_mode);
}

}  // namespace tessaroll::linux_platform
