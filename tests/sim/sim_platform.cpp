/*
 * Answers Win32 file, device and drive calls, and the platform's own extras, from one world of
 * simulated drives and in-memory files, while names that begin with a slash go to the real file
 * system. Set-up functions fill that world, and CreateFileA turns a name into a Handle that later
 * calls look up again. Most Win32 calls here carry a Recorder, which logs the call, runs the hook
 * and sets the thread's last error as the call ends. Bytes written stay apart from the durable
 * copy until FlushFileBuffers, so LoseUnflushedWrites can play a power cut. One recursive mutex
 * guards everything shared, because some functions call others while holding it.
 */
#include "sim/sim_platform.h"

#include "sim/posix_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "platform/linux/path_kind.h"
#include "platform/platform_ext.h"

namespace sim {
namespace {

// One value per thread, as on Windows, so a failure on one thread doesn't disturb what another
// reads from GetLastError.
thread_local DWORD t_lastError = 0;

// A drive as it stands now. `data` and `durable` both have diskSize bytes, except on a sparse
// drive, where both stay empty and reads are answered with zeros.
struct DriveState {
    Drive spec;
    std::vector<BYTE> data;     // what reads see
    std::vector<BYTE> durable;  // what survives LoseUnflushedWrites
    // The Handle that holds the volume lock, or null. It is compared and never dereferenced, and
    // CloseHandle clears it before the handle is destroyed.
    void* lockedBy = nullptr;
    // The write cache of a counterfeit card: sector address and contents, oldest first.
    std::deque<std::pair<std::uint64_t, std::vector<BYTE>>> cache;
    // Kept in step with `cache` by hand: add when a sector goes in, subtract when one is evicted,
    // or the eviction loop stops at the wrong size.
    std::uint64_t cached = 0;  // bytes in `cache`

    // Where the byte at `address` is stored: a card that wraps around maps it back.
    std::uint64_t Stored(std::uint64_t address) const {
        // With wrapsAt 1048576, address 1049088 is stored at 512, over what was there. wrapsAt
        // must not be zero when it is set, since it is the divisor.
        return spec.wrapsAt ? address % *spec.wrapsAt : address;
    }

    // A counterfeit card's write: sector by sector through the cache into the storage it has.
    void WriteCounterfeit(const BYTE* bytes, std::uint64_t position, std::uint64_t length) {
        // The callers have checked that position and length are whole sectors, so each step copies
        // one full sector and the last one ends exactly at position + length.
        const DWORD sector = spec.sectorSize;
        for (std::uint64_t at = position; at < position + length; at += sector) {
            const BYTE* from = bytes + (at - position);
            if (spec.writeCacheBytes > 0) {
                cache.emplace_back(at, std::vector<BYTE>(from, from + sector));
                cached += sector;
                // Evicts the oldest sectors until the cache fits again. With 512-byte sectors and
                // a cache of 1024 bytes, the third write makes 1536, so the first sector goes and
                // 1024 remain.
                while (cached > spec.writeCacheBytes) {
                    cached -= cache.front().second.size();
                    cache.pop_front();
                }
            }
            // A dropped sector has already gone into the cache above, so it reads back correctly
            // until newer writes push it out; after that the old storage shows. A sector that
            // merely reaches past the limit is dropped whole.
            if (spec.dropsWritesFrom && at + sector > *spec.dropsWritesFrom)
                continue;
            std::memcpy(data.data() + Stored(at), from, sector);
        }
    }

    // Takes each sector from storage first and then lays the cached copy over it, if there is one.
    // This is how data that was dropped or overwritten by a wrap can still look right shortly
    // after the write.
    void ReadCounterfeit(BYTE* out, std::uint64_t position, std::uint64_t length) const {
        const DWORD sector = spec.sectorSize;
        for (std::uint64_t at = position; at < position + length; at += sector) {
            BYTE* to = out + (at - position);
            std::memcpy(to, data.data() + Stored(at), sector);
            // Searched from the newest end, because the same address can be in the cache several
            // times and the last write must win.
            for (auto it = cache.rbegin(); it != cache.rend(); ++it) {
                if (it->first == at) {
                    std::memcpy(to, it->second.data(), sector);
                    break;
                }
            }
        }
    }

    // Decides which path ReadFile and WriteFile take; any one of the three properties is enough.
    bool Counterfeit() const {
        return spec.wrapsAt || spec.writeCacheBytes > 0 || spec.dropsWritesFrom;
    }
};

// An in-memory file. Writes change `data`, a flush copies it to `durable`, and LoseUnflushedWrites
// copies it back.
struct MemFile {
    std::vector<BYTE> data;
    std::vector<BYTE> durable;
};

// Decides which calls a handle supports and where its bytes live. A Pending handle stands for a
// part file that is still to be renamed; its bytes are written through a second handle opened on
// the part's name.
enum class Kind { Volume, Physical, MemoryFile, RealFile, Pending };

// What a HANDLE points to. The first four members are filled by position in aggregate
// initialisers, so their order matters. Drives and memory files are found again by letter and path
// at each use, not by pointer, so they can be removed or replaced while a handle is open.
struct Handle {
    Kind kind;
    std::string path;
    DWORD access;
    DWORD share;
    char letter = 0;  // volume and physical
    int fd = -1;      // real file
    std::uint64_t position = 0;
    std::string target = {};  // pending file: the name it takes when committed
    bool committed = false;   // pending file
};

// All state shared between calls. Whoever touches a member must hold `mutex`. It is recursive
// because CommitPendingFile calls MoveFileExA, and CreatePendingFile calls GetPathKind, with the
// lock already held.
struct World {
    std::recursive_mutex mutex;
    std::map<char, DriveState> drives;
    std::map<std::string, MemFile> files;
    // Keyed by the address that was handed out as HANDLE, so an unknown value can be refused
    // without dereferencing it. The map owns the Handle.
    std::map<Handle*, std::unique_ptr<Handle>> handles;
    std::vector<Fault> faults;
    std::vector<Call> calls;
    std::vector<std::string> debugOutput;
    std::function<void(const Call&)> hook;
    bool logging = true;
    std::map<std::string, PathKind> pathKinds;
    std::map<std::string, char> fileDisks;  // files that lie on a drive's disk
    std::uint64_t identities = 0;           // never reset: an identity is never handed out twice
    // The largest size a memory file may reach; UINT64_MAX stands for no limit.
    std::uint64_t fileSizeLimit = UINT64_MAX;
};

// A function-local static is built on first use, so the world exists even if a call comes during
// the start-up of another source file.
World& W() {
    static World world;
    return world;
}

// Either right is enough to read. A handle opened with access 0 passes neither this nor CanWrite,
// yet still serves control requests that ask for no access.
bool CanRead(DWORD access) {
    return (access & (GENERIC_READ | FILE_READ_DATA)) != 0;
}
bool CanWrite(DWORD access) {
    return (access & GENERIC_WRITE) != 0;
}

// A negative deviceNumber means that the number follows from the letter: E gives 4.
int DeviceNumber(const Drive& d) {
    return d.deviceNumber >= 0 ? d.deviceNumber : d.letter - 'A';
}

// Logs the call, fires the hook outside the lock, and leaves the last error for the caller.
class Recorder {
  public:
    // Declare the Recorder before the lock guard in every call. Locals are destroyed in reverse
    // order, so the guard lets go first and the destructor then runs the hook without this call's
    // hold on the lock.
    explicit Recorder(Call call) : call_(std::move(call)) {}
    explicit Recorder(Op op, std::string path = {}) { call_.op = op, call_.path = std::move(path); }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    ~Recorder() {
        // A copy taken under the lock, so SetCallHook on another thread can't replace the function
        // while it is running.
        std::function<void(const Call&)> hook;
        {
            std::lock_guard<std::recursive_mutex> lock(W().mutex);
            if (W().logging)
                W().calls.push_back(call_);
            hook = W().hook;
        }
        if (hook)
            hook(call_);
        // Set after the hook has run: a hook may make simulated calls that fail themselves, and
        // their error must not cover the one this caller is about to read.
        if (!call_.ok)
            t_lastError = call_.error;
    }
    // Lets a call fill in path, offset or code once the handle is known. InjectedError matches
    // against these members, so they have to be set before it is asked.
    Call& call() { return call_; }
    // Fails the call with `error`; returns the value the Win32 function answers for failure.
    template <typename T>
    T Fail(DWORD error, T result) {
        call_.ok = false;
        call_.error = error;
        return result;
    }

