// Medium discovery: the removable drives that hold a medium (and the external disks that call
// themselves fixed), and the size of a medium's disk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// (drive letter, volume label) per usable medium, in ascending letter order; never null.
using DriveList = std::shared_ptr<std::vector<std::pair<char, std::string>>>;

DriveList GetDriveList();

// True when the drive of `rootPath` ("\\.\X:\") is removable, or a fixed one that
// IsExternalFixedDisk admits, and holds a medium.
bool CheckDrive(const std::string& rootPath);

// Size in bytes of the whole physical disk that holds the volume of `letter`; 0 when unknown.
std::uint64_t GetDiskSize(char letter);
