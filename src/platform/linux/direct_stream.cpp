#include "platform/linux/direct_stream.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/linux/errors.h"
#include "platform/linux/fd_io.h"

namespace tessaroll::linux_platform {

namespace {

constexpr std::size_t kMemoryAlignment = 4096;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// A transfer buffer, backed by huge pages where the kernel has them: touching 32 MiB of fresh
// 4 KiB pages costs a fault each, over a tenth of a second on a virtual machine, which is more
// than a small job takes altogether.
void* AllocateBuffer(std::size_t size) {
    if (size % kHugePage != 0) {
        return std::aligned_alloc(kMemoryAlignment, size);
    }
    void* p = std::aligned_alloc(kHugePage, size);
    if (p != nullptr) {
        madvise(p, size, MADV_HUGEPAGE);  // only a hint: without it the buffer works the same
    }
    return p;
}

// The buffers of every stream in the process together. One medium keeps its whole depth well
// within it; with many media at once (a job writing eight sticks) each stream keeps fewer in
// flight beyond the first two, rather than memory growing with the number of media.
constexpr std::size_t kBufferBudget = std::size_t{96} << 20;
// What each stream may always have, budget or not: one to fill while one is in flight.
constexpr int kBuffersAlways = 2;
std::atomic<std::size_t> g_bufferBytes{0};

}  // namespace

void DirectStream::Pace::Add(std::size_t bytes) {
    done.emplace_back(std::chrono::steady_clock::now(), bytes);
}

std::size_t DirectStream::Pace::Allowance(std::size_t least, std::size_t most) {
    const auto now = std::chrono::steady_clock::now();
    while (!done.empty() && now - done.front().first > std::chrono::seconds(1)) {
        done.pop_front();
    }
    std::size_t lastSecond = 0;
    for (const auto& d : done) {
        lastSecond += d.second;
    }
    return std::clamp(lastSecond, least, std::max(least, most));
}

DirectStream::DirectStream(int fd, std::uint32_t blockSize, Options options)
    : fd_(fd), blockSize_(blockSize == 0 ? 512 : blockSize), options_(options) {}

DirectStream::~DirectStream() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        DrainLocked(lock);
        ResetReadsLocked(lock);
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : workers_) {
        t.join();
    }
    for (Buffer& b : freeWriteBuffers_) {
        std::free(b.data);
    }
    for (Buffer& b : freeReadBuffers_) {
        std::free(b.data);
    }
    g_bufferBytes -= static_cast<std::size_t>(writeBuffers_ + readBuffers_) * options_.bufferSize;
}

bool DirectStream::MayAllocate(int allocated, int limit) const {
    return allocated < limit && (allocated < kBuffersAlways ||
                                 g_bufferBytes.load() + options_.bufferSize <= kBufferBudget);
}

void DirectStream::Worker() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) {
            return;
        }
        Task* task = queue_.front();
        queue_.pop_front();
        lock.unlock();
        if (options_.beforeTransfer) {
            options_.beforeTransfer(task->isWrite, task->offset);
        }
        std::size_t written = 0;
        if (task->isWrite) {
            task->err = WriteAll(fd_, task->buffer.data, task->length, task->offset, &written);
        } else {
            task->err = ReadAll(fd_, task->buffer.data, task->length, task->offset, &task->got);
        }
        lock.lock();
        if (task->isWrite) {
            if (task->err != 0 && error_ == 0) {
                error_ = Win32ErrorFromErrno(task->err);
            }
            landedBytes_ += written;
            if (task->err != 0) {
                firstFailedOffset_ = std::min(firstFailedOffset_, task->offset + written);
            }
            writesInFlight_.erase(std::find(writesInFlight_.begin(), writesInFlight_.end(), task));
            writeBytesInFlight_ -= task->length;
            writePace_.Add(task->length);
            freeWriteBuffers_.push_back(task->buffer);
            delete task;
        } else {
            task->done = true;  // the segment stays with the caller's stream
            readPace_.Add(task->got);
        }
        changed_.notify_all();
    }
}

void DirectStream::StartWorkersLocked() {
    const int wanted = std::max(options_.writeDepth, options_.readDepth);
    while (static_cast<int>(workers_.size()) < wanted) {
        workers_.emplace_back([this] { Worker(); });
    }
}

