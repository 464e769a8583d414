// Win32 error codes for the Linux platform layer: the one place where errno becomes a Win32 code,
// and the English texts that FormatMessageA gives for them.
#pragma once

#include <string>

#include "platform/win32.h"

namespace tessaroll::linux_platform {

// Not in the shared header because only this layer produces it (a seek before the start).
constexpr DWORD kErrorNegativeSeek = 131;

// The Win32 code for an errno value; ERROR_GEN_FAILURE for values without a closer match.
DWORD Win32ErrorFromErrno(int err);

// The English system text of a Win32 code, ending in a line feed; a generic text naming the number
// when the code is unknown.
std::string MessageText(DWORD code);

// Sets the calling thread's last error and returns FALSE, so failures read `return Fail(code);`.
BOOL Fail(DWORD code);
BOOL FailErrno(int err);

}  // namespace tessaroll::linux_platform
