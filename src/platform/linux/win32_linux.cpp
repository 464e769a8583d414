// The Win32 entry points of the Linux layer: they find the object behind a handle and hand over.
// Paths: "\\.\E:" is the volume of drive E (requests only), "\\.\E:\" its root (drive type and
// label), "\\.\PhysicalDriveN" the sectors of disk N, and anything else an ordinary file.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <unordered_map>

#include "platform/linux/device_paths.h"
#include "platform/linux/drive_table.h"
#include "platform/linux/handles.h"
#include "platform/linux/pending_file.h"
#include "platform/linux/volume_label.h"
#include "platform/platform_ext.h"

namespace tessaroll::linux_platform {

namespace {

// Guards the handle table. A thread that holds an object's callMutex may take it, as the caller of
// RereadPartitionsThroughClaim does, so no code may wait for a callMutex while holding it, or two
// threads could block each other.
std::mutex g_handlesMutex;

// The key is the address of the object itself, unique as long as the table keeps the object alive.
// Every use needs g_handlesMutex held.
std::unordered_map<HANDLE, std::shared_ptr<HandleObject>>& Handles() {
    static std::unordered_map<HANDLE, std::shared_ptr<HandleObject>> handles;
    return handles;
}

// Returns a shared reference, so the object stays alive for the caller even if CloseHandle removes
// it meanwhile. A handle that is not in the table gives null.
std::shared_ptr<HandleObject> Find(HANDLE h) {
    std::lock_guard<std::mutex> lock(g_handlesMutex);
    auto it = Handles().find(h);
    return it == Handles().end() ? nullptr : it->second;
}

// Runs `f` on the object behind `h`, one call at a time per object; allocation failures and
// thread start failures deep inside become Win32 errors instead of escaping a C interface.
template <typename F>
BOOL Call(HANDLE h, F&& f) {
    std::shared_ptr<HandleObject> object = Find(h);
    if (!object) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    // Declared after object, so on return the mutex is unlocked before the last reference can go
    // and destroy the mutex with it.
    std::lock_guard<std::mutex> lock(object->callMutex);
    try {
        return f(*object);
    } catch (const std::bad_alloc&) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    } catch (const std::system_error&) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
}

// A null buffer means the caller does not want the string and counts as success. The size includes
// the terminator: FAT32 needs 6 bytes, and with 5 the buffer is left untouched and false tells the
// caller to report the error.
bool CopyString(const std::string& s, LPSTR buffer, DWORD size) {
    if (buffer == nullptr) {
        return true;
    }
    if (size < s.size() + 1) {
        return false;
    }
    std::memcpy(buffer, s.c_str(), s.size() + 1);
    return true;
}

}  // namespace

// Waits for each matching object's lock in turn, so a thread that already holds the lock of an
// open drive with this device number must not call it: callMutex is not recursive.
void SettlePhysicalDrives(std::uint64_t dev) {
    std::vector<std::shared_ptr<HandleObject>> drives;
    {
        // The matches are only collected under the table lock; Settle runs after its release, so a
        // slow one does not hold up calls on other handles. The shared references keep drives
        // alive that are closed in between.
        std::lock_guard<std::mutex> lock(g_handlesMutex);
        for (auto& [handle, object] : Handles()) {
            if (object->PhysicalDev() == dev) {
                drives.push_back(object);
            }
        }
    }
    for (auto& object : drives) {
        std::lock_guard<std::mutex> lock(object->callMutex);
        object->Settle();
    }
}

// Asks the open objects one by one until one answers 0 or more, and passes that on. The result -1
// means none did, which includes the case that the object able to answer was busy in another call
// and was skipped.
int RereadPartitionsThroughClaim(std::uint64_t dev) {
    std::vector<std::shared_ptr<HandleObject>> objects;
    {
        std::lock_guard<std::mutex> lock(g_handlesMutex);
        for (auto& [handle, object] : Handles()) {
            objects.push_back(object);
        }
    }
    for (auto& object : objects) {
        // The caller holds its own handle's lock; waiting here for another's could close a cycle
        // with a volume's unlock, which settles the physical drives of its disk.
        std::unique_lock<std::mutex> lock(object->callMutex, std::try_to_lock);
        if (!lock.owns_lock()) {
            continue;
        }
        if (int answer = object->RereadPartitionsByClaim(dev); answer >= 0) {
            return answer;
        }
    }
    return -1;
}