  private:
    Call call_;
};

// The first matching fault, counted down; 0 when none applies.
DWORD InjectedError(const Call& call) {
    // Needs the lock held. The callers ask before they change anything, so an injected failure
    // leaves files and drives as they were.
    for (auto& fault : W().faults) {
        // A count of 0 is used up. A negative count is never reduced below, so such a fault keeps
        // firing.
        if (fault.times == 0 || fault.op != call.op)
            continue;
        // An empty fault path matches any path. "a.img*" compares its first five characters, so it
        // matches "a.img" as well as "a.img.tessaroll-00000001.part".
        if (!fault.path.empty() && fault.path != call.path) {
            // "name*" also matches the names made from it (a back-up's part file).
            bool prefix =
                fault.path.back() == '*' && call.path.compare(0, fault.path.size() - 1, fault.path,
                                                              0, fault.path.size() - 1) == 0;
            if (!prefix)
                continue;
        }
        if (fault.code != 0 && fault.code != call.code)
            continue;
        // The fault fires for the transfer that covers the byte. Byte 4100 is hit by 512 bytes at
        // 4096, which cover 4096 to 4607, but not by 512 bytes at 3584. A call that moves no bytes
        // covers none.
        if (fault.byteOffset &&
            (*fault.byteOffset < call.offset || *fault.byteOffset >= call.offset + call.bytes)) {
            continue;
        }
        // Just the first match is counted down; later faults that would match too keep their count
        // for the next call.
        if (fault.times > 0)
            --fault.times;
        return fault.error;
    }
    return 0;
}

// Null for anything not in the map, including a null handle, INVALID_HANDLE_VALUE and a handle
// already closed. The value is used as a key and not read through.
Handle* Find(HANDLE h) {
    auto it = W().handles.find(static_cast<Handle*>(h));
    return it == W().handles.end() ? nullptr : it->second.get();
}

// "\\.\E:" and "\\.\E:\" name drive E, and so does the root "E:\".
char LetterOf(const std::string& path, bool rootPath) {
    // The root form "E:\" is accepted for the calls that take a root path, but not when opening.
    // Lower-case letters give 0 in both forms, which the callers take as no drive.
    if (rootPath && path.size() == 3 && path[1] == ':' && path[2] == '\\')
        return (path[0] >= 'A' && path[0] <= 'Z') ? path[0] : 0;
    // The length is checked first, so the indexes 4, 5 and 6 below are within the string.
    std::size_t want = rootPath ? 7 : 6;
    if (path.size() != want || path.compare(0, 4, "\\\\.\\") != 0 || path[5] != ':')
        return 0;
    if (rootPath && path[6] != '\\')
        return 0;
    char letter = path[4];
    return (letter >= 'A' && letter <= 'Z') ? letter : 0;
}

// When several letters share a device number, the lowest letter wins, because the map is walked in
// letter order.
DriveState* DriveByNumber(int number) {
    for (auto& [letter, state] : W().drives) {
        if (DeviceNumber(state.spec) == number)
            return &state;
    }
    return nullptr;
}

// Sharing is checked both ways: what the new open wants against what each open handle allows, then
// what that handle already has against what the new open allows. An open writer thus refuses a
// reader that doesn't offer FILE_SHARE_WRITE, even if the writer shares reading.
bool SharingConflict(const std::string& path, DWORD access, DWORD share) {
    for (auto& [ptr, h] : W().handles) {
        // Device handles are left out, and so are Pending ones: those have share mode 0, and
        // counting them would stop the job from opening its own part file by name.
        if (h->path != path || (h->kind != Kind::MemoryFile && h->kind != Kind::RealFile)) {
            continue;
        }
        if (CanRead(access) && !(h->share & FILE_SHARE_READ))
            return true;
        if (CanWrite(access) && !(h->share & FILE_SHARE_WRITE))
            return true;
        if (CanRead(h->access) && !(share & FILE_SHARE_READ))
            return true;
        if (CanWrite(h->access) && !(share & FILE_SHARE_WRITE))
            return true;
    }
    return false;
}

// The raw pointer is read before the move, which leaves `handle` empty. It serves both as the map
// key and as the HANDLE given out.
HANDLE AddHandle(std::unique_ptr<Handle> handle) {
    Handle* raw = handle.get();
    W().handles[raw] = std::move(handle);
    return raw;
}

}  // namespace

// Returns the world to its starting state, open handles included. `identities` is left alone, so a
// disk added after a reset can't be given a generated identity seen before.
void Reset() {
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    // A Handle has no destructor that closes its descriptor, so this must come before the map is
    // cleared or the descriptors leak.
    for (auto& [ptr, h] : W().handles) {
        if (h->fd >= 0)
            ::close(h->fd);
    }
    W().handles.clear();
    W().drives.clear();
    W().files.clear();
    W().pathKinds.clear();
    W().fileDisks.clear();
    W().faults.clear();
    W().calls.clear();
    W().debugOutput.clear();
    W().hook = nullptr;
    W().logging = true;
    W().fileSizeLimit = UINT64_MAX;
}

// Switches off the call log alone; faults, hooks and last errors go on working.
void SetLogging(bool enabled) {
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    W().logging = enabled;
}

// Repeatable filler from a xorshift generator: the same seed gives the same bytes, and a shorter
// result is the start of a longer one. From zero the shifts would yield zeros for ever; the added
// constant gives seed 0 the state 12345, whose first byte comes out as 0x7A.
std::vector<BYTE> Pattern(std::size_t size, std::uint32_t seed) {
    std::vector<BYTE> bytes(size);
    std::uint32_t x = seed * 2654435761u + 12345u;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<BYTE>(x);
    }
    return bytes;
}

