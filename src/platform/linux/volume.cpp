// Volumes ("\\.\E:"): the requests about a disk (lock, dismount, unlock and queries), no data.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/access_mode.h"
#include "platform/linux/device_answers.h"
#include "platform/linux/drive_table.h"
#include "platform/linux/handles.h"
#include "platform/linux/sys_reader.h"

namespace tessaroll::linux_platform {

namespace {

// The disk's size in bytes as sysfs tells it (in 512-byte units whatever its sectors), for whoever
// may not open the disk.
std::uint64_t SysfsSize(const Drive& drive) {
    const std::string text = ReadTextFile("/sys/class/block/" + drive.disk.name + "/size");
    return std::strtoull(text.c_str(), nullptr, 10) * 512;
}

// The file systems on `drive`'s disk or its partitions, deepest first, so that a mount on top of
// another goes before it.
std::vector<MountEntry> MountsOfDisk(const Drive& drive) {
    std::set<std::uint64_t> devices;
    for (const BlockNode& n : ReadBlockNodes()) {
        if (n.disk == drive.disk.name) {
            devices.insert(n.dev);
        }
    }
    devices.insert(drive.disk.dev);
    std::vector<MountEntry> mounts;
    for (const MountEntry& m : ReadMounts()) {
        if (devices.count(m.dev) != 0 || devices.count(m.sourceDev) != 0) {
            mounts.push_back(m);
        }
    }
    std::sort(mounts.begin(), mounts.end(), [](const MountEntry& a, const MountEntry& b) {
        auto depth = [](const std::string& s) { return std::count(s.begin(), s.end(), '/'); };
        const std::string& x = a.mountPoint;
        const std::string& y = b.mountPoint;
        return depth(x) != depth(y) ? depth(x) > depth(y) : x > y;
    });
    return mounts;
}

class Volume : public HandleObject {
  public:
    // A volume opened for reading only serves a back-up, which leaves the medium as it found it:
    // what its dismount took off is mounted again when it is unlocked.
    Volume(Drive drive, bool readOnly) : drive_(std::move(drive)), readOnly_(readOnly) {}

    ~Volume() override {
        if (claimFd_ >= 0) {
            close(claimFd_);
        }
    }

    BOOL Control(DWORD code, void* out, DWORD outSize, DWORD* returned) override {
        switch (code) {
            case IOCTL_STORAGE_GET_DEVICE_NUMBER:
                return AnswerDeviceNumber(drive_.disk.dev, out, outSize, returned);
            case IOCTL_DISK_GET_DRIVE_GEOMETRY_EX: {
                int fd = OpenDisk();
                if (fd < 0) {
                    return FALSE;
                }
                BOOL ok = AnswerGeometry(fd, DriveTypeOf(drive_) == DRIVE_REMOVABLE, out, outSize,
                                         returned);
                close(fd);
                return ok;
            }
            case IOCTL_STORAGE_CHECK_VERIFY:
            case IOCTL_STORAGE_CHECK_VERIFY2: {
                int fd = OpenDisk();
                if (fd < 0) {
                    // The window runs as the user, who may not open the disk: its size in sysfs
                    // says as well whether a medium is in the drive (an empty one has none).
                    if (GetLastError() == ERROR_ACCESS_DENIED) {
                        return SysfsSize(drive_) > 0 ? TRUE : Fail(ERROR_NOT_READY);
                    }
                    return FALSE;
                }
                BOOL ok = AnswerMediumPresent(fd);
                close(fd);
                return ok;
            }
            case FSCTL_LOCK_VOLUME:
                return Lock();
            case FSCTL_DISMOUNT_VOLUME:
                return Dismount();
            case FSCTL_UNLOCK_VOLUME:
                return Unlock();
            default:
                return Fail(ERROR_INVALID_FUNCTION);
        }
    }

    PathKind Kind() const override { return PathKind::BlockDevice; }

    int RereadPartitionsByClaim(std::uint64_t dev) override {
        if (claimFd_ < 0 || dev != drive_.disk.dev) {
            return -1;
        }
        return ioctl(claimFd_, BLKRRPART) == 0 ? 0 : errno;
    }

    BOOL Close() override {
        if (claimFd_ >= 0) {
            close(claimFd_);  // a read-only claim: nothing to lose
            claimFd_ = -1;
        }
        return TRUE;
    }

  private:
    // Blocking open, so that an empty drive answers ENOMEDIUM.
    int OpenDisk() {
        int fd = open(drive_.node.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            FailErrno(errno);
        }
        return fd;
    }

