#include "platform/linux/share_lock.h"

#include <fcntl.h>

#include <cerrno>

#include "platform/linux/access_mode.h"
#include "platform/linux/errors.h"

namespace tessaroll::linux_platform {

// The locks hold between handles of this process and against any other program that takes such
// locks: a reader that lets others read takes a shared lock; a writer, or an open that lets nobody
// read, an exclusive one. (Writers that share writing are treated as exclusive too: stricter than
// Windows, never looser.)
DWORD TakeShareLock(int fd, bool readable, bool writable, DWORD access, DWORD share) {
    if (!HasReadAccess(access) && !HasWriteAccess(access)) {
        return ERROR_SUCCESS;  // attribute queries share with everyone
    }
    const bool exclusive = HasWriteAccess(access) || (share & FILE_SHARE_READ) == 0;
    struct flock fl = {};
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    int rc = 0;
    if (exclusive && !writable) {
        // A read-only descriptor cannot hold a write lock: test for any other holder, then
        // take the shared lock that at least keeps later exclusive opens out.
        fl.l_type = F_WRLCK;
        rc = fcntl(fd, F_OFD_GETLK, &fl);
        if (rc == 0 && fl.l_type != F_UNLCK) {
            return ERROR_SHARING_VIOLATION;
        }
        fl = {};
        fl.l_whence = SEEK_SET;
        fl.l_type = F_RDLCK;
        rc = fcntl(fd, F_OFD_SETLK, &fl);
    } else if (exclusive) {
        fl.l_type = F_WRLCK;
        rc = fcntl(fd, F_OFD_SETLK, &fl);
    } else if (readable) {
        fl.l_type = F_RDLCK;
        rc = fcntl(fd, F_OFD_SETLK, &fl);
    }
    if (rc == 0) {
        return ERROR_SUCCESS;
    }
    switch (errno) {
        case EAGAIN:
        case EACCES:
            return ERROR_SHARING_VIOLATION;
        case ENOLCK:
        case EINVAL:
        case EOPNOTSUPP:
        case ENOSYS:
            return ERROR_SUCCESS;  // a file system without locks: nothing to honour them with
        default:
            return Win32ErrorFromErrno(errno);
    }
}

}  // namespace tessaroll::linux_platform