// Adds a drive or replaces the one with that letter. An unnamed drive E gets the node "/dev/simE".
// A drive without an identity gets a fresh one, so putting a new drive under an old letter looks
// like a swapped disk to IsSameDisk.
void AddDrive(const Drive& drive) {
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    DriveState state;
    state.spec = drive;
    if (state.spec.node.empty())
        state.spec.node = std::string("/dev/sim") + drive.letter;
    if (state.spec.identity.empty())
        state.spec.identity = "sim#" + std::to_string(++W().identities);
    // The letter is the seed, so drives of equal size start with different contents. A sparse
    // drive allocates nothing, which makes very large sizes affordable.
    if (!drive.sparse)
        state.data = Pattern(drive.diskSize, static_cast<std::uint32_t>(drive.letter));
    // Has to follow the fill, so that the starting contents count as already flushed.
    state.durable = state.data;
    W().drives[drive.letter] = std::move(state);
}

std::vector<BYTE> DiskContents(char letter) {
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    return W().drives.at(letter).data;
}

// Replaces the contents and counts them as flushed. An unknown letter throws std::out_of_range
// from at(), as in the other functions that use it.
void SetDiskContents(char letter, const std::vector<BYTE>& bytes) {
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    auto& state = W().drives.at(letter);
    state.data = bytes;
    // Cuts or pads with zeros to diskSize. WriteFile checks against diskSize and not against the
    // vector, so the two must agree or its copy would run past the end.
    state.data.resize(state.spec.diskSize);
    state.durable = state.data;
}

Drive GetDrive(char letter) {
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    return W().drives.at(letter).spec;
}

bool IsLocked(char letter) {
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    return W().drives.at(letter).lockedBy != nullptr;
}

// Open handles on the drive stay in the map; DeviceIoControl then finds no drive for their letter
// and fails with ERROR_DEV_NOT_EXIST.
void RemoveDrive(char letter) {
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    W().drives.erase(letter);
}

// The drive and its letter stay, as with an empty card reader. Geometry, verify, volume
// information and raw transfers now fail with ERROR_NOT_READY.
void PullMedium(char letter) {
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    W().drives.at(letter).spec.mediumPresent = false;
}

// Both copies are filled, so the file outlives LoseUnflushedWrites unchanged.
void AddFile(const std::string& path, const std::vector<BYTE>& bytes) {
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    W().files[path] = MemFile{bytes, bytes};
}

std::vector<std::string> FileNames() {
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    std::vector<std::string> names;
    for (const auto& [name, file] : W().files)
        names.push_back(name);
    return names;
}

// Damages one byte for good. XOR with a non-zero value is sure to change it, and a second flip at
// the same offset restores it. An offset past the end throws.
void FlipFileByte(const std::string& path, std::uint64_t offset) {
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    auto& file = W().files.at(path);
    file.data.at(offset) ^= 0x5A;
    // The durable copy can be shorter when the latest writes haven't been flushed, hence the
    // check.
    if (offset < file.durable.size())
        file.durable[offset] ^= 0x5A;
}

void SetFileSizeLimit(std::uint64_t bytes) {
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    W().fileSizeLimit = bytes;
}

void SetPathKind(const std::string& path, PathKind kind) {
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    W().pathKinds[path] = kind;
}

void PutFileOnDisk(const std::string& path, char letter) {
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    W().fileDisks[path] = letter;
}

// Memory files are looked up first; a real file is considered just for names that begin with a
// slash, the same rule by which CreateFileA tells the two apart.
bool FileExists(const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    if (W().files.count(path))
        return true;
    struct stat st;
    return !path.empty() && path[0] == '/' && ::stat(path.c_str(), &st) == 0;
}

// A copy of a memory file, or else the bytes of the real file at that path. A file that can't be
// opened gives an empty vector, the same answer as an empty file.
std::vector<BYTE> FileContents(const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    auto it = W().files.find(path);
    if (it != W().files.end())
        return it->second.data;
    std::vector<BYTE> bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return bytes;
    BYTE buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
    return bytes;
}

void Inject(const Fault& fault) {
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    W().faults.push_back(fault);
}

// Plays a power cut: drives and memory files fall back to their last flush. A file created and
// never flushed stays in the list with no contents, since its durable copy is empty. Open handles
// keep their positions.
void LoseUnflushedWrites() {
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    for (auto& [letter, state] : W().drives)
        state.data = state.durable;
    for (auto& [path, file] : W().files)
        file.data = file.durable;
}

std::vector<Call> Calls() {
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    return W().calls;
}

void ClearCalls() {
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    W().calls.clear();
}

std::vector<std::string> DebugOutput() {
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    return W().debugOutput;
}

int OpenHandleCount() {
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    return static_cast<int>(W().handles.size());
}

void SetCallHook(std::function<void(const Call&)> hook) {
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    W().hook = std::move(hook);
}

}  // namespace sim

using namespace sim;

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition, DWORD, HANDLE) {
    std::string path = lpFileName ? lpFileName : "";
    Recorder rec(Call{Op::Open, path, dwDesiredAccess, dwShareMode, dwCreationDisposition});
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    if (DWORD error = InjectedError(rec.call()))
        return rec.Fail(error, INVALID_HANDLE_VALUE);

    // Starts as a memory file; the branches below change the kind when the name turns out to be
    // something else.
    auto handle =
        std::make_unique<Handle>(Handle{Kind::MemoryFile, path, dwDesiredAccess, dwShareMode});
    // Tried before file names. The handle keeps the letter, and whether a medium is present isn't
    // checked until a request needs one.
    if (char letter = LetterOf(path, false)) {
        if (!W().drives.count(letter))
            return rec.Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
        handle->kind = Kind::Volume;
        handle->letter = letter;
        return AddHandle(std::move(handle));
    }
    static const std::string physicalPrefix = "\\\\.\\PhysicalDrive";
    if (path.compare(0, physicalPrefix.size(), physicalPrefix) == 0) {
        char* endp = nullptr;
        // The whole rest of the name must be the number: "PhysicalDrive2x" stops at the x and is
        // refused.
        long number = std::strtol(path.c_str() + physicalPrefix.size(), &endp, 10);
        DriveState* drive =
            (endp && *endp == 0) ? DriveByNumber(static_cast<int>(number)) : nullptr;
        if (!drive)
            return rec.Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
        handle->kind = Kind::Physical;
        handle->letter = drive->spec.letter;
        return AddHandle(std::move(handle));
    }
    // Drive names were dealt with above, so a device prefix that gets this far names no device
    // known here.
    if (path.empty() || path.compare(0, 4, "\\\\.\\") == 0) {
        return rec.Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    }
    // Comes before anything is created or truncated, so a refused open leaves the file as it was.
    if (SharingConflict(path, dwDesiredAccess, dwShareMode)) {
        return rec.Fail(ERROR_SHARING_VIOLATION, INVALID_HANDLE_VALUE);
    }

    // The disposition is split into two questions. CREATE_ALWAYS is both, while TRUNCATE_EXISTING
    // doesn't create and so fails on a missing file.
    bool truncate =
        dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == TRUNCATE_EXISTING;
    bool create = dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == CREATE_NEW ||
                  dwCreationDisposition == OPEN_ALWAYS;
    if (path[0] == '/') {
        int flags = 0;
        flags |= CanRead(dwDesiredAccess) && CanWrite(dwDesiredAccess) ? O_RDWR
                 : CanWrite(dwDesiredAccess)                           ? O_WRONLY
                                                                       : O_RDONLY;
        if (create)
            flags |= O_CREAT;
        if (dwCreationDisposition == CREATE_NEW)
            flags |= O_EXCL;
        if (truncate)
            flags |= O_TRUNC;
        int fd = posix_io::Open(path.c_str(), flags);
        if (fd < 0) {
            // Reads errno straight after the open, before another call can change it. What isn't
            // listed here becomes ERROR_ACCESS_DENIED.
            DWORD error = errno == ENOENT    ? ERROR_FILE_NOT_FOUND
                          : errno == EEXIST  ? ERROR_FILE_EXISTS
                          : errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                             : ERROR_ACCESS_DENIED;
            return rec.Fail(error, INVALID_HANDLE_VALUE);
        }
        handle->kind = Kind::RealFile;
        handle->fd = fd;
        return AddHandle(std::move(handle));
    }
    auto it = W().files.find(path);
    if (it == W().files.end()) {
        if (!create)
            return rec.Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
        W().files[path] = MemFile{};
    } else if (dwCreationDisposition == CREATE_NEW) {
        return rec.Fail(ERROR_FILE_EXISTS, INVALID_HANDLE_VALUE);
    } else if (truncate) {
        // The durable copy keeps the old contents until the next flush, so a power cut after
        // truncation brings the old file back.
        it->second.data.clear();
    }
    return AddHandle(std::move(handle));
}

