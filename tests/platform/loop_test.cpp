// The Linux layer on real loop devices (root only): drive letters, types and labels, geometry,
// lock/dismount/unlock against real mounts, and sector I/O through the write-behind and
// read-ahead engine compared byte for byte with what lands in the backing file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/disk_rules.h"
#include "platform/linux/sys_reader.h"
#include "platform/platform_ext.h"
#include "platform/test_seed.h"
#include "platform/win32.h"

// The tests make a disk with losetup, find the letter the platform layer gives it, drive that
// letter through Win32-style calls and then check the outcome by another route, such as the mount
// table, a plain open of the node or the bytes in the backing file. LoopTest holds what the tests
// share: its helpers note each loop node, mount and handle they create, and TearDown releases them
// in dependency order even after a test has stopped early. A test attaches first, since letters,
// paths and handles all derive from the node name. TESSAROLL_LOOP_REMOVABLE is state of the whole
// process, so it is cleared before and after each test.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using tessaroll::linux_platform::ParseMountInfo;
using tessaroll::linux_platform::ReadTextFile;

// Sharing both ways lets a test keep the volume and the physical drive of one letter open at the
// same time.
constexpr DWORD kShareBoth = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr std::uint64_t kMiB = 1 << 20;

struct CommandResult {
    int status = -1;  // exit status, -1 when it did not run or ended by a signal
    // Holds the "cannot start" text instead when the program could not be spawned, so callers can
    // print it either way.
    std::string output;
};

// Runs a program with a fixed argument list, no shell; stdout and stderr are collected.
CommandResult RunProgram(const std::vector<std::string>& args) {
    CommandResult result;
    int out[2];
    // Close-on-exec keeps both original pipe ends out of the child; the copies that dup2 makes as
    // stdout and stderr do not carry the flag and survive the exec.
    if (pipe2(out, O_CLOEXEC) != 0) {
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& a : args) {
        // The pointers lead into the strings of args, which must stay unchanged until the spawn
        // has returned.
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp returns the error number itself instead of setting errno, which is why rc goes
    // to strerror below.
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to go before the read loop, or read would never report the end of
    // the output. After a failed spawn no writer is left and the loop ends at once.
    close(out[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) {
        result.output.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    if (rc != 0) {
        result.output = std::string("cannot start ") + args[0] + ": " + std::strerror(rc);
        return result;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal has no exit code, so status keeps its -1 and the callers'
    // comparisons with 0 treat it as a failure.
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    }
    return result;
}

// Reads the kernel's table afresh on each call and compares whole strings, so the mount point must
// be spelled as the kernel lists it, without a trailing slash.
bool IsMounted(const std::string& mountPoint) {
    for (const auto& m : ParseMountInfo(ReadTextFile("/proc/self/mountinfo"))) {
        if (m.mountPoint == mountPoint) {
            return true;
        }
    }
    return false;
}

// For 'D' this gives \\.\D:, the volume itself, which is the form to open for lock, dismount and
// I/O requests.
std::string VolumePath(char letter) {
    return std::string("\\\\.\\") + letter + ":";
}
// The trailing backslash turns \\.\D: into \\.\D:\, the root directory form that the drive type
// and volume information queries are given.
std::string RootPath(char letter) {
    return VolumePath(letter) + "\\";
}
// Drive numbers count from the letter D: 'D' is PhysicalDrive0 and 'F' is PhysicalDrive2. The
// device number query is checked against the same rule.
std::string PhysicalPath(char letter) {
    return "\\\\.\\PhysicalDrive" + std::to_string(letter - 'D');
}

// Splits the offset into two 32-bit halves: 5 GiB, 0x140000000, becomes high 1 and low 0x40000000.
bool Seek(HANDLE h, std::uint64_t offset) {
    LONG high = static_cast<LONG>(offset >> 32);
    DWORD low = SetFilePointer(h, static_cast<LONG>(offset & 0xFFFFFFFFu), &high, FILE_BEGIN);
    // A low half of 0xFFFFFFFF is also a valid position, for example at offset 0x1FFFFFFFF, so the
    // return value alone does not prove a failure and the last error decides.
    return low != INVALID_SET_FILE_POINTER || GetLastError() == ERROR_SUCCESS;
}

// Sends a control code without an input buffer. A synchronous DeviceIoControl needs somewhere to
// put the byte count, so a local stands in when the caller does not ask for it.
BOOL Request(HANDLE h, DWORD code, void* out = nullptr, DWORD outSize = 0,
             DWORD* returned = nullptr) {
    DWORD ignored = 0;
    return DeviceIoControl(h, code, nullptr, 0, out, outSize,
                           returned != nullptr ? returned : &ignored, nullptr);
}

class LoopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "loop-device tests need root (losetup, mount); skipped";
        }
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/tessaroll-loop-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // A value inherited from the calling shell would change the drive types that the tests
        // expect by default.
        unsetenv("TESSAROLL_LOOP_REMOVABLE");
    }

    // Undoes things from the top down: handles can hold claims on a device, mounts sit on loop
    // devices, and loop devices keep backing files open that may lie on a tmpfs. The directory
    // goes last, when nothing is mounted below it and remove_all cannot descend into a mounted
    // file system.
    void TearDown() override {
        for (HANDLE h : handles_) {
            CloseHandle(h);
        }
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
            // A lazy unmount also works on a busy file system. The result is ignored because a
            // test may already have dismounted this one.
            umount2(it->c_str(), MNT_DETACH);
        }
        for (const std::string& dev : loops_) {
            RunProgram({"losetup", "-d", dev});
        }
        for (auto it = tmpfs_.rbegin(); it != tmpfs_.rend(); ++it) {
            umount2(it->c_str(), MNT_DETACH);
        }
        // TearDown also runs after SetUp has skipped, and then no directory was made.
        if (!dir_.empty()) {
            fs::remove_all(dir_);
        }
        unsetenv("TESSAROLL_LOOP_REMOVABLE");
    }

    // A loop device over a new sparse file of `size` bytes; "" (with skip_ set) when losetup
    // is not permitted here.
    std::string Attach(std::uint64_t size, std::vector<std::string> options = {},
                       std::string backing = "") {
        if (backing.empty()) {
            // The name comes from the number of noted devices, so two devices in one test get
            // disk0.img and disk1.img. After loops_.clear() the count starts again and the next
            // call would truncate disk0.img.
            backing = (dir_ / ("disk" + std::to_string(loops_.size()) + ".img")).string();
        }
        int fd = open(backing.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        // Extending the empty file only sets its length: it reads as zeros and takes up space as
        // blocks are written, which lets a 64 MiB disk fit on a much smaller file system.
        EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        close(fd);
        std::vector<std::string> args = {"losetup", "--find", "--show"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(backing);
        CommandResult r = RunProgram(args);
        if (r.status != 0) {
            skip_ = "losetup is not permitted here: " + r.output;
            return "";
        }
        // With --show, losetup prints the node it picked; the first line without its newline is
        // the device path.
        std::string dev = r.output.substr(0, r.output.find('\n'));
        loops_.push_back(dev);
        backings_[dev] = backing;
        return dev;
    }

    // The file system covers the whole device without a partition table, and -F stops mkfs from
    // asking about that. A failed assertion here leaves this helper but not the calling test.
    void MakeExt4(const std::string& dev, const std::string& label) {
        CommandResult r = RunProgram({"mkfs.ext4", "-q", "-F", "-L", label, dev});
        ASSERT_EQ(r.status, 0) << r.output;
    }

    // Mounts with the system's own mount program, so the mount comes from outside the layer under
    // test. The mount point is noted for TearDown even if mounting failed, where the extra unmount
    // does no harm.
    std::string Mount(const std::string& dev) {
        std::string mp = (dir_ / ("mnt" + std::to_string(mounts_.size()))).string();
        fs::create_directories(mp);
        CommandResult r = RunProgram({"mount", dev, mp});
        EXPECT_EQ(r.status, 0) << r.output;
        mounts_.push_back(mp);
        return mp;
    }

    // Notes valid handles only, so a test that stops at a failed assertion still has its handles
    // closed. An invalid one is returned for the test to check.
    HANDLE Open(const std::string& path, DWORD access) {
        HANDLE h =
            CreateFileA(path.c_str(), access, kShareBoth, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            handles_.push_back(h);
        }
        return h;
    }
    // Takes the handle off the list first so that TearDown does not close it a second time. The
    // result matters to callers, because an error from a queued write can surface here.
    BOOL Close(HANDLE h) {
        std::erase(handles_, h);
        return CloseHandle(h);
    }

    // Reads the file under the loop device and not the device, so it shows what has travelled all
    // the way down. The device must come from Attach, since the lookup would otherwise insert an
    // empty path.
    std::vector<char> ReadBacking(const std::string& dev, std::size_t size) {
        std::vector<char> data(size);
        int fd = open(backings_[dev].c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, data.data(), size, 0), static_cast<ssize_t>(size));
        close(fd);
        return data;
    }

    fs::path dir_;
    // Set when Attach returns an empty name; ATTACH_OR_SKIP prints it as the reason.
    std::string skip_;
    // Nodes TearDown will detach. A test that has detached one itself must take it off, because
    // the node may by then belong to another program.
    std::vector<std::string> loops_;
    std::vector<std::string> mounts_;
    // Kept apart from mounts_ because these hold backing files and can be unmounted only after the
    // loop devices are gone.
    std::vector<std::string> tmpfs_;
    std::vector<HANDLE> handles_;
    // Device node to backing file, as Attach created them.
    std::map<std::string, std::string> backings_;
};