// The answers for an operation an object does not support. They leave the output arguments alone,
// so the byte count that ReadFile, WriteFile or DeviceIoControl set to 0 beforehand stays 0.
BOOL HandleObject::Read(void*, DWORD, DWORD*) {
    return Fail(ERROR_INVALID_FUNCTION);
}
BOOL HandleObject::Write(const void*, DWORD, DWORD*) {
    return Fail(ERROR_INVALID_FUNCTION);
}
BOOL HandleObject::Size(std::uint64_t*) {
    return Fail(ERROR_INVALID_FUNCTION);
}
BOOL HandleObject::Flush() {
    return Fail(ERROR_INVALID_FUNCTION);
}
BOOL HandleObject::Control(DWORD, void*, DWORD, DWORD*) {
    return Fail(ERROR_INVALID_FUNCTION);
}

}  // namespace tessaroll::linux_platform

using namespace tessaroll::linux_platform;

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    (void)lpSecurityAttributes;
    (void)hTemplateFile;
    if (lpFileName == nullptr || *lpFileName == '\0') {
        Fail(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const std::string_view path(lpFileName);
    std::shared_ptr<HandleObject> object;
    try {
        // The order decides the kind of object: the two known device forms come first, then any
        // other device path is refused, so that a mistyped device name cannot create an ordinary
        // file. Share mode and creation disposition only reach ordinary files.
        if (std::optional<char> letter = VolumePathLetter(path)) {
            object = OpenVolume(*letter, dwDesiredAccess);
        } else if (std::optional<int> number = PhysicalDriveNumber(path)) {
            object = OpenPhysicalDrive(*number, dwDesiredAccess, dwFlagsAndAttributes);
        } else if (IsDevicePath(path)) {
            Fail(ERROR_FILE_NOT_FOUND);
        } else {
            object =
                OpenOrdinaryFile(lpFileName, dwDesiredAccess, dwShareMode, dwCreationDisposition);
        }
        if (!object) {
            return INVALID_HANDLE_VALUE;
        }
        // Read before the table insert and put back after it, so nothing done in between can
        // change what the caller sees.
        const DWORD openResult = GetLastError();  // ERROR_ALREADY_EXISTS is worth keeping
        HANDLE handle = object.get();
        {
            std::lock_guard<std::mutex> lock(g_handlesMutex);
            Handles()[handle] = std::move(object);
        }
        SetLastError(openResult);
        return handle;
    } catch (const std::bad_alloc&) {
        Fail(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
}

// Removes the handle first and closes second: new calls then fail with ERROR_INVALID_HANDLE, while
// one already running finishes before callMutex is free for Close. Of two threads closing the same
// handle, only one finds it.
BOOL CloseHandle(HANDLE hObject) {
    std::shared_ptr<HandleObject> object;
    {
        std::lock_guard<std::mutex> lock(g_handlesMutex);
        auto it = Handles().find(hObject);
        if (it == Handles().end()) {
            return Fail(ERROR_INVALID_HANDLE);
        }
        object = std::move(it->second);
        Handles().erase(it);
    }
    std::lock_guard<std::mutex> lock(object->callMutex);
    return object->Close();
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED lpOverlapped) {
    (void)lpInBuffer;
    (void)nInBufferSize;
    DWORD ignored = 0;
    DWORD* returned = lpBytesReturned != nullptr ? lpBytesReturned : &ignored;
    *returned = 0;
    if (lpOverlapped != nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    return Call(hDevice, [&](HandleObject& o) {
        return o.Control(dwIoControlCode, lpOutBuffer, nOutBufferSize, returned);
    });
}

// Works out the target from base and distance, checks it, and only then stores it, so a failed
// seek leaves the position as it was. The halves are made unsigned before joining: high 0 with low
// -1 is 4294967295, while high -1 with low -1 is -1.
DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                     DWORD dwMoveMethod) {
    DWORD low = INVALID_SET_FILE_POINTER;
    Call(hFile, [&](HandleObject& o) {
        // Without a high part the distance is a signed 32-bit number; with one, the two halves
        // make a signed 64-bit number.
        const std::int64_t distance =
            lpDistanceToMoveHigh != nullptr
                ? static_cast<std::int64_t>(
                      (static_cast<std::uint64_t>(static_cast<std::uint32_t>(*lpDistanceToMoveHigh))
                       << 32) |
                      static_cast<std::uint32_t>(lDistanceToMove))
                : static_cast<std::int64_t>(lDistanceToMove);
        std::int64_t base = 0;
        switch (dwMoveMethod) {
            case FILE_BEGIN:
                break;
            case FILE_CURRENT:
                base = static_cast<std::int64_t>(o.position);
                break;
            case FILE_END: {
                std::uint64_t size = 0;
                if (!o.Size(&size)) {
                    return FALSE;
                }
                base = static_cast<std::int64_t>(size);
                break;
            }
            default:
                return Fail(ERROR_INVALID_PARAMETER);
        }
        std::int64_t target = 0;
        // A base near the top of the signed 64-bit range plus a positive distance does not fit;
        // the builtin detects this without relying on signed overflow, which is undefined.
        if (__builtin_add_overflow(base, distance, &target)) {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        // From position 100, a distance of -200 gives -100, which is refused. Going past the end
        // of the file is not checked here.
        if (target < 0) {
            return Fail(kErrorNegativeSeek);
        }
        // The limit is one below 0xFFFFFFFF, because without a high part that result could not be
        // told from INVALID_SET_FILE_POINTER.
        if (lpDistanceToMoveHigh == nullptr && target > 0xFFFFFFFE) {
            return Fail(ERROR_INVALID_PARAMETER);  // not expressible in the one DWORD returned
        }
        o.position = static_cast<std::uint64_t>(target);
        if (lpDistanceToMoveHigh != nullptr) {
            *lpDistanceToMoveHigh = static_cast<LONG>(static_cast<std::uint64_t>(target) >> 32);
        }
        // A target of 0x123456789 returns 0x23456789 here and 1 in the high part.
        low = static_cast<DWORD>(static_cast<std::uint64_t>(target) & 0xFFFFFFFFu);
        // A position whose low half is 0xFFFFFFFF is told apart from a failure by this.
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    });
    return low;
}

// An OVERLAPPED is refused, so reads are synchronous. The count is zeroed before any check and is
// therefore defined after a failure too, and a null buffer is accepted only for a read of 0 bytes.
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
    DWORD ignored = 0;
    DWORD* got = lpNumberOfBytesRead != nullptr ? lpNumberOfBytesRead : &ignored;
    *got = 0;
    if (lpOverlapped != nullptr || (lpBuffer == nullptr && nNumberOfBytesToRead != 0)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    return Call(hFile,
                [&](HandleObject& o) { return o.Read(lpBuffer, nNumberOfBytesToRead, got); });
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
    DWORD ignored = 0;
    DWORD* written = lpNumberOfBytesWritten != nullptr ? lpNumberOfBytesWritten : &ignored;
    *written = 0;
    if (lpOverlapped != nullptr || (lpBuffer == nullptr && nNumberOfBytesToWrite != 0)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    return Call(hFile,
                [&](HandleObject& o) { return o.Write(lpBuffer, nNumberOfBytesToWrite, written); });
}

BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
    if (lpFileSize == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    return Call(hFile, [&](HandleObject& o) {
        std::uint64_t size = 0;
        if (!o.Size(&size)) {
            return FALSE;
        }
        lpFileSize->QuadPart = static_cast<LONGLONG>(size);
        return TRUE;
    });
}

// Stores both ends under the object's lock, so a read on another thread finds either the old pair
// or the new one, not a mix. A bad handle has no return value to show it.
void ExpectReads(HANDLE handle, std::uint64_t offset, std::uint64_t end) {
    Call(handle, [&](HandleObject& o) {
        o.expectedFrom = offset;
        o.expectedEnd = end;
        return TRUE;
    });
}

BOOL FlushFileBuffers(HANDLE hFile) {
    return Call(hFile, [](HandleObject& o) { return o.Flush(); });
}

// Only the replace and write-through flags are looked at. The move is a plain rename, so it cannot
// cross file systems.
BOOL MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags) {
    if (lpExistingFileName == nullptr || lpNewFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // renameat2 with RENAME_NOREPLACE keeps an existing file when replacing was not asked for.
    unsigned flags = (dwFlags & MOVEFILE_REPLACE_EXISTING) ? 0 : RENAME_NOREPLACE;
    if (renameat2(AT_FDCWD, lpExistingFileName, AT_FDCWD, lpNewFileName, flags) != 0) {
        SetLastError(Win32ErrorFromErrno(errno));
        return FALSE;
    }
    if (dwFlags & MOVEFILE_WRITE_THROUGH) {
        // The new name is only durable once its directory is.
        std::string dir = lpNewFileName;
        std::size_t slash = dir.rfind('/');
        // The directory part: /a/b.img gives /a, b.img gives the current directory, and /b.img
        // gives /, where cutting at slash 0 would leave an empty name.
        dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
        int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // The rename has already happened, so FALSE from this point means the new name may not
        // survive a power loss, not that the file kept its old one. errno is saved because close
        // may change it.
        if (fd < 0 || fsync(fd) != 0) {
            int err = errno;
            if (fd >= 0)
                close(fd);
            SetLastError(Win32ErrorFromErrno(err));
            return FALSE;
        }
        close(fd);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL DeleteFileA(LPCSTR lpFileName) {
    if (lpFileName == nullptr || unlink(lpFileName) != 0) {
        SetLastError(lpFileName == nullptr ? ERROR_INVALID_PARAMETER : Win32ErrorFromErrno(errno));
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

DWORD GetLogicalDrives() {
    return LogicalDriveMask();
}

UINT GetDriveTypeA(LPCSTR lpRootPathName) {
    if (lpRootPathName == nullptr) {
        return DRIVE_NO_ROOT_DIR;
    }
    std::optional<char> letter = RootPathLetter(lpRootPathName);
    if (!letter) {
        return DRIVE_NO_ROOT_DIR;
    }
    std::optional<Drive> drive = FindDriveByLetter(*letter);
    return drive ? DriveTypeOf(*drive) : DRIVE_NO_ROOT_DIR;
}

BOOL GetVolumeInformationA(LPCSTR lpRootPathName, LPSTR lpVolumeNameBuffer, DWORD nVolumeNameSize,
                           LPDWORD lpVolumeSerialNumber, LPDWORD lpMaximumComponentLength,
                           LPDWORD lpFileSystemFlags, LPSTR lpFileSystemNameBuffer,
                           DWORD nFileSystemNameSize) {
    std::optional<char> letter =
        lpRootPathName != nullptr ? RootPathLetter(lpRootPathName) : std::nullopt;
    std::optional<Drive> drive = letter ? FindDriveByLetter(*letter) : std::nullopt;
    if (!drive) {
        return Fail(ERROR_PATH_NOT_FOUND);
    }
    const int fd = open(drive->node.c_str(), O_RDONLY | O_CLOEXEC);
    // Only a refusal for lack of rights falls back to udev; other errors, such as a missing
    // medium, are reported below.
    if (fd < 0 && (errno == EACCES || errno == EPERM)) {
        // The window runs as the user, who may not read the disk: udev has read its labels.
        VolumeFacts facts = UdevVolume(drive->disk.dev);
        if (!CopyString(facts.label, lpVolumeNameBuffer, nVolumeNameSize) ||
            !CopyString(facts.fileSystem, lpFileSystemNameBuffer, nFileSystemNameSize)) {
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        if (lpVolumeSerialNumber != nullptr) {
            *lpVolumeSerialNumber = facts.serial;
        }
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    if (fd < 0) {
        return FailErrno(errno);  // an empty drive: ENOMEDIUM, not ready
    }
    std::uint64_t size = 0;
    // A drive can open and still hold no medium, as card readers do; a size of 0 is reported as
    // not ready.
    if (ioctl(fd, BLKGETSIZE64, &size) != 0 || size == 0) {
        close(fd);
        return Fail(ERROR_NOT_READY);
    }
    VolumeFacts facts;
    try {
        facts = ProbeVolume(fd);
    } catch (const std::bad_alloc&) {
        close(fd);
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    close(fd);
    if (!CopyString(facts.label, lpVolumeNameBuffer, nVolumeNameSize) ||
        !CopyString(facts.fileSystem, lpFileSystemNameBuffer, nFileSystemNameSize)) {
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    if (lpVolumeSerialNumber != nullptr) {
        *lpVolumeSerialNumber = facts.serial;
    }
    if (lpMaximumComponentLength != nullptr) {
        *lpMaximumComponentLength = 255;
    }
    if (lpFileSystemFlags != nullptr) {
        *lpFileSystemFlags = 0;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Puts the new object in the same table as CreateFileA, so ReadFile, WriteFile and CloseHandle
// find it too. The reason for a failed creation comes back through error and is made the last
// error here.
HANDLE CreatePendingFile(LPCSTR target) {
    if (target == nullptr || *target == '\0') {
        Fail(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    try {
        DWORD error = ERROR_SUCCESS;
        std::shared_ptr<HandleObject> object = CreatePendingFileObject(target, &error);
        if (!object) {
            Fail(error);
            return INVALID_HANDLE_VALUE;
        }
        HANDLE handle = object.get();
        {
            std::lock_guard<std::mutex> lock(g_handlesMutex);
            Handles()[handle] = std::move(object);
        }
        SetLastError(ERROR_SUCCESS);
        return handle;
    } catch (const std::bad_alloc&) {
        Fail(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
}

std::string GetPendingFilePath(HANDLE pending) {
    std::shared_ptr<HandleObject> object = Find(pending);
    return object ? PendingFilePath(*object) : std::string();
}

// Runs through Call, so it waits for a write in progress. The handle stays in the table afterwards
// and still needs CloseHandle.
BOOL CommitPendingFile(HANDLE pending) {
    return Call(pending, [](HandleObject& o) { return CommitPendingFileObject(o); });
}

// An unknown handle gives the highest value, which no 64-bit size can exceed, so it acts as no
// limit.
std::uint64_t GetPendingFileLimit(HANDLE pending) {
    std::shared_ptr<HandleObject> object = Find(pending);
    return object ? PendingFileLimit(*object) : UINT64_MAX;
}

std::uint64_t GetPendingFileSize(HANDLE pending) {
    std::uint64_t size = 0;
    Call(pending, [&size](HandleObject& o) { return o.Size(&size); });
    return size;
}

// Takes the object's lock by hand because Call can only return a BOOL. An unknown handle gives
// Unknown without setting a last error.
PathKind GetHandleKind(HANDLE handle) {
    std::shared_ptr<HandleObject> object = Find(handle);
    if (!object) {
        return PathKind::Unknown;
    }
    std::lock_guard<std::mutex> lock(object->callMutex);
    return object->Kind();
}

// False for an unknown handle is the cautious answer: it makes no claim that reads bypass the
// cache.
bool IsReadBackIndependent(HANDLE handle) {
    std::shared_ptr<HandleObject> object = Find(handle);
    if (!object) {
        return false;
    }
    std::lock_guard<std::mutex> lock(object->callMutex);
    return object->ReadsBypassCache();
}

bool GetWriteTally(HANDLE handle, std::uint64_t* landedBytes, std::uint64_t* firstFailedOffset) {
    std::shared_ptr<HandleObject> object = Find(handle);
    if (!object) {
        return false;
    }
    std::lock_guard<std::mutex> lock(object->callMutex);
    return object->WriteTally(landedBytes, firstFailedOffset);
}

std::string GetDeviceNodeForLetter(char letter) {
    std::optional<Drive> drive = FindDriveByLetter(letter);
    return drive ? drive->node : std::string();
}

// Finds the drive by device number, not by name, so a symbolic link such as one under /dev/disk
// leads to the same letter as the node itself. Only block devices go on, as st_rdev names no
// device for an ordinary file. A result of 0 means no letter.
char GetLetterForDeviceNode(const std::string& path) {
    char resolved[PATH_MAX];
    struct stat st;
    if (realpath(path.c_str(), resolved) == nullptr || stat(resolved, &st) != 0 ||
        !S_ISBLK(st.st_mode)) {
        return 0;
    }
    std::optional<Drive> drive = FindDriveByDev(st.st_rdev);
    return drive ? drive->letter : 0;
}