// Frees all that hangs on the handle: the volume lock, the descriptor and an uncommitted part
// file.
BOOL CloseHandle(HANDLE hObject) {
    Recorder rec(Op::Close);
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    Handle* h = Find(hObject);
    if (!h)
        return rec.Fail(ERROR_INVALID_HANDLE, FALSE);
    rec.call().path = h->path;
    // Windows drops a volume lock with the handle that took it, and so does this; otherwise
    // `lockedBy` would go on naming a destroyed handle.
    for (auto& [letter, state] : W().drives) {
        if (state.lockedBy == h)
            state.lockedBy = nullptr;
    }
    if (h->fd >= 0)
        ::close(h->fd);
    // A part that was never committed is deleted here, which is how an abandoned job leaves
    // nothing behind. After a commit the file has its final name and must be left alone.
    if (h->kind == Kind::Pending && !h->committed) {
        if (h->path[0] == '/')
            ::unlink(h->path.c_str());
        else
            W().files.erase(h->path);
    }
    // Must be last, since it destroys the object `h` points to.
    W().handles.erase(h);
    return TRUE;
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID, DWORD, LPVOID lpOutBuffer,
                     DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED) {
    Recorder rec(Op::IoControl);
    rec.call().code = dwIoControlCode;
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    Handle* h = Find(hDevice);
    if (!h)
        return rec.Fail(ERROR_INVALID_HANDLE, FALSE);
    rec.call().path = h->path;
    rec.call().access = h->access;
    if (DWORD error = InjectedError(rec.call()))
        return rec.Fail(error, FALSE);
    if (h->kind != Kind::Volume && h->kind != Kind::Physical)
        return rec.Fail(ERROR_INVALID_FUNCTION, FALSE);
    // Looked up at each request, because the drive may have been removed since the open.
    auto it = W().drives.find(h->letter);
    if (it == W().drives.end())
        return rec.Fail(ERROR_DEV_NOT_EXIST, FALSE);
    DriveState& drive = it->second;
    if (lpBytesReturned)
        *lpBytesReturned = 0;

    switch (dwIoControlCode) {
        case IOCTL_DISK_GET_DRIVE_GEOMETRY_EX: {
            if (!drive.spec.mediumPresent)
                return rec.Fail(ERROR_NOT_READY, FALSE);
            if (!lpOutBuffer || nOutBufferSize < sizeof(DISK_GEOMETRY_EX)) {
                return rec.Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
            }
            DISK_GEOMETRY_EX g{};
            g.Geometry.BytesPerSector = drive.spec.sectorSize;
            g.Geometry.MediaType = drive.spec.type == DRIVE_REMOVABLE ? RemovableMedia : FixedMedia;
            g.Geometry.TracksPerCylinder = 255;
            g.Geometry.SectorsPerTrack = 63;
            // 255 heads times 63 sectors of 512 bytes make 8225280 bytes, so a disk of 1073741824
            // bytes reports 130 whole cylinders. DiskSize below carries the exact size. The max
            // keeps a sector size of 0 from dividing by zero.
            std::uint64_t cylinderBytes = 255ull * 63 * std::max<DWORD>(drive.spec.sectorSize, 1);
            g.Geometry.Cylinders.QuadPart =
                static_cast<LONGLONG>(drive.spec.diskSize / cylinderBytes);
            g.DiskSize.QuadPart = static_cast<LONGLONG>(drive.spec.diskSize);
            std::memcpy(lpOutBuffer, &g, sizeof g);
            if (lpBytesReturned)
                *lpBytesReturned = sizeof g;
            return TRUE;
        }
        case IOCTL_STORAGE_GET_DEVICE_NUMBER: {
            // Needs no medium, so an empty drive still tells its number.
            if (!lpOutBuffer || nOutBufferSize < sizeof(STORAGE_DEVICE_NUMBER)) {
                return rec.Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
            }
            STORAGE_DEVICE_NUMBER n{FILE_DEVICE_DISK, static_cast<DWORD>(DeviceNumber(drive.spec)),
                                    0};
            std::memcpy(lpOutBuffer, &n, sizeof n);
            if (lpBytesReturned)
                *lpBytesReturned = sizeof n;
            return TRUE;
        }
        case IOCTL_STORAGE_CHECK_VERIFY:
            // Unlike its successor, this request needs read access.
            if (!CanRead(h->access))
                return rec.Fail(ERROR_ACCESS_DENIED, FALSE);
            [[fallthrough]];
        case IOCTL_STORAGE_CHECK_VERIFY2:
            if (!drive.spec.mediumPresent)
                return rec.Fail(ERROR_NOT_READY, FALSE);
            return TRUE;
        // One handle at a time may hold the lock, and locking again through the same handle
        // succeeds. ReadFile and WriteFile don't look at the lock; it matters to other lock and
        // dismount requests and to IsLocked.
        case FSCTL_LOCK_VOLUME:
            if (h->kind != Kind::Volume)
                return rec.Fail(ERROR_INVALID_FUNCTION, FALSE);
            if (drive.lockedBy != nullptr && drive.lockedBy != h)
                return rec.Fail(ERROR_ACCESS_DENIED, FALSE);
            drive.lockedBy = h;
            return TRUE;
        case FSCTL_DISMOUNT_VOLUME:
            if (h->kind != Kind::Volume)
                return rec.Fail(ERROR_INVALID_FUNCTION, FALSE);
            // A dismount doesn't need the lock, but it is refused while another handle holds it.
            if (drive.lockedBy != nullptr && drive.lockedBy != h)
                return rec.Fail(ERROR_ACCESS_DENIED, FALSE);
            drive.spec.mounted = false;
            return TRUE;
        case FSCTL_UNLOCK_VOLUME:
            if (h->kind != Kind::Volume)
                return rec.Fail(ERROR_INVALID_FUNCTION, FALSE);
            // Unlocking without holding the lock succeeds and changes nothing, so another handle's
            // lock stays in place.
            if (drive.lockedBy == h)
                drive.lockedBy = nullptr;
            return TRUE;
        case IOCTL_DISK_UPDATE_PROPERTIES:
            // The table is read again; a test sees that it was asked for in the call log.
            if (h->kind != Kind::Physical)
                return rec.Fail(ERROR_INVALID_FUNCTION, FALSE);
            return TRUE;
        default:
            return rec.Fail(ERROR_INVALID_FUNCTION, FALSE);
    }
}

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                     DWORD dwMoveMethod) {
    Recorder rec(Op::SetPointer);
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    Handle* h = Find(hFile);
    if (!h)
        return rec.Fail(ERROR_INVALID_HANDLE, INVALID_SET_FILE_POINTER);
    rec.call().path = h->path;
    // With a high part the two halves form one signed 64-bit distance. The low half goes through
    // DWORD first, so its top bit isn't spread over the high half: high 1 and low -1 give
    // 8589934591. Without a high part the low half itself is signed, and -1 moves one byte back.
    std::int64_t distance =
        lpDistanceToMoveHigh
            ? static_cast<std::int64_t>(
                  (static_cast<std::uint64_t>(static_cast<DWORD>(*lpDistanceToMoveHigh)) << 32) |
                  static_cast<DWORD>(lDistanceToMove))
            : lDistanceToMove;
    std::int64_t base = 0;
    if (dwMoveMethod == FILE_CURRENT)
        base = static_cast<std::int64_t>(h->position);
    if (dwMoveMethod == FILE_END) {
        if (h->kind == Kind::MemoryFile)
            base = static_cast<std::int64_t>(W().files[h->path].data.size());
        if (h->kind == Kind::RealFile)
            base = posix_io::End(h->fd);
        if (h->kind == Kind::Physical)
            base = static_cast<std::int64_t>(W().drives[h->letter].spec.diskSize);
    }
    std::int64_t target = base + distance;
    // Recorded before the check for a negative target, so the log also shows where a refused move
    // wanted to go.
    rec.call().offset = static_cast<std::uint64_t>(target);
    if (target < 0)
        return rec.Fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
    // A position past the end is accepted. Reading there returns 0 bytes, and writing there
    // extends a memory file.
    h->position = static_cast<std::uint64_t>(target);
    if (lpDistanceToMoveHigh)
        *lpDistanceToMoveHigh = static_cast<LONG>(h->position >> 32);
    return static_cast<DWORD>(h->position);
}

