#include "platform/linux/file_direct.h"

#include "platform/linux/fd_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace tessaroll::linux_platform {

namespace {

// Direct I/O is used only where the file system asks no more alignment than this (our buffers
// are aligned to at least this much).
constexpr std::uint32_t kMaxDirectAlignment = 4096;

}  // namespace

std::uint32_t DirectAlignment(int fd) {
    struct statx stx = {};
    if (statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &stx) != 0 ||
        (stx.stx_mask & STATX_DIOALIGN) == 0 || stx.stx_dio_offset_align == 0 ||
        stx.stx_dio_offset_align > kMaxDirectAlignment ||
        stx.stx_dio_mem_align > kMaxDirectAlignment) {
        return 0;
    }
    return stx.stx_dio_offset_align;
}

// An image that is only read is read with O_DIRECT: through the page cache the same reads cost
// the kernel a copy and page bookkeeping per byte, time a two-core machine then lacks for writing
// the medium.
bool FileDirect::Read(void* data, DWORD length, std::uint64_t position, std::uint64_t limit,
                      DWORD* got) {
    if (alignment_ == 0 || failed_ || length == 0) {
        return false;
    }
    struct stat st;
    if (fstat(fd_, &st) != 0) {
        return false;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (position >= size) {
        return false;
    }
    if (!stream_ && (position % alignment_ != 0 || !Open(O_RDONLY))) {
        return false;
    }
    std::size_t n = 0;
    DWORD error = 0;
    if (!stream_->Read(data, length, position, std::min(limit, size), &n, &error)) {
        return false;
    }
    if (error != 0) {
        Drop();
        failed_ = true;
        return false;
    }
    *got = static_cast<DWORD>(n);
    return true;
}

// A back-up is written with O_DIRECT and several writes in flight, like a medium: through the
// page cache every byte is copied once more into freshly allocated pages, and a writer must then
// pace the kernel's write-back itself to keep its progress honest.
DirectStream* FileDirect::WriteStream(std::uint64_t position, DWORD length) {
    if (alignment_ == 0 || failed_ || position % alignment_ != 0 || length % alignment_ != 0) {
        return nullptr;
    }
    if (!stream_ && !Open(O_WRONLY)) {
        return nullptr;
    }
    writing_ = true;
    return stream_.get();
}

DWORD FileDirect::Drain() {
    return stream_ && writing_ ? stream_->Drain() : 0;
}

bool FileDirect::Open(int access) {
    // The same file, even if it was renamed or replaced since it was opened.
    dfd_ = Reopen(fd_, access | O_DIRECT);
    if (dfd_ < 0) {
        failed_ = true;
        return false;
    }
    DirectStream::Options options;
    if (access == O_RDONLY) {
        options.writeDepth = 0;
    } else {
        options.readDepth = 0;
    }
    stream_ = std::make_unique<DirectStream>(dfd_, alignment_, options);
    return true;
}

void FileDirect::Drop() {
    stream_.reset();
    if (dfd_ >= 0) {
        close(dfd_);
        dfd_ = -1;
    }
}

}  // namespace tessaroll::linux_platform
