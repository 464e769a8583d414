// The back-up's file in progress (CreatePendingFile and its companions in platform_ext.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/linux/handles.h"

namespace tessaroll::linux_platform {

// Null with *error set when the file cannot be made.
std::shared_ptr<HandleObject> CreatePendingFileObject(const char* target, DWORD* error);
// "" for an object that is no pending file.
std::string PendingFilePath(HandleObject& object);
BOOL CommitPendingFileObject(HandleObject& object);
// The largest file the file system of the file open on `fd` holds (UINT64_MAX: no limit a medium
// reaches).
std::uint64_t FileSizeLimitOf(int fd);
std::uint64_t PendingFileLimit(HandleObject& object);

}  // namespace tessaroll::linux_platform
