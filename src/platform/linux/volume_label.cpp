/*
 * Collects a disk's label, file system name and serial along two routes that fill the same
 * VolumeFacts. ProbeVolume reads the disk through libblkid, first as a whole and then partition by
 * partition; UdevVolume looks the same facts up in udev's database by device number. Both prefer a
 * label wherever it is found first, then a file system on the whole disk, then the first partition
 * with one, and return empty facts when there is nothing. Raw values from either source pass
 * through WindowsName and SerialFrom, so both routes answer in the same form.
 */
#include "platform/linux/volume_label.h"

#include <blkid/blkid.h>
#include <libudev.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace tessaroll::linux_platform {

namespace {

// The string libblkid hands out belongs to the probe, so it is copied here and outlives
// blkid_free_probe. A value that was not found becomes an empty string, which callers test for.
std::string Lookup(blkid_probe probe, const char* name) {
    const char* value = nullptr;
    if (blkid_probe_lookup_value(probe, name, &value, nullptr) == 0 && value != nullptr) {
        return value;
    }
    return "";
}

// The names Windows shows for the file systems it knows.
std::string WindowsName(const std::string& type, const std::string& version) {
    // blkid reports FAT12, FAT16 and FAT32 all as vfat and tells them apart by version, so
    // anything but FAT32 becomes FAT.
    if (type == "vfat") {
        return version == "FAT32" ? "FAT32" : "FAT";
    }
    if (type == "ntfs") {
        return "NTFS";
    }
    if (type == "exfat") {
        return "exFAT";
    }
    if (type == "iso9660") {
        return "CDFS";
    }
    if (type == "udf") {
        return "UDF";
    }
    return type;
}

// "1234-ABCD" (FAT) or a UUID: its first eight hex digits, as Windows shows a FAT serial.
DWORD SerialFrom(const std::string& uuid) {
    DWORD serial = 0;
    int digits = 0;
    for (char c : uuid) {
        // Eight digits fill the 32 bits of a DWORD; a ninth would shift the first one out. A
        // 16-digit NTFS UUID therefore gives only its first half.
        if (digits == 8) {
            break;
        }
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            const int v = std::isdigit(static_cast<unsigned char>(c))
                              ? c - '0'
                              : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
            // Each digit moves the earlier ones up four bits: 1234-ABCD skips the hyphen and gives
            // 0x1234ABCD. Fewer than eight digits stay right-aligned, and text without hex digits
            // gives 0.
            serial = (serial << 4) | static_cast<DWORD>(v);
            ++digits;
        }
    }
    return serial;
}

// The file system found in [offset, offset + size) of the disk (size 0: to its end).
std::optional<VolumeFacts> ProbeFileSystem(int fd, blkid_loff_t offset, blkid_loff_t size) {
    blkid_probe probe = blkid_new_probe();
    if (probe == nullptr) {
        return std::nullopt;
    }
    std::optional<VolumeFacts> facts;
    if (blkid_probe_set_device(probe, fd, offset, size) == 0) {
        blkid_probe_enable_superblocks(probe, 1);
        blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_TYPE |
                                                     BLKID_SUBLKS_UUID | BLKID_SUBLKS_VERSION);
        // The result is 0 only for one unambiguous match; 1 means nothing was found, and negative
        // values mean an error or conflicting signatures. All of those leave facts empty rather
        // than guess.
        if (blkid_do_safeprobe(probe) == 0) {
            VolumeFacts f;
            f.label = Lookup(probe, "LABEL");
            f.fileSystem = WindowsName(Lookup(probe, "TYPE"), Lookup(probe, "VERSION"));
            f.serial = SerialFrom(Lookup(probe, "UUID"));
            if (!f.fileSystem.empty()) {
                facts = f;
            }
        }
    }
    blkid_free_probe(probe);
    return facts;
}

}  // namespace

VolumeFacts ProbeVolume(int fd) {
    const std::optional<VolumeFacts> whole = ProbeFileSystem(fd, 0, 0);
    // An unlabelled file system on the whole disk does not end the search, since a partition may
    // carry a label; it is kept for the end.
    if (whole && !whole->label.empty()) {
        return *whole;
    }
    std::optional<VolumeFacts> firstWithFileSystem;
    std::optional<VolumeFacts> labelled;
    blkid_probe probe = blkid_new_probe();
    if (probe == nullptr) {
        return whole.value_or(VolumeFacts{});
    }
    if (blkid_probe_set_device(probe, fd, 0, 0) == 0) {
        blkid_probe_enable_superblocks(probe, 0);
        blkid_probe_enable_partitions(probe, 1);
        if (blkid_do_fullprobe(probe) == 0) {
            // The list belongs to this probe, so the probe is freed only after the loop.
            // ProbeFileSystem makes its own probe for each partition and leaves this list intact.
            blkid_partlist list = blkid_probe_get_partitions(probe);
            const int count = list != nullptr ? blkid_partlist_numof_partitions(list) : 0;
            for (int i = 0; i < count && !labelled; ++i) {
                blkid_partition part = blkid_partlist_get_partition(list, i);
                // An extended partition is only a container; its logical partitions appear in the
                // list by themselves.
                if (part == nullptr || blkid_partition_is_extended(part)) {
                    continue;
                }
                // Partition tables count in 512-byte units whatever the sector size.
                const blkid_loff_t start = blkid_partition_get_start(part) * 512;
                // A start of 2048 units becomes byte 1048576, and a size of 204800 units becomes
                // 104857600 bytes.
                const blkid_loff_t size = blkid_partition_get_size(part) * 512;
                std::optional<VolumeFacts> facts = ProbeFileSystem(fd, start, size);
                if (facts && !facts->label.empty()) {
                    labelled = facts;
                } else if (facts && !firstWithFileSystem) {
                    firstWithFileSystem = facts;
                }
            }
        }
    }
    blkid_free_probe(probe);
    if (labelled) {
        return *labelled;
    }
    if (whole) {
        return *whole;
    }
    return firstWithFileSystem.value_or(VolumeFacts{});
}

