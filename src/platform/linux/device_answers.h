// Answers to the requests that a physical drive and a volume of the same disk both take.
#pragma once

#include <cstdint>

#include "platform/win32.h"

namespace tessaroll::linux_platform {

// STORAGE_DEVICE_NUMBER of the disk `dev`, into the caller's buffer.
BOOL AnswerDeviceNumber(std::uint64_t dev, void* out, DWORD outSize, DWORD* returned);
// A medium is there when the disk opens and has a size.
BOOL AnswerMediumPresent(int fd);
// DISK_GEOMETRY_EX of the block device open on `fd`, into the caller's buffer.
BOOL AnswerGeometry(int fd, bool removable, void* out, DWORD outSize, DWORD* returned);

}  // namespace tessaroll::linux_platform
