// Ordinary files: the image files of the jobs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "platform/linux/direct_stream.h"
#include "platform/linux/fd_io.h"
#include "platform/linux/handles.h"

namespace tessaroll::linux_platform {

namespace {

// Dirty data a writer may leave in the page cache before it waits for the kernel: keeps a
// back-up's progress honest and its memory use bounded.
constexpr std::uint64_t kWriteBackWindow = std::uint64_t{32} << 20;
// How far ahead of a sequential reader the kernel is asked to read.
constexpr std::uint64_t kReadAheadWindow = std::uint64_t{16} << 20;
// Direct I/O is used only where the file system asks no more alignment than this (our buffers
// are aligned to at least this much).
constexpr std::uint32_t kMaxDirectAlignment = 4096;
// A new file skips writing blocks of zeros this large (aligned in the file): they stay holes. A
// multiple of every direct-I/O alignment, so the data between holes still goes the direct way.
constexpr std::size_t kHoleBlock = std::size_t{64} << 10;

bool IsAllZero(const BYTE* data, std::size_t length) {
    // Word-wise: a back-up scans every byte it writes, at the medium's speed.
    std::size_t i = 0;
    for (; i + sizeof(std::uint64_t) <= length; i += sizeof(std::uint64_t)) {
        std::uint64_t word;
        std::memcpy(&word, data + i, sizeof word);
        if (word != 0)
            return false;
    }
    for (; i < length; ++i) {
        if (data[i] != 0)
            return false;
    }
    return true;
}

bool HasReadAccess(DWORD access) {
    return (access & (GENERIC_READ | FILE_READ_DATA)) != 0;
}
bool HasWriteAccess(DWORD access) {
    return (access & GENERIC_WRITE) != 0;
}

// Share modes as open-file-description locks on the whole file, so they hold between handles of
// this process and against any other program that takes such locks: a reader that lets others
// read takes a shared lock; a writer, or an open that lets nobody read, an exclusive one. (Writers
// that share writing are treated as exclusive too: stricter than Windows, never looser.)
DWORD TakeShareLock(int fd, bool readable, bool writable, DWORD access, DWORD share) {
    if (!HasReadAccess(access) && !HasWriteAccess(access)) {
        return ERROR_SUCCESS;  // attribute queries share with everyone
    }
    const bool exclusive = HasWriteAccess(access) || (share & FILE_SHARE_READ) == 0;
    struct flock fl = {};
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    int rc = 0;
    if (exclusive && !writable) {
        // A read-only descriptor cannot hold a write lock: test for any other holder, then
        // take the shared lock that at least keeps later exclusive opens out.
        fl.l_type = F_WRLCK;
        rc = fcntl(fd, F_OFD_GETLK, &fl);
        if (rc == 0 && fl.l_type != F_UNLCK) {
            return ERROR_SHARING_VIOLATION;
        }
        fl = {};
        fl.l_whence = SEEK_SET;
        fl.l_type = F_RDLCK;
        rc = fcntl(fd, F_OFD_SETLK, &fl);
    } else if (exclusive) {
        fl.l_type = F_WRLCK;
        rc = fcntl(fd, F_OFD_SETLK, &fl);
    } else if (readable) {
        fl.l_type = F_RDLCK;
        rc = fcntl(fd, F_OFD_SETLK, &fl);
    }
    if (rc == 0) {
        return ERROR_SUCCESS;
    }
    switch (errno) {
        case EAGAIN:
        case EACCES:
            return ERROR_SHARING_VIOLATION;
        case ENOLCK:
        case EINVAL:
        case EOPNOTSUPP:
        case ENOSYS:
            return ERROR_SUCCESS;  // a file system without locks: nothing to honour them with
        default:
            return Win32ErrorFromErrno(errno);
    }
}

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

// The alignment direct I/O on this file needs, or 0 where its file system offers none (tmpfs,
// kernels before 6.1) or needs more than our buffers give.
std::uint32_t DirectAlignment(int fd) {
    struct statx stx = {};
    if (statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &stx) != 0 ||
        (stx.stx_mask & STATX_DIOALIGN) == 0 || stx.stx_dio_offset_align == 0 ||
        stx.stx_dio_offset_align > kMaxDirectAlignment ||
        stx.stx_dio_mem_align > kMaxDirectAlignment) {
        return 0;
    }
    return stx.stx_dio_offset_align;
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
          directAlignment_(regular ? DirectAlignment(fd) : 0) {}