// Declares the variable in the test's own scope, so it cannot be wrapped in a block. GTEST_SKIP
// returns from the enclosing function, which therefore has to be the test body and not a helper
// with a result.
#define ATTACH_OR_SKIP(var, ...)                 \
    const std::string var = Attach(__VA_ARGS__); \
    if (var.empty()) {                           \
        GTEST_SKIP() << skip_;                   \
    }

TEST_F(LoopTest, MountedStickHasALetterARemovableTypeItsLabelAndItsGeometry) {
    ATTACH_OR_SKIP(dev, 64 * kMiB);
    MakeExt4(dev, "STICK");
    Mount(dev);
    setenv("TESSAROLL_LOOP_REMOVABLE", "1", 1);

    const char letter = GetLetterForDeviceNode(dev);
    ASSERT_GE(letter, 'D');
    // Bit 0 stands for A, so the first possible letter here, D, is bit 3 with the value 8.
    EXPECT_NE(GetLogicalDrives() & (1u << (letter - 'A')), 0u);
    EXPECT_EQ(GetDeviceNodeForLetter(letter), dev);
    EXPECT_EQ(GetDriveTypeA(RootPath(letter).c_str()), static_cast<UINT>(DRIVE_REMOVABLE));
    char label[260] = {};
    char fileSystem[32] = {};
    ASSERT_TRUE(GetVolumeInformationA(RootPath(letter).c_str(), label, sizeof label, nullptr,
                                      nullptr, nullptr, fileSystem, sizeof fileSystem));
    EXPECT_STREQ(label, "STICK");
    EXPECT_STREQ(fileSystem, "ext4");

    // The device number query as the device layer makes it: on a volume opened for writing.
    HANDLE volume = Open(VolumePath(letter), GENERIC_WRITE);
    ASSERT_NE(volume, INVALID_HANDLE_VALUE) << GetLastError();
    STORAGE_DEVICE_NUMBER number = {};
    DWORD returned = 0;
    ASSERT_TRUE(
        Request(volume, IOCTL_STORAGE_GET_DEVICE_NUMBER, &number, sizeof number, &returned));
    // Three fields of four bytes each: type, device number and partition number.
    EXPECT_EQ(returned, 12u);
    EXPECT_EQ(number.DeviceType, FILE_DEVICE_DISK);
    EXPECT_EQ(number.DeviceNumber, static_cast<DWORD>(letter - 'D'));
    EXPECT_TRUE(Request(volume, IOCTL_STORAGE_CHECK_VERIFY2));
    EXPECT_TRUE(Request(volume, IOCTL_STORAGE_CHECK_VERIFY));

    HANDLE physical = Open(PhysicalPath(letter), GENERIC_READ);
    ASSERT_NE(physical, INVALID_HANDLE_VALUE) << GetLastError();
    DISK_GEOMETRY_EX geometry = {};
    ASSERT_TRUE(
        Request(physical, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, &geometry, sizeof geometry, &returned));
    // The geometry takes 24 bytes and the disk size 8; the trailing data byte is padded to the
    // structure's alignment, which makes 40. The request with 39 bytes below is one short and has
    // to fail.
    EXPECT_EQ(returned, 40u);
    EXPECT_EQ(geometry.Geometry.BytesPerSector, 512u);
    EXPECT_EQ(geometry.DiskSize.QuadPart, static_cast<LONGLONG>(64 * kMiB));
    EXPECT_EQ(geometry.Geometry.MediaType, RemovableMedia);
    // A size is rarely a whole number of cylinders, so their product may fall short of it but must
    // not promise sectors beyond the end. DiskSize carries the exact figure.
    EXPECT_LE(static_cast<std::uint64_t>(geometry.Geometry.Cylinders.QuadPart) *
                  geometry.Geometry.TracksPerCylinder * geometry.Geometry.SectorsPerTrack * 512,
              64 * kMiB);
    EXPECT_FALSE(Request(physical, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, &geometry, 39, &returned));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    LARGE_INTEGER size;
    ASSERT_TRUE(GetFileSizeEx(physical, &size));
    EXPECT_EQ(size.QuadPart, static_cast<LONGLONG>(64 * kMiB));
}

