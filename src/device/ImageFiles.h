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

// Opens the image of a write job. Its name and its first bytes decide together: an image's name
// (.img, .iso, .raw, .bin) is read byte for byte whatever it begins with; a compression suffix
// (.xz, .gz, .zst, .bz2, .zip) is decoded, and refused when the bytes are no such stream; any
// other name is decoded when its first bytes are a compressed stream, else read as it is. A
// compressed image is decoded up to its first bytes already, so that damage at its start shows
// here. The device's IsOpen() is false when the file cannot be opened or decoded; its
// FailureCause() then says why where the system's last error does not.
std::unique_ptr<RawDiskBase> OpenImageFile(const std::string& path);
// The same for a path that carries no name of its own (a descriptor's /proc/self/fd/N): `name`
// decides in its place.
std::unique_ptr<RawDiskBase> OpenImageFile(const std::string& path, const std::string& name);

// Why the image that OpenImageFile opened from `path` must not be written, as the job's whole
// failure text, or "" when it may: it holds nothing ("The image file is empty": in practice a
// broken download), or it is a tar archive, whose headers would land on the medium. An image
// named as one is never taken for a tar archive.
std::string ImageContentProblem(RawDiskBase& image, const std::string& path);

// Opens a finished back-up at `path` for its check, in the format that `finalName` gave it (see
// CreateImageTarget), never by its first bytes: a raw back-up of a medium that begins like a
// compressed stream is still raw.
std::unique_ptr<RawDiskBase> OpenBackUpCopy(const std::string& path, const std::string& finalName);

// Whether `image` (from OpenImageFile) was refused for what its open reached: a disk, a device or
// a pipe, whatever the path named when it was checked.
bool IsRefusedImage(const RawDiskBase* image);

// Creates the back-up file `path` (a new temporary name; the job renames it when it is done),
// compressed in the format that `finalName`, the name the user gave, ends in (".zst", ".xz",
// ".gz"), else raw.
std::unique_ptr<RawDiskBase> CreateImageTarget(const std::string& path,
                                               const std::string& finalName);