    // The exclusive claim: the kernel refuses it while the disk or one of its partitions is
    // mounted or claimed by anyone else, and refuses mounts and other claims while we hold it.
    BOOL Claim(bool justUnmounted) {
        if (claimFd_ >= 0) {
            return TRUE;
        }
        // Right after an unmount the file system may still be letting go of the device.
        const int attempts = justUnmounted ? 40 : 1;
        for (int i = 0; i < attempts; ++i) {
            claimFd_ = open(drive_.node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NONBLOCK);
            if (claimFd_ >= 0) {
                return TRUE;
            }
            if (errno != EBUSY || i + 1 == attempts) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return FailErrno(errno);
    }

    // As on Windows, a volume that nobody uses can be locked while it is mounted, and one that
    // is in use cannot. Here the kernel grants the exclusive claim only to an unmounted disk, so
    // the lock takes idle file systems off first; an unlock without a dismount puts them back,
    // and a lock that fails leaves everything mounted as it was.
    BOOL Lock() {
        if (claimFd_ >= 0 || Claim(false)) {
            return TRUE;
        }
        if (GetLastError() != ERROR_BUSY) {
            return FALSE;
        }
        std::vector<MountEntry> mounts = MountsOfDisk();
        if (mounts.empty()) {
            return FALSE;  // claimed by someone else
        }
        const std::size_t before = unmounted_.size();
        auto putBack = [&] {
            std::vector<MountEntry> taken(unmounted_.begin() + static_cast<long>(before),
                                          unmounted_.end());
            unmounted_.resize(before);
            MountAgain(taken);
        };
        if (int err = Unmount(mounts); err != 0) {
            putBack();
            return FailErrno(err);
        }
        if (!Claim(true)) {
            const DWORD error = GetLastError();
            putBack();
            return Fail(error);
        }
        return TRUE;
    }

    BOOL Dismount() {
        std::vector<MountEntry> mounts = MountsOfDisk();
        if (int err = Unmount(mounts); err != 0) {
            return FailErrno(err);  // EBUSY: a file is open on it
        }
        dismounted_ = true;
        return Claim(!mounts.empty());
    }

    std::vector<MountEntry> MountsOfDisk() const { return linux_platform::MountsOfDisk(drive_); }

    // Unmounts in the order given, remembering each one taken off; 0 or the errno of the first
    // that stays (one already gone is no failure).
    int Unmount(const std::vector<MountEntry>& mounts) {
        for (const MountEntry& m : mounts) {
            if (umount2(m.mountPoint.c_str(), UMOUNT_NOFOLLOW) != 0) {
                if (errno != EINVAL && errno != ENOENT) {
                    return errno;
                }
            } else {
                unmounted_.push_back(m);
            }
        }
        return 0;
    }

    BOOL Unlock() {
        if (claimFd_ < 0) {
            return TRUE;  // issued on every Disk's end, locked or not
        }
        // What our own handles still queue must land before the kernel reads the disk anew.
        SettlePhysicalDrives(drive_.disk.dev);
        close(claimFd_);
        claimFd_ = -1;
        // A write or a wipe leaves what it dismounted to the desktop, like the new contents.
        if (dismounted_ && !readOnly_) {
            unmounted_.clear();
        }
        dismounted_ = false;
        // A back-up wrote nothing: the partitions the kernel knows are still the disk's, and
        // reading the table anew would only take them away under the mounts to come back.
        if (readOnly_) {
            return MountAgainAll();
        }
        int fd = open(drive_.node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            return FailErrno(errno);
        }
        int rc = ioctl(fd, BLKRRPART);
        int err = errno;
        close(fd);
        // Devices without partition support (a loop device without partscan) say EINVAL.
        if (rc != 0 && err != EINVAL && err != ENOTTY && err != ENOMEDIUM) {
            return FailErrno(err);
        }
        return MountAgainAll();
    }

    // What the lock and the dismount took off. What cannot be mounted again is the unlock's
    // failure, reported; the others still are.
    BOOL MountAgainAll() {
        std::vector<MountEntry> mounts;
        mounts.swap(unmounted_);
        const int failure = MountAgain(mounts);
        return failure == 0 ? TRUE : FailErrno(failure);
    }

    // `mounts` deepest first, as they were taken off: outermost first, each where it was, with
    // its options. A file system still letting go of its device is waited for (up to a second).
    // 0 or the errno of the first that failed.
    static int MountAgain(const std::vector<MountEntry>& mounts) {
        int failure = 0;
        for (auto m = mounts.rbegin(); m != mounts.rend(); ++m) {
            MountArguments args = MountArgumentsFor(*m);
            int err = 0;
            for (int attempt = 0; attempt < 40; ++attempt) {
                if (mount(m->source.c_str(), m->mountPoint.c_str(), m->fsType.c_str(), args.flags,
                          args.data.empty() ? nullptr : args.data.c_str()) == 0) {
                    err = 0;
                    break;
                }
                err = errno;
                if (err == EINVAL && !args.data.empty()) {
                    args.data.clear();  // an option the kernel shows but takes no more
                } else if (err == ENOENT || err == ENXIO || err == EBUSY) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(25));
                } else {
                    break;
                }
            }
            if (err != 0 && failure == 0) {
                failure = err;
            }
        }
        return failure;
    }

    const Drive drive_;
    const bool readOnly_;
    int claimFd_ = -1;
    std::vector<MountEntry> unmounted_;  // taken off by the lock or the dismount, deepest first
    bool dismounted_ = false;
};

}  // namespace

std::shared_ptr<HandleObject> OpenVolume(char letter, DWORD access) {
    std::optional<Drive> drive = FindDriveByLetter(letter);
    if (!drive) {
        Fail(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    // The volume carries no data, so it needs no descriptor: only the right to one. O_NONBLOCK
    // lets an empty card reader open, and write access is a permission check alone, so that a
    // write-protected card opens too (its writes fail on the physical drive later).
    int probe = open(drive->node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // An open for attributes alone asks for no right at all: the window, running as the user,
    // looks at media it may not read (their state then comes from sysfs and udev).
    const bool attributesOnly = !HasReadAccess(access) && !HasWriteAccess(access);
    if (probe >= 0) {
        close(probe);
    } else if (errno != ENOMEDIUM && errno != ENXIO &&
               !(attributesOnly && (errno == EACCES || errno == EPERM))) {
        FailErrno(errno);
        return nullptr;
    }
    if (HasWriteAccess(access) && faccessat(AT_FDCWD, drive->node.c_str(), W_OK, AT_EACCESS) != 0) {
        FailErrno(errno);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return std::make_shared<Volume>(std::move(*drive), !HasWriteAccess(access));
}

}  // namespace tessaroll::linux_platform

bool IsMediumMounted(char letter) {
    using namespace tessaroll::linux_platform;
    std::optional<Drive> drive = FindDriveByLetter(letter);
    return drive && !MountsOfDisk(*drive).empty();
}
