/*
 * Keeps a Win32-style last error for each thread on top of errno. A failing call hands a Win32
 * code to Fail, or an errno to FailErrno, which translates it first; both store the code and
 * return FALSE, and GetLastError reads it back on the same thread. FormatMessageA turns a code
 * into text through MessageText, either in the caller's buffer or in a heap block that LocalFree
 * releases.
 */
#include "platform/linux/errors.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tessaroll::linux_platform {

namespace {

// One copy per thread, so a failure on one thread cannot overwrite the code another is about to
// read. A code needed on a different thread has to be handed over by value.
thread_local DWORD t_lastError = ERROR_SUCCESS;

// The text carries no line feed, because MessageText appends it. The search stops at the first
// match, so a second entry for the same code would never be used.
struct KnownMessage {
    DWORD code;
    const char* text;
};

// The texts Windows gives in English, so that a report reads the same on both systems.
constexpr KnownMessage kMessages[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_INVALID_DRIVE, "The system cannot find the drive specified."},
    {ERROR_WRITE_PROTECT, "The media is write protected."},
    {ERROR_NOT_READY, "The device is not ready."},
    {ERROR_CRC, "Data error (cyclic redundancy check)."},
    {ERROR_SEEK, "The drive cannot locate a specific area or track on the disk."},
    {ERROR_SECTOR_NOT_FOUND, "The drive cannot find the sector requested."},
    {ERROR_WRITE_FAULT, "The system cannot write to the specified device."},
    {ERROR_READ_FAULT, "The system cannot read from the specified device."},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
    {ERROR_SHARING_VIOLATION,
     "The process cannot access the file because it is being used by another process."},
    {ERROR_LOCK_VIOLATION,
     "The process cannot access the file because another process has locked a portion of the "
     "file."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_DEV_NOT_EXIST, "The specified network resource or device is no longer available."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {kErrorNegativeSeek,
     "An attempt was made to move the file pointer before the beginning of the file."},
    {ERROR_NOT_LOCKED, "The segment is already unlocked."},
    {ERROR_BUSY, "The requested resource is in use."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {ERROR_BAD_FILE_TYPE, "The file type being saved or retrieved has been blocked."},
    {ERROR_FILE_TOO_LARGE, "The file size exceeds the limit allowed and cannot be saved."},
    {ERROR_OPERATION_ABORTED,
     "The I/O operation has been aborted because of either a thread exit or an application "
     "request."},
    {ERROR_NO_MEDIA_IN_DRIVE, "No media in drive."},
    {ERROR_IO_DEVICE, "The request could not be performed because of an I/O device error."},
    {ERROR_INVALID_WINDOW_HANDLE, "Invalid window handle."},
    {ERROR_CANT_RESOLVE_FILENAME, "The name of the file cannot be resolved by the system."},
};

}  // namespace

// Several errno values share one code, so the mapping cannot be reversed. On Linux EWOULDBLOCK
// equals EAGAIN and ENOTSUP equals EOPNOTSUPP; a separate case for either would be a duplicate
// label and not compile.
DWORD Win32ErrorFromErrno(int err) {
    switch (err) {
        case 0:
            return ERROR_SUCCESS;
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:
            return ERROR_ACCESS_DENIED;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EROFS:
            return ERROR_WRITE_PROTECT;
        case ENOMEDIUM:
            return ERROR_NOT_READY;
        case ENXIO:
            // What a block device answers when its medium or the device itself went away.
            return ERROR_NOT_READY;
        case ENODEV:
            return ERROR_DEV_NOT_EXIST;
        case EIO:
            return ERROR_IO_DEVICE;
        case EAGAIN:
        case ETXTBSY:
            return ERROR_SHARING_VIOLATION;
        // WriteAll also returns ENOSPC for a write that transfers nothing, which therefore
        // surfaces as a full disk.
        case ENOSPC:
        case EDQUOT:
            return ERROR_DISK_FULL;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case EEXIST:
            return ERROR_FILE_EXISTS;
        case EBUSY:
            return ERROR_BUSY;
        case ENOTTY:
        case ENOSYS:
            return ERROR_INVALID_FUNCTION;
        case EOPNOTSUPP:
            return ERROR_NOT_SUPPORTED;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case EFBIG:
        case EOVERFLOW:
            return ERROR_FILE_TOO_LARGE;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ELOOP:
            return ERROR_CANT_RESOLVE_FILENAME;
        case ESPIPE:
            return ERROR_SEEK;
        case ECANCELED:
            return ERROR_OPERATION_ABORTED;
        // An unlisted errno must still come out nonzero: FileObject keeps these codes in error_,
        // where 0 means no failure.
        default:
            return ERROR_GEN_FAILURE;
    }
}

std::string MessageText(DWORD code) {
    for (const KnownMessage& m : kMessages) {
        if (m.code == code) {
            return std::string(m.text) + "\n";
        }
    }
    // Room to spare: even with a 64-bit unsigned long, 20 decimal and 16 hex digits make 57
    // characters. Code 5000, for example, gives "Unknown error 5000 (0x00001388)." and a line
    // feed.
    char text[96];
    std::snprintf(text, sizeof text, "Unknown error %lu (0x%08lX).\n",
                  static_cast<unsigned long>(code), static_cast<unsigned long>(code));
    return text;
}

// Leaves errno untouched, and OpenOrdinaryFile depends on that: it tests errno for ENOENT after
// FailErrno has returned.
BOOL Fail(DWORD code) {
    t_lastError = code;
    return FALSE;
}

// Call it before any cleanup that may change errno, as OpenOrdinaryFile does ahead of close.
BOOL FailErrno(int err) {
    return Fail(Win32ErrorFromErrno(err));
}

}  // namespace tessaroll::linux_platform