namespace {

// What ReadFile and WriteFile check first: the handle, an injected failure at this position, and
// the access the handle was opened with. Null when the call has failed (recorded in `rec`).
Handle* StartTransfer(Recorder& rec, HANDLE handle, DWORD bytes, bool (*allowed)(DWORD access)) {
    Handle* h = Find(handle);
    if (!h)
        return rec.Fail(ERROR_INVALID_HANDLE, static_cast<Handle*>(nullptr));
    Call& call = rec.call();
    call.path = h->path;
    // Position and size are noted before InjectedError is asked, since a fault tied to a byte
    // offset is matched against them.
    call.offset = h->position;
    call.bytes = bytes;
    if (DWORD error = InjectedError(call))
        return rec.Fail(error, static_cast<Handle*>(nullptr));
    if (!allowed(h->access))
        return rec.Fail(ERROR_ACCESS_DENIED, static_cast<Handle*>(nullptr));
    return h;
}

// A raw device moves whole sectors only, and only with a medium in the drive.
DWORD CheckDeviceTransfer(const DriveState& drive, std::uint64_t offset, DWORD bytes) {
    if (!drive.spec.mediumPresent)
        return ERROR_NOT_READY;
    DWORD sector = drive.spec.sectorSize;
    // A sector size of 0 is tested first because it would be a divisor. With 512-byte sectors,
    // offset 1000 leaves 488 and is refused.
    if (sector == 0 || offset % sector != 0 || bytes % sector != 0)
        return ERROR_INVALID_PARAMETER;
    return 0;
}

}  // namespace

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED) {
    Recorder rec(Op::Read);
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    // Cleared before any check, so a failed call reports 0 bytes rather than the caller's old
    // value.
    if (lpNumberOfBytesRead)
        *lpNumberOfBytesRead = 0;
    Handle* h = StartTransfer(rec, hFile, nNumberOfBytesToRead, CanRead);
    if (!h)
        return FALSE;

    // A branch either answers the read itself and returns, or points `data` at the bytes for the
    // common copy at the end.
    const std::vector<BYTE>* data = nullptr;
    if (h->kind == Kind::Physical) {
        auto& drive = W().drives[h->letter];
        if (DWORD error = CheckDeviceTransfer(drive, h->position, nNumberOfBytesToRead))
            return rec.Fail(error, FALSE);
        // Zeros up to the end of the disk, without any storage behind them. This returns before
        // the read limit and the counterfeit behaviour are considered.
        if (drive.spec.sparse) {
            std::uint64_t left =
                h->position < drive.spec.diskSize ? drive.spec.diskSize - h->position : 0;
            DWORD n = static_cast<DWORD>(std::min<std::uint64_t>(left, nNumberOfBytesToRead));
            std::memset(lpBuffer, 0, n);
            h->position += n;
            if (lpNumberOfBytesRead)
                *lpNumberOfBytesRead = n;
            return TRUE;
        }
        // The whole read fails if any part of it passes the limit. With a limit of 4096, 1024
        // bytes at 3072 succeed, while 1024 bytes at 3584 fail with nothing copied and the
        // position unmoved.
        if (drive.spec.readsFailFrom &&
            h->position + nNumberOfBytesToRead > *drive.spec.readsFailFrom)
            return rec.Fail(ERROR_CRC, FALSE);
        if (drive.Counterfeit()) {
            std::uint64_t left =
                h->position < drive.spec.diskSize ? drive.spec.diskSize - h->position : 0;
            // Cut to what is left of the disk as it claims to be, not of the storage it really
            // has.
            DWORD n = static_cast<DWORD>(std::min<std::uint64_t>(left, nNumberOfBytesToRead));
            drive.ReadCounterfeit(static_cast<BYTE*>(lpBuffer), h->position, n);
            h->position += n;
            if (lpNumberOfBytesRead)
                *lpNumberOfBytesRead = n;
            return TRUE;
        }
        data = &drive.data;
    } else if (h->kind == Kind::MemoryFile) {
        data = &W().files[h->path].data;
    } else if (h->kind == Kind::RealFile) {
        DWORD total = 0;
        // A read may return fewer bytes than asked, so it is repeated until the request is filled
        // or 0 marks the end of the file. The position moves after the loop, so an error leaves it
        // where it was.
        while (total < nNumberOfBytesToRead) {
            long long n = posix_io::ReadAt(h->fd, static_cast<BYTE*>(lpBuffer) + total,
                                           nNumberOfBytesToRead - total, h->position + total);
            if (n < 0)
                return rec.Fail(ERROR_READ_FAULT, FALSE);
            if (n == 0)
                break;
            total += static_cast<DWORD>(n);
        }
        h->position += total;
        if (lpNumberOfBytesRead)
            *lpNumberOfBytesRead = total;
        return TRUE;
    } else {
        return rec.Fail(ERROR_INVALID_FUNCTION, FALSE);
    }
    // Past the end nothing is available and the read succeeds with 0 bytes, which is how the end
    // of a file shows. The comparison comes first because the unsigned subtraction would wrap.
    std::uint64_t available = h->position < data->size() ? data->size() - h->position : 0;
    DWORD n = static_cast<DWORD>(std::min<std::uint64_t>(available, nNumberOfBytesToRead));
    if (n)
        std::memcpy(lpBuffer, data->data() + h->position, n);
    h->position += n;
    if (lpNumberOfBytesRead)
        *lpNumberOfBytesRead = n;
    return TRUE;
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED) {
    Recorder rec(Op::Write);
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    if (lpNumberOfBytesWritten)
        *lpNumberOfBytesWritten = 0;
    Handle* h = StartTransfer(rec, hFile, nNumberOfBytesToWrite, CanWrite);
    if (!h)
        return FALSE;

    const BYTE* bytes = static_cast<const BYTE*>(lpBuffer);
    if (h->kind == Kind::Physical) {
        auto& drive = W().drives[h->letter];
        if (DWORD error = CheckDeviceTransfer(drive, h->position, nNumberOfBytesToWrite))
            return rec.Fail(error, FALSE);
        if (drive.spec.writeProtected)
            return rec.Fail(ERROR_WRITE_PROTECT, FALSE);
        // A write that would pass the end is refused whole. This also keeps the copies below
        // within `data`.
        if (h->position + nNumberOfBytesToWrite > drive.spec.diskSize)
            return rec.Fail(ERROR_SECTOR_NOT_FOUND, FALSE);
        if (drive.Counterfeit()) {
            // It acknowledges what lies past its real capacity, and keeps none of it where asked.
            drive.WriteCounterfeit(bytes, h->position, nNumberOfBytesToWrite);
        } else if (!drive.spec.sparse) {
            // Changes the current contents alone; they become durable at the next flush. On a
            // sparse drive the write succeeds and the bytes are discarded.
            std::memcpy(drive.data.data() + h->position, bytes, nNumberOfBytesToWrite);
        }
    } else if (h->kind == Kind::MemoryFile) {
        // Checked before the file grows, so a write over the limit leaves no partial data.
        if (h->position + nNumberOfBytesToWrite > W().fileSizeLimit)
            return rec.Fail(ERROR_FILE_TOO_LARGE, FALSE);
        auto& data = W().files[h->path].data;
        // Growing fills with zeros, so a gap left by a position past the old end reads as zeros.
        if (data.size() < h->position + nNumberOfBytesToWrite)
            data.resize(h->position + nNumberOfBytesToWrite);
        std::memcpy(data.data() + h->position, bytes, nNumberOfBytesToWrite);
    } else if (h->kind == Kind::RealFile) {
        DWORD total = 0;
        while (total < nNumberOfBytesToWrite) {
            long long n = posix_io::WriteAt(h->fd, bytes + total, nNumberOfBytesToWrite - total,
                                            h->position + total);
            if (n < 0)
                return rec.Fail(errno == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT, FALSE);
            total += static_cast<DWORD>(n);
        }
    } else {
        return rec.Fail(ERROR_INVALID_FUNCTION, FALSE);
    }
    // Reached when every byte was accepted, as the branches above return on failure; the position
    // therefore moves by the full request or not at all.
    h->position += nNumberOfBytesToWrite;
    if (lpNumberOfBytesWritten)
        *lpNumberOfBytesWritten = nNumberOfBytesToWrite;
    return TRUE;
}

