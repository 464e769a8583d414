// Ordinary files: the image files of the jobs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "platform/linux/access_mode.h"
#include "platform/linux/fd_io.h"
#include "platform/linux/file_direct.h"
#include "platform/linux/handles.h"
#include "platform/linux/path_kind.h"
#include "platform/linux/share_lock.h"
#include "platform/linux/sparse_layout.h"
#include "platform/linux/write_pacer.h"

namespace tessaroll::linux_platform {

namespace {

// How far ahead of a sequential reader the kernel is asked to read.
constexpr std::uint64_t kReadAheadWindow = std::uint64_t{16} << 20;

// Windows tells a missing file from a missing folder; Linux says ENOENT for both.
bool ParentExists(const char* path) {
    std::string parent(path);
    const std::size_t slash = parent.rfind('/');
    if (slash == std::string::npos) {
        return true;  // the working directory
    }
    parent.resize(slash == 0 ? 1 : slash);
    struct stat st;
    return stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class FileObject : public HandleObject {
  public:
    // `sparse`: the file is new (or was just emptied), so whatever has not been written reads as
    // zeros and runs of zeros need not be written.
    FileObject(int fd, DWORD access, bool regular, bool sparse)
        : fd_(fd),
          canRead_(HasReadAccess(access)),
          canWrite_(HasWriteAccess(access)),
          regular_(regular),
          sparse_(sparse && regular && HasWriteAccess(access)),
          direct_(fd, regular ? DirectAlignment(fd) : 0) {}

    ~FileObject() override {
        direct_.Drop();
        if (fd_ >= 0) {
            close(fd_);
        }
    }

    BOOL Read(void* data, DWORD length, DWORD* got) override {
        if (!canRead_) {
            return Fail(ERROR_ACCESS_DENIED);
        }
        if (sparse_ && !ExtendOverTrailingHole()) {
            return Fail(error_);
        }
        // Only a file that is never written is read the direct way.
        if (!canWrite_ &&
            direct_.Read(data, length, position,
                         ReadAheadLimit(std::numeric_limits<std::uint64_t>::max(), length), got)) {
            position += *got;
            return TRUE;
        }
        Settle();  // reads see what was written
        HintReadAhead(length);
        std::size_t total = 0;
        if (int err = ReadAll(fd_, data, length, position, &total); err != 0) {
            *got = static_cast<DWORD>(total);
            return FailErrno(err);
        }
        position += total;
        *got = static_cast<DWORD>(total);
        return TRUE;
    }

    BOOL Write(const void* data, DWORD length, DWORD* written) override {
        *written = 0;
        if (!canWrite_) {
            return Fail(ERROR_ACCESS_DENIED);
        }
        if (error_ != 0) {
            return Fail(error_);
        }
        if (length == 0) {
            return TRUE;
        }
        if (!sparse_) {
            return WriteAtPosition(data, length, written);
        }
        // Holes keep their length by ExtendOverTrailingHole.
        const auto* bytes = static_cast<const BYTE*>(data);
        DWORD done = 0;
        while (done < length) {
            const std::size_t skip = layout_.HoleRun(bytes + done, length - done, position);
            if (skip > 0) {
                position += skip;
                done += static_cast<DWORD>(skip);
                layout_.Skipped(position);
                continue;
            }
            const std::size_t run = layout_.DataRun(bytes + done, length - done, position);
            DWORD part = 0;
            const BOOL ok = WriteAtPosition(bytes + done, static_cast<DWORD>(run), &part);
            done += part;
            layout_.Written(position);
            if (!ok) {
                *written = done;
                return FALSE;
            }
        }
        *written = done;
        return TRUE;
    }

    BOOL Size(std::uint64_t* size) override {
        Settle();  // the size includes what is still queued
        if (sparse_ && !ExtendOverTrailingHole()) {
            return Fail(error_);
        }
        struct stat st;
        if (fstat(fd_, &st) != 0) {
            return FailErrno(errno);
        }
        *size = static_cast<std::uint64_t>(st.st_size);
        return TRUE;
    }

    BOOL Flush() override {
        if (!canWrite_) {
            return Fail(ERROR_ACCESS_DENIED);
        }
        Settle();
        if (sparse_ && !ExtendOverTrailingHole()) {
            return Fail(error_);
        }
        if (error_ != 0) {
            return Fail(error_);
        }
        if (fdatasync(fd_) != 0) {
            if (errno == EINVAL || errno == EROFS) {
                return TRUE;  // pipes and special files have nothing to make durable
            }
            error_ = Win32ErrorFromErrno(errno);
            return Fail(error_);
        }
        if (regular_) {
            // A read-back check must read the disk, not the pages this process just wrote: they
            // are clean now and can go.
            evictionFailed_ = posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED) != 0;
        }
        return TRUE;
    }

    bool ReadsBypassCache() const override { return !evictionFailed_; }

    BOOL Close() override {
        Settle();
        if (sparse_) {
            ExtendOverTrailingHole();  // a failure is kept in error_ and reported below
        }
        direct_.Drop();
        const int fd = fd_;
        fd_ = -1;
        if (close(fd) != 0 && errno != EINTR) {
            return FailErrno(errno);
        }
        if (canWrite_ && error_ != 0) {
            return Fail(error_);
        }
        return TRUE;
    }

    PathKind Kind() const override { return fd_ >= 0 ? PathKindOfFd(fd_) : PathKind::Unknown; }

    // Lets queued direct writes land; a failure among them is kept for the next call.
    void Settle() override { Keep(direct_.Drain()); }

  private:
    void Keep(DWORD error) {
        if (error != 0 && error_ == 0) {
            error_ = error;
        }
    }

    // Writes at the current position, the direct way where it can, and moves the position on.
    BOOL WriteAtPosition(const void* data, DWORD length, DWORD* written) {
        *written = 0;
        if (DirectStream* stream = direct_.WriteStream(position, length)) {
            if (DWORD err = stream->Write(data, length, position); err != 0) {
                error_ = err;
                return Fail(error_);
            }
            position += length;
            *written = length;
            return TRUE;
        }
        Settle();  // an unaligned write lands after the queued ones
        if (error_ != 0) {
            return Fail(error_);
        }
        std::size_t total = 0;
        if (int err = WriteAll(fd_, data, length, position, &total); err != 0) {
            *written = static_cast<DWORD>(total);
            return FailErrno(err);
        }
        if (regular_) {
            Keep(pacer_.Wrote(fd_, position, total));
        }
        position += total;
        *written = static_cast<DWORD>(total);
        if (error_ != 0) {
            return Fail(error_);
        }
        return TRUE;
    }

    // Gives the file the length its writes gave it when the last of them was a hole. False (the
    // error kept in error_) when the length cannot be set.
    bool ExtendOverTrailingHole() {
        if (!layout_.EndsInHole()) {
            return true;
        }
        Settle();
        struct stat st;
        if (fstat(fd_, &st) != 0) {
            Keep(Win32ErrorFromErrno(errno));
            return false;
        }
        if (static_cast<std::uint64_t>(st.st_size) < layout_.logicalEnd() &&
            ftruncate(fd_, static_cast<off_t>(layout_.logicalEnd())) != 0) {
            Keep(Win32ErrorFromErrno(errno));
            return false;
        }
        layout_.Extended();
        return true;
    }

    void HintReadAhead(DWORD length) {
        if (!regular_ || position != readEnd_) {
            readAhead_ = position;  // not sequential: start hinting afresh from here
        }
        readEnd_ = position + length;
        if (readAhead_ < readEnd_ + kReadAheadWindow / 2) {
            const std::uint64_t from = std::max(readAhead_, position);
            posix_fadvise(fd_, static_cast<off_t>(from), static_cast<off_t>(kReadAheadWindow),
                          POSIX_FADV_WILLNEED);
            readAhead_ = from + kReadAheadWindow;
        }
    }

    int fd_;
    const bool canRead_;
    const bool canWrite_;
    const bool regular_;
    const bool sparse_;
    FileDirect direct_;
    SparseLayout layout_;
    WritePacer pacer_;
    DWORD error_ = 0;  // a failure the kernel reported for data already accepted
    bool evictionFailed_ = false;
    std::uint64_t readEnd_ = 0;
    std::uint64_t readAhead_ = 0;
};

}  // namespace

namespace {

// open(2) for a disposition; `existed` tells whether the file was there before.
int OpenForDisposition(const char* path, int flags, DWORD disposition, bool* existed) {
    *existed = false;
    switch (disposition) {
        case CREATE_NEW:
            return open(path, flags | O_CREAT | O_EXCL, 0666);
        case CREATE_ALWAYS:
        case OPEN_ALWAYS:
            // Two steps, so that we know whether the file was there (ERROR_ALREADY_EXISTS) and
            // never empty a file before its share lock is ours.
            for (int attempt = 0; attempt < 8; ++attempt) {
                int fd = open(path, flags | O_CREAT | O_EXCL, 0666);
                if (fd >= 0 || errno != EEXIST) {
                    return fd;
                }
                fd = open(path, flags);
                if (fd >= 0 || errno != ENOENT) {
                    *existed = fd >= 0;
                    return fd;
                }
            }
            return -1;
        case OPEN_EXISTING:
        case TRUNCATE_EXISTING:
            return open(path, flags);
        default:
            errno = EINVAL;
            return -1;
    }
}

}  // namespace

std::shared_ptr<HandleObject> OpenOrdinaryFile(const char* path, DWORD access, DWORD share,
                                               DWORD disposition) {
    const bool read = HasReadAccess(access);
    const bool write = HasWriteAccess(access);
    // A reader that lets nobody else read needs a write lock, which only a writable descriptor
    // can hold; it never writes through it (access is checked on every call). Where the file
    // cannot be opened for writing, it makes do with a read-only one.
    bool lockWritable = write || (read && (share & FILE_SHARE_READ) == 0);
    bool existed = false;
    // Non-blocking, so that a FIFO swapped in under the name cannot hold the open forever; the
    // caller looks at what was opened (GetHandleKind) before it reads anything.
    int fd = OpenForDisposition(
        path, O_CLOEXEC | O_NONBLOCK | (lockWritable ? (read ? O_RDWR : O_WRONLY) : O_RDONLY),
        disposition, &existed);
    if (fd < 0 && !write && lockWritable &&
        (errno == EACCES || errno == EROFS || errno == ETXTBSY)) {
        lockWritable = false;
        fd = OpenForDisposition(path, O_CLOEXEC | O_NONBLOCK | O_RDONLY, disposition, &existed);
    }
    const bool truncate =
        disposition == TRUNCATE_EXISTING || (disposition == CREATE_ALWAYS && existed);
    if (fd < 0) {
        FailErrno(errno);
        if (errno == ENOENT && !ParentExists(path)) {
            Fail(ERROR_PATH_NOT_FOUND);
        }
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        FailErrno(errno);
        close(fd);
        return nullptr;
    }
    if (S_ISDIR(st.st_mode)) {
        close(fd);
        Fail(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    const DWORD lockError = TakeShareLock(fd, read, lockWritable, access, share);
    if (lockError != ERROR_SUCCESS) {
        close(fd);
        Fail(lockError);
        return nullptr;
    }
    const bool regular = S_ISREG(st.st_mode);
    if (truncate && regular) {
        if (!write) {
            close(fd);
            Fail(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        if (ftruncate(fd, 0) != 0) {
            FailErrno(errno);
            close(fd);
            return nullptr;
        }
    }
    if (read && regular) {
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    // Only a file that starts empty may leave holes for zeros it is given.
    const bool startsEmpty = disposition == CREATE_NEW || disposition == CREATE_ALWAYS ||
                             disposition == TRUNCATE_EXISTING ||
                             (!existed && disposition == OPEN_ALWAYS);
    return std::make_shared<FileObject>(fd, access, regular, startsEmpty && regular);
}

}  // namespace tessaroll::linux_platform
