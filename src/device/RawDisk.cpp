/*
 * Moves runs of sectors between memory and a Win32 handle, and keeps the text of the last reported
 * error for each thread. A transfer turns sector numbers into a byte offset, positions the handle
 * and then reads or writes, so two threads must not share one device without a lock. Failures go
 * through ReportLastError, which prints the system text and stores it for LastReportedError on the
 * same thread. An image file keeps one handle under two names, and its destructor leaves the base
 * nothing to close twice.
 */
#include "device/RawDisk.h"

#include <cstdio>
#include <cstring>

#include "platform/platform_ext.h"

namespace {
thread_local std::string t_lastReported;

std::string WithoutLineEnd(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}
}  // namespace

std::string LastReportedError() {
    return t_lastReported;
}

void ClearReportedError() {
    t_lastReported.clear();
}

void ReportLastError() {
    // Fetched before anything else, since the calls below may replace the thread's error code.
    DWORD code = GetLastError();
    LPSTR text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in `text`, hence
    // the cast of a pointer to a pointer; LocalFree below releases it.
    DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM,
                                  nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    if (length == 0 || text == nullptr) {
        // The system has no text for this code; the number is still worth reporting.
        char fallback[48];
        std::snprintf(fallback, sizeof fallback, "Error %lu\n", static_cast<unsigned long>(code));
        OutputDebugStringA(fallback);
        t_lastReported = WithoutLineEnd(fallback);
        std::fputs(fallback, stdout);
        std::fflush(stdout);
        return;
    }
    OutputDebugStringA(text);
    t_lastReported = WithoutLineEnd(text);
    std::fputs(text, stdout);
    std::fflush(stdout);
    LocalFree(text);
}

RawDiskBase::~RawDiskBase() {
    CloseHandle(handle);
}

bool RawDiskBase::IsOpen() {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

namespace {

// Splits the byte offset into the two 32-bit halves SetFilePointer takes: sector 8388609 of 512
// bytes is offset 4294967808, so high 1 and low 512.
void PositionHandle(HANDLE handle, std::uint64_t offset) {
    // The result is not examined: a failed positioning shows up in the transfer that follows.
    LONG high = static_cast<LONG>(offset >> 32);
    SetFilePointer(handle, static_cast<LONG>(offset & 0xFFFFFFFFu), &high, FILE_BEGIN);
}

}  // namespace

std::unique_ptr<BYTE[]> RawDiskBase::ReadSectors(std::uint64_t first, std::uint64_t end) {
    if (handle == nullptr)
        return nullptr;
    DWORD count = static_cast<DWORD>(end) - static_cast<DWORD>(first);
    DWORD bytes = count * sectorSize;
    std::unique_ptr<BYTE[]> buffer(new BYTE[bytes]);
    PositionHandle(handle, static_cast<std::uint64_t>(sectorSize) * first);
    DWORD read = 0;
    if (!ReadFile(handle, buffer.get(), bytes, &read, nullptr)) {
        ReportLastError();
        return nullptr;
    }
    // A short read is how the last, partial sector of an image file arrives: pad it with zeros.
    // Anything shorter is a device or file that ended early (a stick pulled between two reads
    // makes the kernel report a smaller disk); zeros there would be data that was never read.
    std::uint64_t wanted = (end - first) * sectorSize;
    // With 512-byte sectors, a 1000-byte file read as sectors 0 to 2 lacks 24 of 1024 bytes, which
    // become zeros; had only 512 arrived, a whole sector would be missing and the read fails.
    if (read < wanted) {
        if (wanted - read >= sectorSize) {
            // ReadFile succeeded, so the error code is set by hand to give ReportLastError a cause
            // to print.
            SetLastError(ERROR_HANDLE_EOF);
            ReportLastError();
            return nullptr;
        }
        std::memset(buffer.get() + read, 0, bytes - read);
    }
    // A padded sector counts as yielded in full.
    lastYield_ = end - first;
    return buffer;
}

bool RawDiskBase::WriteSectors(const BYTE* buffer, std::uint64_t first, std::uint64_t end) {
    if (handle == nullptr)
        return false;
    PositionHandle(handle, static_cast<std::uint64_t>(sectorSize) * first);
    DWORD bytes = static_cast<DWORD>((end - first) * sectorSize);
    DWORD written = 0;
    if (!WriteFile(handle, buffer, bytes, &written, nullptr)) {
        ReportLastError();
        return false;
    }
    return true;
}

void RawDiskBase::ExpectReads(std::uint64_t first, std::uint64_t end) {
    // The leading :: picks the platform function, which takes byte offsets; without it the name
    // would find this method, which takes sectors.
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
        ::ExpectReads(handle, first * sectorSize, end * sectorSize);
}

bool RawDiskBase::Flush() {
    if (!IsOpen())
        return false;
    if (!FlushFileBuffers(handle)) {
        ReportLastError();
        return false;
    }
    return true;
}

RawFile::RawFile(const std::string& path, bool writeAccess) {
    HANDLE opened;
    if (writeAccess) {
        // CREATE_ALWAYS empties an existing file. Sharing only deletion keeps other readers and
        // writers out, yet lets the file be renamed while it is open.
        opened = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                             0, nullptr);
    } else {
        opened = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    }
    if (opened == INVALID_HANDLE_VALUE) {
        ReportLastError();
        // Null stands for a failed open, because ReadSectors and WriteSectors test only for null.
        opened = nullptr;
    }
    fileHandle = opened;
    handle = opened;
}

RawFile::~RawFile() {
    CloseHandle(fileHandle);
    // The base destructor runs next and closes `handle`, the same handle as the one just closed,
    // so it must be null by then.
    handle = nullptr;
}

std::uint64_t RawFile::GetSectorCount() {
    if (sectorSize == 0) {
        std::fputs("Sector size can not be 0\n", stdout);
        std::fflush(stdout);
        return ~std::uint64_t{0};
    }
    LARGE_INTEGER length;
    if (!GetFileSizeEx(fileHandle, &length)) {
        ReportLastError();
        return 0;
    }
    std::uint64_t bytes = static_cast<std::uint64_t>(length.QuadPart);
    // Rounds up so that a partial last sector counts: 1000 bytes in 512-byte sectors give 1 + 1 =
    // 2.
    return bytes / sectorSize + (bytes % sectorSize != 0 ? 1 : 0);
}

bool RawFile::IsOpen() {
    return fileHandle != nullptr && fileHandle != INVALID_HANDLE_VALUE;
}