// Answers for files. Device handles are refused here; their size comes from the geometry request
// instead.
BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
    Recorder rec(Op::FileSize);
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    Handle* h = Find(hFile);
    if (!h)
        return rec.Fail(ERROR_INVALID_HANDLE, FALSE);
    rec.call().path = h->path;
    if (DWORD error = InjectedError(rec.call()))
        return rec.Fail(error, FALSE);
    if (h->kind == Kind::MemoryFile) {
        lpFileSize->QuadPart = static_cast<LONGLONG>(W().files[h->path].data.size());
    } else if (h->kind == Kind::RealFile) {
        // The end, not fstat: Windows' C library has a 32-bit st_size.
        const long long end = posix_io::End(h->fd);
        if (end < 0)
            return rec.Fail(ERROR_GEN_FAILURE, FALSE);
        lpFileSize->QuadPart = end;
    } else {
        return rec.Fail(ERROR_INVALID_FUNCTION, FALSE);
    }
    return TRUE;
}

BOOL MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags) {
    std::string from = lpExistingFileName ? lpExistingFileName : "";
    std::string to = lpNewFileName ? lpNewFileName : "";
    Recorder rec(Op::Move, from);
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    if (DWORD error = InjectedError(rec.call()))
        return rec.Fail(error, FALSE);
    bool replace = (dwFlags & MOVEFILE_REPLACE_EXISTING) != 0;
    if (!from.empty() && from[0] == '/') {
        // Without the replace flag an existing target is refused here, since the rename below
        // would overwrite it.
        if (!replace && ::access(to.c_str(), F_OK) == 0)
            return rec.Fail(ERROR_ALREADY_EXISTS, FALSE);
        // std::filesystem replaces an existing target on every system (Windows' rename does not).
        std::error_code error;
        // The overload with an error code reports failure through `error` instead of throwing out
        // of a Win32-style call.
        std::filesystem::rename(from, to, error);
        if (error) {
            return rec.Fail(error == std::errc::no_such_file_or_directory ? ERROR_FILE_NOT_FOUND
                                                                          : ERROR_ACCESS_DENIED,
                            FALSE);
        }
        return TRUE;
    }
    auto it = W().files.find(from);
    if (it == W().files.end())
        return rec.Fail(ERROR_FILE_NOT_FOUND, FALSE);
    if (!replace && W().files.count(to))
        return rec.Fail(ERROR_ALREADY_EXISTS, FALSE);
    // Taken out before the entry is erased and stored afterwards, so replacing a file with itself
    // keeps it. The durable copy moves along too: a rename doesn't flush anything.
    MemFile moved = std::move(it->second);
    W().files.erase(it);
    W().files[to] = std::move(moved);
    return TRUE;
}

BOOL DeleteFileA(LPCSTR lpFileName) {
    std::string path = lpFileName ? lpFileName : "";
    Recorder rec(Op::Delete, path);
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    if (DWORD error = InjectedError(rec.call()))
        return rec.Fail(error, FALSE);
    if (!path.empty() && path[0] == '/') {
        if (::unlink(path.c_str()) != 0)
            return rec.Fail(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED, FALSE);
        return TRUE;
    }
    if (W().files.erase(path) == 0)
        return rec.Fail(ERROR_FILE_NOT_FOUND, FALSE);
    return TRUE;
}

