// The two halves of a CreateFileA access mask that the Linux layer tells apart.
#pragma once

#include "platform/win32.h"

namespace tessaroll::linux_platform {

inline bool HasReadAccess(DWORD access) {
    return (access & (GENERIC_READ | FILE_READ_DATA)) != 0;
}
inline bool HasWriteAccess(DWORD access) {
    return (access & GENERIC_WRITE) != 0;
}

}  // namespace tessaroll::linux_platform
