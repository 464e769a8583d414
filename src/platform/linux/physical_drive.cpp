// Physical drives ("\\.\PhysicalDriveN"): the sectors of a whole disk.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "platform/linux/access_mode.h"
#include "platform/linux/device_answers.h"
#include "platform/linux/direct_stream.h"
#include "platform/linux/drive_table.h"
#include "platform/linux/fd_io.h"
#include "platform/linux/handles.h"

namespace tessaroll::linux_platform {

namespace {

std::uint64_t DeviceSizeOf(int fd, int* err) {
    std::uint64_t size = 0;
    *err = ioctl(fd, BLKGETSIZE64, &size) == 0 ? 0 : errno;
    return size;
}

// Opening a disk for writing fails for a medium whose write protection is on; Windows lets
// such an open through and fails the writes, so that is the error the writes report.
DWORD WriteOpenError(int err, int readOnlyFd) {
    int readOnly = 0;
    if ((err == EACCES || err == EROFS || err == EPERM) && readOnlyFd >= 0 &&
        ioctl(readOnlyFd, BLKROGET, &readOnly) == 0 && readOnly != 0) {
        return ERROR_WRITE_PROTECT;
    }
    return Win32ErrorFromErrno(err);
}

class PhysicalDrive : public HandleObject {
  public:
    PhysicalDrive(Drive drive, DWORD access, int fd, bool fdWritable, bool unbuffered)
        : drive_(std::move(drive)),
          canRead_(HasReadAccess(access)),
          canWrite_(HasWriteAccess(access)),
          unbuffered_(unbuffered),
          fd_(fd),
          fdWritable_(fdWritable) {
        int blockSize = 0;
        if (ioctl(fd_, BLKSSZGET, &blockSize) == 0 && blockSize > 0) {
            blockSize_ = static_cast<std::uint32_t>(blockSize);
        }
    }

    ~PhysicalDrive() override {
        KeepTally();
        stream_.reset();
        if (dfd_ >= 0) {
            close(dfd_);
        }
        if (ufd_ >= 0) {
            close(ufd_);
        }
        if (fd_ >= 0) {
            close(fd_);
        }
    }

    BOOL Read(void* data, DWORD length, DWORD* got) override {
        if (!canRead_) {
            return Fail(ERROR_ACCESS_DENIED);
        }
        int err = 0;
        const std::uint64_t size = DeviceSizeOf(fd_, &err);
        if (err != 0) {
            return FailErrno(err);
        }
        if (position >= size || length == 0) {
            return TRUE;  // like a file: nothing more at the end
        }
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(length, size - position));
        if (unbuffered_) {
            std::size_t n = 0;
            if (std::optional<DWORD> error = Unbuffered(data, wanted, false, &n)) {
                if (*error != 0) {
                    return Fail(*error);
                }
                position += n;
                *got = static_cast<DWORD>(n);
                return TRUE;
            }
        }
        if (DirectStream* stream = Stream(false)) {
            std::size_t n = 0;
            DWORD error = 0;
            if (stream->Read(data, wanted, position, ReadAheadLimit(size, wanted), &n, &error)) {
                if (error != 0) {
                    return Fail(error);
                }
                position += n;
                *got = static_cast<DWORD>(n);
                return TRUE;
            }
        }
        // Unaligned: read through the page cache, after anything queued has landed.
        Quiesce();
        std::size_t total = 0;
        if (int err = ReadAll(fd_, data, wanted, position, &total); err != 0) {
            return FailErrno(err);
        }
        position += total;
        *got = static_cast<DWORD>(total);
        return TRUE;
    }