using namespace tessaroll::linux_platform;

DWORD GetLastError() {
    return t_lastError;
}

void SetLastError(DWORD dwErrCode) {
    t_lastError = dwErrCode;
}

DWORD FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                     LPSTR lpBuffer, DWORD nSize, va_list* Arguments) {
    (void)lpSource;
    (void)dwLanguageId;
    (void)Arguments;
    // Both output modes write through lpBuffer, so null is refused before the mode is looked at.
    // Only system messages are offered; other sources fail the same way.
    if ((dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || lpBuffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::string text = MessageText(dwMessageId);
    // Counts the line feed but not the terminating null, and this is what both successful paths
    // return. Zero is left to mean failure, since MessageText never gives an empty string.
    const DWORD length = static_cast<DWORD>(text.size());
    // In this mode nSize is not consulted, as the block is sized from the text itself.
    if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // lpBuffer really is an LPSTR* here; LocalFree releases what it receives.
        char* copy = static_cast<char*>(std::malloc(text.size() + 1));
        if (copy == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        std::memcpy(copy, text.c_str(), text.size() + 1);
        *reinterpret_cast<LPSTR*>(lpBuffer) = copy;
        return length;
    }
    // The null needs a place too: "Access is denied." with its line feed is 18 characters, so 19
    // is the smallest nSize accepted. A smaller buffer is left unwritten, not filled with a
    // cut-off text.
    if (nSize < length + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(lpBuffer, text.c_str(), text.size() + 1);
    return length;
}

void OutputDebugStringA(LPCSTR lpOutputString) {
    // Linux has no debugger channel; stderr stands in when asked for, so that the reports the
    // device layer also prints to standard output are not doubled on a terminal by default.
    const char* enabled = std::getenv("TESSAROLL_DEBUG_OUTPUT");
    // Only the exact value "1" turns output on. The text goes out as given, with no line feed
    // added.
    if (lpOutputString != nullptr && enabled != nullptr && std::strcmp(enabled, "1") == 0) {
        std::fputs(lpOutputString, stderr);
    }
}

// Must stay paired with the malloc in FormatMessageA. Null is accepted, and the null result is
// Win32's sign of success.
HLOCAL LocalFree(HLOCAL hMem) {
    std::free(hMem);
    return nullptr;
}
