/*
 * Turns the kernel's mount and swap tables and a list of disks into decisions: which devices the
 * running system needs, which disks may appear as drives, of what type and under which letter.
 * Everything works on text and structures passed in; nothing here opens a file or device. Parsed
 * mounts and swaps feed SystemDevices, and DiskCarriesAny then tells whether a disk lies beneath
 * one of those devices. The parsers leave a mount's sourceDev and a swap's dev unset, so they must
 * be filled in between for SystemDevices to use them. LetterTable alone keeps state from call to
 * call.
 */
#include "platform/linux/disk_rules.h"

#include <sys/mount.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>

namespace tessaroll::linux_platform {

namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// The kernel writes space, tab, newline and backslash in paths as \ooo.
std::string Unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Only a backslash with three digits after it is decoded; any other is copied as it
        // stands. "\040" gives 0*64 + 4*8 + 0 = 32, a space.
        if (s[i] == '\\' && i + 3 < s.size() &&
            std::isdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(s[i + 2])) &&
            std::isdigit(static_cast<unsigned char>(s[i + 3]))) {
            out +=
                static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// A run of blanks counts as one separator, so no field is ever empty. The fields are views into
// `line` and must not outlive its text.
std::vector<std::string_view> SplitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            ++i;
        }
        if (i > start) {
            fields.push_back(line.substr(start, i - start));
        }
    }
    return fields;
}

// A final newline adds no empty line, but empty lines in between are passed on: "a\n\nb\n" yields
// "a", "" and "b".
template <typename F>
void ForEachLine(std::string_view text, F&& f) {
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        f(line);
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
}

std::optional<std::uint64_t> ParseMajorMinor(std::string_view s) {
    std::size_t colon = s.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    unsigned major = 0;
    unsigned minor = 0;
    // sscanf needs a terminated string, which a view into the middle of a line is not.
    std::string text(s);
    if (std::sscanf(text.c_str(), "%u:%u", &major, &minor) != 2) {
        return std::nullopt;
    }
    return makedev(major, minor);
}

}  // namespace

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
    std::vector<MountEntry> mounts;
    ForEachLine(text, [&](std::string_view line) {
        // Splitting comes before unescaping: a space inside a path is still \040 here and so
        // cannot break its field in two. The number of optional fields varies, which is why the
        // dash is searched for instead of indexed.
        std::vector<std::string_view> f = SplitFields(line);
        // id parent major:minor root mountpoint options [optional...] - fstype source superopts
        auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
        if (f.size() < 6 || dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 3) {
            return;
        }
        std::optional<std::uint64_t> dev = ParseMajorMinor(f[2]);
        if (!dev) {
            return;
        }
        MountEntry m;
        // This is the file system's own device number, which can be an anonymous one that matches
        // no block device.
        m.dev = *dev;
        m.mountPoint = Unescape(f[4]);
        m.fsType = std::string(dash[1]);
        m.source = Unescape(dash[2]);
        m.mountOptions = std::string(f[5]);
        m.superOptions = std::string(dash[3]);
        mounts.push_back(std::move(m));
    });
    return mounts;
}

// Rebuilds flags and a data string in the form mount(2) takes. Per-mount options become flags, and
// names missing from the table are dropped; superblock options go into the data string, except for
// "ro", which is a flag. Options "rw,nosuid,relatime" with super options
// "rw,seclabel,errors=continue" give MS_NOSUID | MS_RELATIME and "errors=continue".
MountArguments MountArgumentsFor(const MountEntry& m) {
    static const std::pair<std::string_view, unsigned long> kFlags[] = {
        {"ro", MS_RDONLY},         {"nosuid", MS_NOSUID},
        {"nodev", MS_NODEV},       {"noexec", MS_NOEXEC},
        {"sync", MS_SYNCHRONOUS},  {"dirsync", MS_DIRSYNC},
        {"noatime", MS_NOATIME},   {"nodiratime", MS_NODIRATIME},
        {"relatime", MS_RELATIME}, {"strictatime", MS_STRICTATIME},
        {"lazytime", MS_LAZYTIME},
    };
    MountArguments out;
    auto each = [](std::string_view list, auto&& f) {
        while (!list.empty()) {
            std::size_t comma = list.find(',');
            f(list.substr(0, comma));
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        }
    };
    each(m.mountOptions, [&](std::string_view option) {
        for (const auto& [name, flag] : kFlags) {
            if (option == name)
                out.flags |= flag;
        }
    });
    each(m.superOptions, [&](std::string_view option) {
        if (option == "ro") {
            out.flags |= MS_RDONLY;
        } else if (!option.empty() && option != "rw" && option != "seclabel") {
            // seclabel is the security module's remark, no option a file system takes
            if (!out.data.empty())
                out.data += ',';
            out.data += option;
        }
    });
    return out;
}

