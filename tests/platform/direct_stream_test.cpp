// The write-behind / read-ahead engine on an O_DIRECT temp file: whatever order and size the
// writes come in, the file ends up as a plain model of it says, reads see queued writes, and a
// failed background write is never lost.
#include "platform/linux/direct_stream.h"
#include "peak_memory.h"
#include "platform/test_seed.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace tessaroll::linux_platform {
namespace {

constexpr std::uint32_t kBlock = 4096;  // what O_DIRECT wants on any file system we may run on

class DirectStreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = (std::filesystem::path(::testing::TempDir()) /
                 ("tessaroll-direct-" + std::to_string(getpid())))
                    .string();
        fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_DIRECT | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            GTEST_SKIP() << "no O_DIRECT on " << ::testing::TempDir() << ": " << strerror(errno);
        }
    }
    void TearDown() override {
        if (fd_ >= 0) {
            close(fd_);
        }
        unlink(path_.c_str());
    }

    std::vector<char> FileContents(std::size_t size) {
        std::vector<char> data(size);
        int fd = open(path_.c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, data.data(), size, 0), static_cast<ssize_t>(size));
        close(fd);
        return data;
    }

    std::string path_;
    int fd_ = -1;
};

// Small buffers and depth, so that the test crosses buffer edges, fills the queue and overlaps
// writes in flight often.
DirectStream::Options SmallOptions() {
    DirectStream::Options o;
    o.bufferSize = 64 * 1024;
    o.writeDepth = 3;
    o.readDepth = 2;
    return o;
}

TEST_F(DirectStreamTest, RandomWritesAndReadsMatchAModelByteForByte) {
    std::mt19937 rng(TestSeed());
    constexpr std::size_t kSize = 4 << 20;
    std::vector<char> model(kSize, 0);
    ASSERT_EQ(ftruncate(fd_, kSize), 0);
    {
        DirectStream stream(fd_, kBlock, SmallOptions());
        std::uint64_t next = 0;  // runs of consecutive writes are the common case
        for (int i = 0; i < 400; ++i) {
            const std::size_t blocks = 1 + rng() % 40;
            const std::size_t length = blocks * kBlock;
            const std::uint64_t offset = (rng() % 3 != 0 && next + length <= kSize)
                                             ? next
                                             : (rng() % ((kSize - length) / kBlock + 1)) * kBlock;
            std::vector<char> data(length);
            for (char& c : data) {
                c = static_cast<char>(rng());
            }
            ASSERT_EQ(stream.Write(data.data(), length, offset), 0u) << "write " << i;
            std::memcpy(model.data() + offset, data.data(), length);
            next = offset + length;

            if (rng() % 10 == 0) {
                // Reads see what is still queued, from an aligned or a continuing start.
                const std::uint64_t at = (rng() % (kSize / kBlock)) * kBlock;
                const std::size_t want = std::min<std::size_t>(1 + rng() % 300000, kSize - at);
                std::vector<char> got(want);
                std::size_t n = 0;
                DWORD error = 0;
                ASSERT_TRUE(stream.Read(got.data(), want, at, kSize, &n, &error));
                ASSERT_EQ(error, 0u);
                ASSERT_EQ(n, want);
                ASSERT_EQ(std::memcmp(got.data(), model.data() + at, want), 0)
                    << "read " << want << " at " << at << " after write " << i;
                const std::size_t more = std::min<std::size_t>(777, kSize - at - want);
                if (more > 0) {
                    std::vector<char> following(more);
                    ASSERT_TRUE(stream.Read(following.data(), more, at + want, kSize, &n, &error));
                    ASSERT_EQ(n, more);
                    ASSERT_EQ(std::memcmp(following.data(), model.data() + at + want, more), 0);
                }
            }
        }
        ASSERT_EQ(stream.Drain(), 0u);
    }
    EXPECT_TRUE(FileContents(kSize) == model);
}

