// Which disks become drives, which letters they get, and which count as removable: the pure rules
// on snapshots of sysfs, mountinfo and /proc/swaps, plus the thin reader on a fake sysfs tree.
#include "platform/linux/disk_rules.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/linux/sys_reader.h"

namespace tessaroll::linux_platform {
namespace {

// Checks the rules that decide which block devices become drives, mostly on literal text and
// hand-filled structs, so no real disk is needed. Mount and swap text is parsed into entries,
// SystemDevices turns those into a set of device numbers, and DiskCarriesAny asks whether that set
// reaches a given disk through its nodes; the answer then feeds the drive type and listing checks.
// Device numbers built by Dev are the key that ties these steps together. The letter tests pass
// successive whole snapshots to one LetterTable, so there the order of updates is part of the
// test. At the end a fixture builds a small tree in the temp directory and runs the readers on it,
// handing some of their results to the same rules.
std::uint64_t Dev(unsigned major, unsigned minor) {
    return makedev(major, minor);
}

// A laptop: / and /boot on partitions of the NVMe disk, a swap partition on sda, a USB stick.
constexpr const char* kLaptopMountInfo =
    "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw,errors=remount-ro\n"
    "23 22 0:21 / /sys rw,nosuid,nodev,noexec,relatime shared:7 - sysfs sysfs rw\n"
    "45 22 259:1 / /boot rw,relatime shared:29 - ext4 /dev/nvme0n1p1 rw\n"
    "61 22 8:33 / /media/user/MY\\040STICK rw,nosuid,nodev,relatime shared:36 - vfat "
    "/dev/sdc1 rw,fmask=0022\n";

// Each node holds name, device number, owning disk, holders and slaves, in that order. A whole
// disk names itself as its owner and a partition names its parent, so with both lists empty that
// third field is the only link from nvme0n1p2 to nvme0n1.
std::vector<BlockNode> LaptopNodes() {
    return {
        {"nvme0n1", Dev(259, 0), "nvme0n1", {}, {}},
        {"nvme0n1p1", Dev(259, 1), "nvme0n1", {}, {}},
        {"nvme0n1p2", Dev(259, 2), "nvme0n1", {}, {}},
        {"sda", Dev(8, 0), "sda", {}, {}},
        {"sda1", Dev(8, 1), "sda", {}, {}},
        {"sdc", Dev(8, 32), "sdc", {}, {}},
        {"sdc1", Dev(8, 33), "sdc", {}, {}},
    };
}

TEST(MountInfo, ParsesDeviceMountPointTypeAndSourceWithEscapes) {
    std::vector<MountEntry> mounts = ParseMountInfo(kLaptopMountInfo);
    ASSERT_EQ(mounts.size(), 4u);
    // The device is the third field, 259:2. The 22 and 1 before it are the mount's own id and its
    // parent's, so a parser that is off by one field fails here.
    EXPECT_EQ(mounts[0].dev, Dev(259, 2));
    EXPECT_EQ(mounts[0].mountPoint, "/");
    EXPECT_EQ(mounts[0].fsType, "ext4");
    EXPECT_EQ(mounts[0].source, "/dev/nvme0n1p2");
    // The text holds a backslash followed by 040, the octal code of a space. Mountinfo escapes it
    // because a raw space would end the field.
    EXPECT_EQ(mounts[3].mountPoint, "/media/user/MY STICK");  // optional fields skipped too
    EXPECT_EQ(mounts[3].dev, Dev(8, 33));
}

// A back-up mounts again what it took off, as it was: the flags come from the mount's options, the
// file system's own options are passed on, and ro on either side keeps it read-only.
TEST(MountInfo, MountArgumentsRestoreTheOptionsOfTheMount) {
    // The first string holds the options of this one mount and the second those of the file
    // system, which mountinfo lists apart. The flags and data are what a later mount call has to
    // be given.
    struct Case {
        const char* mountOptions;
        const char* superOptions;
        unsigned long flags;
        const char* data;
    } cases[] = {
        {"rw,nosuid,nodev,relatime", "rw,fmask=0022,dmask=0022,utf8,errors=remount-ro",
         MS_NOSUID | MS_NODEV | MS_RELATIME, "fmask=0022,dmask=0022,utf8,errors=remount-ro"},
        {"ro,noexec,noatime", "ro,seclabel", MS_RDONLY | MS_NOEXEC | MS_NOATIME, ""},
        {"rw,relatime", "ro", MS_RDONLY | MS_RELATIME, ""},
        {"rw,sync,dirsync,nodiratime,lazytime", "rw",
         MS_SYNCHRONOUS | MS_DIRSYNC | MS_NODIRATIME | MS_LAZYTIME, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mountOptions) + " - " + c.superOptions);
        // Only the sixth field and the last one change between cases. The optional shared:36 stays
        // in, so the file system's options must be found after the lone dash and not at a fixed
        // field number.
        const std::string line = std::string("61 22 8:33 / /media/s ") + c.mountOptions +
                                 " shared:36 - vfat /dev/sdc1 " + c.superOptions + "\n";
        std::vector<MountEntry> mounts = ParseMountInfo(line);
        ASSERT_EQ(mounts.size(), 1u);
        MountArguments args = MountArgumentsFor(mounts[0]);
        // The comparison is exact, so a surplus flag fails as well as a missing one. In the first
        // case errors=remount-ro ends in "ro" and still must not set MS_RDONLY: options count as
        // whole words.
        EXPECT_EQ(args.flags, c.flags);
        // The rw and ro words never show up in the data, since the flags carry them. The second
        // case also expects seclabel to be dropped, which leaves an empty string.
        EXPECT_EQ(args.data, c.data);
    }
}

TEST(MountInfo, SkipsMalformedLines) {
    // Three kinds of bad line: a lone word, an empty line, and one that is complete except for x:y
    // where the device number belongs. A bad line yields no entry at all, not one with a zero
    // device.
    EXPECT_TRUE(ParseMountInfo("garbage\n\n22 1 x:y / / rw - ext4 /dev/a rw\n").empty());
}

TEST(Swaps, ParsesPartitionsAndFilesAfterTheHeader) {
    // The columns are padded with a mix of spaces and tabs, so a run of either has to count as one
    // separator. The escaped space in the second path is decoded as in mountinfo.
    std::vector<SwapEntry> swaps = ParseSwaps(
        "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
        "/dev/sda1                               partition\t8388604\t\t0\t\t-2\n"
        "/var/swap\\040file                       file\t\t1048572\t\t0\t\t-3\n");
    ASSERT_EQ(swaps.size(), 2u);
    EXPECT_EQ(swaps[0].path, "/dev/sda1");
    EXPECT_FALSE(swaps[0].isFile);
    EXPECT_EQ(swaps[1].path, "/var/swap file");
    EXPECT_TRUE(swaps[1].isFile);
}

TEST(SystemDisk, PartitionsCarryingRootBootOrSwapMakeTheirDiskASystemDisk) {
    std::vector<MountEntry> mounts = ParseMountInfo(kLaptopMountInfo);
    // The first line is dropped whatever it says, so a single word is enough of a header here.
    std::vector<SwapEntry> swaps = ParseSwaps("header\n/dev/sda1 partition 1 0 -2\n");
    swaps[0].dev = Dev(8, 1);  // what the reader resolves
    // With this data / contributes 259:2, /boot 259:1 and the swap partition 8:1. The stick's 8:33
    // stays out because /media/user/MY STICK is no system mount point.
    const std::set<std::uint64_t> system = SystemDevices(mounts, swaps);
    // The disk's own number, 259:0, is mounted nowhere. It counts only because partitions that
    // name it as their disk are in the set.
    EXPECT_TRUE(DiskCarriesAny(LaptopNodes(), "nvme0n1", system));
    EXPECT_TRUE(DiskCarriesAny(LaptopNodes(), "sda", system));   // swap only
    EXPECT_FALSE(DiskCarriesAny(LaptopNodes(), "sdc", system));  // mounted, not a system path
}

TEST(SystemDisk, RootOnLvmOverAPartitionReachesTheDiskThroughHoldersOrSlaves) {
    const std::vector<MountEntry> mounts =
        ParseMountInfo("22 1 253:0 / / rw - ext4 /dev/mapper/vg-root rw\n");
    // Root is mounted from 253:0, a mapped device that belongs to neither sda nor sdb. Only the
    // links between the nodes can lead from it to a physical disk.
    const std::set<std::uint64_t> system = SystemDevices(mounts, {});
    // The same graph as sysfs shows it from either end.
    const std::vector<BlockNode> viaHolders = {
        {"sda", Dev(8, 0), "sda", {}, {}},
        {"sda3", Dev(8, 3), "sda", {"dm-0"}, {}},
        {"dm-0", Dev(253, 0), "dm-0", {}, {}},
        {"sdb", Dev(8, 16), "sdb", {}, {}},
    };
    // Here the link is recorded on dm-0 alone: sda3 lists no holder. The search must use slaves
    // too, going from dm-0 to sda3 and from there to sda.
    const std::vector<BlockNode> viaSlaves = {
        {"sda", Dev(8, 0), "sda", {}, {}},
        {"sda3", Dev(8, 3), "sda", {}, {}},
        {"dm-0", Dev(253, 0), "dm-0", {}, {"sda3"}},
        {"sdb", Dev(8, 16), "sdb", {}, {}},
    };
    EXPECT_TRUE(DiskCarriesAny(viaHolders, "sda", system));
    EXPECT_TRUE(DiskCarriesAny(viaSlaves, "sda", system));
    // The unrelated disk proves that the search follows links, and does not answer yes as soon as
    // some stacked device is in the set.
    EXPECT_FALSE(DiskCarriesAny(viaHolders, "sdb", system));
}

TEST(SystemDisk, RaidOverTwoDisksMakesBothSystemDisks) {
    const std::set<std::uint64_t> system =
        SystemDevices(ParseMountInfo("22 1 9:127 / /home rw - xfs /dev/md127 rw\n"), {});
    // Both member partitions name md127 as holder, and 9:127 carries /home. Finding one member
    // must not end the matter, or the other half of the array would be offered as an ordinary
    // disk.
    const std::vector<BlockNode> nodes = {
        {"sda", Dev(8, 0), "sda", {}, {}},       {"sda1", Dev(8, 1), "sda", {"md127"}, {}},
        {"sdb", Dev(8, 16), "sdb", {}, {}},      {"sdb1", Dev(8, 17), "sdb", {"md127"}, {}},
        {"md127", Dev(9, 127), "md127", {}, {}},
    };
    EXPECT_TRUE(DiskCarriesAny(nodes, "sda", system));
    EXPECT_TRUE(DiskCarriesAny(nodes, "sdb", system));
}

TEST(SystemDisk, SwapFileCountsForTheDiskOfItsFileSystemEvenOnBtrfs) {
    // btrfs reports an anonymous device in mountinfo; the source names the real partition.
    std::vector<MountEntry> mounts = ParseMountInfo("30 1 0:35 / /srv rw - btrfs /dev/sdd1 rw\n");
    // Set by hand, as the text alone gives only the path /dev/sdd1. The number has to match the
    // sdd1 node below for the disk to be found.
    mounts[0].sourceDev = Dev(8, 49);
    std::vector<SwapEntry> swaps = ParseSwaps("header\n/srv/swapfile file 1 0 -2\n");
    // The swap file carries the number of its file system, 0:35, which no node has. The way to the
    // disk is from 0:35 to the mount with the same number, then to that mount's sourceDev 8:49,
    // and so to sdd1 and sdd.
    swaps[0].dev = Dev(0, 35);
    const std::vector<BlockNode> nodes = {{"sdd", Dev(8, 48), "sdd", {}, {}},
                                          {"sdd1", Dev(8, 49), "sdd", {}, {}}};
    EXPECT_TRUE(DiskCarriesAny(nodes, "sdd", SystemDevices(mounts, swaps)));
    // Without the swap file, /srv is no system mount.
    EXPECT_FALSE(DiskCarriesAny(nodes, "sdd", SystemDevices(mounts, {})));
}

TEST(SystemDisk, OnlyTheSystemMountPointsCount) {
    for (const char* mp : {"/", "/boot", "/boot/efi", "/usr", "/var", "/home"}) {
        EXPECT_TRUE(IsSystemMountPoint(mp)) << mp;
    }
    // These guard against prefix matching: /home/user and /var/lib/x lie below system mount
    // points, and /boot2 merely starts like one. None of them may count.
    for (const char* mp : {"/media/stick", "/mnt", "/home/user", "/var/lib/x", "/boot2"}) {
        EXPECT_FALSE(IsSystemMountPoint(mp)) << mp;
    }
}

// Sets the name and leaves the other fields at their defaults, so a test spells out only the facts
// it is about. The tests rely on the flags starting out false.
DiskEntry Disk(std::string name) {
    DiskEntry d;
    d.name = std::move(name);
    return d;
}

TEST(DriveCandidates, SkipsWhatIsNoDisk) {
    DiskEntry boundLoop = Disk("loop0");
    boundLoop.hasBackingFile = true;
    DiskEntry dm = Disk("dm-0");
    dm.stacked = true;
    DiskEntry nbdUp = Disk("nbd1");
    nbdUp.nbdConnected = true;
    // The pairs differ in one fact: loop0 has a backing file and loop1 has none, nbd1 is connected
    // and nbd0 is not. An unbound device has nothing to read, so it must not become a drive. For
    // mmcblk0boot0 the name alone rules it out, while mmcblk0 passes.
    struct Case {
        DiskEntry disk;
        bool candidate;
    } cases[] = {
        {Disk("sda"), true},           {Disk("mmcblk0"), true},
        {Disk("sr0"), true},           {boundLoop, true},
        {Disk("loop1"), false},        {Disk("zram0"), false},
        {Disk("ram0"), false},         {dm, false},
        {Disk("nbd0"), false},         {nbdUp, true},
        {Disk("mmcblk0boot0"), false}, {Disk("nvme0n1"), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsDriveCandidate(c.disk), c.candidate) << c.disk.name;
    }
}

TEST(DriveType, RemovableFlagMmcOpticalLoopAndSystemDisks) {
    DiskEntry stick = Disk("sdb");
    stick.removable = true;
    DiskEntry sdCard = Disk("mmcblk0");
    sdCard.onMmcBus = true;
    sdCard.mmcType = "SD";
    DiskEntry emmc = Disk("mmcblk1");
    emmc.onMmcBus = true;
    emmc.mmcType = "MMC";
    DiskEntry untyped = Disk("mmcblk2");  // no type file: nothing says it can be taken out
    DiskEntry sdio = Disk("mmcblk3");
    sdio.onMmcBus = true;
    sdio.mmcType = "SDIO";
    DiskEntry loop = Disk("loop3");
    loop.hasBackingFile = true;
    // The two booleans are inputs beside the disk: whether it carries the system, and whether loop
    // devices are set to count as removable. The last row turns on both, and the system rule wins.
    struct Case {
        DiskEntry disk;
        bool system;
        bool loopRemovable;
        UINT type;
    } cases[] = {
        {stick, false, false, DRIVE_REMOVABLE},
        {stick, true, false, DRIVE_FIXED},  // a system disk never counts as removable
        {sdCard, false, false, DRIVE_REMOVABLE},
        {sdCard, true, false, DRIVE_FIXED},
        {emmc, false, false, DRIVE_FIXED},  // soldered in, even when it holds no system
        {untyped, false, false, DRIVE_FIXED},
        {sdio, false, false, DRIVE_FIXED},
        {Disk("sda"), false, false, DRIVE_FIXED},
        {Disk("sr0"), false, false, DRIVE_CDROM},
        {loop, false, false, DRIVE_FIXED},
        {loop, false, true, DRIVE_REMOVABLE},
        {loop, true, true, DRIVE_FIXED},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DriveTypeFor(c.disk, c.system, c.loopRemovable), c.type)
            << c.disk.name << " system=" << c.system << " loopRemovable=" << c.loopRemovable;
    }
}