// Makes everything written so far to the disk or file durable, whichever handle wrote it. Volume
// and Pending handles have nothing of their own to flush and simply succeed.
BOOL FlushFileBuffers(HANDLE hFile) {
    Recorder rec(Op::Flush);
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    Handle* h = Find(hFile);
    if (!h)
        return rec.Fail(ERROR_INVALID_HANDLE, FALSE);
    rec.call().path = h->path;
    if (DWORD error = InjectedError(rec.call()))
        return rec.Fail(error, FALSE);
    if (!CanWrite(h->access))
        return rec.Fail(ERROR_ACCESS_DENIED, FALSE);
    if (h->kind == Kind::Physical) {
        auto& drive = W().drives[h->letter];
        if (!drive.spec.sparse)
            drive.durable = drive.data;
    } else if (h->kind == Kind::MemoryFile) {
        auto& file = W().files[h->path];
        file.durable = file.data;
    } else if (h->kind == Kind::RealFile) {
        if (posix_io::Sync(h->fd) != 0)
            return rec.Fail(ERROR_WRITE_FAULT, FALSE);
    }
    return TRUE;
}

DWORD GetLogicalDrives() {
    Recorder rec(Op::LogicalDrives);
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    DWORD mask = 0;
    // Bit 0 stands for A, so drive E sets bit 4, the value 16. A drive without a medium is listed
    // as well.
    for (auto& [letter, state] : W().drives)
        mask |= 1u << (letter - 'A');
    return mask;
}

// An unknown root is an ordinary answer, DRIVE_NO_ROOT_DIR, and not a failure: the last error
// stays as it was.
UINT GetDriveTypeA(LPCSTR lpRootPathName) {
    std::string path = lpRootPathName ? lpRootPathName : "";
    Recorder rec(Op::DriveType, path);
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    char letter = LetterOf(path, true);
    auto it = W().drives.find(letter);
    if (!letter || it == W().drives.end())
        return DRIVE_NO_ROOT_DIR;
    return it->second.spec.type;
}

BOOL GetVolumeInformationA(LPCSTR lpRootPathName, LPSTR lpVolumeNameBuffer, DWORD nVolumeNameSize,
                           LPDWORD, LPDWORD, LPDWORD, LPSTR, DWORD) {
    std::string path = lpRootPathName ? lpRootPathName : "";
    Recorder rec(Op::VolumeInfo, path);
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    if (DWORD error = InjectedError(rec.call()))
        return rec.Fail(error, FALSE);
    char letter = LetterOf(path, true);
    auto it = W().drives.find(letter);
    if (!letter || it == W().drives.end())
        return rec.Fail(ERROR_PATH_NOT_FOUND, FALSE);
    if (!it->second.spec.mediumPresent)
        return rec.Fail(ERROR_NOT_READY, FALSE);
    const std::string& label = it->second.spec.label;
    if (lpVolumeNameBuffer && nVolumeNameSize > 0) {
        // Keeps one byte for the terminator: "BACKUP" in a buffer of 4 becomes "BAC". The other
        // outputs of this call are ignored.
        std::size_t n = std::min<std::size_t>(label.size(), nVolumeNameSize - 1);
        std::memcpy(lpVolumeNameBuffer, label.data(), n);
        lpVolumeNameBuffer[n] = 0;
    }
    return TRUE;
}

DWORD GetLastError() {
    return t_lastError;
}
void SetLastError(DWORD dwErrCode) {
    t_lastError = dwErrCode;
}