TEST_F(DirectStreamTest, ReadsStopAtTheLimitAndUnalignedStartsAreLeftToTheCaller) {
    std::vector<char> data(3 * kBlock);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 7);
    }
    {
        std::FILE* f = std::fopen(path_.c_str(), "wb");
        ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
        ASSERT_EQ(std::fclose(f), 0);
    }
    DirectStream stream(fd_, kBlock, SmallOptions());
    std::vector<char> got(4 * kBlock);
    std::size_t n = 0;
    DWORD error = 0;
    EXPECT_FALSE(stream.Read(got.data(), 10, 5, data.size(), &n, &error));

    ASSERT_TRUE(stream.Read(got.data(), 100, 0, data.size(), &n, &error));
    EXPECT_EQ(n, 100u);
    // Continuing at an odd position is served; the end of the device cuts the read short.
    ASSERT_TRUE(stream.Read(got.data(), got.size(), 100, data.size(), &n, &error));
    EXPECT_EQ(error, 0u);
    ASSERT_EQ(n, data.size() - 100);
    EXPECT_EQ(std::memcmp(got.data(), data.data() + 100, n), 0);
    ASSERT_TRUE(stream.Read(got.data(), 1, data.size(), data.size(), &n, &error));
    EXPECT_EQ(n, 0u);
}