// The first line is dropped unseen as the column header, so `text` must start at the top of the
// table.
std::vector<SwapEntry> ParseSwaps(std::string_view text) {
    std::vector<SwapEntry> swaps;
    bool header = true;
    ForEachLine(text, [&](std::string_view line) {
        if (header) {
            header = false;
            return;
        }
        std::vector<std::string_view> f = SplitFields(line);
        if (f.size() < 2) {
            return;
        }
        SwapEntry s;
        s.path = Unescape(f[0]);
        s.isFile = f[1] == "file";
        swaps.push_back(std::move(s));
    });
    return swaps;
}

// The whole path must match: "/var" counts, "/var/lib" does not.
bool IsSystemMountPoint(std::string_view mountPoint) {
    static constexpr std::string_view kSystem[] = {"/",    "/boot", "/boot/efi",
                                                   "/usr", "/var",  "/home"};
    return std::find(std::begin(kSystem), std::end(kSystem), mountPoint) != std::end(kSystem);
}

std::set<std::uint64_t> SystemDevices(const std::vector<MountEntry>& mounts,
                                      const std::vector<SwapEntry>& swaps) {
    std::set<std::uint64_t> devices;
    for (const MountEntry& m : mounts) {
        if (IsSystemMountPoint(m.mountPoint)) {
            // Both numbers go in, because m.dev may be anonymous while the disk below is known
            // only by sourceDev; 0 stands for no known source.
            devices.insert(m.dev);
            if (m.sourceDev != 0) {
                devices.insert(m.sourceDev);
            }
        }
    }
    for (const SwapEntry& s : swaps) {
        if (s.dev == 0) {
            continue;
        }
        devices.insert(s.dev);
        if (s.isFile) {
            // A swap file's st_dev names its file system, which may be an anonymous device
            // (btrfs); the mount that has it knows the block device underneath.
            for (const MountEntry& m : mounts) {
                if (m.dev == s.dev && m.sourceDev != 0) {
                    devices.insert(m.sourceDev);
                }
            }
        }
    }
    return devices;
}

// Walks upward from the disk through all that is built on it until a device in the set turns up.
// With sda2 held by dm-0 and dm-0's number in `devices`, asking for sda queues sda and sda2,
// reaches dm-0 through sda2 and returns true. An empty set gives false.
bool DiskCarriesAny(const std::vector<BlockNode>& nodes, const std::string& disk,
                    const std::set<std::uint64_t>& devices) {
    std::map<std::string, const BlockNode*> byName;
    for (const BlockNode& n : nodes) {
        byName[n.name] = &n;
    }
    // Everything built on the disk: its partitions, then whatever holds any of those.
    std::map<std::string, std::vector<std::string>> up;
    // Links are gathered from both ends, so one that only the holder or only the held device lists
    // is still followed. Duplicates do no harm, since `seen` drops them.
    for (const BlockNode& n : nodes) {
        for (const std::string& h : n.holders) {
            up[n.name].push_back(h);
        }
        for (const std::string& s : n.slaves) {
            up[s].push_back(n.name);
        }
    }
    std::vector<std::string> todo;
    std::set<std::string> seen;
    for (const BlockNode& n : nodes) {
        // Partitions have to be starting points themselves: `up` records holders and slaves, not
        // which disk a partition belongs to.
        if (n.disk == disk || n.name == disk) {
            todo.push_back(n.name);
        }
    }
    while (!todo.empty()) {
        std::string name = todo.back();
        todo.pop_back();
        if (!seen.insert(name).second) {
            continue;
        }
        // A holder absent from `nodes` has no number to compare, but the walk still goes on
        // through it.
        auto it = byName.find(name);
        if (it != byName.end() && devices.count(it->second->dev) != 0) {
            return true;
        }
        for (const std::string& h : up[name]) {
            todo.push_back(h);
        }
    }
    return false;
}

bool NeverADrive(std::string_view name, bool hasBackingFile) {
    if (StartsWith(name, "ram") || StartsWith(name, "zram")) {
        return true;
    }
    // An unbound loop device has no medium behind it.
    if (StartsWith(name, "loop") && !hasBackingFile) {
        return true;
    }
    // eMMC boot areas (mmcblk0boot0) are hardware regions of a built-in chip, never a medium.
    return StartsWith(name, "mmcblk") && name.find("boot") != std::string_view::npos;
}

bool IsDriveCandidate(const DiskEntry& disk) {
    if (NeverADrive(disk.name, disk.hasBackingFile)) {
        return false;
    }
    if (StartsWith(disk.name, "nbd") && !disk.nbdConnected) {
        return false;
    }
    return !disk.stacked;
}