// Whether a disk is offered as a medium, as medium discovery decides it from the drive type.
bool Listed(const DiskEntry& disk, bool system) {
    // The loop setting is passed as false, so a loop device does not come through as removable
    // here. The external check is asked only for fixed disks, which is why an optical drive is
    // left out even when it is removable and on USB.
    const UINT type = DriveTypeFor(disk, system, false);
    return type == DRIVE_REMOVABLE || (type == DRIVE_FIXED && IsExternalFixedDisk(disk, system));
}

TEST(ExternalDisk, UsbDisksThatReportFixedAreListedInternalAndSystemDisksAreNot) {
    DiskEntry usbSsd = Disk("sdc");  // a USB SSD, or a stick that sets no removable bit
    usbSsd.onUsbBus = true;
    DiskEntry usbStick = Disk("sdb");
    usbStick.onUsbBus = true;
    usbStick.removable = true;
    DiskEntry sdCard = Disk("mmcblk0");  // the kernel sets no removable flag on mmc disks
    sdCard.onMmcBus = true;
    sdCard.mmcType = "SD";
    DiskEntry emmc = Disk("mmcblk1");
    emmc.onMmcBus = true;
    emmc.mmcType = "MMC";
    DiskEntry usbDvd = Disk("sr1");
    usbDvd.onUsbBus = true;
    usbDvd.removable = true;
    // The last two fields are separate expectations: a USB stick is listed without the marker, a
    // USB SSD with it. Each USB disk that would be listed also appears as a system disk, where
    // both turn false.
    struct Case {
        DiskEntry disk;
        bool system;
        bool listed;
        bool fixed;  // listed with the marker of a disk that calls itself fixed
    } cases[] = {
        {usbSsd, false, true, true},
        {usbSsd, true, false, false},  // the system was installed onto it, or booted from it
        {usbStick, false, true, false},
        {usbStick, true, false, false},
        {sdCard, false, true, false},
        {Disk("sda"), false, false, false},  // internal SATA
        {Disk("nvme0n1"), false, false, false},
        {emmc, false, false, false},
        {usbDvd, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.disk.name + " system=" + std::to_string(c.system));
        EXPECT_EQ(Listed(c.disk, c.system), c.listed);
        // Being listed is part of the condition because internal disks have the fixed type too.
        // For sda the type is DRIVE_FIXED but listed is false, so the expected marker is false.
        EXPECT_EQ(c.listed && DriveTypeFor(c.disk, c.system, false) == DRIVE_FIXED, c.fixed);
    }
}

