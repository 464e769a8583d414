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

}  // namespace tessaroll::linux_platform