// "1" makes every loop device removable; otherwise the value lists the nodes that are. Names are
// compared whole, so an entry ending in loop1 does not cover loop10.
bool LoopRemovableSetting(std::string_view value, std::string_view node) {
    if (value == "1")
        return true;
    // One node, or several separated by commas (several media at once).
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        // Without the check for an empty node, an empty item, as in "a,,b", would match it.
        if (value.substr(0, comma) == node && !node.empty())
            return true;
        if (comma == std::string_view::npos)
            break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// The order of the tests decides: the system check precedes the removable ones, so a stick the
// system runs from is reported as fixed.
UINT DriveTypeFor(const DiskEntry& disk, bool carriesSystem, bool loopRemovable) {
    if (StartsWith(disk.name, "sr")) {
        return DRIVE_CDROM;
    }
    if (carriesSystem) {
        return DRIVE_FIXED;
    }
    if (StartsWith(disk.name, "loop")) {
        return loopRemovable ? DRIVE_REMOVABLE : DRIVE_FIXED;
    }
    // On the mmc bus only an SD card can be taken out; an eMMC is soldered in, and a board booted
    // from USB or a dual-boot laptop has one that does not hold the running system.
    if (disk.onMmcBus || StartsWith(disk.name, "mmcblk")) {
        // Any other type, an empty one included, counts as fixed.
        return disk.mmcType == "SD" ? DRIVE_REMOVABLE : DRIVE_FIXED;
    }
    if (disk.removable) {
        return DRIVE_REMOVABLE;
    }
    return DRIVE_FIXED;
}

// A USB stick that reports itself removable is excluded here, as DriveTypeFor already calls it
// DRIVE_REMOVABLE; what remains is the USB disk that claims to be fixed. Passing false for
// carriesSystem is right because the test before it has ruled out true.
bool IsExternalFixedDisk(const DiskEntry& disk, bool carriesSystem) {
    return disk.onUsbBus && !carriesSystem && DriveTypeFor(disk, false, false) == DRIVE_FIXED;
}

// Looks for a whole path component made of "usb" and digits: "usb2" matches, while "usb" and
// "usbmisc" do not.
bool IsUsbDevicePath(std::string_view sysPath) {
    while (!sysPath.empty()) {
        std::size_t slash = sysPath.find('/');
        std::string_view part = sysPath.substr(0, slash);
        // The root hub's name; interfaces and ports below it are "2-1", "2-1:1.0".
        if (part.size() > 3 && StartsWith(part, "usb") &&
            std::all_of(part.begin() + 3, part.end(),
                        [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
            return true;
        }
        if (slash == std::string_view::npos) {
            break;
        }
        sysPath.remove_prefix(slash + 1);
    }
    return false;
}

// Frees the slots of vanished disks, refreshes those still there, then places the new ones, so a
// letter freed in this call can be given out again at once. A disk is the same only if name and
// device number both match; otherwise it loses its letter and is placed as new.
void LetterTable::Update(const std::vector<DiskEntry>& present) {
    auto isPresent = [&](const DiskEntry& known) {
        return std::any_of(present.begin(), present.end(), [&](const DiskEntry& d) {
            return d.name == known.name && d.dev == known.dev;
        });
    };
    for (auto& slot : slots_) {
        if (slot && !isPresent(*slot)) {
            slot.reset();
        }
    }
    std::vector<const DiskEntry*> fresh;
    for (const DiskEntry& d : present) {
        bool known = false;
        for (auto& slot : slots_) {
            if (slot && slot->name == d.name && slot->dev == d.dev) {
                *slot = d;  // keep the letter, take the newest facts
                known = true;
            }
        }
        if (!known) {
            fresh.push_back(&d);
        }
    }
    // Sorting makes the letters independent of the order in `present`. The pointers refer to its
    // elements, which stay put during the call.
    std::sort(fresh.begin(), fresh.end(),
              [](const DiskEntry* a, const DiskEntry* b) { return a->name < b->name; });
    for (const DiskEntry* d : fresh) {
        // The lowest free letter wins. If none is free, the disk goes without one, and a later
        // Update tries again.
        for (char letter = kFirstLetter; letter <= kLastLetter; ++letter) {
            auto& slot = slots_[letter - 'A'];
            if (!slot) {
                slot = *d;
                break;
            }
        }
    }
}

// Accepts either case. The pointer leads into the table, so the next Update may change or clear
// what it refers to.
const DiskEntry* LetterTable::ForLetter(char letter) const {
    if (letter >= 'a' && letter <= 'z') {
        letter = static_cast<char>(letter - 'a' + 'A');
    }
    if (letter < 'A' || letter > 'Z' || !slots_[letter - 'A']) {
        return nullptr;
    }
    return &*slots_[letter - 'A'];
}

char LetterTable::LetterOf(std::uint64_t dev) const {
    for (int i = 0; i < 26; ++i) {
        if (slots_[i] && slots_[i]->dev == dev) {
            return static_cast<char>('A' + i);
        }
    }
    // The null character, not the digit '0', means that no letter has this device.
    return 0;
}

// Bit 0 is A: disks at C and E give 4 + 16 = 20.
DWORD LetterTable::Mask() const {
    DWORD mask = 0;
    for (int i = 0; i < 26; ++i) {
        if (slots_[i]) {
            mask |= DWORD{1} << i;
        }
    }
    return mask;
}

}  // namespace tessaroll::linux_platform
