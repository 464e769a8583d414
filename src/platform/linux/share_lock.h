// Windows share modes for ordinary files, emulated with open-file-description locks.
#pragma once

#include "platform/win32.h"

namespace tessaroll::linux_platform {

// Takes the lock that CreateFileA's `access` and `share` stand for on the whole file open on
// `fd`. `readable`/`writable`: what the descriptor itself allows. ERROR_SUCCESS, or the error
// the open must fail with (ERROR_SHARING_VIOLATION while another holder keeps us out).
DWORD TakeShareLock(int fd, bool readable, bool writable, DWORD access, DWORD share);

}  // namespace tessaroll::linux_platform
