// The simulated platform: the Win32 subset of src/platform/win32.h over an in-memory world that a
// test declares — drives with media, image files in memory (or real files for absolute paths),
// failures injected per operation, and a log of every call.
//
// Devices behave as Windows documents them where the code above relies on it: raw transfers must
// be whole sectors, handles carry the access they were opened with, share modes are checked,
// FSCTL_LOCK_VOLUME is exclusive, and writes are durable only after FlushFileBuffers
// (LoseUnflushedWrites() throws away the rest, as a power cut would).
//
// Thread-safe: jobs run on their own threads. Call Reset() at the start of every test.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform_ext.h"
#include "platform/win32.h"

namespace sim {

enum class Op {
    Open,
    Close,
    IoControl,
    SetPointer,
    Read,
    Write,
    FileSize,
    Flush,
    LogicalDrives,
    DriveType,
    VolumeInfo,
    Move,
    Delete,
};

// One call as it was made. `path` is the path given to CreateFileA or the drive/volume function,
// or, for calls on a handle, the path that handle was opened with.
struct Call {
    Op op;
    std::string path;
    DWORD access = 0;
    DWORD share = 0;
    DWORD disposition = 0;
    DWORD code = 0;            // request code of DeviceIoControl
    std::uint64_t offset = 0;  // byte position of a transfer
    DWORD bytes = 0;           // bytes asked for in a transfer
    bool ok = true;
    DWORD error = 0;  // last error when !ok
};

struct Drive {
    char letter = 'E';
    UINT type = DRIVE_REMOVABLE;
    bool mediumPresent = true;
    std::string label;
    std::uint64_t diskSize = 1024 * 1024;  // bytes; need not be a whole number of sectors
    DWORD sectorSize = 512;
    int deviceNumber = -1;  // -1: letter - 'A'
    bool writeProtected = false;
    bool mounted = true;  // cleared by a successful dismount
    std::string node;     // device node for GetDeviceNodeForLetter; "" → /dev/sim<letter>
    bool sparse = false;  // keeps no contents: reads give zeros, writes are only checked
    // A counterfeit card: writes at or past this byte succeed but are not kept.
    std::optional<std::uint64_t> dropsWritesFrom;
    // One that wraps around: byte addresses are taken modulo this size.
    std::optional<std::uint64_t> wrapsAt;
    // One whose reads that reach this byte fail (ERROR_CRC).
    std::optional<std::uint64_t> readsFailFrom;
    // A write cache of this many bytes in front of the storage: reads of the most recent writes
    // come from it (with what was written, kept or not) until later writes push them out.
    std::uint64_t writeCacheBytes = 0;
    // What GetDiskFacts tells beside the node and size.
    std::string vendor;
    std::string model;
    std::string serial;
    std::string transport = "usb";
    // The running system lives on this disk: a fixed one is then never an external disk.
    bool holdsSystem = false;
    // Reads come from a cache that could not be emptied of the job's writes:
    // IsReadBackIndependent answers false for its physical drive.
    bool cachedReadBack = false;
    // Non-empty: IsMediumInUse answers true with this text.
    std::string inUseBy;
    // GetDiskIdentity's answer; empty → a fresh one at AddDrive, so a drive added again under
    // the same letter is another disk.
    std::string identity;
};

// A failure to inject. It applies to calls of `op` whose path equals `path` (any when empty),
// whose request code equals `code` (any when 0, for IoControl), and — for Read and Write —
// whose byte range covers `byteOffset` (any when unset). The call fails with `error`; `times`
// limits how often (-1: always).
struct Fault {
    Op op;
    std::string path;
    DWORD code = 0;
    std::optional<std::uint64_t> byteOffset;
    DWORD error = ERROR_GEN_FAILURE;
    int times = -1;
};

// The world, declared by the test.
void Reset();
void AddDrive(const Drive& drive);
// Bytes of the whole disk (diskSize long), filled with a pattern at AddDrive.
std::vector<BYTE> DiskContents(char letter);
void SetDiskContents(char letter, const std::vector<BYTE>& bytes);
Drive GetDrive(char letter);
bool IsLocked(char letter);
void RemoveDrive(char letter);
// The medium is pulled from its reader: every transfer on it fails (ERROR_NOT_READY) from now on,
// while the drive stays.
void PullMedium(char letter);

void AddFile(const std::string& path, const std::vector<BYTE>& bytes);
// Names of the in-memory files, in order.
std::vector<std::string> FileNames();
// Changes one byte of an in-memory file behind the back of whoever has it open.
void FlipFileByte(const std::string& path, std::uint64_t offset);
// Makes GetPathKind answer `kind` for `path` (a device node, a FIFO, ...) instead of looking.
void SetPathKind(const std::string& path, PathKind kind);
// The largest file the file system of the memory files holds (FAT: 4 GiB - 1); writes past it
// fail with ERROR_FILE_TOO_LARGE. Unlimited after Reset.
void SetFileSizeLimit(std::uint64_t bytes);
// Makes DiskHoldsFile say that `path` lies on the disk of drive `letter`.
void PutFileOnDisk(const std::string& path, char letter);
bool FileExists(const std::string& path);
std::vector<BYTE> FileContents(const std::string& path);

void Inject(const Fault& fault);

// Drops every write that no FlushFileBuffers made durable, on disks and in-memory files.
void LoseUnflushedWrites();

std::vector<Call> Calls();
void ClearCalls();
// Text passed to OutputDebugStringA, in order.
std::vector<std::string> DebugOutput();
// Stops (or resumes) logging calls, for tests that make millions of them.
void SetLogging(bool enabled);
// Number of handles that are open now (CreateFileA minus CloseHandle).
int OpenHandleCount();

// Called (outside the world's lock) after every call is logged; a test may block here to hold a
// job at a chosen point. Cleared by Reset().
void SetCallHook(std::function<void(const Call&)> hook);

// A deterministic pattern of `size` bytes, different per seed.
std::vector<BYTE> Pattern(std::size_t size, std::uint32_t seed);

}  // namespace sim
