// Direct I/O on an ordinary file, beside the descriptor the file was opened with.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/linux/direct_stream.h"
#include "platform/win32.h"

namespace tessaroll::linux_platform {

// The alignment direct I/O on the file open on `fd` needs, or 0 where its file system offers
// none (tmpfs, kernels before 6.1) or needs more than our buffers give.
std::uint32_t DirectAlignment(int fd);

class FileDirect {
  public:
    // `fd` stays the caller's; the direct descriptor is reopened from it, never by path.
    FileDirect(int fd, std::uint32_t alignment) : fd_(fd), alignment_(alignment) {}
    ~FileDirect() { Drop(); }
    FileDirect(const FileDirect&) = delete;
    FileDirect& operator=(const FileDirect&) = delete;

    // Reads at `position`, several buffers ahead of the caller but not past `limit` (nor the
    // file's end). True when the read was served; false sends the
    // caller the ordinary way, also whenever the direct way fails for any reason (the ordinary
    // read then reports a real fault itself).
    bool Read(void* data, DWORD length, std::uint64_t position, std::uint64_t limit, DWORD* got);

    // The stream for a write at `position`, or null for one the direct way cannot take
    // (unaligned, or a file system without direct I/O).
    DirectStream* WriteStream(std::uint64_t position, DWORD length);

    // Lets queued writes land; their first failure, or 0.
    DWORD Drain();
    void Drop();

  private:
    bool Open(int access);

    const int fd_;
    const std::uint32_t alignment_;  // 0: no direct I/O on this file
    int dfd_ = -1;                   // O_DIRECT, behind stream_
    std::unique_ptr<DirectStream> stream_;
    bool writing_ = false;
    bool failed_ = false;
};

}  // namespace tessaroll::linux_platform