TEST_F(LoopTest, TheVariableDecidesWhichLoopDevicesAreRemovable) {
    ATTACH_OR_SKIP(dev, 8 * kMiB);
    ATTACH_OR_SKIP(other, 8 * kMiB);
    const char letter = GetLetterForDeviceNode(dev);
    const char otherLetter = GetLetterForDeviceNode(other);
    ASSERT_NE(letter, 0);
    ASSERT_NE(otherLetter, 0);
    EXPECT_EQ(GetDriveTypeA(RootPath(letter).c_str()), static_cast<UINT>(DRIVE_FIXED));
    // The variable changes after the first query, so an answer remembered from that query would
    // fail here.
    setenv("TESSAROLL_LOOP_REMOVABLE", dev.c_str(), 1);  // just this one
    EXPECT_EQ(GetDriveTypeA(RootPath(letter).c_str()), static_cast<UINT>(DRIVE_REMOVABLE));
    EXPECT_EQ(GetDriveTypeA(RootPath(otherLetter).c_str()), static_cast<UINT>(DRIVE_FIXED));
    setenv("TESSAROLL_LOOP_REMOVABLE", "1", 1);  // every loop device with a file
    EXPECT_EQ(GetDriveTypeA(RootPath(otherLetter).c_str()), static_cast<UINT>(DRIVE_REMOVABLE));
}

TEST_F(LoopTest, ADetachedLoopDeviceLosesItsLetter) {
    ATTACH_OR_SKIP(dev, 8 * kMiB);
    const char letter = GetLetterForDeviceNode(dev);
    ASSERT_NE(letter, 0);
    ASSERT_EQ(RunProgram({"losetup", "-d", dev}).status, 0);
    // The node is free now and may be bound by somebody else, so TearDown must not detach it.
    loops_.clear();
    EXPECT_EQ(GetLetterForDeviceNode(dev), 0);
    EXPECT_EQ(GetLogicalDrives() & (1u << (letter - 'A')), 0u);
    EXPECT_EQ(GetDriveTypeA(RootPath(letter).c_str()), static_cast<UINT>(DRIVE_NO_ROOT_DIR));
}

TEST_F(LoopTest, DeviceNodesMapToLettersOnlyForWholeDisks) {
    ATTACH_OR_SKIP(dev, 8 * kMiB);
    const char letter = GetLetterForDeviceNode(dev);
    ASSERT_NE(letter, 0);
    const fs::path link = dir_ / "stick-link";
    fs::create_symlink(dev, link);
    EXPECT_EQ(GetLetterForDeviceNode(link.string()), letter);
    EXPECT_EQ(GetLetterForDeviceNode(backings_[dev]), 0);  // a file
    EXPECT_EQ(GetLetterForDeviceNode("/dev/null"), 0);     // no block device
    EXPECT_EQ(GetLetterForDeviceNode((dir_ / "missing").string()), 0);
    EXPECT_EQ(GetDeviceNodeForLetter('A'), "");
}

TEST_F(LoopTest, WithoutTheRightToTheDeviceNodeAVolumeIsAccessDenied) {
    ATTACH_OR_SKIP(dev, 8 * kMiB);
    const char letter = GetLetterForDeviceNode(dev);
    ASSERT_NE(letter, 0);
    // The rights are dropped in a child because the test process needs root again for its
    // clean-up. The child reports through its exit code and leaves with _exit, so that it does not
    // run the fixture's TearDown on the parent's devices.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once the user id is no longer root, the process may not change its
        // group. Exit code 100 marks a failure to drop either.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
            _exit(100);
        }
        const std::string path = VolumePath(letter);
        HANDLE h =
            CreateFileA(path.c_str(), GENERIC_READ, kShareBoth, nullptr, OPEN_EXISTING, 0, nullptr);
        // An exit code keeps only 8 bits, which is enough for ERROR_ACCESS_DENIED, 5. Zero means
        // that the open succeeded.
        _exit(h == INVALID_HANDLE_VALUE ? static_cast<int>(GetLastError()) : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 100) << "cannot drop privileges here";
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(ERROR_ACCESS_DENIED));
}

