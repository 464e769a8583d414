// The front ends' questions about paths and disks: what a path is, which physical disk a letter
// names now, what the system knows of it, and whether another program holds it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/drive_table.h"
#include "platform/linux/path_kind.h"
#include "platform/linux/sys_reader.h"
#include "platform/platform_ext.h"

using namespace tessaroll::linux_platform;

namespace {

std::string Trim(std::string s) {
    while (!s.empty() &&
           (s.back() == '\n' || s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.pop_back();
    }
    std::size_t start = s.find_first_not_of(" \t");
    return start == std::string::npos ? std::string() : s.substr(start);
}

std::string SysBlock(const Drive& drive) {
    return "/sys/block/" + drive.disk.name;
}

// The disk's sequence number: the kernel counts every disk it attaches (a loop device bound to a
// new file, a stick put in again) and never hands a number out twice while it runs.
std::string DiskSequence(const Drive& drive) {
    return Trim(ReadTextFile(SysBlock(drive) + "/diskseq"));
}

std::string IdentityOf(const Drive& drive) {
    std::string seq = DiskSequence(drive);
    if (!seq.empty())
        return drive.disk.name + "#" + seq;
    // Kernels before 5.15 have no diskseq: the device number with what the disk is bound to is
    // the closest we get (a loop device re-bound to another file differs by its backing file).
    return drive.disk.name + "@" + std::to_string(drive.disk.dev) + ":" +
           Trim(ReadTextFile(SysBlock(drive) + "/loop/backing_file")) + ":" +
           Trim(ReadTextFile(SysBlock(drive) + "/size"));
}

std::string TransportOf(const Drive& drive) {
    const std::string& name = drive.disk.name;
    if (name.rfind("loop", 0) == 0)
        return "loop";
    if (name.rfind("mmcblk", 0) == 0 || drive.disk.onMmcBus)
        return "mmc";
    if (name.rfind("nvme", 0) == 0)
        return "nvme";
    // The same fact that admits a fixed disk as external, so that what the list calls USB is.
    if (drive.disk.onUsbBus)
        return "usb";
    // The device's path in sysfs names the buses it hangs from (…/ata1/host0/…/block/sda).
    char resolved[PATH_MAX];
    if (realpath(SysBlock(drive).c_str(), resolved) != nullptr) {
        std::string path = resolved;
        if (path.find("/ata") != std::string::npos)
            return "ata";
        if (path.find("/virtio") != std::string::npos)
            return "virtio";
    }
    return "";
}

// Every block device node name that belongs to the disk: the disk and its partitions.
std::vector<std::string> DiskAndPartitionNames(const Drive& drive) {
    std::vector<std::string> names{drive.disk.name};
    for (const BlockNode& node : ReadBlockNodes()) {
        if (node.disk == drive.disk.name && node.name != drive.disk.name)
            names.push_back(node.name);
    }
    return names;
}

std::vector<std::uint64_t> DevicesOf(const Drive& drive) {
    std::vector<std::uint64_t> devs;
    for (const BlockNode& node : ReadBlockNodes()) {
        if (node.disk == drive.disk.name)
            devs.push_back(node.dev);
    }
    return devs;
}

bool Contains(const std::vector<std::uint64_t>& devs, std::uint64_t dev) {
    for (std::uint64_t d : devs) {
        if (d == dev)
            return true;
    }
    return false;
}

// Another process that has one of `devs` open for writing: "dd (pid 4711)", or empty.
std::string WriterOf(const std::vector<std::uint64_t>& devs) {
    const pid_t self = getpid();
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return {};
    std::string found;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == self)
            continue;
        const std::string base = std::string("/proc/") + entry->d_name;
        DIR* fds = opendir((base + "/fd").c_str());
        if (fds == nullptr)
            continue;
        while (dirent* fd = readdir(fds)) {
            if (fd->d_name[0] == '.')
                continue;
            struct stat st;
            if (stat((base + "/fd/" + fd->d_name).c_str(), &st) != 0 || !S_ISBLK(st.st_mode) ||
                !Contains(devs, st.st_rdev)) {
                continue;
            }
            // fdinfo's "flags:" is octal; the access mode is in its lowest two bits.
            std::string info = ReadTextFile(base + "/fdinfo/" + fd->d_name);
            std::size_t at = info.find("flags:");
            if (at == std::string::npos)
                continue;
            unsigned long flags = std::strtoul(info.c_str() + at + 6, nullptr, 8);
            if ((flags & O_ACCMODE) == O_RDONLY)
                continue;
            found = Trim(ReadTextFile(base + "/comm")) + " (pid " + entry->d_name + ")";
            break;
        }
        closedir(fds);
        if (!found.empty())
            break;
    }
    closedir(proc);
    return found;
}

}  // namespace

