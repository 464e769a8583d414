// Ordinary files through the Win32 calls: dispositions, share modes (also against another
// process), positioning, transfers, sizes, flushing and the device paths that are no files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/linux/errors.h"
#include "platform/platform_ext.h"
#include "platform/win32.h"

namespace {

constexpr DWORD kShareBoth = FILE_SHARE_READ | FILE_SHARE_WRITE;

class Files : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::path(::testing::TempDir()) /
               ("tessaroll-files-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "image.img").string();
    }
    void TearDown() override {
        for (HANDLE h : open_) {
            CloseHandle(h);
        }
        std::filesystem::remove_all(dir_);
    }

    HANDLE Open(DWORD access, DWORD share, DWORD disposition, const std::string& path = "") {
        HANDLE h = CreateFileA(path.empty() ? path_.c_str() : path.c_str(), access, share, nullptr,
                               disposition, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            open_.push_back(h);
        }
        return h;
    }
    void Close(HANDLE h) {
        std::erase(open_, h);
        EXPECT_TRUE(CloseHandle(h));
    }
    void Put(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
    std::string Contents() {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::filesystem::path dir_;
    std::string path_;
    std::vector<HANDLE> open_;
};

TEST_F(Files, DispositionsCreateOpenAndEmptyAsWindowsDoes) {
    // CREATE_NEW
    ASSERT_NE(Open(GENERIC_WRITE, 0, CREATE_NEW), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    Close(open_.back());
    EXPECT_EQ(Open(GENERIC_WRITE, 0, CREATE_NEW), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);

    // OPEN_ALWAYS keeps, CREATE_ALWAYS empties; both say the file was there.
    Put("content");
    HANDLE h = Open(GENERIC_READ, FILE_SHARE_READ, OPEN_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    Close(h);
    EXPECT_EQ(Contents(), "content");
    h = Open(GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    Close(h);
    EXPECT_EQ(Contents(), "");

    // TRUNCATE_EXISTING empties, but only what exists.
    Put("content");
    h = Open(GENERIC_WRITE, 0, TRUNCATE_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    Close(h);
    EXPECT_EQ(Contents(), "");
    EXPECT_EQ(Open(GENERIC_WRITE, 0, TRUNCATE_EXISTING, (dir_ / "none").string()),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Files, OpenFailuresNameTheirCause) {
    struct Case {
        std::string path;
        DWORD access;
        DWORD disposition;
        DWORD error;
    } cases[] = {
        {(dir_ / "missing.img").string(), GENERIC_READ, OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {(dir_ / "no-dir/x.img").string(), GENERIC_WRITE, CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
        {dir_.string(), GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {path_, GENERIC_WRITE, 0, ERROR_INVALID_PARAMETER},
        {(dir_ / std::string(300, 'x')).string(), GENERIC_WRITE, CREATE_ALWAYS,
         ERROR_FILENAME_EXCED_RANGE},
        // Device paths never fall through to a file named like them in the working directory.
        {"\\\\.\\NoSuchDevice", GENERIC_WRITE, CREATE_ALWAYS, ERROR_FILE_NOT_FOUND},
        {"\\\\.\\PhysicalDrive-1", GENERIC_READ, OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(Open(c.access, 0, c.disposition, c.path), INVALID_HANDLE_VALUE) << c.path;
        EXPECT_EQ(GetLastError(), c.error) << c.path;
    }
    EXPECT_FALSE(std::filesystem::exists("\\\\.\\NoSuchDevice"));
    EXPECT_EQ(CreateFileA("", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// Pairs of opens of one file: the second succeeds or meets a sharing violation.
TEST_F(Files, ShareModesDecideWhetherASecondOpenSucceeds) {
    struct Open2 {
        DWORD access;
        DWORD share;
        DWORD disposition;
    };
    struct Case {
        const char* what;
        Open2 first;
        Open2 second;
        bool secondOpens;
    } cases[] = {
        {"readers sharing reading",
         {GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING},
         {GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING},
         true},
        {"reader, then a writer",
         {GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING},
         {GENERIC_WRITE, 0, OPEN_EXISTING},
         false},
        {"exclusive writer, then a reader",
         {GENERIC_WRITE, 0, OPEN_EXISTING},
         {GENERIC_READ, kShareBoth, OPEN_EXISTING},
         false},
        {"exclusive writer, then a writer",
         {GENERIC_WRITE, 0, OPEN_EXISTING},
         {GENERIC_WRITE, kShareBoth, OPEN_ALWAYS},
         false},
        {"reader that shares nothing, then a reader",
         {GENERIC_READ, 0, OPEN_EXISTING},
         {GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING},
         false},
        {"reader, then a reader that shares nothing",
         {GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING},
         {GENERIC_READ, 0, OPEN_EXISTING},
         false},
        {"exclusive writer, then an attribute query",
         {GENERIC_WRITE, 0, OPEN_EXISTING},
         {FILE_READ_ATTRIBUTES, kShareBoth, OPEN_EXISTING},
         true},
    };
    for (const Case& c : cases) {
        Put("data");
        HANDLE first = Open(c.first.access, c.first.share, c.first.disposition);
        ASSERT_NE(first, INVALID_HANDLE_VALUE) << c.what;
        HANDLE second = Open(c.second.access, c.second.share, c.second.disposition);
        EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.secondOpens) << c.what;
        if (second == INVALID_HANDLE_VALUE) {
            EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION) << c.what;
        } else {
            Close(second);
        }
        Close(first);
        // Once the first is closed, the second always opens.
        HANDLE again = Open(c.second.access, c.second.share, c.second.disposition);
        EXPECT_NE(again, INVALID_HANDLE_VALUE) << c.what;
        if (again != INVALID_HANDLE_VALUE) {
            Close(again);
        }
    }
}

TEST_F(Files, CreateAlwaysOnAFileHeldExclusivelyFailsWithoutEmptyingIt) {
    Put("precious");
    HANDLE holder = Open(GENERIC_WRITE, 0, OPEN_EXISTING);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Open(GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(Contents(), "precious");
}

// Another program holding an open-file-description lock is honoured, and sees ours.
TEST_F(Files, ShareModesHoldAgainstAnotherProcess) {
    Put("data");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = open(path_.c_str(), O_RDWR);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        char ok = fcntl(fd, F_OFD_SETLK, &fl) == 0 ? '1' : '0';
        if (write(ready[1], &ok, 1) != 1) {
            _exit(1);
        }
        pause();
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, '1');
    EXPECT_EQ(Open(GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);

    HANDLE reader = Open(GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    int fd = open(path_.c_str(), O_RDWR);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    EXPECT_EQ(fcntl(fd, F_OFD_SETLK, &fl), -1);  // our shared lock keeps a writer out
    fl.l_type = F_RDLCK;
    EXPECT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0);  // but lets readers in
    close(fd);
}

TEST_F(Files, PositionedTransfersAndSizesFollowTheWin32Conventions) {
    HANDLE h = Open(GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "0123456789", 10, &n, nullptr));
    EXPECT_EQ(n, 10u);

    char buf[16] = {};
    LONG high = -1;  // the high half makes the distance a 64-bit number: here -3
    EXPECT_EQ(SetFilePointer(h, -3, &high, FILE_END), 7u);
    EXPECT_EQ(high, 0);
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "789");  // short at the end of the file
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(n, 0u);  // at the end: success with nothing

    EXPECT_EQ(SetFilePointer(h, 2, nullptr, FILE_BEGIN), 2u);
    EXPECT_EQ(SetFilePointer(h, 3, nullptr, FILE_CURRENT), 5u);
    ASSERT_TRUE(ReadFile(h, buf, 2, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "56");

    // Before the start: fails, position unchanged.
    EXPECT_EQ(SetFilePointer(h, -100, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), tessaroll::linux_platform::kErrorNegativeSeek);
    ASSERT_TRUE(ReadFile(h, buf, 1, &n, nullptr));
    EXPECT_EQ(buf[0], '7');

    // Beyond 4 GiB through the high half: a sparse write there sets the size.
    high = 1;
    EXPECT_EQ(SetFilePointer(h, 16, &high, FILE_BEGIN), 16u);
    EXPECT_EQ(high, 1);
    ASSERT_TRUE(WriteFile(h, "x", 1, &n, nullptr));
    LARGE_INTEGER size;
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, (LONGLONG{1} << 32) + 17);
    // Without a high half, a position past 32 bits is refused.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A position whose low half is all ones is a success the last error tells apart.
    high = 0;
    EXPECT_EQ(SetFilePointer(h, -1, &high, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(high, 0);
    EXPECT_TRUE(FlushFileBuffers(h));
}

// A handle that only reads is the write job's image: it is read ahead with direct I/O, which
// works in whole aligned blocks, so odd sizes, odd positions and a file that grows must still give
// exactly the file's bytes.
TEST_F(Files, AnImageIsReadExactlyWhateverTheReadsLookLike) {
    std::string image(9 * 1024 * 1024 + 1234, '\0');
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    Put(image);  // through the page cache, not yet on the disk
    HANDLE h = Open(GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<char> buf(512 * 1024);
    DWORD n = 0;
    auto readAt = [&](std::size_t offset, std::size_t length) {
        EXPECT_NE(SetFilePointer(h, static_cast<LONG>(offset), nullptr, FILE_BEGIN),
                  INVALID_SET_FILE_POINTER);
        buf.assign(length, 'X');
        EXPECT_TRUE(ReadFile(h, buf.data(), static_cast<DWORD>(length), &n, nullptr));
        return std::string(buf.data(), n);
    };

    std::string whole;
    for (;;) {
        ASSERT_TRUE(ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr));
        if (n == 0) {
            break;
        }
        whole.append(buf.data(), n);
    }
    EXPECT_TRUE(whole == image) << "sequential reads differ from the file";

    struct Case {
        std::size_t offset, length;
    } cases[] = {
        {0, 4096},                          // aligned start
        {777, 100000},                      // unaligned start
        {4 * 1024 * 1024 - 10, 20},         // across a read-ahead buffer's end
        {8 * 1024 * 1024, 512 * 1024},      // aligned, mid-file, after an unaligned read
        {image.size() - 1000, 512 * 1024},  // short at the end
        {image.size(), 4096},               // at the end: nothing
    };
    for (const Case& c : cases) {
        const std::size_t expected = std::min(c.length, image.size() - c.offset);
        EXPECT_TRUE(readAt(c.offset, c.length) == image.substr(c.offset, expected))
            << "offset " << c.offset << ", length " << c.length;
    }

    // The file grows while it is open: a read from where the old end was sees the new bytes.
    readAt(image.size() - 4096 - 1234, 4096);
    { std::ofstream(path_, std::ios::binary | std::ios::app) << "appended"; }
    EXPECT_EQ(readAt(image.size(), 4096), "appended");
    Close(h);
}

// Bytes this process has had read from storage so far (its threads included).
std::uint64_t StorageReadBytes() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "read_bytes:") {
            return value;
        }
    }
    return 0;
}

// A job that reads only some stretches of an image (or of a medium: the same read-ahead serves
// both) says where each ends; on a slow medium every byte read ahead past it would cost time.
TEST_F(Files, ReadsAheadNoFurtherThanTheAnnouncedStretch) {
    const std::size_t mib = 1024 * 1024;
    Put(std::string(32 * mib, 'x'));
    {
        int fd = open(path_.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        fdatasync(fd);
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        close(fd);
    }
    HANDLE h = Open(GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<char> buf(256 * 1024);
    auto readBytesFor = [&](std::size_t offset) {
        const std::uint64_t before = StorageReadBytes();
        SetFilePointer(h, static_cast<LONG>(offset), nullptr, FILE_BEGIN);
        DWORD n = 0;
        EXPECT_TRUE(ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr));
        EXPECT_EQ(n, buf.size());
        // Read-ahead already in flight lands before the next stretch starts; a read elsewhere
        // waits for it.
        SetFilePointer(h, static_cast<LONG>(31 * mib), nullptr, FILE_BEGIN);
        EXPECT_TRUE(ReadFile(h, buf.data(), 4096, &n, nullptr));
        return StorageReadBytes() - before;
    };
    const std::uint64_t unannounced = readBytesFor(4 * mib);
    if (unannounced < 2 * mib) {
        GTEST_SKIP() << "no direct reads from this file system (" << unannounced << " bytes read)";
    }
    ExpectReads(h, 12 * mib, 12 * mib + buf.size());
    const std::uint64_t announced = readBytesFor(12 * mib);
    EXPECT_LT(announced, unannounced);
    EXPECT_LE(announced, buf.size() + 2 * mib) << "read past the stretch's end";
    Close(h);
}

// A back-up target is written behind the caller with direct I/O where the writes allow it, and
// through the page cache where they do not: whatever the mix, the file must end up holding
// exactly what was written, in the order it was written, and its size must count queued data.
TEST_F(Files, AWrittenFileHoldsExactlyWhatWasWrittenInWhateverPieces) {
    HANDLE h = Open(GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::string model;
    char fill = 'a';
    auto writeAt = [&](std::size_t offset, std::size_t length) {
        EXPECT_NE(SetFilePointer(h, static_cast<LONG>(offset), nullptr, FILE_BEGIN),
                  INVALID_SET_FILE_POINTER);
        std::string piece(length, '\0');
        for (std::size_t i = 0; i < length; ++i) {
            piece[i] = static_cast<char>(fill + i % 7);
        }
        ++fill;
        DWORD n = 0;
        EXPECT_TRUE(WriteFile(h, piece.data(), static_cast<DWORD>(length), &n, nullptr));
        EXPECT_EQ(n, length);
        if (model.size() < offset + length) {
            model.resize(offset + length, '\0');
        }
        model.replace(offset, length, piece);
    };
    const std::size_t chunk = 512 * 1024;
    for (std::size_t i = 0; i < 12; ++i) {
        writeAt(i * chunk, chunk);  // aligned and in sequence: the direct way
    }
    writeAt(4096, 8192);              // over data that may still be queued
    writeAt(12 * chunk + 5, 100);     // unaligned: the page cache, after the queued writes
    writeAt(13 * chunk, 1536);        // a short last chunk
    writeAt(2 * chunk + 512, chunk);  // across two earlier chunks

    LARGE_INTEGER size;
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(static_cast<std::size_t>(size.QuadPart), model.size());

    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_BEGIN), 0u);
    std::string back(model.size(), 'X');
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(h, back.data(), static_cast<DWORD>(back.size()), &n, nullptr));
    EXPECT_EQ(n, model.size());
    EXPECT_TRUE(back == model) << "read back through the writing handle";
    EXPECT_TRUE(FlushFileBuffers(h));
    Close(h);
    EXPECT_TRUE(Contents() == model) << "contents after close";
}

// A back-up of a mostly empty medium: zeros written to a new file become holes, the file's
// length and bytes stay exactly what was written, and zeros over written data are written.
TEST_F(Files, ANewFileKeepsRunsOfZerosAsHolesWithItsBytesUnchanged) {
    const std::size_t block = 64 * 1024;
    struct Write {
        std::size_t offset;
        std::size_t length;
        bool zeros;
    };
    struct Case {
        const char* name;
        DWORD disposition;
        std::vector<Write> writes;
        bool mostlyHoles;
    } cases[] = {
        {"sequential, a trailing hole",
         CREATE_ALWAYS,
         {{0, 8 * block, false},
          {8 * block, 40 * block, true},
          {48 * block, block, false},
          {49 * block, 60 * block + 1000, true}},
         true},
        {"zeros over data already written",
         CREATE_NEW,
         {{0, 4 * block, false}, {block, 2 * block, true}, {4 * block, 40 * block, true}},
         true},
        {"unaligned zeros and data",
         CREATE_ALWAYS,
         {{100, 3 * block, true}, {3 * block + 100, 7, false}, {5 * block, 50 * block, true}},
         true},
        {"an existing file is written in full", OPEN_EXISTING, {{0, 20 * block, true}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path_);
        std::string model;
        if (c.disposition == OPEN_EXISTING) {
            model.assign(20 * block, 'x');
            Put(model);
        }
        HANDLE h = Open(GENERIC_READ | GENERIC_WRITE, 0, c.disposition);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        char fill = 'a';
        for (const auto& w : c.writes) {
            std::string piece(w.length, '\0');
            if (!w.zeros) {
                for (std::size_t i = 0; i < w.length; ++i) {
                    piece[i] = static_cast<char>(fill + i % 5);
                }
                ++fill;
            }
            EXPECT_NE(SetFilePointer(h, static_cast<LONG>(w.offset), nullptr, FILE_BEGIN),
                      INVALID_SET_FILE_POINTER);
            DWORD n = 0;
            EXPECT_TRUE(WriteFile(h, piece.data(), static_cast<DWORD>(w.length), &n, nullptr));
            EXPECT_EQ(n, w.length);
            if (model.size() < w.offset + w.length) {
                model.resize(w.offset + w.length, '\0');
            }
            model.replace(w.offset, w.length, piece);
        }
        LARGE_INTEGER size;
        ASSERT_TRUE(GetFileSizeEx(h, &size));
        EXPECT_EQ(static_cast<std::size_t>(size.QuadPart), model.size()) << "before the flush";
        EXPECT_TRUE(FlushFileBuffers(h));
        Close(h);
        EXPECT_TRUE(Contents() == model);
        struct stat st;
        ASSERT_EQ(stat(path_.c_str(), &st), 0);
        EXPECT_EQ(static_cast<std::size_t>(st.st_size), model.size());
        const std::size_t allocated = static_cast<std::size_t>(st.st_blocks) * 512;
        if (c.mostlyHoles) {
            EXPECT_LT(allocated, model.size() / 4) << "holes where zeros were";
        } else {
            EXPECT_GE(allocated, model.size()) << "zeros written over data";
        }
    }
}

TEST_F(Files, AccessIsCheckedPerTransfer) {
    Put("data");
    HANDLE reader = Open(GENERIC_READ, kShareBoth, OPEN_EXISTING);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    DWORD n = 99;
    EXPECT_FALSE(WriteFile(reader, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(FlushFileBuffers(reader));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    Close(reader);

    HANDLE writer = Open(GENERIC_WRITE, 0, OPEN_EXISTING);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    char c;
    EXPECT_FALSE(ReadFile(writer, &c, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // An exclusive reader holds a writable descriptor for its lock, yet must not write.
    Close(writer);
    HANDLE exclusiveReader = Open(GENERIC_READ, 0, OPEN_EXISTING);
    ASSERT_NE(exclusiveReader, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(WriteFile(exclusiveReader, "x", 1, &n, nullptr));
    EXPECT_EQ(Contents(), "data");
}

TEST_F(Files, AFullDeviceFailsTheWriteWithDiskFull) {
    HANDLE full = Open(GENERIC_WRITE, 0, OPEN_EXISTING, "/dev/full");
    ASSERT_NE(full, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    EXPECT_FALSE(WriteFile(full, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
}

TEST_F(Files, BadHandlesAreRefused) {
    DWORD n = 0;
    char c;
    for (HANDLE h :
         {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, reinterpret_cast<HANDLE>(0x1234)}) {
        EXPECT_FALSE(CloseHandle(h));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(ReadFile(h, &c, 1, &n, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    HANDLE h = Open(GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    Close(h);
    EXPECT_FALSE(CloseHandle(h));  // twice
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(
        DeviceIoControl(h, IOCTL_STORAGE_CHECK_VERIFY2, nullptr, 0, nullptr, 0, &n, nullptr));
}

TEST_F(Files, FilesAnswerNoDeviceRequests) {
    HANDLE h = Open(GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 7;
    DISK_GEOMETRY_EX g;
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &g, sizeof g, &n,
                                 nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(n, 0u);
}

TEST(Drives, LettersWithoutADiskHaveNoRootAndNoVolume) {
    const DWORD mask = GetLogicalDrives();
    EXPECT_EQ(mask & 0x7u, 0u);  // A, B and C are never handed out
    char free = 0;
    for (char l = 'Z'; l >= 'D' && free == 0; --l) {
        if ((mask & (1u << (l - 'A'))) == 0) {
            free = l;
        }
    }
    ASSERT_NE(free, 0) << "every letter is taken on this machine";
    const std::string root = std::string("\\\\.\\") + free + ":\\";
    EXPECT_EQ(GetDriveTypeA(root.c_str()), DRIVE_NO_ROOT_DIR);
    EXPECT_EQ(GetDriveTypeA("A:\\"), DRIVE_NO_ROOT_DIR);
    EXPECT_EQ(GetDriveTypeA("not a root"), DRIVE_NO_ROOT_DIR);
    const std::string volume = std::string("\\\\.\\") + free + ":";
    EXPECT_EQ(
        CreateFileA(volume.c_str(), GENERIC_READ, kShareBoth, nullptr, OPEN_EXISTING, 0, nullptr),
        INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    char label[260] = "untouched";
    EXPECT_FALSE(GetVolumeInformationA(root.c_str(), label, sizeof label, nullptr, nullptr, nullptr,
                                       nullptr, 0));
    EXPECT_STREQ(label, "untouched");
}

}  // namespace

TEST_F(Files, ANameTooLongIsToldFromAMissingOne) {
    // A name of 256 bytes cannot exist; one of 255 can, and is only missing.
    struct Case {
        std::string path;
        PathKind kind;
    } cases[] = {
        {(dir_ / std::string(255, 'a')).string(), PathKind::Missing},
        {(dir_ / std::string(256, 'a')).string(), PathKind::NameTooLong},
        {(dir_ / std::string(256, 'a') / "image.img").string(), PathKind::NameTooLong},
        {dir_.string() + std::string(4096, '/') + "image.img", PathKind::NameTooLong},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetPathKind(c.path), c.kind) << c.path.size() << " bytes";
}
