// Thin readers of sysfs and /proc that feed the pure rules of disk_rules.h. They decide nothing;
// a file that cannot be read reads as empty.
#pragma once

#include <string>
#include <vector>

#include "platform/linux/disk_rules.h"

namespace tessaroll::linux_platform {

// The whole contents of a small text file, or "" when it cannot be read.
std::string ReadTextFile(const std::string& path);

// Every entry of <sysRoot>/block with the facts DiskEntry holds. Cheap enough to call on every
// path resolution: one directory and a handful of tiny files per disk.
std::vector<DiskEntry> ReadDisks(const std::string& sysRoot = "/sys");

// Every disk and partition under <sysRoot>/block with its holders and slaves.
std::vector<BlockNode> ReadBlockNodes(const std::string& sysRoot = "/sys");

// /proc/self/mountinfo, with each source that is a block device node resolved to its number.
std::vector<MountEntry> ReadMounts();

// /proc/swaps, with each area resolved to its device (partitions) or file system (files).
std::vector<SwapEntry> ReadSwaps();

}  // namespace tessaroll::linux_platform