// The system-disk rule reaches a USB disk through LVM as it reaches an internal one.
TEST(ExternalDisk, AUsbDiskWithRootOnLvmStaysOutAnotherUsbDiskIsListed) {
    // Only 253:0 matters as a system device. The exFAT partition 8:33 is mounted as well, but
    // under /media, so being in use does not take its disk off the list.
    const std::set<std::uint64_t> system =
        SystemDevices(ParseMountInfo("22 1 253:0 / / rw - ext4 /dev/mapper/vg-root rw\n"
                                     "61 22 8:33 / /media/user/DATA rw - exfat /dev/sdc1 rw\n"),
                      {});
    // The chain is sdb, then sdb2, then its holder dm-0. The sibling sdb1 has no link to it, so a
    // search that stopped at the first partition would miss the root volume.
    const std::vector<BlockNode> nodes = {
        {"sdb", Dev(8, 16), "sdb", {}, {}},        {"sdb1", Dev(8, 17), "sdb", {}, {}},
        {"sdb2", Dev(8, 18), "sdb", {"dm-0"}, {}}, {"dm-0", Dev(253, 0), "dm-0", {}, {}},
        {"sdc", Dev(8, 32), "sdc", {}, {}},        {"sdc1", Dev(8, 33), "sdc", {}, {}},
    };
    DiskEntry booted = Disk("sdb");
    booted.onUsbBus = true;
    DiskEntry data = Disk("sdc");
    data.onUsbBus = true;
    EXPECT_FALSE(Listed(booted, DiskCarriesAny(nodes, "sdb", system)));
    EXPECT_TRUE(Listed(data, DiskCarriesAny(nodes, "sdc", system)));
}

