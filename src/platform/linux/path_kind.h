// What a path is, symbolic links followed, from stat(2): shared by the Linux layer and the
// simulated platform, whose real files are Linux files too.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/platform_ext.h"

namespace tessaroll::linux_platform {

inline PathKind PathKindOf(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? PathKind::Missing : PathKind::Unknown;
    if (S_ISREG(st.st_mode))
        return PathKind::Regular;
    if (S_ISDIR(st.st_mode))
        return PathKind::Directory;
    if (S_ISBLK(st.st_mode))
        return PathKind::BlockDevice;
    if (S_ISCHR(st.st_mode))
        return PathKind::CharDevice;
    if (S_ISFIFO(st.st_mode))
        return PathKind::Fifo;
#ifdef S_ISSOCK  // the simulated platform built for Windows has no sockets in the file system
    if (S_ISSOCK(st.st_mode))
        return PathKind::Socket;
#endif
    return PathKind::Unknown;
}

}  // namespace tessaroll::linux_platform
