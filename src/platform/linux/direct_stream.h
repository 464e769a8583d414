// The I/O engine behind physical-drive handles: O_DIRECT transfers in large aligned buffers, with
// several in flight, so that the device layer's plain "position, read 512 KiB, write 512 KiB"
// loop runs near the device's own speed.
//
// Writes are write-behind: Write copies the caller's bytes into a 4 MiB buffer, joining writes
// that follow one another, and returns; full buffers go to a few worker threads. At most
// `writeDepth` buffers are in flight and one is being filled, so memory stays bounded and what
// Write accepted is on the device (as far as O_DIRECT goes) within that much data. A write that
// fails in the background is never lost: its error sticks, and every later Write and Drain
// returns it.
//
// Reads are read-ahead: a read at an aligned offset starts a stream that keeps `readDepth`
// buffers being read ahead of the caller; reads that continue where the last one stopped are
// served from them. Any write ends the stream, and a read first waits for queued writes, so reads
// always see what was written.
//
// The queue is also bounded by time: no more than about one second of what the device completed
// in the last second is in flight (at least one buffer), so a cancel, which waits for what is in
// flight, takes about a second on a 5 MB/s card too, not the 30 MiB of a full queue.
//
// One caller thread at a time (the handle's); the workers are internal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win32.h"

namespace tessaroll::linux_platform {

class DirectStream {
  public:
    struct Options {
        std::size_t bufferSize = std::size_t{4} << 20;
        // Seven in flight keep a file-backed loop device or a USB stick busy; more were measurably
        // slower (each buffer is fresh memory to fault in), and 7 + 1 buffers of 4 MiB bound
        // what a progress report may run ahead of the device to 32 MiB.
        int writeDepth = 7;
        int readDepth = 4;
        // Called by a worker just before each transfer; tests use it to delay or reorder them.
        std::function<void(bool isWrite, std::uint64_t offset)> beforeTransfer;
    };

    // `fd` is opened with O_DIRECT and stays the caller's; `blockSize` is the alignment O_DIRECT
    // demands of offsets and lengths (the logical sector size).
    DirectStream(int fd, std::uint32_t blockSize, Options options);
    DirectStream(int fd, std::uint32_t blockSize) : DirectStream(fd, blockSize, Options{}) {}
    // Waits for everything in flight; call Drain first to learn about failures.
    ~DirectStream();
    DirectStream(const DirectStream&) = delete;
    DirectStream& operator=(const DirectStream&) = delete;

    // Queues `length` bytes for `offset`; both must be multiples of the block size. 0, or the
    // Win32 error of a failed background write (this write's data is then not queued).
    DWORD Write(const void* data, std::size_t length, std::uint64_t offset);

    // Waits until every queued write has reached the device. 0 or the sticky error.
    DWORD Drain();
    // Frees the write buffers no write holds (after Drain: all of them); a later write makes new
    // ones.
    void ReleaseWriteBuffers();

    // Serves a read from the read-ahead stream, stopping at `limit` (the device size). Returns
    // false, touching nothing, when the read neither continues the stream nor starts aligned:
    // the caller then reads synchronously (after Drain). Otherwise `*error` is 0 or the Win32
    // error of the failed read, and `*got` the bytes copied (short only at `limit`).
    bool Read(void* data, std::size_t length, std::uint64_t offset, std::uint64_t limit,
              std::size_t* got, DWORD* error);

    // Ends the read-ahead stream (for example before someone else reads or writes the device).
    void ResetReads();

    // The sticky error of a failed background write, or 0.
    DWORD Error() const;

    // What became of the writes so far (exact once Drain returned): the bytes that reached the
    // device, and the lowest offset where a write stopped short (UINT64_MAX: none did).
    void Tally(std::uint64_t* landedBytes, std::uint64_t* firstFailedOffset) const;

  private:
    struct Buffer {
        std::byte* data = nullptr;
    };
    struct Task {
        bool isWrite = false;
        Buffer buffer;
        std::size_t length = 0;
        std::uint64_t offset = 0;
        bool done = false;
        int err = 0;
        std::size_t got = 0;
    };

    void Worker();
    void StartWorkersLocked();
    // Waits for a free buffer of `pool`, or makes one while this stream has fewer than `limit`
    // and the process's streams together stay within their budget (see MayAllocate).
    Buffer TakeBufferLocked(std::vector<Buffer>& pool, int& allocated, int limit,
                            std::unique_lock<std::mutex>& lock);
    bool MayAllocate(int allocated, int limit) const;
    void SubmitFillLocked(std::unique_lock<std::mutex>& lock);
    void DrainLocked(std::unique_lock<std::mutex>& lock);
    void ResetReadsLocked(std::unique_lock<std::mutex>& lock);
    void IssueReadsLocked(std::unique_lock<std::mutex>& lock);

    // Bytes completed in the last second, for one direction.
    struct Pace {
        std::deque<std::pair<std::chrono::steady_clock::time_point, std::size_t>> done;
        void Add(std::size_t bytes);
        // What may be in flight now: a second's worth of what was done, between one buffer and
        // `most`.
        std::size_t Allowance(std::size_t least, std::size_t most);
    };

    const int fd_;
    const std::uint32_t blockSize_;
    const Options options_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;  // a task finished, a buffer came free, or work arrived
    std::deque<Task*> queue_;          // waiting for a worker
    std::vector<std::thread> workers_;
    bool stopping_ = false;

    // Write side. The fill buffer belongs to the caller's thread while it copies into it.
    std::vector<Buffer> freeWriteBuffers_;
    int writeBuffers_ = 0;
    bool filling_ = false;
    Buffer fill_;
    std::uint64_t fillOffset_ = 0;
    std::size_t fillLength_ = 0;
    std::vector<const Task*> writesInFlight_;
    std::size_t writeBytesInFlight_ = 0;
    Pace writePace_;
    DWORD error_ = 0;
    std::uint64_t landedBytes_ = 0;
    std::uint64_t firstFailedOffset_ = UINT64_MAX;

    // Read side: segments in stream order; only the caller's thread adds or removes them.
    std::deque<std::unique_ptr<Task>> segments_;
    std::vector<Buffer> freeReadBuffers_;
    int readBuffers_ = 0;
    bool streaming_ = false;
    std::uint64_t streamPosition_ = 0;  // where the next read must start to continue the stream
    std::uint64_t nextReadAhead_ = 0;
    std::uint64_t streamLimit_ = 0;
    Pace readPace_;
};

}  // namespace tessaroll::linux_platform