TEST(ExternalDisk, TheUsbBusIsToldByARootHubInTheDevicePath) {
    // A path counts when one of its components is "usb" followed by a number, such as usb2. The
    // usbphy path shows that the letters alone are not enough, and an empty path must answer
    // false.
    struct Case {
        const char* path;
        bool usb;
    } cases[] = {
        {"/sys/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/"
         "sdb",
         true},
        {"/sys/devices/platform/soc/3f980000.usb/usb1/1-1/1-1.3/1-1.3:1.0/host0/target0:0:0/"
         "0:0:0:0/block/sda",
         true},
        {"/sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda", false},
        {"/sys/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1", false},
        {"/sys/devices/platform/fe330000.mmc/mmc_host/mmc0/mmc0:0001/block/mmcblk0", false},
        {"/sys/devices/platform/usbphy/block/sdz", false},  // "usb" alone names no hub
        {"/sys/devices/virtual/block/loop0", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsUsbDevicePath(c.path), c.usb) << c.path;
    }
}

TEST(DriveType, TheLoopSettingNamesAllLoopDevicesOrOne) {
    EXPECT_TRUE(LoopRemovableSetting("1", "/dev/loop3"));
    EXPECT_TRUE(LoopRemovableSetting("/dev/loop3", "/dev/loop3"));
    // Names are compared whole: /dev/loop3 is a prefix of /dev/loop30, yet neither may stand for
    // the other. The list case below checks the same for single items.
    EXPECT_FALSE(LoopRemovableSetting("/dev/loop30", "/dev/loop3"));
    EXPECT_TRUE(LoopRemovableSetting("/dev/loop1,/dev/loop3,/dev/loop5", "/dev/loop3"));
    EXPECT_FALSE(LoopRemovableSetting("/dev/loop1,/dev/loop30", "/dev/loop3"));
    // The trailing comma leaves an empty item at the end. It must not match an empty device name,
    // or a disk without a path would count as removable.
    EXPECT_FALSE(LoopRemovableSetting("/dev/loop1,", ""));
    EXPECT_FALSE(LoopRemovableSetting("0", "/dev/loop3"));
    EXPECT_FALSE(LoopRemovableSetting("", "/dev/loop3"));
}

