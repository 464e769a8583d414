// What our own platform layers offer beyond the Win32 subset: the things Windows gives through
// other channels (real window handles, the device manager). Implemented by the Linux layer and by
// the simulated platform alike. The jobs ask only what a path is and whether a disk is still the
// one chosen; the rest serves the front ends.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win32.h"

// A window that PostMessageW can reach. The sink is called on the posting thread, so it must only
// queue the message for the window's own thread (and be safe to call from any thread). After
// UnregisterMessageWindow returns, the sink is never called again and PostMessageW to that handle
// fails with ERROR_INVALID_WINDOW_HANDLE.
using MessageSink = void (*)(void* context, UINT msg, WPARAM wParam, LPARAM lParam);
HWND RegisterMessageWindow(MessageSink sink, void* context);
void UnregisterMessageWindow(HWND window);

// The device node (for example "/dev/sdb") of the disk behind a drive letter; empty when the
// letter names no disk.
std::string GetDeviceNodeForLetter(char letter);

// The drive letter of the whole disk whose device node is `path` (symbolic links are followed),
// or 0 when the path is no whole disk that has a letter (a partition, a file, nothing).
char GetLetterForDeviceNode(const std::string& path);

// Says that the reads on `handle` from byte `offset` on stop at byte `end`, so that a layer that
// reads ahead (the Linux one does, for media and image files) reads no further: on a slow medium
// every byte read ahead and not wanted costs time. Reads outside that stretch work as ever.
void ExpectReads(HANDLE handle, std::uint64_t offset, std::uint64_t end);

// What is at a path, symbolic links followed (a /dev/disk/by-id link is the disk it names).
enum class PathKind {
    Missing,  // nothing there
    Regular,  // an ordinary file
    Directory,
    BlockDevice,
    CharDevice,
    Fifo,
    Socket,
    NameTooLong,  // the path or a name in it is longer than the system takes (over 255 bytes)
    Unknown,      // it could not be looked at (no permission, a broken link loop)
};
PathKind GetPathKind(const std::string& path);

// What an open handle is open on: what a path named when it was opened, whatever the path names
// now. Unknown for an invalid handle.
PathKind GetHandleKind(HANDLE handle);

// Whether reading through `handle` now reads what its device or file holds, not what this
// machine's cache kept of earlier writes: true with direct I/O, or once a flush emptied the cache
// of them. A read-back check through a handle that says false compares the cache with itself.
bool IsReadBackIndependent(HANDLE handle);

// The file a back-up writes until it is complete and checked, made in the folder of `target`
// (held open from here on) under no name, or a name of its own created exclusively and never one
// that was there before. It takes the place of `target` only through CommitPendingFile; closing
// the handle before that removes it. Where `target` exists it must be a regular file (symbolic
// links followed: the file they name is replaced, as cp replaces it), and the new file gets its
// owner, group and mode; a new file belongs to the user who started us through sudo or pkexec,
// with the mode that user's files get. INVALID_HANDLE_VALUE with the last error set on failure:
// ERROR_BAD_FILE_TYPE when `target` is there but no regular file.
HANDLE CreatePendingFile(LPCSTR target);
// A path that opens the pending file itself (for writing it, and for reading it back), valid while
// its handle is open. Empty for any other handle.
std::string GetPendingFilePath(HANDLE pending);
// Gives the pending file the target's name, replacing the file there in one step, and makes the
// new name durable. Fails (ERROR_PATH_NOT_FOUND) when the folder was renamed or removed meanwhile.
BOOL CommitPendingFile(HANDLE pending);
// The largest file the pending file's file system can hold (4 GiB - 1 on FAT), or UINT64_MAX
// where it sets no limit of its own; and the pending file's size now.
std::uint64_t GetPendingFileLimit(HANDLE pending);
std::uint64_t GetPendingFileSize(HANDLE pending);

// A value that names the disk behind `letter` now and is never given to another disk later
// (Linux: the kernel's diskseq, which every newly attached disk gets anew). Empty when the letter
// names no disk.
std::string GetDiskIdentity(char letter);

// Whether `letter` still names the very disk that `identity` was taken from. An empty identity
// matches nothing.
bool IsSameDisk(char letter, const std::string& identity);

// What the system knows about the disk behind a letter, for telling physical disks apart.
// Unknown text fields stay empty.
struct DiskFacts {
    std::string node;    // "/dev/sdb"
    std::string vendor;  // "SanDisk"
    std::string model;   // "Cruzer Blade"
    std::string serial;
    std::string transport;  // "usb", "mmc", "ata", "nvme", "loop", ...
    std::uint64_t sizeBytes = 0;
    bool readOnly = false;
    // The disk calls itself fixed (GetDriveTypeA: DRIVE_FIXED): where it is listed at all, it is
    // a USB hard disk or SSD, or a stick that sets no removable bit (IsExternalFixedDisk), and
    // may be far larger than a person expects a medium to be.
    bool fixed = false;
};
// False when the letter names no disk.
bool GetDiskFacts(char letter, DiskFacts* facts);

// Whether the drive behind `letter`, whose type is DRIVE_FIXED, may be offered as a medium all the
// same: a whole disk on the USB bus or in an SD/MMC reader (Windows: its bus type is USB, SD or
// MMC) that holds nothing of the running system. Internal SATA, NVMe and eMMC disks, the system's
// disk, and every drive of another type give false.
bool IsExternalFixedDisk(char letter);

// What became of the writes through `handle` so far, once every one of them has ended (a layer
// that writes behind lets those in flight end first): the bytes that reached the device, and the
// lowest byte offset where a write stopped short (UINT64_MAX when none did). False when the layer
// keeps no such account because its writes end with their calls: their results say the same.
bool GetWriteTally(HANDLE handle, std::uint64_t* landedBytes, std::uint64_t* firstFailedOffset);

// Whether the file at `path` lies on the disk behind `letter`: on one of its partitions, or on
// anything stacked on them (device-mapper, RAID). Writing that disk would destroy the file while
// it is being read. False when either cannot be looked at.
bool DiskHoldsFile(char letter, const std::string& path);

// Whether another program (or another job) holds the disk behind `letter` for raw access: an
// exclusive claim while none of it is mounted, or the disk or one of its partitions open for
// writing by another process. A mount is no use in this sense: jobs unmount. `who` receives a
// short English description ("held open for writing by dd (pid 4711)") when it is in use.
bool IsMediumInUse(char letter, std::string* who);

// Whether a file system of the disk behind `letter` (or of one of its partitions) is mounted.
// Windows mounts a volume again by itself when it is next used, so there it is always false: a
// dismount leaves nothing that needs telling.
bool IsMediumMounted(char letter);

// The path that a disk's sectors go through, for the disk that the volume of `letter` reported
// as physical drive `number`: "\\.\PhysicalDriveN" (with N = -1 too, whose open then fails).
// Where physical drive objects take no transfers but the volume is the raw disk itself, as on
// wine, whose drive letters map onto whole devices, it is the volume path "\\.\X:".
std::string GetPhysicalDrivePath(char letter, int number);
