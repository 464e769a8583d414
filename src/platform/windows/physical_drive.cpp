#include <cstdio>
#include <mutex>
#include <set>
#include <string>

#include "platform/platform_ext.h"

namespace {

// Reads the first 4 KiB (a whole number of sectors for any disk) through a fresh handle.
// Device handles are unbuffered: the buffer must be aligned, which VirtualAlloc's pages are.
DWORD FirstSectorsReadError(const std::string& path) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError();
    void* buffer = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    DWORD read = 0;
    DWORD error = ERROR_SUCCESS;
    if (!buffer)
        error = ERROR_NOT_ENOUGH_MEMORY;
    else if (!ReadFile(h, buffer, 4096, &read, nullptr))
        error = GetLastError();
    if (buffer)
        VirtualFree(buffer, 0, MEM_RELEASE);
    CloseHandle(h);
    return error;
}

}  // namespace

std::string GetPhysicalDrivePath(char letter, int number) {
    char physical[32];
    std::snprintf(physical, sizeof physical, "\\\\.\\PhysicalDrive%d", number);
    if (number < 0)
        return physical;
    // A driver that has no read at all answers ERROR_INVALID_FUNCTION; any other failure (no
    // medium, a bad sector, no rights) belongs to the disk and is the job's to report.
    if (FirstSectorsReadError(physical) != ERROR_INVALID_FUNCTION)
        return physical;
    const std::string volume = std::string("\\\\.\\") + letter + ":";
    if (FirstSectorsReadError(volume) != ERROR_SUCCESS)
        return physical;
    static std::mutex mutex;
    static std::set<std::string> told;
    std::lock_guard<std::mutex> lock(mutex);
    if (told.insert(volume).second) {
        std::printf(
            "%s takes no transfers; the sectors of %s go through the volume, which is the "
            "whole disk\n",
            physical, volume.c_str());
        std::fflush(stdout);
    }
    return volume;
}