// Adds the device number, which is what the letter table knows a disk by. The name decides the
// order in which new disks get their letters.
DiskEntry Present(std::string name, std::uint64_t dev) {
    DiskEntry d = Disk(std::move(name));
    d.dev = dev;
    return d;
}

TEST(LetterTable, GivesLowestFreeLettersFromDInNameOrder) {
    LetterTable t;
    // sdb is passed first on purpose: sda still gets D, so the order of the snapshot has no
    // influence.
    t.Update({Present("sdb", Dev(8, 16)), Present("sda", Dev(8, 0))});
    EXPECT_EQ(t.LetterOf(Dev(8, 0)), 'D');
    EXPECT_EQ(t.LetterOf(Dev(8, 16)), 'E');
    // Bit 0 stands for A, so D is bit 3 and E is bit 4, which makes the mask 0x18.
    EXPECT_EQ(t.Mask(), (1u << 3) | (1u << 4));
    // Lower case is accepted for lookups. The ASSERT stops the test before the next line would use
    // a null pointer.
    ASSERT_NE(t.ForLetter('e'), nullptr);
    EXPECT_EQ(t.ForLetter('E')->name, "sdb");
    EXPECT_EQ(t.ForLetter('F'), nullptr);
    EXPECT_EQ(t.ForLetter('A'), nullptr);
}

