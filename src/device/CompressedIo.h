// What the compressed source and target share: the system's text for a failed call, kept for
// the device's FailureCause.
#pragma once

#include <string>

#include "device/RawDisk.h"

// The system's text for the calling thread's last error, without its line end; reported as
// ReportLastError does. Call it right after the failed call.
inline std::string ReportAndDescribeLastError() {
    const DWORD code = GetLastError();
    ReportLastError();
    LPSTR text = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string result;
    if (length != 0 && text != nullptr) {
        result.assign(text, length);
        LocalFree(text);
    } else {
        result = "Error " + std::to_string(code);
    }
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r' ||
                               result.back() == ' ' || result.back() == '.'))
        result.pop_back();
    return result;
}