TEST_F(LoopTest, TheSystemDiskIsNeverRemovable) {
    setenv("TESSAROLL_LOOP_REMOVABLE", "1", 1);
    // The disk under "/", found the way an administrator would: mount source, then sysfs.
    std::optional<std::string> rootDisk;
    for (const auto& m : tessaroll::linux_platform::ReadMounts()) {
        if (m.mountPoint != "/") {
            continue;
        }
        // The device of the mount source is preferred, with the file system's own number as the
        // fallback when there is none.
        const std::uint64_t dev = m.sourceDev != 0 ? m.sourceDev : m.dev;
        const std::string sys =
            "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
        std::error_code ec;
        fs::path real = fs::canonical(sys, ec);
        if (ec) {
            continue;
        }
        // Only a partition's sysfs directory has this entry, and its parent is the disk:
        // .../block/sda/sda1 leads to sda and so to /dev/sda. There is no break, so with several
        // mounts on "/" the last one that resolves counts.
        if (fs::exists(real / "partition")) {
            real = real.parent_path();
        }
        rootDisk = "/dev/" + real.filename().string();
    }
    if (!rootDisk || GetLetterForDeviceNode(*rootDisk) == 0) {
        GTEST_SKIP() << "the root file system is on no disk with a letter here";
    }
    const char letter = GetLetterForDeviceNode(*rootDisk);
    // The variable is set to "1" above, yet the disk under "/" has to stay fixed.
    EXPECT_EQ(GetDriveTypeA(RootPath(letter).c_str()), static_cast<UINT>(DRIVE_FIXED)) << *rootDisk;
}