TEST(LetterTable, KeepsLettersWhileDisksExistAndReusesFreedOnes) {
    LetterTable t;
    // Hands out D, E and F in name order. Each update is the full list of present disks, so
    // leaving one out of a later call is how its removal is told.
    t.Update({Present("sda", Dev(8, 0)), Present("sdb", Dev(8, 16)), Present("sdc", Dev(8, 32))});
    // sdb goes away: the others keep their letters, E becomes free.
    t.Update({Present("sda", Dev(8, 0)), Present("sdc", Dev(8, 32))});
    EXPECT_EQ(t.LetterOf(Dev(8, 32)), 'F');
    EXPECT_EQ(t.ForLetter('E'), nullptr);
    // A new disk, sorting before the others by name, takes the freed E and moves nobody.
    t.Update(
        {Present("mmcblk0", Dev(179, 0)), Present("sda", Dev(8, 0)), Present("sdc", Dev(8, 32))});
    EXPECT_EQ(t.LetterOf(Dev(179, 0)), 'E');
    EXPECT_EQ(t.LetterOf(Dev(8, 0)), 'D');
    EXPECT_EQ(t.LetterOf(Dev(8, 32)), 'F');
}

TEST(LetterTable, SameNameWithAnotherDeviceNumberIsAnotherDisk) {
    LetterTable t;
    t.Update({Present("sda", Dev(8, 0)), Present("sdb", Dev(8, 16))});
    // Old letters must be released before new ones are given. D is still held by sda, so if E were
    // freed only afterwards, the new disk 65:0 would end up with F.
    t.Update({Present("sda", Dev(8, 0)), Present("sdb", Dev(65, 0))});
    EXPECT_EQ(t.LetterOf(Dev(8, 16)), 0);
    EXPECT_EQ(t.LetterOf(Dev(65, 0)), 'E');  // freed and taken again in one update
}

