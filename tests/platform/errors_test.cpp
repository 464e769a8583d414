// errno to Win32 codes, the message texts, and the per-thread last error.
#include "platform/linux/errors.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace tessaroll::linux_platform {
namespace {

// Several errno values share one code: EACCES, EPERM and EISDIR all become ERROR_ACCESS_DENIED.
// The last two rows pin the edges: 0 is success, and EHOSTDOWN gives the general
// ERROR_GEN_FAILURE.
TEST(Errors, ErrnoMapsToTheWin32CodeACallerActsOn) {
    struct Case {
        int err;
        DWORD code;
    } cases[] = {
        {ENOENT, ERROR_FILE_NOT_FOUND},
        {ENOTDIR, ERROR_PATH_NOT_FOUND},
        {EACCES, ERROR_ACCESS_DENIED},
        {EPERM, ERROR_ACCESS_DENIED},
        {EISDIR, ERROR_ACCESS_DENIED},
        {EBADF, ERROR_INVALID_HANDLE},
        {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
        {EROFS, ERROR_WRITE_PROTECT},
        {ENOMEDIUM, ERROR_NOT_READY},
        {ENXIO, ERROR_NOT_READY},
        {ENODEV, ERROR_DEV_NOT_EXIST},
        {EIO, ERROR_IO_DEVICE},
        {EAGAIN, ERROR_SHARING_VIOLATION},
        {ENOSPC, ERROR_DISK_FULL},
        {EDQUOT, ERROR_DISK_FULL},
        {EINVAL, ERROR_INVALID_PARAMETER},
        {EEXIST, ERROR_FILE_EXISTS},
        {EBUSY, ERROR_BUSY},
        {ENOTTY, ERROR_INVALID_FUNCTION},
        {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
        {EFBIG, ERROR_FILE_TOO_LARGE},
        {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
        {0, ERROR_SUCCESS},
        {EHOSTDOWN, ERROR_GEN_FAILURE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Win32ErrorFromErrno(c.err), c.code) << std::strerror(c.err);
    }
}

// Has FormatMessageA allocate the text, copies it into a string and frees the buffer. The checks
// are EXPECT because gtest's ASSERT macros need a function returning void.
std::string SystemText(DWORD code) {
    LPSTR text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer
    // to fill in, hence the cast; the size 0 is then only a minimum.
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM,
                                   nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    EXPECT_NE(text, nullptr);
    // A std::string must not be built from a null pointer, so a failed call yields an empty
    // string.
    std::string s = text != nullptr ? std::string(text) : std::string();
    // The returned count leaves out the terminating null, as size() does.
    EXPECT_EQ(n, s.size());
    // LocalFree returns null on success; s already holds its own copy.
    EXPECT_EQ(LocalFree(text), nullptr);
    return s;
}

TEST(Errors, FormatMessageGivesTheWindowsTextEndingInALineFeed) {
    EXPECT_EQ(SystemText(ERROR_SHARING_VIOLATION),
              "The process cannot access the file because it is being used by another process.\n");
    EXPECT_EQ(SystemText(ERROR_NOT_READY), "The device is not ready.\n");
    EXPECT_EQ(SystemText(ERROR_ACCESS_DENIED), "Access is denied.\n");
    // Every code that the errno map can produce has a text of its own.
    for (int err = 1; err < 134; ++err) {
        const std::string text = SystemText(Win32ErrorFromErrno(err));
        EXPECT_EQ(text.find("Unknown error"), std::string::npos) << std::strerror(err);
        EXPECT_EQ(text.back(), '\n');
    }
}

TEST(Errors, UnknownCodesStillGetATextNamingThem) {
    // 0xDEAD is 57005 in decimal, the form the text must contain.
    const std::string text = SystemText(0xDEAD);
    EXPECT_NE(text.find("57005"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
}

TEST(Errors, FormatMessageIntoTheCallersBufferChecksItsSize) {
    char small[8];
    // The text needs 18 characters plus a null, 19 bytes, so 8 are too few and the call returns 0.
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, small,
                             sizeof small, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    char big[64];
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, big,
                             sizeof big, nullptr),
              18u);
    EXPECT_STREQ(big, "Access is denied.\n");
}

TEST(Errors, LastErrorBelongsToTheThread) {
    SetLastError(ERROR_BUSY);
    // Starts at 1 so that the 0 expected below can only come from the new thread's own last error.
    DWORD seenByOther = 1;
    std::thread([&] {
        seenByOther = GetLastError();
        // Would replace ERROR_BUSY if the threads shared one value; join() ensures it has run
        // before the checks.
        SetLastError(ERROR_DISK_FULL);
    }).join();
    EXPECT_EQ(seenByOther, ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_BUSY);
    // FailErrno returns false and leaves the mapped code as the last error, here EIO as
    // ERROR_IO_DEVICE.
    EXPECT_FALSE(FailErrno(EIO));
    EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE);
}

TEST(Errors, DebugOutputGoesToStderrOnlyWhenAskedFor) {
    unsetenv("TESSAROLL_DEBUG_OUTPUT");
    ::testing::internal::CaptureStderr();
    OutputDebugStringA("quiet\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // Set after a call has already run without it, so the variable must take effect within a
    // running process.
    setenv("TESSAROLL_DEBUG_OUTPUT", "1", 1);
    ::testing::internal::CaptureStderr();
    OutputDebugStringA("loud\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "loud\n");
    // The environment belongs to the whole process, so later tests would inherit the setting.
    unsetenv("TESSAROLL_DEBUG_OUTPUT");
}

}  // namespace
}  // namespace tessaroll::linux_platform
