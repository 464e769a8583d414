/*
 * Classifies paths by their text alone: each parser checks length and fixed characters before
 * converting anything, and returns nullopt on a mismatch. A volume and a root path differ by the
 * trailing backslash, so no path matches both.
 */
#include "platform/linux/device_paths.h"

#include <cctype>

namespace tessaroll::linux_platform {

namespace {

constexpr std::string_view kDevicePrefix = "\\\\.\\";

// The casts matter: the cctype functions are undefined for negative char values.
std::optional<char> DriveLetter(char c) {
    if (!std::isalpha(static_cast<unsigned char>(c))) {
        return std::nullopt;
    }
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

}  // namespace

bool IsDevicePath(std::string_view path) {
    return path.substr(0, kDevicePrefix.size()) == kDevicePrefix;
}

std::optional<char> VolumePathLetter(std::string_view path) {
    // Four prefix characters, a letter and a colon make 6; testing the size first keeps path[4]
    // and path[5] in range.
    if (path.size() != 6 || !IsDevicePath(path) || path[5] != ':') {
        return std::nullopt;
    }
    return DriveLetter(path[4]);
}

std::optional<char> RootPathLetter(std::string_view path) {
    if (IsDevicePath(path)) {
        path.remove_prefix(kDevicePrefix.size());
    }
    if (path.size() != 3 || path[1] != ':' || path[2] != '\\') {
        return std::nullopt;
    }
    return DriveLetter(path[0]);
}

std::optional<int> PhysicalDriveNumber(std::string_view path) {
    constexpr std::string_view kName = "physicaldrive";
    if (!IsDevicePath(path)) {
        return std::nullopt;
    }
    path.remove_prefix(kDevicePrefix.size());
    // Allows one to four digits, so the number stays at or below 9999 and cannot overflow. Leading
    // zeros pass: "007" gives 7.
    if (path.size() <= kName.size() || path.size() > kName.size() + 4) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < kName.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(path[i])) != kName[i]) {
            return std::nullopt;
        }
    }
    int number = 0;
    for (char c : path.substr(kName.size())) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
        number = number * 10 + (c - '0');
    }
    return number;
}

}  // namespace tessaroll::linux_platform