    BOOL Write(const void* data, DWORD length, DWORD* written) override {
        if (!canWrite_) {
            return Fail(ERROR_ACCESS_DENIED);
        }
        if (lost_ != 0) {
            return Fail(lost_);
        }
        if (length == 0) {
            return TRUE;
        }
        // Some kernels open a read-only disk for writing and refuse only the writes; a queued
        // write would report that far too late.
        int readOnly = 0;
        if (ioctl(fd_, BLKROGET, &readOnly) == 0 && readOnly != 0) {
            return Fail(ERROR_WRITE_PROTECT);
        }
        if (DWORD error = EnsureWritable(); error != 0) {
            return Fail(error);
        }
        int err = 0;
        const std::uint64_t size = DeviceSizeOf(fd_, &err);
        if (err != 0) {
            return FailErrno(err);
        }
        // Checked now because a queued write could only fail later, far from its caller.
        if (position > size || length > size - position) {
            return Fail(ERROR_DISK_FULL);
        }
        if (unbuffered_) {
            std::size_t n = 0;
            if (std::optional<DWORD> error =
                    Unbuffered(const_cast<void*>(data), length, true, &n)) {
                syncLanded_ += n;
                if (*error != 0) {
                    syncFirstFailed_ = std::min(syncFirstFailed_, position + n);
                    return Fail(*error);
                }
                position += length;
                *written = length;
                return TRUE;
            }
        }
        if (position % blockSize_ == 0 && length % blockSize_ == 0) {
            if (DirectStream* stream = Stream(true)) {
                if (DWORD error = stream->Write(data, length, position); error != 0) {
                    return Fail(error);
                }
                position += length;
                *written = length;
                return TRUE;
            }
        }
        // Unaligned pieces go through the page cache, in order after what is queued.
        if (stream_) {
            if (DWORD error = stream_->Drain(); error != 0) {
                return Fail(error);
            }
            stream_->ResetReads();
        }
        std::size_t total = 0;
        cached_ = true;
        err = WriteAll(fd_, data, length, position, &total);
        syncLanded_ += total;
        if (err != 0) {
            syncFirstFailed_ = std::min(syncFirstFailed_, position + total);
            return FailErrno(err);
        }
        position += length;
        *written = length;
        return TRUE;
    }

    bool WriteTally(std::uint64_t* landedBytes, std::uint64_t* firstFailedOffset) override {
        if (stream_) {
            stream_->Drain();  // its error, if any, stays for the next call
        }
        std::uint64_t landed = 0;
        std::uint64_t failed = UINT64_MAX;
        if (stream_) {
            stream_->Tally(&landed, &failed);
        }
        *landedBytes = keptLanded_ + syncLanded_ + landed;
        *firstFailedOffset = std::min({keptFirstFailed_, syncFirstFailed_, failed});
        return true;
    }

    BOOL Size(std::uint64_t* size) override {
        int err = 0;
        *size = DeviceSizeOf(fd_, &err);
        return err == 0 ? TRUE : FailErrno(err);
    }

    BOOL Flush() override {
        if (!canWrite_) {
            return Fail(ERROR_ACCESS_DENIED);
        }
        if (lost_ != 0) {
            return Fail(lost_);
        }
        if (stream_) {
            if (DWORD error = stream_->Drain(); error != 0) {
                return Fail(error);
            }
            // A flush ends a job's writing: the check reads through a handle of its own, and with
            // many media the idle write buffers of each would add up.
            stream_->ReleaseWriteBuffers();
        }
        if (fdatasync(fd_) != 0) {
            // Kept: after a failed flush the kernel may call the next one clean although the
            // data never reached the device.
            lost_ = Win32ErrorFromErrno(errno);
            return Fail(lost_);
        }
        // What went through the page cache would be read back from it: the check would compare
        // the cache with itself. The pages are clean now, so they can go.
        if (cached_) {
            if (ioctl(fd_, BLKFLSBUF, 0) == 0) {
                cached_ = false;
            } else {
                evictionFailed_ = true;
            }
        }
        return TRUE;
    }

    // Reads see the device: direct I/O, or a page cache emptied of every write since.
    bool ReadsBypassCache() const override { return !cached_ && !evictionFailed_; }

    BOOL Control(DWORD code, void* out, DWORD outSize, DWORD* returned) override {
        switch (code) {
            case IOCTL_DISK_GET_DRIVE_GEOMETRY_EX:
                return AnswerGeometry(fd_, DriveTypeOf(drive_) == DRIVE_REMOVABLE, out, outSize,
                                      returned);
            case IOCTL_STORAGE_GET_DEVICE_NUMBER:
                return AnswerDeviceNumber(drive_.disk.dev, out, outSize, returned);
            case IOCTL_STORAGE_CHECK_VERIFY:
            case IOCTL_STORAGE_CHECK_VERIFY2:
                return AnswerMediumPresent(fd_);
            case IOCTL_DISK_UPDATE_PROPERTIES:
                return RereadPartitions();
            default:
                return Fail(ERROR_INVALID_FUNCTION);
        }
    }

