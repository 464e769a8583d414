// The label a disk shows as its volume name, read with libblkid.
#pragma once

#include <string>

#include "platform/win32.h"

namespace tessaroll::linux_platform {

struct VolumeFacts {
    std::string label;       // "" when nothing on the disk has one
    std::string fileSystem;  // e.g. "FAT32", "NTFS", "ext4"
    DWORD serial = 0;        // from the file system's UUID or volume id, when it has one
};

// The disk open on `fd`: the file system on the disk itself, or else the first partition whose
// file system has a label (or, when none has, the first with a file system).
VolumeFacts ProbeVolume(int fd);

// The same as udev's database tells it for the disk with device number `dev`, for a process that
// may not read the disk: its ID_FS_LABEL and ID_FS_TYPE, or its first partition's with a label.
// Empty where udev knows nothing of it.
VolumeFacts UdevVolume(std::uint64_t dev);

// ID_FS_LABEL_ENC's escapes (\x20 for a blank) decoded.
std::string DecodeUdevLabel(const std::string& encoded);

}  // namespace tessaroll::linux_platform