// Looks at one flag, whether to allocate the buffer. The text ends with a plain newline, and the
// returned length leaves out the terminator.
DWORD FormatMessageA(DWORD dwFlags, LPCVOID, DWORD dwMessageId, DWORD, LPSTR lpBuffer, DWORD nSize,
                     va_list*) {
    static const std::map<DWORD, const char*> texts = {
        {ERROR_SUCCESS, "The operation completed successfully.\n"},
        {ERROR_INVALID_FUNCTION, "Incorrect function.\n"},
        {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.\n"},
        {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified.\n"},
        {ERROR_ACCESS_DENIED, "Access is denied.\n"},
        {ERROR_INVALID_HANDLE, "The handle is invalid.\n"},
        {ERROR_WRITE_PROTECT, "The media is write protected.\n"},
        {ERROR_HANDLE_EOF, "Reached the end of the file.\n"},
        {ERROR_CRC, "Data error (cyclic redundancy check).\n"},
        {ERROR_NOT_READY, "The device is not ready.\n"},
        {ERROR_GEN_FAILURE, "A device attached to the system is not functioning.\n"},
        {ERROR_SHARING_VIOLATION,
         "The process cannot access the file because it is being used by another process.\n"},
        {ERROR_INVALID_PARAMETER, "The parameter is incorrect.\n"},
        {ERROR_DISK_FULL, "There is not enough space on the disk.\n"},
        {ERROR_SECTOR_NOT_FOUND, "The drive cannot find the sector requested.\n"},
        {ERROR_READ_FAULT, "The system cannot read from the specified device.\n"},
        {ERROR_WRITE_FAULT, "The system cannot write to the specified device.\n"},
        {ERROR_IO_DEVICE, "The request could not be performed because of an I/O device error.\n"},
    };
    // Declared outside the branch because `text` may point into it until the copy is made.
    char unknown[64];
    const char* text;
    auto it = texts.find(dwMessageId);
    if (it != texts.end()) {
        text = it->second;
    } else {
        std::snprintf(unknown, sizeof unknown, "Unknown error %lu.\n",
                      static_cast<unsigned long>(dwMessageId));
        text = unknown;
    }
    std::size_t length = std::strlen(text);
    // In this mode lpBuffer is really the address of a pointer, which receives the new block. The
    // caller releases it with LocalFree, which calls free to match this malloc.
    if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        char* copy = static_cast<char*>(std::malloc(length + 1));
        std::memcpy(copy, text, length + 1);
        *reinterpret_cast<LPSTR*>(lpBuffer) = copy;
        return static_cast<DWORD>(length);
    }
    // The terminator needs room too: "Incorrect function." with its newline is 20 characters and
    // needs a size of at least 21.
    if (!lpBuffer || nSize <= length) {
        // Set directly, because this function has no Recorder to do it.
        t_lastError = ERROR_INSUFFICIENT_BUFFER;
        return 0;
    }
    std::memcpy(lpBuffer, text, length + 1);
    return static_cast<DWORD>(length);
}

void OutputDebugStringA(LPCSTR lpOutputString) {
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    W().debugOutput.emplace_back(lpOutputString ? lpOutputString : "");
}

HLOCAL LocalFree(HLOCAL hMem) {
    std::free(hMem);
    return nullptr;
}

std::string GetDeviceNodeForLetter(char letter) {
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    auto it = W().drives.find(letter);
    return it == W().drives.end() ? std::string() : it->second.spec.node;
}

char GetLetterForDeviceNode(const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    for (auto& [letter, state] : W().drives) {
        if (state.spec.node == path)
            return letter;
    }
    return 0;
}

// The order decides: a kind set by SetPathKind beats everything, then come memory files and drive
// nodes, and what the world doesn't know is looked up in the real file system. The inner block
// ends this function's hold on the lock before that lookup.
PathKind GetPathKind(const std::string& path) {
    {
        std::lock_guard<std::recursive_mutex> lock(W().mutex);
        auto kind = W().pathKinds.find(path);
        if (kind != W().pathKinds.end())
            return kind->second;
        if (W().files.count(path) != 0)
            return PathKind::Regular;
        for (auto& [letter, state] : W().drives) {
            if (state.spec.node == path)
                return PathKind::BlockDevice;
        }
    }
    return tessaroll::linux_platform::PathKindOf(path);
}

// A named part file beside the target, created exclusively; real paths get a real file. Records
// no call of its own: the job's open of the part and the rename are what tests look at.
HANDLE CreatePendingFile(LPCSTR lpTarget) {
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    std::string target = lpTarget ? lpTarget : "";
    if (target.empty()) {
        t_lastError = ERROR_PATH_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
    }
    // Missing is fine, as the commit will create the target. Anything else, such as a device, is
    // refused before a part is made, because the later rename would replace it.
    PathKind kind = GetPathKind(target);
    if (kind != PathKind::Regular && kind != PathKind::Missing) {
        t_lastError = ERROR_BAD_FILE_TYPE;
        return INVALID_HANDLE_VALUE;
    }
    // Shared by all targets and not cleared by Reset, so part names don't repeat within a run; the
    // lock guards it.
    static unsigned counter = 0;
    auto handle = std::make_unique<Handle>(Handle{Kind::Pending, "", GENERIC_WRITE, 0});
    for (;;) {
        char tag[32];
        // The first part for "a.img" is "a.img.tessaroll-00000001.part". It sits beside its
        // target, so the commit is a rename within one directory.
        std::snprintf(tag, sizeof tag, ".tessaroll-%08x.part", ++counter);
        std::string part = target + tag;
        if (target[0] == '/') {
            // O_EXCL makes the test for an existing name and the creation one step. If the name is
            // taken, the loop goes on with the next number. The descriptor is closed again at
            // once, so the Pending handle holds a name and no open file.
            int fd = posix_io::Open(part.c_str(), O_CREAT | O_EXCL | O_WRONLY);
            if (fd < 0 && errno == EEXIST)
                continue;
            if (fd < 0) {
                t_lastError = errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED;
                return INVALID_HANDLE_VALUE;
            }
            ::close(fd);
        } else {
            if (W().files.count(part))
                continue;
            W().files[part] = MemFile{};
        }
        handle->path = part;
        break;
    }
    handle->target = target;
    return AddHandle(std::move(handle));
}

std::string GetPendingFilePath(HANDLE pending) {
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    Handle* h = Find(pending);
    return h && h->kind == Kind::Pending ? h->path : std::string();
}

// Gives the part its final name, at most once per handle. The caller still has to close the
// handle.
BOOL CommitPendingFile(HANDLE pending) {
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    Handle* h = Find(pending);
    if (!h || h->kind != Kind::Pending || h->committed) {
        t_lastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    // Goes through MoveFileExA so that the rename appears in the call log and can be made to fail
    // by a fault. On failure `committed` stays false, and closing the handle then deletes the
    // part.
    if (!MoveFileExA(h->path.c_str(), h->target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return FALSE;
    h->committed = true;
    return TRUE;
}

std::uint64_t GetPendingFileLimit(HANDLE pending) {
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    Handle* h = Find(pending);
    return h && h->kind == Kind::Pending ? W().fileSizeLimit : UINT64_MAX;
}

// Reports the size of an in-memory part as it is now, before any flush; for a real file the answer
// is 0.
std::uint64_t GetPendingFileSize(HANDLE pending) {
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    Handle* h = Find(pending);
    if (!h || h->kind != Kind::Pending || h->path[0] == '/')
        return 0;
    return W().files[h->path].data.size();
}

PathKind GetHandleKind(HANDLE handle) {
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    Handle* h = Find(handle);
    if (!h)
        return PathKind::Unknown;
    switch (h->kind) {
        case Kind::Volume:
        case Kind::Physical:
            return PathKind::BlockDevice;
        case Kind::Pending:
            return PathKind::Regular;
        // Asks the open descriptor and not the path, which may name something else by now.
        case Kind::RealFile:
            return tessaroll::linux_platform::PathKindOfFd(h->fd);
        case Kind::MemoryFile: {
            // A kind set for the path stands for what the open reached.
            auto kind = W().pathKinds.find(h->path);
            return kind != W().pathKinds.end() ? kind->second : PathKind::Regular;
        }
    }
    return PathKind::Unknown;
}

bool IsReadBackIndependent(HANDLE handle) {
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    Handle* h = Find(handle);
    if (!h)
        return false;
    // A drive with cachedReadBack says that its reads may not come from the medium, so comparing
    // them proves little. Other known handles answer true and an unknown one false.
    if (h->kind == Kind::Physical)
        return !W().drives[h->letter].spec.cachedReadBack;
    return true;
}

std::string GetDiskIdentity(char letter) {
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    auto it = W().drives.find(letter);
    return it == W().drives.end() ? std::string() : it->second.spec.identity;
}

// The empty check matters because a missing drive also answers with an empty identity; without it,
// nothing would equal nothing and count as the same disk.
bool IsSameDisk(char letter, const std::string& identity) {
    return !identity.empty() && GetDiskIdentity(letter) == identity;
}

// The simulated writes end with their calls.
bool GetWriteTally(HANDLE, std::uint64_t*, std::uint64_t*) {
    return false;
}

// Knows just the files placed with PutFileOnDisk, by exactly the same path text.
bool DiskHoldsFile(char letter, const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    auto it = W().fileDisks.find(path);
    return it != W().fileDisks.end() && it->second == letter;
}

// Nothing here reads ahead.
void ExpectReads(HANDLE, std::uint64_t, std::uint64_t) {}

// `facts` is written when the drive exists and left untouched otherwise, so check the result
// first.
bool GetDiskFacts(char letter, DiskFacts* facts) {
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    auto it = W().drives.find(letter);
    if (it == W().drives.end())
        return false;
    const Drive& d = it->second.spec;
    facts->node = d.node;
    facts->vendor = d.vendor;
    facts->model = d.model;
    facts->serial = d.serial;
    facts->transport = d.transport;
    facts->sizeBytes = d.diskSize;
    facts->readOnly = d.writeProtected;
    facts->fixed = d.type == DRIVE_FIXED;
    return true;
}

bool IsExternalFixedDisk(char letter) {
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    auto it = W().drives.find(letter);
    if (it == W().drives.end())
        return false;
    const Drive& d = it->second.spec;
    // All three conditions must hold: a fixed disk, on one of these buses, that doesn't hold the
    // system. A removable card on "usb" is therefore not an external fixed disk.
    const bool externalBus = d.transport == "usb" || d.transport == "sd" || d.transport == "mmc";
    return d.type == DRIVE_FIXED && externalBus && !d.holdsSystem;
}

bool IsMediumMounted(char letter) {
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    auto it = W().drives.find(letter);
    return it != W().drives.end() && it->second.spec.mounted;
}

// An empty inUseBy means not in use. `who` may be null, and it is left unchanged when the answer
// is false.
bool IsMediumInUse(char letter, std::string* who) {
    std::lock_guard<std::recursive_mutex> lock(W().mutex);
    auto it = W().drives.find(letter);
    if (it == W().drives.end() || it->second.spec.inUseBy.empty())
        return false;
    if (who != nullptr)
        *who = it->second.spec.inUseBy;
    return true;
}