std::string DecodeUdevLabel(const std::string& encoded) {
    std::string label;
    // Decodes in one pass: MY\x20DISK becomes MY DISK, and \x5cx20 becomes the plain text \x20,
    // because a decoded backslash is not looked at again. A sequence cut short or without two hex
    // digits is copied as it stands.
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '\\' && i + 3 < encoded.size() && encoded[i + 1] == 'x' &&
            std::isxdigit(static_cast<unsigned char>(encoded[i + 2])) &&
            std::isxdigit(static_cast<unsigned char>(encoded[i + 3]))) {
            label += static_cast<char>(std::stoi(encoded.substr(i + 2, 2), nullptr, 16));
            i += 3;
            continue;
        }
        label += encoded[i];
    }
    return label;
}

namespace {

struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
};
template <typename T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

std::string Property(udev_device* device, const char* name) {
    const char* value = udev_device_get_property_value(device, name);
    return value != nullptr ? value : "";
}

// The file system udev found on `device`, if any.
std::optional<VolumeFacts> UdevFileSystem(udev_device* device) {
    const std::string type = Property(device, "ID_FS_TYPE");
    // ID_FS_USAGE also marks encrypted containers and RAID members, which have a type but no file
    // system to name.
    if (type.empty() || Property(device, "ID_FS_USAGE") != "filesystem") {
        return std::nullopt;
    }
    VolumeFacts facts;
    // ID_FS_LABEL has blanks and unsafe characters replaced, so the encoded form is preferred: it
    // keeps the exact label.
    const std::string encoded = Property(device, "ID_FS_LABEL_ENC");
    facts.label = encoded.empty() ? Property(device, "ID_FS_LABEL") : DecodeUdevLabel(encoded);
    facts.fileSystem = WindowsName(type, Property(device, "ID_FS_VERSION"));
    facts.serial = SerialFrom(Property(device, "ID_FS_UUID"));
    return facts;
}

}  // namespace

VolumeFacts UdevVolume(std::uint64_t dev) {
    UdevPtr<udev> context(udev_new());
    if (!context) {
        return {};
    }
    UdevPtr<udev_device> disk(
        udev_device_new_from_devnum(context.get(), 'b', static_cast<dev_t>(dev)));
    if (!disk) {
        return {};
    }
    // The same order as ProbeVolume: the disk's own file system when it has a label, else the
    // first partition's with one, else the first with a file system.
    const std::optional<VolumeFacts> whole = UdevFileSystem(disk.get());
    if (whole && !whole->label.empty()) {
        return *whole;
    }
    UdevPtr<udev_enumerate> children(udev_enumerate_new(context.get()));
    std::vector<std::pair<int, std::string>> partitions;
    if (children && udev_enumerate_add_match_parent(children.get(), disk.get()) >= 0 &&
        udev_enumerate_add_match_subsystem(children.get(), "block") >= 0 &&
        udev_enumerate_scan_devices(children.get()) >= 0) {
        for (udev_list_entry* entry = udev_enumerate_get_list_entry(children.get());
             entry != nullptr; entry = udev_list_entry_get_next(entry)) {
            UdevPtr<udev_device> child(
                udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
            if (!child || Property(child.get(), "DEVTYPE") != "partition") {
                continue;
            }
            const char* number = udev_device_get_sysattr_value(child.get(), "partition");
            partitions.emplace_back(number != nullptr ? std::atoi(number) : 0,
                                    udev_list_entry_get_name(entry));
        }
    }
    // Sorts by partition number before path: as text, sda10 would come before sda2, but as numbers
    // 2 precedes 10. A partition without the attribute counts as 0 and comes first.
    std::sort(partitions.begin(), partitions.end());
    std::optional<VolumeFacts> firstWithFileSystem;
    for (const auto& [number, path] : partitions) {
        UdevPtr<udev_device> part(udev_device_new_from_syspath(context.get(), path.c_str()));
        const std::optional<VolumeFacts> facts = part ? UdevFileSystem(part.get()) : std::nullopt;
        if (facts && !facts->label.empty()) {
            return *facts;
        }
        if (facts && !firstWithFileSystem) {
            firstWithFileSystem = facts;
        }
    }
    if (whole) {
        return *whole;
    }
    return firstWithFileSystem.value_or(VolumeFacts{});
}

}  // namespace tessaroll::linux_platform