DirectStream::Buffer DirectStream::TakeBufferLocked(std::vector<Buffer>& pool, int& allocated,
                                                    int limit, std::unique_lock<std::mutex>& lock) {
    // Past the budget the stream has at least kBuffersAlways of its own: they come back as its
    // transfers end, and this wait ends with them.
    changed_.wait(lock, [&] { return !pool.empty() || MayAllocate(allocated, limit); });
    if (!pool.empty()) {
        Buffer b = pool.back();
        pool.pop_back();
        return b;
    }
    void* p = AllocateBuffer(options_.bufferSize);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    ++allocated;
    g_bufferBytes += options_.bufferSize;
    return Buffer{static_cast<std::byte*>(p)};
}

void DirectStream::SubmitFillLocked(std::unique_lock<std::mutex>& lock) {
    if (!filling_) {
        return;
    }
    filling_ = false;
    if (fillLength_ == 0) {
        freeWriteBuffers_.push_back(fill_);
        changed_.notify_all();
        return;
    }
    const std::uint64_t begin = fillOffset_;
    const std::uint64_t end = fillOffset_ + fillLength_;
    // Two writes of the same sectors in flight at once could land in either order.
    changed_.wait(lock, [&] {
        return std::none_of(writesInFlight_.begin(), writesInFlight_.end(), [&](const Task* t) {
            return t->offset < end && begin < t->offset + t->length;
        });
    });
    // No more than about a second of the device's recent pace in flight. The wait is bounded:
    // every write in flight completes and frees its share.
    const std::size_t most = static_cast<std::size_t>(options_.writeDepth) * options_.bufferSize;
    changed_.wait(lock, [&] {
        return writeBytesInFlight_ == 0 ||
               writeBytesInFlight_ + fillLength_ <= writePace_.Allowance(options_.bufferSize, most);
    });
    writeBytesInFlight_ += fillLength_;
    auto* task = new Task;
    task->isWrite = true;
    task->buffer = fill_;
    task->length = fillLength_;
    task->offset = fillOffset_;
    writesInFlight_.push_back(task);
    queue_.push_back(task);
    StartWorkersLocked();
    changed_.notify_all();
}

DWORD DirectStream::Write(const void* data, std::size_t length, std::uint64_t offset) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (error_ != 0) {
        return error_;
    }
    if (streaming_) {
        ResetReadsLocked(lock);
    }
    const auto* bytes = static_cast<const std::byte*>(data);
    while (length > 0) {
        if (filling_ &&
            (offset != fillOffset_ + fillLength_ || fillLength_ == options_.bufferSize)) {
            SubmitFillLocked(lock);
        }
        if (!filling_) {
            fill_ =
                TakeBufferLocked(freeWriteBuffers_, writeBuffers_, options_.writeDepth + 1, lock);
            if (error_ != 0) {
                // Learnt while waiting for a buffer: fail now rather than queue more.
                freeWriteBuffers_.push_back(fill_);
                return error_;
            }
            filling_ = true;
            fillOffset_ = offset;
            fillLength_ = 0;
        }
        const std::size_t n = std::min(length, options_.bufferSize - fillLength_);
        std::byte* target = fill_.data + fillLength_;
        lock.unlock();
        std::memcpy(target, bytes, n);
        lock.lock();
        fillLength_ += n;
        bytes += n;
        offset += n;
        length -= n;
        if (fillLength_ == options_.bufferSize) {
            SubmitFillLocked(lock);
        }
    }
    return error_;
}

void DirectStream::DrainLocked(std::unique_lock<std::mutex>& lock) {
    SubmitFillLocked(lock);
    changed_.wait(lock, [&] { return writesInFlight_.empty(); });
}

DWORD DirectStream::Drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    DrainLocked(lock);
    return error_;
}

void DirectStream::ReleaseWriteBuffers() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Buffer& b : freeWriteBuffers_) {
        std::free(b.data);
    }
    writeBuffers_ -= static_cast<int>(freeWriteBuffers_.size());
    g_bufferBytes -= freeWriteBuffers_.size() * options_.bufferSize;
    freeWriteBuffers_.clear();
}

DWORD DirectStream::Error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

