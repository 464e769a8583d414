// Whole-buffer transfers at an offset, shared by files, physical drives and the I/O engine.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessaroll::linux_platform {

// Reads until `length` bytes or the end, retrying interrupted calls. 0 or an errno; *done is the
// bytes read, short only at the end.
int ReadAll(int fd, void* data, std::size_t length, std::uint64_t offset, std::size_t* done);

// Writes all `length` bytes, retrying interrupted calls; a write that makes no progress means the
// device is full (ENOSPC). 0 or an errno; *done is the bytes written before a failure.
int WriteAll(int fd, const void* data, std::size_t length, std::uint64_t offset, std::size_t* done);

// Opens the very file or device that `fd` is open on, with new `flags` (O_CLOEXEC is added): no
// path is looked up again, so nothing swapped in under the old name since is reached. -1 with
// errno set on failure.
int Reopen(int fd, int flags);

}  // namespace tessaroll::linux_platform
