// Files on Windows: the back-up's pending file, what an open handle is, and whether reading it
// back reads the medium.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform_ext.h"

namespace {

// The delete-on-close state can be cleared again only through the extended disposition class,
// which the headers declare for newer targets than ours (its value is fixed by the system).
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD kDispositionDelete = 0x1;   // FILE_DISPOSITION_FLAG_DELETE
constexpr DWORD kDispositionOnClose = 0x8;  // FILE_DISPOSITION_FLAG_ON_CLOSE
struct DispositionInfoEx {
    DWORD Flags;
};

struct Pending {
    std::string path;    // the part file, opened by the job for writing and reading back
    std::string target;  // the name it takes on commit (the file a link named, where one did)
};

std::mutex pendingMutex;
std::map<HANDLE, Pending> pendingFiles;

bool IsWine() {
    static const bool wine = GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version");
    return wine;
}

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of("\\/");
    if (slash == std::string::npos)
        return std::string();
    return path.substr(0, slash + 1);
}

// The file an existing target names, links and junctions followed, so that a back-up replaces the
// file a link points at rather than the link. Empty when it cannot be resolved.
std::string ResolvedTarget(const std::string& target) {
    HANDLE h =
        CreateFileA(target.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return std::string();
    char buffer[MAX_PATH * 4];
    const DWORD length = GetFinalPathNameByHandleA(h, buffer, sizeof buffer, FILE_NAME_NORMALIZED);
    CloseHandle(h);
    if (length == 0 || length >= sizeof buffer)
        return std::string();
    return std::string(buffer, length);
}

std::uint64_t Unique() {
    static std::uint64_t counter = 0;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<std::uint64_t>(now.QuadPart) ^
           (static_cast<std::uint64_t>(GetCurrentProcessId()) << 40) ^
           (++counter * 0x9E3779B97F4A7C15u);
}

// Whether the file behind `handle` (opened with FILE_FLAG_DELETE_ON_CLOSE) stays when the handle
// closes (`keep`) or is removed then. Only the extended disposition changes what the open asked
// for: the plain one has no effect on it. Wine has only the plain one, and there it does.
bool KeepOnClose(HANDLE handle, bool keep) {
    if (IsWine()) {
        FILE_DISPOSITION_INFO plain{static_cast<BOOLEAN>(!keep)};
        return SetFileInformationByHandle(handle, FileDispositionInfo, &plain, sizeof plain);
    }
    DispositionInfoEx info{kDispositionOnClose | (keep ? 0u : kDispositionDelete)};
    return SetFileInformationByHandle(handle, kFileDispositionInfoEx, &info, sizeof info);
}

}  // namespace

void ExpectReads(HANDLE, std::uint64_t, std::uint64_t) {
    // Windows reads no further ahead on a device handle than it is asked to.
}

PathKind GetHandleKind(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return PathKind::Unknown;
    switch (GetFileType(handle)) {
        case FILE_TYPE_CHAR:
            return PathKind::CharDevice;
        case FILE_TYPE_PIPE:
            return PathKind::Fifo;
        case FILE_TYPE_DISK:
            break;
        default:
            return PathKind::Unknown;
    }
    // A disk or volume answers the disk queries; a file or folder does not.
    GET_LENGTH_INFORMATION length{};
    DWORD returned = 0;
    if (DeviceIoControl(handle, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length,
                        &returned, nullptr))
        return PathKind::BlockDevice;
    FILE_STANDARD_INFO info{};
    if (!GetFileInformationByHandleEx(handle, FileStandardInfo, &info, sizeof info))
        return PathKind::Unknown;
    return info.Directory ? PathKind::Directory : PathKind::Regular;
}

bool IsReadBackIndependent(HANDLE handle) {
    // Windows keeps no cache of a disk's sectors, so reading a disk reads the medium. Files go
    // through the system cache, which FlushFileBuffers writes out but does not empty. Wine reads
    // a disk through the Linux page cache, which kept the writes.
    return GetHandleKind(handle) == PathKind::BlockDevice && !IsWine();
}

HANDLE CreatePendingFile(LPCSTR target) {
    std::string finalTarget = target;
    const PathKind kind = GetPathKind(target);
    if (kind != PathKind::Missing) {
        if (kind != PathKind::Regular) {
            SetLastError(ERROR_BAD_FILE_TYPE);
            return INVALID_HANDLE_VALUE;
        }
        std::string resolved = ResolvedTarget(target);
        if (!resolved.empty())
            finalTarget = resolved;
    }
    const std::string folder = FolderOf(finalTarget);
    const std::string name = finalTarget.substr(folder.size());
    // The file is removed when its handle closes, however the process ends, unless the commit
    // clears that. Others open it by name for writing and reading back, which needs their leave
    // to delete it; this handle itself reads and writes nothing, so it stands in no one's way.
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%016llx.part",
                      static_cast<unsigned long long>(Unique()));
        const std::string path = folder + "~" + name + suffix;
        HANDLE h =
            CreateFileA(path.c_str(), DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS)
                continue;
            return INVALID_HANDLE_VALUE;
        }
        // The commit must be able to keep the file: asked now, so that a system that cannot
        // fails the back-up before the medium is read, not after. (Wine's plain disposition
        // would mark the file deleted at once, barring the opens that write it.)
        if (!IsWine() && !KeepOnClose(h, false)) {
            const DWORD error = GetLastError();
            CloseHandle(h);
            SetLastError(error);
            return INVALID_HANDLE_VALUE;
        }
        std::lock_guard<std::mutex> lock(pendingMutex);
        pendingFiles[h] = Pending{path, finalTarget};
        return h;
    }
    SetLastError(ERROR_FILE_EXISTS);
    return INVALID_HANDLE_VALUE;
}

std::string GetPendingFilePath(HANDLE pending) {
    std::lock_guard<std::mutex> lock(pendingMutex);
    auto it = pendingFiles.find(pending);
    return it == pendingFiles.end() ? std::string() : it->second.path;
}

BOOL CommitPendingFile(HANDLE pending) {
    Pending file;
    {
        std::lock_guard<std::mutex> lock(pendingMutex);
        auto it = pendingFiles.find(pending);
        if (it == pendingFiles.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        file = it->second;
    }
    // The file must outlive its handle from here on; where that cannot be arranged the back-up
    // fails rather than vanish after being reported done.
    if (!KeepOnClose(pending, true))
        return FALSE;
    if (!MoveFileExA(file.path.c_str(), file.target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = GetLastError();
        // Give the file back its removal on close: it did not become the back-up.
        KeepOnClose(pending, false);
        const std::string folder = FolderOf(file.target);
        const bool folderThere = GetPathKind(folder.empty() ? "." : folder) == PathKind::Directory;
        SetLastError(folderThere ? error : ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(pendingMutex);
    pendingFiles.erase(pending);
    return TRUE;
}

std::uint64_t GetPendingFileLimit(HANDLE pending) {
    wchar_t fileSystem[MAX_PATH + 1] = {};
    if (!GetVolumeInformationByHandleW(pending, nullptr, 0, nullptr, nullptr, nullptr, fileSystem,
                                       MAX_PATH + 1))
        return UINT64_MAX;
    // FAT12, FAT16 and FAT32 hold no file of 4 GiB; exFAT and NTFS set no limit of their own.
    if (std::wcsncmp(fileSystem, L"FAT", 3) == 0)
        return 0xFFFFFFFFu;
    return UINT64_MAX;
}

std::uint64_t GetPendingFileSize(HANDLE pending) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(pending, &size))
        return 0;
    return static_cast<std::uint64_t>(size.QuadPart);
}
