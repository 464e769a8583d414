// Keeps a writer that goes through the page cache honest: its progress, its memory use, and how
// soon a write error shows.
#pragma once

#include <cstdint>

#include "platform/win32.h"

namespace tessaroll::linux_platform {

class WritePacer {
  public:
    // Called after each write of `length` bytes at `offset` to the regular file open on `fd`.
    // Starts write-back of each window of written data once it is full, and waits for the one
    // before it: dirty data stays under two windows. Returns a write-back failure, or 0.
    DWORD Wrote(int fd, std::uint64_t offset, std::uint64_t length);

  private:
    std::uint64_t dirtyBegin_ = 0;
    std::uint64_t dirtyEnd_ = 0;
    std::uint64_t dirtyBytes_ = 0;
    std::uint64_t previousBegin_ = 0;
    std::uint64_t previousEnd_ = 0;
};

}  // namespace tessaroll::linux_platform