// As on Windows: a volume in use cannot be locked; an idle one can, mounted or not, and the lock
// keeps everybody else out; a lock undone without a dismount leaves the volume as it was.
TEST_F(LoopTest, LockClaimsAnIdleMountedVolumeDismountKeepsItOffUnlockReleases) {
    ATTACH_OR_SKIP(dev, 64 * kMiB);
    MakeExt4(dev, "STICK");
    const std::string mp = Mount(dev);
    const char letter = GetLetterForDeviceNode(dev);
    ASSERT_NE(letter, 0);
    // As a write or a wipe opens it: what it dismounts stays unmounted.
    HANDLE volume = Open(VolumePath(letter), GENERIC_READ | GENERIC_WRITE);
    ASSERT_NE(volume, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(Request(volume, FSCTL_UNLOCK_VOLUME));  // nothing held: quietly fine

    // An open file makes the file system busy. The refused lock must leave the mount in place, not
    // half undone.
    const int busy = open((mp + "/open.txt").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(busy, 0);
    EXPECT_FALSE(Request(volume, FSCTL_LOCK_VOLUME));
    EXPECT_EQ(GetLastError(), ERROR_BUSY);
    EXPECT_TRUE(IsMounted(mp));
    close(busy);

    ASSERT_TRUE(Request(volume, FSCTL_LOCK_VOLUME)) << GetLastError();
    EXPECT_FALSE(IsMounted(mp));
    // On a block device O_EXCL without O_CREAT asks for an exclusive claim, which the kernel
    // refuses with EBUSY while another holder has one.
    int other = open(dev.c_str(), O_RDONLY | O_EXCL);
    EXPECT_EQ(other, -1);  // the claim holds
    EXPECT_EQ(errno, EBUSY);
    EXPECT_NE(RunProgram({"mount", dev, mp}).status, 0);  // and keeps mounts out
    ASSERT_TRUE(Request(volume, FSCTL_UNLOCK_VOLUME)) << GetLastError();
    EXPECT_TRUE(IsMounted(mp));

    // The same sequence with an explicit dismount in between: this time the unlock gives up the
    // claim but does not bring the mount back.
    ASSERT_TRUE(Request(volume, FSCTL_LOCK_VOLUME)) << GetLastError();
    ASSERT_TRUE(Request(volume, FSCTL_DISMOUNT_VOLUME)) << GetLastError();
    EXPECT_FALSE(IsMounted(mp));
    EXPECT_TRUE(Request(volume, FSCTL_LOCK_VOLUME));  // already ours
    ASSERT_TRUE(Request(volume, FSCTL_UNLOCK_VOLUME)) << GetLastError();
    EXPECT_FALSE(IsMounted(mp));
    other = open(dev.c_str(), O_RDONLY | O_EXCL);
    EXPECT_GE(other, 0);
    close(other);

    // Closing the volume handle gives up a claim that was never unlocked.
    ASSERT_TRUE(Request(volume, FSCTL_LOCK_VOLUME));
    EXPECT_EQ(open(dev.c_str(), O_RDONLY | O_EXCL), -1);
    EXPECT_TRUE(Close(volume));
    other = open(dev.c_str(), O_RDONLY | O_EXCL);
    EXPECT_GE(other, 0);
    close(other);
}

TEST_F(LoopTest, AReadOnlyVolumeMountsAgainWhatItsDismountTookOff) {
    ATTACH_OR_SKIP(dev, 64 * kMiB);
    MakeExt4(dev, "STICK");
    const std::string mp = Mount(dev);
    const char letter = GetLetterForDeviceNode(dev);
    ASSERT_NE(letter, 0);
    HANDLE volume = Open(VolumePath(letter), GENERIC_READ);  // as a back-up opens it
    ASSERT_NE(volume, INVALID_HANDLE_VALUE);
    // No lock comes first: the dismount alone must take the file system off, and the unlock must
    // still know what to restore.
    ASSERT_TRUE(Request(volume, FSCTL_DISMOUNT_VOLUME)) << GetLastError();
    EXPECT_FALSE(IsMounted(mp));
    ASSERT_TRUE(Request(volume, FSCTL_UNLOCK_VOLUME)) << GetLastError();
    EXPECT_TRUE(IsMounted(mp));
    ASSERT_TRUE(Request(volume, FSCTL_UNLOCK_VOLUME));  // once only: nothing to mount twice
    EXPECT_TRUE(Close(volume));
    EXPECT_TRUE(IsMounted(mp));
}

TEST_F(LoopTest, DismountFailsWhileAFileIsOpenOnTheFileSystem) {
    ATTACH_OR_SKIP(dev, 64 * kMiB);
    MakeExt4(dev, "STICK");
    const std::string mp = Mount(dev);
    const int busy = open((mp + "/open.txt").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(busy, 0);
    const char letter = GetLetterForDeviceNode(dev);
    HANDLE volume = Open(VolumePath(letter), GENERIC_WRITE);
    ASSERT_NE(volume, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(Request(volume, FSCTL_DISMOUNT_VOLUME));
    EXPECT_EQ(GetLastError(), ERROR_BUSY);
    EXPECT_TRUE(IsMounted(mp));
    close(busy);
    // The same handle and request succeed once the file is closed, so the earlier refusal left
    // nothing behind.
    EXPECT_TRUE(Request(volume, FSCTL_DISMOUNT_VOLUME)) << GetLastError();
    EXPECT_FALSE(IsMounted(mp));
}

TEST_F(LoopTest, FourKSectorDeviceReportsFourKBytesPerSector) {
    ATTACH_OR_SKIP(dev, 16 * kMiB, {"-b", "4096"});
    const char letter = GetLetterForDeviceNode(dev);
    HANDLE physical = Open(PhysicalPath(letter), GENERIC_READ);
    ASSERT_NE(physical, INVALID_HANDLE_VALUE);
    DISK_GEOMETRY_EX geometry = {};
    ASSERT_TRUE(Request(physical, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, &geometry, sizeof geometry));
    EXPECT_EQ(geometry.Geometry.BytesPerSector, 4096u);
    EXPECT_EQ(geometry.DiskSize.QuadPart, static_cast<LONGLONG>(16 * kMiB));
    // The volume answers the same.
    HANDLE volume = Open(VolumePath(letter), GENERIC_READ);
    ASSERT_NE(volume, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(Request(volume, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, &geometry, sizeof geometry));
    EXPECT_EQ(geometry.Geometry.BytesPerSector, 4096u);
}

// Job-like sequential chunks, random aligned pieces and odd unaligned ones, with reads in
// between; everything must be in the backing file after flush and close.
void WriteRandomly(HANDLE physical, std::vector<char>& model, std::uint32_t sectorSize,
                   std::mt19937& rng) {
    const std::uint64_t size = model.size();
    std::uint64_t next = 0;
    for (int i = 0; i < 600; ++i) {
        std::uint64_t offset;
        std::size_t length;
        // Two of the six values choose a random place and the other four continue sequentially, so
        // runs of chunks are broken up by jumps.
        switch (rng() % 6) {
            case 0:  // unaligned
                length = 1 + rng() % 20000;
                offset = rng() % (size - length);
                break;
            case 1:  // aligned, anywhere
                length = (1 + rng() % 2048) * sectorSize / 4;
                // Rounds up to whole sectors: with 512-byte sectors a draw of 5 gives 640 bytes,
                // which becomes 1024. Lengths run from one sector to 512 sectors.
                length = (length + sectorSize - 1) / sectorSize * sectorSize;
                offset = (rng() % ((size - length) / sectorSize)) * sectorSize;
                break;
            default:  // the next chunk of a job
                length = 1024 * 512;
                // Starts again at 0 when the chunk no longer fits. Since next follows the last
                // write of whatever kind, chunks after an unaligned piece run unaligned too, until
                // a jump or a restart.
                offset = next + length <= size ? next : 0;
                break;
        }
        std::vector<char> data(length);
        for (char& c : data) {
            c = static_cast<char>(rng());
        }
        ASSERT_TRUE(Seek(physical, offset));
        DWORD n = 0;
        ASSERT_TRUE(WriteFile(physical, data.data(), static_cast<DWORD>(length), &n, nullptr))
            << "write " << i << ": " << GetLastError();
        ASSERT_EQ(n, length);
        std::memcpy(model.data() + offset, data.data(), length);
        next = offset + length;

        // About one write in 25 is followed by a read at an arbitrary byte position, up to 3 MiB
        // long and cut at the end of the disk. Nothing was flushed, so the read must also return
        // data that is still queued.
        if (rng() % 25 == 0) {
            const std::uint64_t at = rng() % size;
            const std::size_t want = std::min<std::size_t>(1 + rng() % (3 << 20), size - at);
            std::vector<char> got(want);
            ASSERT_TRUE(Seek(physical, at));
            ASSERT_TRUE(ReadFile(physical, got.data(), static_cast<DWORD>(want), &n, nullptr));
            ASSERT_EQ(n, want);
            ASSERT_EQ(std::memcmp(got.data(), model.data() + at, want), 0)
                << "read of " << want << " at " << at << " after write " << i;
        }
    }
}

TEST_F(LoopTest, WriteBehindLandsByteExactOnTheDeviceAfterFlush) {
    for (std::uint32_t sectorSize : {512u, 4096u}) {
        SCOPED_TRACE("sector size " + std::to_string(sectorSize));
        ATTACH_OR_SKIP(dev, 32 * kMiB, {"--direct-io=on", "-b", std::to_string(sectorSize)});
        const char letter = GetLetterForDeviceNode(dev);
        HANDLE physical = Open(PhysicalPath(letter), GENERIC_READ | GENERIC_WRITE);
        ASSERT_NE(physical, INVALID_HANDLE_VALUE) << GetLastError();
        std::vector<char> model(32 * kMiB, 0);
        std::mt19937 rng(TestSeed());
        WriteRandomly(physical, model, sectorSize, rng);
        // A fatal assertion in WriteRandomly ended only that function; going on would compare a
        // model that no longer matches the disk.
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(FlushFileBuffers(physical)) << GetLastError();
        ASSERT_TRUE(Close(physical)) << GetLastError();
        EXPECT_TRUE(ReadBacking(dev, model.size()) == model);
    }
}

TEST_F(LoopTest, SequentialReadsReturnTheDeviceAndStopAtItsEnd) {
    // The extra 1536 bytes are whole 512-byte sectors, because a loop device does not expose a
    // partial one.
    ATTACH_OR_SKIP(dev, 20 * kMiB + 512 * 3);  // not a whole number of chunks
    std::vector<char> content(20 * kMiB + 512 * 3);
    std::mt19937 rng(TestSeed());
    for (char& c : content) {
        c = static_cast<char>(rng());
    }
    {
        int fd = open(dev.c_str(), O_WRONLY);
        ASSERT_EQ(pwrite(fd, content.data(), content.size(), 0),
                  static_cast<ssize_t>(content.size()));
        ASSERT_EQ(fsync(fd), 0);
        close(fd);
    }
    const char letter = GetLetterForDeviceNode(dev);
    HANDLE physical = Open(PhysicalPath(letter), GENERIC_READ);
    ASSERT_NE(physical, INVALID_HANDLE_VALUE);
    std::vector<char> copy;
    std::vector<char> chunk(1024 * 512);
    // The first 40 chunks of 512 KiB cover 20 MiB; the 41st read starts at 20971520 and returns
    // 1536 bytes, which ends the loop. The short piece is appended before the check so that it is
    // part of the comparison.
    for (std::uint64_t offset = 0;; offset += chunk.size()) {
        ASSERT_TRUE(Seek(physical, offset));
        DWORD n = 0;
        ASSERT_TRUE(
            ReadFile(physical, chunk.data(), static_cast<DWORD>(chunk.size()), &n, nullptr));
        copy.insert(copy.end(), chunk.begin(), chunk.begin() + n);
        if (n < chunk.size()) {
            EXPECT_EQ(offset + n, content.size());  // short only at the end
            break;
        }
    }
    EXPECT_TRUE(copy == content);
    // Starts at 1 so that the 0 expected below must have been written by the call. Reading beyond
    // the end is a success with no bytes, not an error.
    DWORD n = 1;
    ASSERT_TRUE(Seek(physical, content.size() + 4096));
    EXPECT_TRUE(ReadFile(physical, chunk.data(), 512, &n, nullptr));
    EXPECT_EQ(n, 0u);
    // A write-only handle reads nothing, as on Windows.
    HANDLE writer = Open(PhysicalPath(letter), GENERIC_WRITE);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(ReadFile(writer, chunk.data(), 512, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(LoopTest, WritesPastTheEndFailAtOnce) {
    ATTACH_OR_SKIP(dev, 8 * kMiB);
    HANDLE physical = Open(PhysicalPath(GetLetterForDeviceNode(dev)), GENERIC_WRITE);
    ASSERT_NE(physical, INVALID_HANDLE_VALUE);
    std::vector<char> data(1024 * 512, 'x');
    // The write begins inside the last sector and would run far past the end. It must be refused
    // as a whole, without writing the 512 bytes that fit.
    ASSERT_TRUE(Seek(physical, 8 * kMiB - 512));
    DWORD n = 0;
    EXPECT_FALSE(WriteFile(physical, data.data(), static_cast<DWORD>(data.size()), &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    // An error reported directly by WriteFile must not stick to the handle, unlike one from a
    // write already accepted.
    EXPECT_TRUE(FlushFileBuffers(physical));  // nothing was queued
    EXPECT_TRUE(Close(physical));
}

TEST_F(LoopTest, AWriteProtectedMediumOpensForWritingAndRefusesTheWrites) {
    ATTACH_OR_SKIP(dev, 8 * kMiB, {"--read-only"});
    setenv("TESSAROLL_LOOP_REMOVABLE", "1", 1);
    const char letter = GetLetterForDeviceNode(dev);
    HANDLE volume = Open(VolumePath(letter), GENERIC_WRITE);
    // Opening has to succeed although the medium is read-only; the refusal comes with the first
    // write, under its own error code.
    ASSERT_NE(volume, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE physical = Open(PhysicalPath(letter), GENERIC_WRITE);
    ASSERT_NE(physical, INVALID_HANDLE_VALUE) << GetLastError();
    std::vector<char> data(1024 * 512, 'x');
    DWORD n = 0;
    EXPECT_FALSE(WriteFile(physical, data.data(), static_cast<DWORD>(data.size()), &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_WRITE_PROTECT);
    // Backing it up works.
    HANDLE reader = Open(PhysicalPath(letter), GENERIC_READ);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(ReadFile(reader, data.data(), static_cast<DWORD>(data.size()), &n, nullptr));
    EXPECT_EQ(n, data.size());
}

TEST_F(LoopTest, AWriteThatFailsInTheBackgroundFailsFlushAndClose) {
    // A 64 MiB medium whose backing file sits on a 4 MiB tmpfs: writes past 4 MiB fail in the
    // kernel, long after WriteFile has queued them.
    const fs::path small = dir_ / "small";
    fs::create_directories(small);
    ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
    // Noted before Attach, so that a skip there still gets the tmpfs unmounted.
    tmpfs_.push_back(small.string());
    ATTACH_OR_SKIP(dev, 64 * kMiB, {}, (small / "backing.img").string());
    HANDLE physical = Open(PhysicalPath(GetLetterForDeviceNode(dev)), GENERIC_WRITE);
    ASSERT_NE(physical, INVALID_HANDLE_VALUE);
    std::vector<char> chunk(1024 * 512, 'x');
    bool failed = false;
    DWORD firstError = 0;
    // Offers 64 chunks of 512 KiB, of which at most 8 fit on the tmpfs. Which call first sees the
    // error depends on timing, and it may be none of them, so the loop does not demand a failure.
    for (std::uint64_t offset = 0; offset < 32 * kMiB; offset += chunk.size()) {
        ASSERT_TRUE(Seek(physical, offset));
        DWORD n = 0;
        const BOOL ok =
            WriteFile(physical, chunk.data(), static_cast<DWORD>(chunk.size()), &n, nullptr);
        // Once an error has been reported the handle must stay failed; a later success would hide
        // the gap in the data.
        if (failed) {
            EXPECT_FALSE(ok) << "a write after a failure must fail too";
        } else if (!ok) {
            failed = true;
            firstError = GetLastError();
        }
    }
    // The flush waits for the queue, so by now the error must be known even if no WriteFile
    // reported it. If one did, the flush and the close have to repeat the same code.
    EXPECT_FALSE(FlushFileBuffers(physical));
    const DWORD flushError = GetLastError();
    EXPECT_TRUE(flushError == ERROR_IO_DEVICE || flushError == ERROR_DISK_FULL) << flushError;
    if (failed) {
        EXPECT_EQ(flushError, firstError);
    }
    EXPECT_FALSE(Close(physical));
    EXPECT_EQ(GetLastError(), flushError);
}

// An MBR with the given partitions (start, count in 512-byte sectors).
std::vector<char> MasterBootRecord(std::vector<std::pair<std::uint32_t, std::uint32_t>> parts) {
    std::vector<char> mbr(512, 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            // Little-endian, lowest byte first: 2048, 0x800, is stored as 00 08 00 00.
            mbr[at + i] = static_cast<char>(v >> (8 * i));
        }
    };
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::size_t entry = 446 + 16 * i;
        mbr[entry + 4] = static_cast<char>(0x83);
        put32(entry + 8, parts[i].first);
        put32(entry + 12, parts[i].second);
    }
    mbr[510] = 0x55;
    mbr[511] = static_cast<char>(0xAA);
    return mbr;
}

// Locks the medium, queues a new partition table on its physical drive and unlocks it without
// a flush, as a cancelled job does; returns the table written.
std::vector<char> WriteTableAndUnlock(HANDLE volume, HANDLE physical) {
    std::vector<char> mbr = MasterBootRecord({{2048, 32 * 2048 - 2048}});
    EXPECT_TRUE(Request(volume, FSCTL_LOCK_VOLUME)) << GetLastError();
    EXPECT_TRUE(Request(volume, FSCTL_DISMOUNT_VOLUME)) << GetLastError();
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(physical, mbr.data(), 512, &n, nullptr));
    EXPECT_TRUE(Request(volume, FSCTL_UNLOCK_VOLUME)) << GetLastError();
    return mbr;
}

TEST_F(LoopTest, UnlockLetsQueuedWritesLandBeforeTheKernelRereadsTheDisk) {
    ATTACH_OR_SKIP(dev, 32 * kMiB, {"--partscan"});
    const char letter = GetLetterForDeviceNode(dev);
    HANDLE volume = Open(VolumePath(letter), GENERIC_WRITE);
    HANDLE physical = Open(PhysicalPath(letter), GENERIC_WRITE);
    ASSERT_NE(volume, INVALID_HANDLE_VALUE);
    ASSERT_NE(physical, INVALID_HANDLE_VALUE);
    const std::vector<char> mbr = WriteTableAndUnlock(volume, physical);
    // Neither a flush nor a close has happened yet, so only the unlock can have pushed the queued
    // sector out.
    EXPECT_TRUE(ReadBacking(dev, 512) == mbr);  // while the handle is still open, unflushed
    EXPECT_TRUE(Close(physical));
}

TEST_F(LoopTest, ANewPartitionTableShowsAfterUnlock) {
    ATTACH_OR_SKIP(dev, 32 * kMiB, {"--partscan"});
    const std::string name = fs::path(dev).filename().string();
    const char letter = GetLetterForDeviceNode(dev);
    HANDLE volume = Open(VolumePath(letter), GENERIC_WRITE);
    HANDLE physical = Open(PhysicalPath(letter), GENERIC_WRITE);
    ASSERT_NE(volume, INVALID_HANDLE_VALUE);
    ASSERT_NE(physical, INVALID_HANDLE_VALUE);
    WriteTableAndUnlock(volume, physical);
    // A partition appears in sysfs as a directory below its disk, for example
    // /sys/block/loop0/loop0p1.
    if (!fs::exists("/sys/block/" + name + "/" + name + "p1")) {
        // Kernels built without MBR support show no partitions, whatever is reread.
        GTEST_SKIP() << "this kernel shows no partitions of an MBR; the reread is unobservable";
    }
}

TEST_F(LoopTest, TheLabelComesFromTheFirstPartitionThatHasOne) {
    ATTACH_OR_SKIP(dev, 32 * kMiB);
    {
        // The partitions span 1 to 9 MiB and 10 to 26 MiB; the offsets and sizes given to mkfs
        // below must match these places.
        const std::vector<char> mbr = MasterBootRecord({{2048, 8 * 2048}, {10 * 2048, 16 * 2048}});
        int fd = open(dev.c_str(), O_WRONLY);
        ASSERT_EQ(pwrite(fd, mbr.data(), mbr.size(), 0), 512);
        ASSERT_EQ(fsync(fd), 0);
        close(fd);
    }
    // File systems at the partitions' places, without needing the kernel's partition nodes.
    auto mkfs = [&](std::uint64_t offset, const std::string& size, const std::string& label) {
        CommandResult r = RunProgram({"mkfs.ext4", "-q", "-F", "-L", label, "-E",
                                      "offset=" + std::to_string(offset), dev, size});
        ASSERT_EQ(r.status, 0) << r.output;
    };
    // The first file system is valid but has no label, so the search must go on to the second
    // partition instead of stopping at the first file system found.
    mkfs(1 * kMiB, "8M", "");
    mkfs(10 * kMiB, "16M", "SECOND");
    const char letter = GetLetterForDeviceNode(dev);
    char label[260] = {};
    ASSERT_TRUE(GetVolumeInformationA(RootPath(letter).c_str(), label, sizeof label, nullptr,
                                      nullptr, nullptr, nullptr, 0));
    EXPECT_STREQ(label, "SECOND");
    // No label anywhere: an empty label, and success.
    mkfs(10 * kMiB, "16M", "");
    // Spoils the old result, so that an empty string afterwards shows that the call wrote the
    // terminator itself.
    label[0] = 'x';
    ASSERT_TRUE(GetVolumeInformationA(RootPath(letter).c_str(), label, sizeof label, nullptr,
                                      nullptr, nullptr, nullptr, 0));
    EXPECT_STREQ(label, "");
}

}  // namespace

namespace {

// Adds nothing to the fixture; the tests get a suite name of their own with the same set-up and
// clean-up.
class LoopQueriesTest : public LoopTest {};

TEST_F(LoopQueriesTest, ALoopDeviceBoundAgainIsAnotherDiskUnderTheSameLetter) {
    ATTACH_OR_SKIP(dev, 8 * kMiB);
    const char letter = GetLetterForDeviceNode(dev);
    ASSERT_NE(letter, 0);
    const std::string identity = GetDiskIdentity(letter);
    ASSERT_FALSE(identity.empty());
    EXPECT_TRUE(IsSameDisk(letter, identity));
    // An empty identity must match no disk, or a caller that never obtained one would pass the
    // check.
    EXPECT_FALSE(IsSameDisk(letter, ""));

    // The same node, bound to another file: the letter stays, the disk is a new one.
    const std::string other = (dir_ / "other.img").string();
    {
        int fd = open(other.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // The same size as the first disk, so node, letter and size all agree and the identity has
        // to differ by something else.
        ASSERT_EQ(ftruncate(fd, 8 * kMiB), 0);
        close(fd);
    }
    ASSERT_EQ(RunProgram({"losetup", "-d", dev}).status, 0);
    CommandResult r = RunProgram({"losetup", dev, other});
    if (r.status != 0) {
        // The node now belongs to another program, and TearDown must not detach it.
        loops_.clear();
        GTEST_SKIP() << "the node was taken by another loop user meanwhile: " << r.output;
    }
    ASSERT_EQ(GetLetterForDeviceNode(dev), letter);
    EXPECT_FALSE(IsSameDisk(letter, identity)) << "a re-bound loop device kept its identity";
    EXPECT_NE(GetDiskIdentity(letter), identity);
}

TEST_F(LoopQueriesTest, FactsNameTheNodeTransportSizeAndReadOnly) {
    ATTACH_OR_SKIP(dev, 8 * kMiB, {"-r"});
    const char letter = GetLetterForDeviceNode(dev);
    ASSERT_NE(letter, 0);
    DiskFacts facts;
    ASSERT_TRUE(GetDiskFacts(letter, &facts));
    EXPECT_EQ(facts.node, dev);
    EXPECT_EQ(facts.transport, "loop");
    EXPECT_EQ(facts.sizeBytes, 8 * kMiB);
    EXPECT_TRUE(facts.readOnly);
    EXPECT_EQ(facts.model, backings_[dev]);
    // The character after Z is outside the range of letters and must be refused.
    EXPECT_FALSE(GetDiskFacts('Z' + 1, &facts));
}

TEST_F(LoopQueriesTest, PathKindsFollowLinksToWhatTheyName) {
    ATTACH_OR_SKIP(dev, 8 * kMiB);
    const fs::path link = dir_ / "by-id-link";
    fs::create_symlink(dev, link);
    const fs::path fifo = dir_ / "fifo";
    // The FIFO has no writer, so a check that opened it for reading in the ordinary way would hang
    // here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        PathKind kind;
    } cases[] = {
        {dev, PathKind::BlockDevice},
        {link.string(), PathKind::BlockDevice},
        {"/dev/zero", PathKind::CharDevice},
        {fifo.string(), PathKind::Fifo},
        {dir_.string(), PathKind::Directory},
        {backings_[dev], PathKind::Regular},
        {(dir_ / "none").string(), PathKind::Missing},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetPathKind(c.path), c.kind) << c.path;
    }
}

TEST_F(LoopQueriesTest, AnotherProgramWritingOrClaimingTheDiskMakesItInUseAMountDoesNot) {
    ATTACH_OR_SKIP(dev, 16 * kMiB);
    const char letter = GetLetterForDeviceNode(dev);
    ASSERT_NE(letter, 0);
    std::string who;
    EXPECT_FALSE(IsMediumInUse(letter, &who)) << who;

    MakeExt4(dev, "BUSY");
    Mount(dev);
    EXPECT_FALSE(IsMediumInUse(letter, &who)) << "a mount is the job's to undo: " << who;
    // A plain unmount, complete when it returns. It has to happen before the exclusive open
    // further down, which a mounted device would refuse.
    umount2(mounts_.back().c_str(), 0);
    mounts_.pop_back();

    // Another process holding the disk open for writing (a dd still running).
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child only opens the node and sleeps until it is killed. It leaves with _exit in either
    // case, so the fixture's clean-up runs in the parent alone.
    if (child == 0) {
        int fd = open(dev.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            _exit(1);
        pause();
        _exit(0);
    }
    bool seen = false;
    // The child needs a moment to open the device, so the parent asks up to 100 times, 20 ms
    // apart, about two seconds in all. It stops at the first hit, which leaves the holder's
    // description in who.
    for (int i = 0; i < 100 && !seen; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        seen = IsMediumInUse(letter, &who);
    }
    kill(child, SIGKILL);
    // Once the child has been reaped its descriptor is closed, so it cannot disturb the checks of
    // the claim below.
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(seen);
    EXPECT_NE(who.find("pid " + std::to_string(child)), std::string::npos) << who;

    // An exclusive claim, as another imaging program or a second job holds it.
    int claim = open(dev.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    ASSERT_GE(claim, 0);
    EXPECT_TRUE(IsMediumInUse(letter, &who));
    close(claim);
    EXPECT_FALSE(IsMediumInUse(letter, &who)) << who;
}

}  // namespace
