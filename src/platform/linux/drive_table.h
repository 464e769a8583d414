// The process's drive letters: one table for the life of the process, brought up to date from
// /sys/block whenever a letter, a number or a device is looked up. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/linux/disk_rules.h"

namespace tessaroll::linux_platform {

struct Drive {
    char letter = 0;
    int number = -1;  // N of "\\.\PhysicalDriveN": the letter's place counted from D
    DiskEntry disk;
    std::string node;  // "/dev/sdb"
};

std::optional<Drive> FindDriveByLetter(char letter);
std::optional<Drive> FindDriveByNumber(int number);
std::optional<Drive> FindDriveByDev(std::uint64_t dev);
DWORD LogicalDriveMask();

// GetDriveTypeA's answer for a drive, from the disk graph, mounts and swaps as they are now.
UINT DriveTypeOf(const Drive& drive);

// Whether a drive of type fixed is an external disk all the same (IsExternalFixedDisk), from the
// same facts as DriveTypeOf.
bool IsExternalFixedDrive(const Drive& drive);

}  // namespace tessaroll::linux_platform
