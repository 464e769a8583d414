// Image files as the jobs see them: which paths may be one, and the sector device that reads or
// writes one (a raw file, or a compressed stream).
#pragma once

#include <memory>
#include <string>

#include "device/RawDisk.h"

// Why `path` cannot be the image a write job reads, or "" when it can. Only a regular file can:
// a disk, a character device (/dev/zero) or a FIFO given as the image is refused, also through a
// symbolic link such as /dev/disk/by-id/....
std::string ImageSourceProblem(const std::string& path);

// Why `path` cannot be where a back-up is written, or "" when it can: a regular file (replaced)
// or a new name in an existing directory. A disk or any other device is refused, so a back-up can
// never overwrite a disk that is not a listed medium.
std::string ImageTargetProblem(const std::string& path);

// Opens the image of a write job: a compressed image (told by its first bytes) as a stream
// source, anything else as a RawFile. The device's IsOpen() is false when the file cannot be
// opened; its FailureCause() then says why where the system's last error does not.
std::unique_ptr<RawDiskBase> OpenImageFile(const std::string& path);

// Creates the back-up file `path` (a new temporary name; the job renames it when it is done),
// compressed in the format that `finalName`, the name the user gave, ends in (".zst", ".xz",
// ".gz"), else raw.
std::unique_ptr<RawDiskBase> CreateImageTarget(const std::string& path,
                                               const std::string& finalName);