TEST(LetterTable, DisksBeyondZGetNoLetter) {
    std::vector<DiskEntry> many;
    for (int i = 0; i < 25; ++i) {
        // Makes sda to sdy with minors 0, 16, 32 and so on. Letters start at D, so index 22 (minor
        // 352) gets Z and indexes 23 and 24 find none left.
        many.push_back(Present("sd" + std::string(1, static_cast<char>('a' + i)),
                               Dev(8, static_cast<unsigned>(16 * i))));
    }
    LetterTable t;
    t.Update(many);
    EXPECT_EQ(t.LetterOf(Dev(8, 16 * 22)), 'Z');
    EXPECT_EQ(t.LetterOf(Dev(8, 16 * 23)), 0);
    // Bits 3 to 25 are set: 0x03FFFFFF without its lowest three bits, which belong to A, B and C.
    EXPECT_EQ(t.Mask(), 0x03FFFFF8u);  // D..Z
}

// The reader on a small fake sysfs: partitions found by their "partition" file, holders and
// slaves listed, loop binding and stacking detected.
class FakeSysfs : public ::testing::Test {
  protected:
    // Builds a new tree for each test. The process id keeps parallel runs apart, and the removal
    // first clears what an aborted run with the same id may have left behind.
    void SetUp() override {
        root_ = std::filesystem::path(::testing::TempDir()) /
                ("fake-sysfs-" + std::to_string(getpid()));
        std::filesystem::remove_all(root_);
        Write("block/sda/dev", "8:0\n");
        Write("block/sda/removable", "1\n");
        Write("block/sda/sda1/dev", "8:1\n");
        Write("block/sda/sda1/partition", "1\n");
        // The same stack is recorded from both ends, here as a holder of sda1 and further down as
        // a slave of dm-0, so the node reader has both lists to fill.
        Mkdir("block/sda/sda1/holders/dm-0");
        Mkdir("block/sda/queue");  // a subdirectory that is no partition
        Write("block/loop0/dev", "7:0\n");
        Write("block/loop1/dev", "7:1\n");
        Write("block/loop1/loop/backing_file", "/srv/stick.img\n");
        Write("block/dm-0/dev", "253:0\n");
        Mkdir("block/dm-0/dm");
        Mkdir("block/dm-0/slaves/sda1");
        Write("block/mmcblk0/dev", "179:0\n");
        Write("devices/mmc_host/mmc0/mmc0:0001/type", "MMC\n");
        Mkdir("devices/mmc_host/mmc0/mmc0:0001");
        Mkdir("bus/mmc");
        // The device link leads to the card's directory, whose subsystem link ends in bus/mmc.
        // Creating a link does not create its parent directory, so the files written above must
        // come first.
        std::filesystem::create_directory_symlink(root_ / "devices/mmc_host/mmc0/mmc0:0001",
                                                  root_ / "block/mmcblk0/device");
        std::filesystem::create_directory_symlink(
            root_ / "bus/mmc", root_ / "devices/mmc_host/mmc0/mmc0:0001/subsystem");
    }
    // remove_all deletes symbolic links themselves and does not follow them, so the links inside
    // the tree do no harm here.
    void TearDown() override { std::filesystem::remove_all(root_); }

    void Write(const std::string& rel, const std::string& text) {
        std::filesystem::create_directories((root_ / rel).parent_path());
        // The stream is a temporary that closes at the end of the statement, so the text is on
        // file before a reader opens it.
        std::ofstream(root_ / rel) << text;
    }
    void Mkdir(const std::string& rel) { std::filesystem::create_directories(root_ / rel); }

    // Handed to the readers in place of the real sysfs root; the paths given to Write and Mkdir
    // are relative to it.
    std::filesystem::path root_;
};