    BOOL Close() override {
        DWORD error = 0;
        if (stream_) {
            error = stream_->Drain();
            KeepTally();
            stream_.reset();
        }
        if (dfd_ >= 0 && close(dfd_) != 0 && errno != EINTR && error == 0) {
            error = Win32ErrorFromErrno(errno);
        }
        dfd_ = -1;
        if (ufd_ >= 0) {
            close(ufd_);
            ufd_ = -1;
        }
        if (close(fd_) != 0 && errno != EINTR && error == 0) {
            error = Win32ErrorFromErrno(errno);
        }
        fd_ = -1;
        if (error == 0 && canWrite_) {
            error = lost_;
        }
        return error == 0 ? TRUE : Fail(error);
    }

    std::uint64_t PhysicalDev() const override { return drive_.disk.dev; }
    PathKind Kind() const override { return PathKind::BlockDevice; }

    void Settle() override { Quiesce(); }

  private:
    // The kernel reads the table from the device, so what is queued lands first. It refuses
    // (EBUSY) while one of the disk's partitions is open, and, from any other descriptor, while
    // someone holds an exclusive claim on the disk: the job's own locked volume does, and then
    // the request goes through that claim. A prober that opens the new partition for a moment
    // (udev's blkid) is waited out.
    BOOL RereadPartitions() {
        if (stream_) {
            if (DWORD error = stream_->Drain(); error != 0) {
                return Fail(error);
            }
            stream_->ResetReads();
        }
        for (int attempt = 0;; ++attempt) {
            int err = ioctl(fd_, BLKRRPART) == 0 ? 0 : errno;
            if (err == EBUSY) {
                if (const int answer = RereadPartitionsThroughClaim(drive_.disk.dev); answer >= 0) {
                    err = answer;
                }
            }
            // A disk without partitions of its own (a loop device without partition scanning)
            // has no table to read anew.
            if (err == 0 || err == EINVAL || err == ENOTTY) {
                return TRUE;
            }
            if (err != EBUSY || attempt == 20) {
                return FailErrno(err);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }

    // Queued writes landed (their errors stay sticky) and no read-ahead in flight.
    void Quiesce() {
        if (stream_) {
            stream_->Drain();
            stream_->ResetReads();
        }
    }

    // Write opens refused while the disk was still mounted are retried at the first write, when
    // the job has dismounted it.
    DWORD EnsureWritable() {
        if (fdWritable_) {
            return 0;
        }
        // Through the descriptor, not the node: the disk checked at the open is the one written.
        int fd = Reopen(fd_, O_RDWR);
        if (fd < 0) {
            return WriteOpenError(errno, fd_);
        }
        if (stream_) {
            // Its descriptor is read-only; the next transfer opens a writable one.
            Quiesce();
            KeepTally();
            stream_.reset();
            close(dfd_);
            dfd_ = -1;
        }
        close(fd_);  // read-only: nothing to lose
        fd_ = fd;
        fdWritable_ = true;
        return 0;
    }

    // The O_DIRECT engine, opened at the first aligned transfer; null where the device refuses
    // O_DIRECT, and then everything goes through the page cache.
    // Before a stream goes: what became of its writes stays counted.
    void KeepTally() {
        if (!stream_) {
            return;
        }
        std::uint64_t landed = 0;
        std::uint64_t failed = UINT64_MAX;
        stream_->Tally(&landed, &failed);
        keptLanded_ += landed;
        keptFirstFailed_ = std::min(keptFirstFailed_, failed);
    }

    DirectStream* Stream(bool forWrite) {
        if (stream_ && (!forWrite || dfdWritable_)) {
            return stream_.get();
        }
        if (directUnsupported_) {
            return nullptr;
        }
        if (stream_) {
            Quiesce();
            KeepTally();
            stream_.reset();
            close(dfd_);
            dfd_ = -1;
        }
        dfd_ = Reopen(fd_, (fdWritable_ ? O_RDWR : O_RDONLY) | O_DIRECT);
        if (dfd_ < 0) {
            directUnsupported_ = errno == EINVAL;
            return nullptr;
        }
        dfdWritable_ = fdWritable_;
        stream_ = std::make_unique<DirectStream>(dfd_, blockSize_);
        return stream_.get();
    }

    // One aligned transfer at the position through O_DIRECT, waiting for the device: what it
    // answers is what the medium holds, not what a queue or read-ahead buffer holds. Empty when
    // the transfer cannot go that way (unaligned, or no O_DIRECT); else 0 or the Win32 error.
    std::optional<DWORD> Unbuffered(void* data, std::size_t length, bool isWrite,
                                    std::size_t* moved) {
        if (position % blockSize_ != 0 || length % blockSize_ != 0 || length == 0) {
            return std::nullopt;
        }
        if (ufd_ >= 0 && isWrite && !ufdWritable_) {
            close(ufd_);
            ufd_ = -1;
        }
        if (ufd_ < 0) {
            ufd_ =
                open(drive_.node.c_str(), (fdWritable_ ? O_RDWR : O_RDONLY) | O_DIRECT | O_CLOEXEC);
            if (ufd_ < 0) {
                return std::nullopt;
            }
            ufdWritable_ = fdWritable_;
        }
        // Whatever was queued the other way lands first, so the order of transfers holds.
        if (stream_) {
            if (DWORD error = stream_->Drain(); error != 0) {
                return error;
            }
            stream_->ResetReads();
        }
        const std::size_t alignment = std::max<std::size_t>(blockSize_, 4096);
        const std::size_t rounded = (length + alignment - 1) / alignment * alignment;
        std::unique_ptr<void, decltype(&std::free)> bounce(std::aligned_alloc(alignment, rounded),
                                                           &std::free);
        if (!bounce) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        int err = 0;
        if (isWrite) {
            std::memcpy(bounce.get(), data, length);
            err = WriteAll(ufd_, bounce.get(), length, position, moved);
        } else {
            err = ReadAll(ufd_, bounce.get(), length, position, moved);
            std::memcpy(data, bounce.get(), *moved);
        }
        return err == 0 ? DWORD{0} : Win32ErrorFromErrno(err);
    }

    const Drive drive_;
    const bool canRead_;
    const bool canWrite_;
    const bool unbuffered_;  // FILE_FLAG_NO_BUFFERING: every transfer synchronous and direct
    int ufd_ = -1;           // O_DIRECT, for the unbuffered transfers
    bool ufdWritable_ = false;
    int fd_;  // for requests and unaligned transfers
    bool fdWritable_;
    int dfd_ = -1;  // O_DIRECT, behind stream_
    bool dfdWritable_ = false;
    bool directUnsupported_ = false;
    std::uint32_t blockSize_ = 512;
    std::unique_ptr<DirectStream> stream_;
    // What became of the writes (GetWriteTally): those through streams gone, and the ones made
    // with the call.
    std::uint64_t keptLanded_ = 0;
    std::uint64_t keptFirstFailed_ = UINT64_MAX;
    std::uint64_t syncLanded_ = 0;
    std::uint64_t syncFirstFailed_ = UINT64_MAX;
    DWORD lost_ = 0;       // a failed flush: written data may not be on the device
    bool cached_ = false;  // written through the page cache since the last eviction
    bool evictionFailed_ = false;
};

}  // namespace

std::shared_ptr<HandleObject> OpenPhysicalDrive(int number, DWORD access, DWORD flags) {
    std::optional<Drive> drive = FindDriveByNumber(number);
    if (!drive) {
        Fail(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    const char* node = drive->node.c_str();
    int fd = -1;
    bool writable = false;
    if (HasWriteAccess(access)) {
        fd = open(node, O_RDWR | O_CLOEXEC);
        writable = fd >= 0;
        // A mounted disk may refuse writers (EBUSY) until the job has dismounted it, and a
        // write-protected one refuses them for good; both still open for reading now, and the
        // first write tries again and reports.
        if (fd < 0 && (errno == EBUSY || errno == EROFS || errno == EACCES || errno == EPERM)) {
            const int writeErr = errno;
            fd = open(node, O_RDONLY | O_CLOEXEC);
            if (fd >= 0 && writeErr != EBUSY &&
                WriteOpenError(writeErr, fd) != ERROR_WRITE_PROTECT) {
                close(fd);
                fd = -1;
                errno = writeErr;
            }
        }
    } else {
        // Attribute-only opens must work on an empty drive too.
        const int flags = HasReadAccess(access) ? O_RDONLY : O_RDONLY | O_NONBLOCK;
        fd = open(node, flags | O_CLOEXEC);
    }
    if (fd < 0) {
        FailErrno(errno);
        return nullptr;
    }
    // The node was looked up by name: it must still be the disk the table named, or a node
    // replaced since would be read and written in its place.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != drive->disk.dev) {
        close(fd);
        Fail(ERROR_DEV_NOT_EXIST);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return std::make_shared<PhysicalDrive>(std::move(*drive), access, fd, writable,
                                           (flags & FILE_FLAG_NO_BUFFERING) != 0);
}

}  // namespace tessaroll::linux_platform
