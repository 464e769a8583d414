/*
 * Turns the text files, links and directories of sysfs and /proc into disk, block node, mount and
 * swap records. The small helpers map a failed read to an empty string, an empty list or device
 * number 0, so the readers carry on with the remaining entries instead of reporting an error.
 * Nothing is kept between calls: each one reads the system's state anew, and entries that change
 * during a call may be seen half old, half new.
 */
#include "platform/linux/sys_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace tessaroll::linux_platform {

namespace {

std::vector<std::string> ListDir(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        // A missing directory is the same as an empty one to the callers: no disks, no holders or
        // no slaves.
        return names;
    }
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") {
            names.push_back(std::move(name));
        }
    }
    closedir(dir);
    // readdir promises no order; sorting by bytes makes the results repeatable, though sda10 comes
    // before sda2.
    std::sort(names.begin(), names.end());
    return names;
}

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
        s.pop_back();
    }
    return s;
}

std::uint64_t ReadDevFile(const std::string& path) {
    unsigned major = 0;
    unsigned minor = 0;
    std::string text = ReadTextFile(path);
    // Both numbers must parse: "8:1" gives makedev(8, 1), while an empty or malformed text gives
    // 0, which ReadDisks takes as no device.
    if (std::sscanf(text.c_str(), "%u:%u", &major, &minor) != 2) {
        return 0;
    }
    return makedev(major, minor);
}

std::string LinkBaseName(const std::string& path) {
    char target[4096];
    // readlink adds no terminator, so the string is built from the returned count. A target of
    // "../../bus/mmc" yields "mmc".
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) {
        return "";
    }
    std::string t(target, static_cast<std::size_t>(n));
    std::size_t slash = t.rfind('/');
    return slash == std::string::npos ? t : t.substr(slash + 1);
}

// Where the entry's symbolic link leads under /sys/devices: the buses the disk hangs from.
std::string ResolvedPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// A loop device bound to a file names it here; an unbound one has no loop/ directory at all.
bool HasBackingFile(const std::string& base) {
    return !Trimmed(ReadTextFile(base + "/loop/backing_file")).empty();
}

}  // namespace

std::string ReadTextFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "";
    }
    std::string text;
    char buf[4096];
    for (;;) {
        // A read may return less than the buffer holds, so the loop goes on until 0 marks the end.
        // An interrupted read is retried; another error ends the loop and keeps the text gathered
        // so far.
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return text;
}

std::vector<DiskEntry> ReadDisks(const std::string& sysRoot) {
    std::vector<DiskEntry> disks;
    for (const std::string& name : ListDir(sysRoot + "/block")) {
        const std::string base = sysRoot + "/block/" + name;
        DiskEntry d;
        d.name = name;
        d.dev = ReadDevFile(base + "/dev");
        if (d.dev == 0) {
            continue;
        }
        // Must be set before NeverADrive is asked, since the answer depends on it as well as on
        // the name.
        d.hasBackingFile = HasBackingFile(base);
        // The table is built on every drive query: what can never be a drive (an unbound loop
        // device, a RAM disk) is told by its name and binding alone, without its other facts.
        if (NeverADrive(name, d.hasBackingFile)) {
            disks.push_back(std::move(d));
            continue;
        }
        // The value ends in a newline, so without trimming it would never equal "1".
        d.removable = Trimmed(ReadTextFile(base + "/removable")) == "1";
        d.onMmcBus = LinkBaseName(base + "/device/subsystem") == "mmc";
        d.onUsbBus = IsUsbDevicePath(ResolvedPath(base));
        // Either sign is enough, so the type is still read when the subsystem link cannot be.
        if (d.onMmcBus || d.name.rfind("mmcblk", 0) == 0) {
            d.mmcType = Trimmed(ReadTextFile(base + "/device/type"));
        }
        d.stacked = Exists(base + "/dm") || Exists(base + "/md");
        d.nbdConnected = Exists(base + "/pid");
        disks.push_back(std::move(d));
    }
    return disks;
}

std::vector<BlockNode> ReadBlockNodes(const std::string& sysRoot) {
    std::vector<BlockNode> nodes;
    for (const std::string& disk : ListDir(sysRoot + "/block")) {
        const std::string base = sysRoot + "/block/" + disk;
        BlockNode node;
        node.name = disk;
        node.disk = disk;
        node.dev = ReadDevFile(base + "/dev");
        // An unbound loop device has no partitions and nothing stacked on it.
        if (disk.rfind("loop", 0) == 0 && !HasBackingFile(base)) {
            nodes.push_back(std::move(node));
            continue;
        }
        node.holders = ListDir(base + "/holders");
        node.slaves = ListDir(base + "/slaves");
        nodes.push_back(std::move(node));
        for (const std::string& sub : ListDir(base)) {
            // The kernel names a partition after its disk (sda1, nvme0n1p1, loop0p1): only
            // those entries can be one, and the disk's two dozen attributes need no look.
            if (sub.size() <= disk.size() || sub.compare(0, disk.size(), disk) != 0) {
                continue;
            }
            const std::string partBase = base + "/" + sub;
            // The prefix alone proves nothing: a partition's directory also holds a file named
            // partition.
            if (!Exists(partBase + "/partition")) {
                continue;
            }
            BlockNode part;
            part.name = sub;
            part.disk = disk;
            part.dev = ReadDevFile(partBase + "/dev");
            part.holders = ListDir(partBase + "/holders");
            nodes.push_back(std::move(part));
        }
    }
    return nodes;
}

std::vector<MountEntry> ReadMounts() {
    std::vector<MountEntry> mounts = ParseMountInfo(ReadTextFile("/proc/self/mountinfo"));
    for (MountEntry& m : mounts) {
        struct stat st;
        // Sources such as "tmpfs" are names, not paths; without the slash test stat would look
        // them up in the current directory. A source that is no block device keeps the sourceDev
        // that ParseMountInfo gave it.
        if (!m.source.empty() && m.source[0] == '/' && stat(m.source.c_str(), &st) == 0 &&
            S_ISBLK(st.st_mode)) {
            m.sourceDev = st.st_rdev;
        }
    }
    return mounts;
}

std::vector<SwapEntry> ReadSwaps() {
    std::vector<SwapEntry> swaps = ParseSwaps(ReadTextFile("/proc/swaps"));
    for (SwapEntry& s : swaps) {
        struct stat st;
        if (stat(s.path.c_str(), &st) != 0) {
            continue;
        }
        // For a device node st_rdev is the device it stands for, whereas st_dev would be the file
        // system holding the node. For a swap file, st_dev is the one wanted.
        s.dev = S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev;
    }
    return swaps;
}

}  // namespace tessaroll::linux_platform