TEST_F(FakeSysfs, ReadsDisksWithTheirFacts) {
    std::vector<DiskEntry> disks = ReadDisks(root_.string());
    // Five entries under block: dm-0, loop0, loop1, mmcblk0 and sda. The partition sda1 lies
    // inside sda and does not add a sixth.
    ASSERT_EQ(disks.size(), 5u);  // sorted by name
    EXPECT_EQ(disks[0].name, "dm-0");
    EXPECT_TRUE(disks[0].stacked);
    EXPECT_EQ(disks[1].name, "loop0");
    EXPECT_FALSE(disks[1].hasBackingFile);
    EXPECT_TRUE(disks[2].hasBackingFile);
    EXPECT_EQ(disks[3].name, "mmcblk0");
    EXPECT_TRUE(disks[3].onMmcBus);
    // The file holds "MMC" and a newline, so the reader has to strip the line end for this to
    // match.
    EXPECT_EQ(disks[3].mmcType, "MMC");
    EXPECT_EQ(DriveTypeFor(disks[3], false, false), UINT{DRIVE_FIXED});
    EXPECT_EQ(disks[4].name, "sda");
    EXPECT_TRUE(disks[4].removable);
    EXPECT_EQ(disks[4].dev, Dev(8, 0));
}

TEST_F(FakeSysfs, ReadsPartitionsWithHoldersAndStackedDevicesWithSlaves) {
    std::vector<BlockNode> nodes = ReadBlockNodes(root_.string());
    // Returns a pointer into the vector, valid as long as nodes is not changed, or null when the
    // name is absent. Hence the ASSERT before the first use of each result.
    auto find = [&](const std::string& name) -> const BlockNode* {
        for (const BlockNode& n : nodes) {
            if (n.name == name) {
                return &n;
            }
        }
        return nullptr;
    };
    ASSERT_NE(find("sda1"), nullptr);
    EXPECT_EQ(find("sda1")->disk, "sda");
    EXPECT_EQ(find("sda1")->dev, Dev(8, 1));
    EXPECT_EQ(find("sda1")->holders, std::vector<std::string>{"dm-0"});
    // queue is a directory inside sda just like sda1, but has no "partition" file, so it must not
    // become a node.
    EXPECT_EQ(find("queue"), nullptr);
    ASSERT_NE(find("dm-0"), nullptr);
    EXPECT_EQ(find("dm-0")->slaves, std::vector<std::string>{"sda1"});
    // Root on dm-0 makes sda a system disk, read from this tree.
    EXPECT_TRUE(DiskCarriesAny(nodes, "sda", {Dev(253, 0)}));
}

// A USB disk as sysfs links it: /sys/block/sdb leads into the USB host's tree. Its partition is
// no disk of its own.
TEST_F(FakeSysfs, AUsbDiskIsKnownByWhereItsEntryLeadsAndItsPartitionIsNoDisk) {
    const std::string usb =
        "devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb";
    Write(usb + "/dev", "8:16\n");
    // Without the removable bit the disk has the fixed type, so only its place on the USB bus can
    // make it external.
    Write(usb + "/removable", "0\n");
    Write(usb + "/sdb1/dev", "8:17\n");
    Write(usb + "/sdb1/partition", "1\n");
    // The files live under the long device path and block/sdb is only a link to it. The reader has
    // to resolve the link to see the usb2 component, since "block/sdb" says nothing about the bus.
    std::filesystem::create_directory_symlink(root_ / usb, root_ / "block/sdb");

    std::vector<DiskEntry> disks = ReadDisks(root_.string());
    auto find = [&](const std::string& name) -> const DiskEntry* {
        for (const DiskEntry& d : disks) {
            if (d.name == name) {
                return &d;
            }
        }
        return nullptr;
    };
    ASSERT_NE(find("sdb"), nullptr);
    EXPECT_TRUE(find("sdb")->onUsbBus);
    EXPECT_FALSE(find("sdb")->removable);
    EXPECT_TRUE(IsExternalFixedDisk(*find("sdb"), false));
    EXPECT_EQ(find("sdb1"), nullptr);
    ASSERT_NE(find("sda"), nullptr);
    // sda is a plain directory under block with no hub in its path. It is marked removable, which
    // shows that the two facts are read independently.
    EXPECT_FALSE(find("sda")->onUsbBus);
}

}  // namespace
}  // namespace tessaroll::linux_platform