void DirectStream::ResetReadsLocked(std::unique_lock<std::mutex>& lock) {
    changed_.wait(lock, [&] {
        return std::all_of(segments_.begin(), segments_.end(),
                           [](const std::unique_ptr<Task>& t) { return t->done; });
    });
    for (std::unique_ptr<Task>& t : segments_) {
        freeReadBuffers_.push_back(t->buffer);
    }
    segments_.clear();
    streaming_ = false;
}

void DirectStream::ResetReads() {
    std::unique_lock<std::mutex> lock(mutex_);
    ResetReadsLocked(lock);
}

void DirectStream::IssueReadsLocked(std::unique_lock<std::mutex>& lock) {
    const std::size_t most = static_cast<std::size_t>(options_.readDepth) * options_.bufferSize;
    auto pending = [&] {
        std::size_t bytes = 0;
        for (const std::unique_ptr<Task>& t : segments_) {
            if (!t->done) {
                bytes += t->length;
            }
        }
        return bytes;
    };
    // Read ahead only into buffers there are: the reader itself frees the ones its segments hold,
    // so waiting here for one could wait for ever.
    while (static_cast<int>(segments_.size()) < options_.readDepth &&
           nextReadAhead_ < streamLimit_ &&
           (!freeReadBuffers_.empty() || MayAllocate(readBuffers_, options_.readDepth)) &&
           (pending() == 0 ||
            pending() + options_.bufferSize <= readPace_.Allowance(options_.bufferSize, most))) {
        std::uint64_t length =
            std::min<std::uint64_t>(options_.bufferSize, streamLimit_ - nextReadAhead_);
        // O_DIRECT wants whole blocks; the device ends on one anyway.
        length = (length + blockSize_ - 1) / blockSize_ * blockSize_;
        auto task = std::make_unique<Task>();
        task->buffer = TakeBufferLocked(freeReadBuffers_, readBuffers_, options_.readDepth, lock);
        task->length = static_cast<std::size_t>(length);
        task->offset = nextReadAhead_;
        nextReadAhead_ += length;
        queue_.push_back(task.get());
        segments_.push_back(std::move(task));
    }
    StartWorkersLocked();
    changed_.notify_all();
}

bool DirectStream::Read(void* data, std::size_t length, std::uint64_t offset, std::uint64_t limit,
                        std::size_t* got, DWORD* error) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool continues = streaming_ && offset == streamPosition_ && limit == streamLimit_;
    if (!continues && offset % blockSize_ != 0) {
        return false;
    }
    *got = 0;
    *error = 0;
    if (filling_ || !writesInFlight_.empty()) {
        DrainLocked(lock);
    }
    if (!continues) {
        ResetReadsLocked(lock);
        streaming_ = true;
        streamPosition_ = offset;
        nextReadAhead_ = offset;
        streamLimit_ = limit;
    }
    auto* out = static_cast<std::byte*>(data);
    while (length > 0 && streamPosition_ < streamLimit_) {
        if (segments_.empty()) {
            IssueReadsLocked(lock);
            if (segments_.empty()) {
                break;
            }
        }
        Task& segment = *segments_.front();
        changed_.wait(lock, [&] { return segment.done; });
        if (segment.err != 0) {
            *error = Win32ErrorFromErrno(segment.err);
            ResetReadsLocked(lock);
            return true;
        }
        const std::uint64_t available = segment.offset + segment.got;
        if (streamPosition_ >= available) {
            break;  // the device ended earlier than its size said
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(
            {length, available - streamPosition_, streamLimit_ - streamPosition_}));
        const std::byte* source = segment.buffer.data + (streamPosition_ - segment.offset);
        lock.unlock();
        std::memcpy(out, source, n);
        lock.lock();
        out += n;
        *got += n;
        length -= n;
        streamPosition_ += n;
        if (streamPosition_ >= segment.offset + segment.length) {
            freeReadBuffers_.push_back(segment.buffer);
            segments_.pop_front();
            IssueReadsLocked(lock);
        }
    }
    return true;
}

void DirectStream::Tally(std::uint64_t* landedBytes, std::uint64_t* firstFailedOffset) const {
    std::lock_guard<std::mutex> lock(mutex_);
    *landedBytes = landedBytes_;
    *firstFailedOffset = firstFailedOffset_;
}

}  // namespace tessaroll::linux_platform