PathKind GetPathKind(const std::string& path) {
    return PathKindOf(path);
}

std::string GetDiskIdentity(char letter) {
    std::optional<Drive> drive = FindDriveByLetter(letter);
    return drive ? IdentityOf(*drive) : std::string();
}

bool IsSameDisk(char letter, const std::string& identity) {
    if (identity.empty())
        return false;
    return GetDiskIdentity(letter) == identity;
}

bool GetDiskFacts(char letter, DiskFacts* facts) {
    std::optional<Drive> drive = FindDriveByLetter(letter);
    if (!drive)
        return false;
    const std::string base = SysBlock(*drive);
    DiskFacts f;
    f.node = drive->node;
    f.transport = TransportOf(*drive);
    if (f.transport == "mmc") {
        // SD cards name their maker by number only; the card's own name is the model.
        f.model = Trim(ReadTextFile(base + "/device/name"));
        f.serial = Trim(ReadTextFile(base + "/device/serial"));
    } else if (f.transport == "loop") {
        f.model = Trim(ReadTextFile(base + "/loop/backing_file"));
    } else {
        f.vendor = Trim(ReadTextFile(base + "/device/vendor"));
        f.model = Trim(ReadTextFile(base + "/device/model"));
        f.serial = Trim(ReadTextFile(base + "/device/serial"));
        if (f.serial.empty()) {
            // USB mass storage: the serial belongs to the USB device some levels up.
            char resolved[PATH_MAX];
            if (realpath((base + "/device").c_str(), resolved) != nullptr) {
                std::string dir = resolved;
                for (int up = 0; up < 8 && f.serial.empty(); ++up) {
                    std::size_t slash = dir.rfind('/');
                    if (slash == std::string::npos || slash == 0)
                        break;
                    dir.erase(slash);
                    if (!Trim(ReadTextFile(dir + "/idVendor")).empty())
                        f.serial = Trim(ReadTextFile(dir + "/serial"));
                }
            }
        }
    }
    f.sizeBytes = std::strtoull(Trim(ReadTextFile(base + "/size")).c_str(), nullptr, 10) * 512;
    f.readOnly = Trim(ReadTextFile(base + "/ro")) == "1";
    f.fixed = DriveTypeOf(*drive) == DRIVE_FIXED;
    *facts = std::move(f);
    return true;
}

bool IsExternalFixedDisk(char letter) {
    std::optional<Drive> drive = FindDriveByLetter(letter);
    return drive && IsExternalFixedDrive(*drive);
}

bool DiskHoldsFile(char letter, const std::string& path) {
    std::optional<Drive> drive = FindDriveByLetter(letter);
    struct stat st {};
    if (!drive || stat(path.c_str(), &st) != 0)
        return false;
    return DiskCarriesAny(ReadBlockNodes(), drive->disk.name,
                          {static_cast<std::uint64_t>(st.st_dev)});
}

bool IsMediumInUse(char letter, std::string* who) {
    std::optional<Drive> drive = FindDriveByLetter(letter);
    if (!drive)
        return false;
    std::vector<std::uint64_t> devs = DevicesOf(*drive);
    std::string writer = WriterOf(devs);
    if (!writer.empty()) {
        if (who != nullptr)
            *who = "held open for writing by " + writer;
        return true;
    }
    // O_EXCL on a block device fails with EBUSY while anyone holds an exclusive claim, and also
    // while it is mounted; a mount is no reason to refuse (the job unmounts), so only a claim
    // on a disk none of whose parts is mounted counts.
    bool mounted = false;
    for (const MountEntry& m : ReadMounts()) {
        if (Contains(devs, m.sourceDev) || Contains(devs, m.dev)) {
            mounted = true;
            break;
        }
    }
    if (mounted)
        return false;
    for (const std::string& name : DiskAndPartitionNames(*drive)) {
        std::string node = "/dev/" + name;
        int fd = open(node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            close(fd);
            continue;
        }
        if (errno == EBUSY) {
            if (who != nullptr)
                *who = node + " is claimed by another program";
            return true;
        }
    }
    return false;
}