    ~FileObject() override {
        DropDirect();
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
        if (ReadDirect(data, length, got)) {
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
        // A back-up of a mostly empty medium is mostly zeros: blocks of them that were never
        // written over stay holes, and the file keeps its length by ExtendOverTrailingHole.
        const auto* bytes = static_cast<const BYTE*>(data);
        DWORD done = 0;
        while (done < length) {
            std::size_t skip = 0;
            while (length - done - skip >= kHoleBlock &&
                   IsHole(bytes + done + skip, position + skip)) {
                skip += kHoleBlock;
            }
            if (skip > 0) {
                position += skip;
                done += static_cast<DWORD>(skip);
                logicalEnd_ = std::max(logicalEnd_, position);
                continue;
            }
            // Data up to the next hole; a tail shorter than a block is written as it is.
            std::size_t run =
                std::min<std::size_t>(length - done, kHoleBlock - position % kHoleBlock);
            while (length - done - run >= kHoleBlock &&
                   !IsHole(bytes + done + run, position + run)) {
                run += kHoleBlock;
            }
            if (length - done - run < kHoleBlock) {
                run = length - done;
            }
            DWORD part = 0;
            const BOOL ok = WriteAtPosition(bytes + done, static_cast<DWORD>(run), &part);
            done += part;
            writtenEnd_ = std::max(writtenEnd_, position);
            logicalEnd_ = std::max(logicalEnd_, position);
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
            posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
        }
        return TRUE;
    }

    BOOL Close() override {
        Settle();
        if (sparse_) {
            ExtendOverTrailingHole();  // a failure is kept in error_ and reported below
        }
        DropDirect();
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

    // Lets queued direct writes land; a failure among them is kept for the next call.
    void Settle() override {
        if (stream_ && writing_) {
            if (DWORD err = stream_->Drain(); err != 0 && error_ == 0) {
                error_ = err;
            }
        }
    }

  private:
    // Writes at the current position, the direct way where it can, and moves the position on.
    BOOL WriteAtPosition(const void* data, DWORD length, DWORD* written) {
        *written = 0;
        if (DirectStream* stream = WriteStream(length)) {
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
        PaceWriteBack(position, total);
        position += total;
        *written = static_cast<DWORD>(total);
        if (error_ != 0) {
            return Fail(error_);
        }
        return TRUE;
    }

    // Whether a block of the new file at `offset` may stay a hole: aligned, beyond everything
    // written so far (a hole there reads as zeros), and all zeros.
    bool IsHole(const BYTE* data, std::uint64_t offset) const {
        return offset % kHoleBlock == 0 && offset >= writtenEnd_ && IsAllZero(data, kHoleBlock);
    }

    // Gives the file the length its writes gave it when the last of them was a hole. False (the
    // error kept in error_) when the length cannot be set.
    bool ExtendOverTrailingHole() {
        if (logicalEnd_ <= writtenEnd_) {
            return true;
        }
        Settle();
        struct stat st;
        if (fstat(fd_, &st) != 0) {
            error_ = error_ != 0 ? error_ : Win32ErrorFromErrno(errno);
            return false;
        }
        if (static_cast<std::uint64_t>(st.st_size) < logicalEnd_ &&
            ftruncate(fd_, static_cast<off_t>(logicalEnd_)) != 0) {
            error_ = error_ != 0 ? error_ : Win32ErrorFromErrno(errno);
            return false;
        }
        writtenEnd_ = logicalEnd_;
        return true;
    }

    // An image that is only read is read with O_DIRECT, several buffers ahead of the job: through
    // the page cache the same reads cost the kernel a copy and page bookkeeping per byte, time a
    // two-core machine then lacks for writing the medium. True when the read was served; false
    // sends the caller the ordinary way, also whenever the direct way fails for any reason (the
    // ordinary read then reports a real fault itself).
    bool ReadDirect(void* data, DWORD length, DWORD* got) {
        if (canWrite_ || directAlignment_ == 0 || directFailed_ || length == 0) {
            return false;
        }
        struct stat st;
        if (fstat(fd_, &st) != 0) {
            return false;
        }
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (position >= size) {
            return false;
        }
        if (!stream_ && (position % directAlignment_ != 0 || !OpenDirect(O_RDONLY))) {
            return false;
        }
        std::size_t n = 0;
        DWORD error = 0;
        if (!stream_->Read(data, length, position, size, &n, &error)) {
            return false;
        }
        if (error != 0) {
            DropDirect();
            directFailed_ = true;
            return false;
        }
        position += n;
        *got = static_cast<DWORD>(n);
        return true;
    }

    // A back-up is written with O_DIRECT and several writes in flight, like a medium: through the
    // page cache every byte is copied once more into freshly allocated pages, and a writer must
    // then pace the kernel's write-back itself to keep its progress honest. Null for a write the
    // direct way cannot take (unaligned, or a file system without direct I/O).
    DirectStream* WriteStream(DWORD length) {
        if (directAlignment_ == 0 || directFailed_ || position % directAlignment_ != 0 ||
            length % directAlignment_ != 0) {
            return nullptr;
        }
        if (!stream_ && !OpenDirect(O_WRONLY)) {
            return nullptr;
        }
        writing_ = true;
        return stream_.get();
    }

    bool OpenDirect(int access) {
        // The same file, even if it was renamed or replaced since it was opened.
        const std::string self = "/proc/self/fd/" + std::to_string(fd_);
        dfd_ = open(self.c_str(), access | O_DIRECT | O_CLOEXEC);
        if (dfd_ < 0) {
            directFailed_ = true;
            return false;
        }
        DirectStream::Options options;
        if (access == O_RDONLY) {
            options.writeDepth = 0;
        } else {
            options.readDepth = 0;
        }
        stream_ = std::make_unique<DirectStream>(dfd_, directAlignment_, options);
        return true;
    }

    void DropDirect() {
        stream_.reset();
        if (dfd_ >= 0) {
            close(dfd_);
            dfd_ = -1;
        }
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

    // Starts write-back of each window of written data once it is full, and waits for the one
    // before it: dirty data stays under two windows, and a write error surfaces soon.
    void PaceWriteBack(std::uint64_t offset, std::uint64_t length) {
        if (!regular_ || length == 0) {
            return;
        }
        if (dirtyBytes_ == 0) {
            dirtyBegin_ = offset;
            dirtyEnd_ = offset + length;
        } else {
            dirtyBegin_ = std::min(dirtyBegin_, offset);
            dirtyEnd_ = std::max(dirtyEnd_, offset + length);
        }
        dirtyBytes_ += length;
        if (dirtyBytes_ < kWriteBackWindow) {
            return;
        }
        if (previousEnd_ > previousBegin_) {
            SyncRange(
                previousBegin_, previousEnd_,
                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        }
        SyncRange(dirtyBegin_, dirtyEnd_, SYNC_FILE_RANGE_WRITE);
        previousBegin_ = dirtyBegin_;
        previousEnd_ = dirtyEnd_;
        dirtyBytes_ = 0;
    }

    void SyncRange(std::uint64_t begin, std::uint64_t end, unsigned flags) {
        if (sync_file_range(fd_, static_cast<off_t>(begin), static_cast<off_t>(end - begin),
                            flags) != 0) {
            // Not every file system or file supports it; only a real failure is kept.
            if (errno != EINVAL && errno != ESPIPE && errno != ENOSYS && errno != EOPNOTSUPP &&
                error_ == 0) {
                error_ = Win32ErrorFromErrno(errno);
            }
        }
    }

    int fd_;
    const bool canRead_;
    const bool canWrite_;
    const bool regular_;
    const bool sparse_;
    const std::uint32_t directAlignment_;  // 0: no direct I/O on this file
    std::uint64_t writtenEnd_ = 0;         // sparse: the end of the data really written
    std::uint64_t logicalEnd_ = 0;         // sparse: the end of every write, holes included
    DWORD error_ = 0;  // a failure the kernel reported for data already accepted
    std::uint64_t readEnd_ = 0;
    std::uint64_t readAhead_ = 0;
    std::uint64_t dirtyBegin_ = 0;
    std::uint64_t dirtyEnd_ = 0;
    std::uint64_t dirtyBytes_ = 0;
    std::uint64_t previousBegin_ = 0;
    std::uint64_t previousEnd_ = 0;
    int dfd_ = -1;  // O_DIRECT, behind stream_
    std::unique_ptr<DirectStream> stream_;
    bool writing_ = false;
    bool directFailed_ = false;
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
    int fd =
        OpenForDisposition(path, O_CLOEXEC | (lockWritable ? (read ? O_RDWR : O_WRONLY) : O_RDONLY),
                           disposition, &existed);
    if (fd < 0 && !write && lockWritable &&
        (errno == EACCES || errno == EROFS || errno == ETXTBSY)) {
        lockWritable = false;
        fd = OpenForDisposition(path, O_CLOEXEC | O_RDONLY, disposition, &existed);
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
    if (fstat(fd, &st) != 0) {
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
