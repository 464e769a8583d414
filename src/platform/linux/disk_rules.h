// How the Linux layer sees disks, as pure functions over what sysfs and /proc say: which block
// devices become drives, which drive letter each gets, which are removable and which hold the
// running system. Reading the files is sys_reader.h's job, so all of this is tested on fixtures.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32.h"

namespace tessaroll::linux_platform {

// A whole disk as listed in /sys/block, with the facts that decide whether it gets a drive letter
// and which drive type it has.
struct DiskEntry {
    std::string name;             // kernel name, e.g. "sdb", "mmcblk0", "loop3"
    std::uint64_t dev = 0;        // makedev(major, minor) from its "dev" file
    bool removable = false;       // its "removable" flag
    bool onMmcBus = false;        // its device sits on the mmc bus (an SD card or an eMMC)
    bool onUsbBus = false;        // its device hangs from a USB host (a stick, a USB disk or SSD,
                                  // a card reader)
    std::string mmcType;          // mmc bus only: the card's "type", "SD" or "MMC" (eMMC), ...
    bool hasBackingFile = false;  // loop devices: bound to a file
    bool stacked = false;         // device-mapper or md: a view onto other disks, not a disk
    bool nbdConnected = false;    // nbd devices: a server is attached
};

// Any block device (disk or partition or stacked device) with its place in the device graph.
struct BlockNode {
    std::string name;
    std::uint64_t dev = 0;
    std::string disk;                  // the whole disk it belongs to: its own name for a disk
    std::vector<std::string> holders;  // devices built on top of it (dm, md)
    std::vector<std::string> slaves;   // devices it is built on
};

struct MountEntry {
    std::uint64_t dev = 0;  // the st_dev of the mount (field 3 of mountinfo)
    std::string mountPoint;
    std::string fsType;
    std::string source;           // e.g. "/dev/sda2"
    std::uint64_t sourceDev = 0;  // the source's device number when it is a block device node;
                                  // filled by the reader (btrfs mounts report an anonymous dev)
    std::string mountOptions;     // this mount's: "rw,nosuid,nodev,relatime"
    std::string superOptions;     // the file system's: "rw,errors=remount-ro"
};

// What mount(2) needs to mount a file system again as `m` describes it: the flags of its mount
// options and the file system's own options as data.
struct MountArguments {
    unsigned long flags = 0;
    std::string data;
};
MountArguments MountArgumentsFor(const MountEntry& m);

struct SwapEntry {
    std::string path;
    bool isFile = false;
    std::uint64_t dev = 0;  // filled by the reader: the partition's rdev, or the file's st_dev
};

// mountinfo and /proc/swaps text, with the kernel's octal escapes undone.
std::vector<MountEntry> ParseMountInfo(std::string_view text);
std::vector<SwapEntry> ParseSwaps(std::string_view text);

// Mount points whose file system the running system needs.
bool IsSystemMountPoint(std::string_view mountPoint);

// Device numbers of every block device that carries a system mount or an active swap area.
std::set<std::uint64_t> SystemDevices(const std::vector<MountEntry>& mounts,
                                      const std::vector<SwapEntry>& swaps);

// Whether `disk`, one of its partitions, or anything stacked on them (following holders and
// slaves) has a device number in `devices`.
bool DiskCarriesAny(const std::vector<BlockNode>& nodes, const std::string& disk,
                    const std::set<std::uint64_t>& devices);

// Whether a /sys/block entry is a disk that gets a drive letter: not a RAM disk, not an unbound
// loop device or idle nbd device, not a stacked device, not an eMMC boot area.
bool IsDriveCandidate(const DiskEntry& disk);
// What the name and a loop device's binding alone rule out, before any other fact is read.
bool NeverADrive(std::string_view name, bool hasBackingFile);

// Whether TESSAROLL_LOOP_REMOVABLE lets the loop device `node` count as removable: "1" lets every
// file-backed loop device stand in for a removable medium, a device node (already resolved to
// its real path) only that one, several nodes separated by commas only those.
bool LoopRemovableSetting(std::string_view value, std::string_view node);

// GetDriveTypeA's answer for a disk. `carriesSystem`: DiskCarriesAny with the system devices.
// `loopRemovable`: LoopRemovableSetting for this disk.
UINT DriveTypeFor(const DiskEntry& disk, bool carriesSystem, bool loopRemovable);

// Whether a disk whose drive type is fixed may still be chosen as a medium: a whole disk on the USB
// bus that sets no removable flag (many sticks, most USB hard disks and SSDs, some card readers)
// and carries nothing of the running system. Internal SATA, NVMe and eMMC disks never are; a disk
// that counts as removable is no fixed disk and gets false too.
bool IsExternalFixedDisk(const DiskEntry& disk, bool carriesSystem);

// Whether a device's path under /sys/devices (resolved from /sys/block/NAME) passes through a USB
// host: one of its components is a root hub, "usb1", "usb2", ...
bool IsUsbDevicePath(std::string_view sysPath);

// Drive letters for disks, the way Windows keeps them: a disk gets the lowest free letter from D
// up when first seen and keeps it while it exists; a disk that went away frees its letter.
// A disk is known by name and device number, so a device node reused for another disk counts as
// the same disk only if both match.
class LetterTable {
  public:
    static constexpr char kFirstLetter = 'D';
    static constexpr char kLastLetter = 'Z';

    // Brings the table up to date with the disks present now. New disks get letters in the order
    // of their names; disks beyond the last letter get none.
    void Update(const std::vector<DiskEntry>& present);

    // The disk behind a letter, or null.
    const DiskEntry* ForLetter(char letter) const;
    // The letter of the disk with this device number, or 0.
    char LetterOf(std::uint64_t dev) const;
    // Bit i set when letter 'A' + i has a disk.
    DWORD Mask() const;

  private:
    std::array<std::optional<DiskEntry>, 26> slots_;
};

}  // namespace tessaroll::linux_platform
