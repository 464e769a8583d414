// The Win32 device paths the device layer passes in, recognised without touching the system.
#pragma once

#include <optional>
#include <string_view>

namespace tessaroll::linux_platform {

// Everything under "\\.\" is a device path; such a path never falls through to an ordinary file.
bool IsDevicePath(std::string_view path);

// "\\.\E:" -> 'E' (the volume; lower case letters are accepted and upper-cased).
std::optional<char> VolumePathLetter(std::string_view path);

// "\\.\E:\" or "E:\" -> 'E' (the root of the drive).
std::optional<char> RootPathLetter(std::string_view path);

// "\\.\PhysicalDrive3" -> 3 (decimal digits only; "PhysicalDrive" in any case).
std::optional<int> PhysicalDriveNumber(std::string_view path);

}  // namespace tessaroll::linux_platform