TEST_F(DirectStreamTest, AFailedBackgroundWriteFailsEveryLaterWriteAndDrain) {
    // A descriptor that cannot write makes every queued write fail in a worker.
    int readOnly = open(path_.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    {
        DirectStream stream(readOnly, kBlock, SmallOptions());
        std::vector<char> data(kBlock, 'x');
        DWORD first = stream.Write(data.data(), data.size(), 0);  // accepted: nothing failed yet
        EXPECT_EQ(first, 0u);
        EXPECT_EQ(stream.Drain(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(stream.Write(data.data(), data.size(), kBlock), ERROR_INVALID_HANDLE);
        EXPECT_EQ(stream.Drain(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(stream.Error(), ERROR_INVALID_HANDLE);
    }
    close(readOnly);
}

TEST_F(DirectStreamTest, ARewriteWaitsForTheEarlierWriteOfTheSameSectors) {
    // The first write is held up in its worker; the rewrite must not overtake it.
    DirectStream::Options options = SmallOptions();
    std::atomic<int> writes{0};
    options.beforeTransfer = [&](bool isWrite, std::uint64_t) {
        if (isWrite && writes++ == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    };
    std::vector<char> older(2 * kBlock, 'o');
    std::vector<char> newer(kBlock, 'n');
    std::vector<char> apart(kBlock, 'x');
    {
        DirectStream stream(fd_, kBlock, options);
        ASSERT_EQ(stream.Write(older.data(), older.size(), 0), 0u);
        ASSERT_EQ(stream.Write(apart.data(), apart.size(), 8 * kBlock), 0u);  // submits `older`
        ASSERT_EQ(stream.Write(newer.data(), newer.size(), kBlock), 0u);      // submits `apart`
        ASSERT_EQ(stream.Drain(), 0u);
    }
    std::vector<char> got = FileContents(2 * kBlock);
    EXPECT_EQ(got[0], 'o');
    EXPECT_EQ(got[kBlock], 'n');
}

TEST_F(DirectStreamTest, WritesBeyondTheQueueWaitInsteadOfGrowingIt) {
    // Many more buffers' worth than the queue holds, in one call: must neither deadlock nor lose.
    std::vector<char> data(40 * 64 * 1024);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i / kBlock);
    }
    {
        DirectStream stream(fd_, kBlock, SmallOptions());
        ASSERT_EQ(stream.Write(data.data(), data.size(), 0), 0u);
        ASSERT_EQ(stream.Drain(), 0u);
    }
    EXPECT_TRUE(FileContents(data.size()) == data);
}

// On a slow device no more than about a second of its pace is in flight, so a cancel, which
// waits for what is in flight, is quick on a 5 MB/s card too.
TEST_F(DirectStreamTest, ASlowDeviceGetsAboutASecondOfItsPaceInFlight) {
    DirectStream::Options o = SmallOptions();
    o.writeDepth = 8;
    std::atomic<int> inFlight{0};
    std::atomic<int> most{0};
    std::mutex device;
    o.beforeTransfer = [&](bool, std::uint64_t) {
        int now = ++inFlight;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // One transfer at a time, 250 ms each: a device of four buffers a second however many
        // are queued, so a second's worth is about four buffers, not eight.
        {
            std::lock_guard<std::mutex> lock(device);
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        --inFlight;
    };
    std::vector<char> data(12 * o.bufferSize, 'x');
    {
        DirectStream stream(fd_, kBlock, o);
        for (std::size_t i = 0; i < 12; ++i) {
            ASSERT_EQ(stream.Write(data.data() + i * o.bufferSize, o.bufferSize, i * o.bufferSize),
                      0u);
        }
        ASSERT_EQ(stream.Drain(), 0u);
    }
    EXPECT_LE(most.load(), 5);
    EXPECT_TRUE(FileContents(data.size()) == data);
}

// Progress is honest only if Write cannot run ahead of the device by more than the queue: with
// every transfer held up, the caller gets exactly `writeDepth` buffers in flight plus the one it
// fills accepted, and then waits.
TEST_F(DirectStreamTest, TheCallerCannotRunAheadOfTheDeviceByMoreThanTheQueue) {
    DirectStream::Options o = SmallOptions();
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool open = false;
    o.beforeTransfer = [&](bool, std::uint64_t) {
        std::unique_lock<std::mutex> lock(gateMutex);
        gateChanged.wait(lock, [&] { return open; });
    };
    const std::size_t pieces = 10;
    std::vector<char> data(pieces * o.bufferSize);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 7 / kBlock);
    }
    std::atomic<std::size_t> accepted{0};
    {
        DirectStream stream(fd_, kBlock, o);
        std::thread writer([&] {
            for (std::size_t i = 0; i < pieces; ++i) {
                ASSERT_EQ(
                    stream.Write(data.data() + i * o.bufferSize, o.bufferSize, i * o.bufferSize),
                    0u);
                ++accepted;
            }
        });
        // A device that has completed nothing in the last second gets one buffer in flight: a
        // stalled or very slow device holds the caller back at once, so a cancel is not kept
        // waiting for a full queue.
        const std::size_t bound = 1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (accepted < bound && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(accepted.load(), bound);
        {
            std::lock_guard<std::mutex> lock(gateMutex);
            open = true;
        }
        gateChanged.notify_all();
        writer.join();
        ASSERT_EQ(stream.Drain(), 0u);
    }
    EXPECT_EQ(accepted.load(), pieces);
    EXPECT_TRUE(FileContents(data.size()) == data);
}

// Eight media written and read back at once, as a job with eight targets does: each stream with
// its full depth would hold 48 MiB (384 MiB together); the process's streams share one budget
// instead, beyond the two buffers each keeps of either kind.
TEST_F(DirectStreamTest, ManyStreamsAtOnceShareOneBudgetOfBuffers) {
    if (!peakmemory::kMeasurable)
        GTEST_SKIP() << "a sanitizer's memory figures are its own";
    constexpr int kStreams = 8;
    constexpr std::size_t kBytes = std::size_t{48} << 20;
    const std::string base = path_;
    const peakmemory::Measured m = peakmemory::MeasureInChild([&]() -> std::string {
        std::vector<char> data(std::size_t{4} << 20);
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<char>(i / kBlock);
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int s = 0; s < kStreams; ++s) {
            threads.emplace_back([&, s] {
                const std::string path = base + "-" + std::to_string(s);
                const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_DIRECT, 0600);
                unlink(path.c_str());
                if (fd < 0) {
                    ++failures;
                    return;
                }
                {
                    DirectStream stream(fd, kBlock);
                    for (std::size_t at = 0; at < kBytes; at += data.size())
                        if (stream.Write(data.data(), data.size(), at) != 0)
                            ++failures;
                    if (stream.Drain() != 0)
                        ++failures;
                    std::vector<char> back(data.size());
                    for (std::size_t at = 0; at < kBytes; at += back.size()) {
                        std::size_t got = 0;
                        DWORD error = 0;
                        if (!stream.Read(back.data(), back.size(), at, kBytes, &got, &error) ||
                            got != back.size() || back != data)
                            ++failures;
                    }
                }
                close(fd);
            });
        }
        for (std::thread& t : threads)
            t.join();
        return std::to_string(failures.load());
    });
    ASSERT_TRUE(m.finished);
    EXPECT_EQ(m.result, "0") << "writes or reads that failed or read back wrong";
    // The budget (96 MiB) and two write and two read buffers of 4 MiB per stream, with room for
    // the test's own data.
    EXPECT_LT(m.growthKiB, 240 * 1024) << m.growthKiB / 1024 << " MiB";
}

}  // namespace
}  // namespace tessaroll::linux_platform
