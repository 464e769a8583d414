// The file a back-up writes until it is complete and checked. It lives in the target's folder,
// which is held open from the start: the file is named there (or nowhere) and never in a folder
// that took the old folder's name since. Where the file system offers O_TMPFILE it has no name at
// all until it is committed, so nothing is left behind by a kill or a power cut.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "platform/linux/fd_io.h"
#include "platform/linux/handles.h"
#include "platform/linux/pending_file.h"

namespace tessaroll::linux_platform {

namespace {

constexpr char kPartTag[] = ".tessaroll-";
constexpr char kPartEnd[] = ".part";
// ".tessaroll-" + 8 hex digits + ".part"
constexpr std::size_t kPartSuffix = sizeof kPartTag - 1 + 8 + sizeof kPartEnd - 1;

// The start of every part name for `base`: short enough that the whole name fits in NAME_MAX,
// cut between characters, never inside one of UTF-8's.
std::string PartPrefix(const std::string& base) {
    std::size_t keep = std::min(base.size(), std::size_t{NAME_MAX} - kPartSuffix);
    while (keep > 0 && keep < base.size() &&
           (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) {
        --keep;
    }
    return base.substr(0, keep) + kPartTag;
}

std::string NewPartName(const std::string& base) {
    static thread_local std::mt19937 random{std::random_device{}()};
    char tag[16];
    std::snprintf(tag, sizeof tag, "%08x", static_cast<unsigned>(random()));
    return PartPrefix(base) + tag + kPartEnd;
}

bool IsPartNameOf(const std::string& name, const std::string& base) {
    const std::string prefix = PartPrefix(base);
    return name.size() == prefix.size() + 8 + sizeof kPartEnd - 1 &&
           name.compare(0, prefix.size(), prefix) == 0 &&
           name.compare(name.size() - (sizeof kPartEnd - 1), std::string::npos, kPartEnd) == 0;
}

// The umask of this process, read without changing it (other threads may create files).
mode_t CurrentUmask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
        }
    }
    return 022;
}

// Part files of earlier back-ups to `base` that nobody holds any more (a job killed, a power
// cut): a running job keeps a lock on its own.
void RemoveStaleParts(int dirfd, const std::string& base) {
    const int listfd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listfd < 0) {
        return;
    }
    DIR* dir = fdopendir(listfd);
    if (dir == nullptr) {
        close(listfd);
        return;
    }
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (!IsPartNameOf(name, base)) {
            continue;
        }
        const int fd = openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0) {
            unlinkat(dirfd, name.c_str(), 0);
        }
        close(fd);
    }
    closedir(dir);
}

}  // namespace

std::uint64_t FileSizeLimitOf(int fd) {
    // FAT keeps a file's length in 32 bits; the other file systems a medium or a home folder has
    // hold more than any medium.
    constexpr long kFatMagic = 0x4d44;
    struct statfs fs;
    if (fstatfs(fd, &fs) == 0 && fs.f_type == kFatMagic) {
        return 0xFFFFFFFFull;
    }
    return UINT64_MAX;
}

namespace {

class PendingFile : public HandleObject {
  public:
    PendingFile(int dirfd, std::string dirPath, std::string base, int fd, std::string partName)
        : dirfd_(dirfd),
          dirPath_(std::move(dirPath)),
          base_(std::move(base)),
          fd_(fd),
          partName_(std::move(partName)) {
        fstat(dirfd_, &dirStat_);
    }

    ~PendingFile() override { Close(); }

    PathKind Kind() const override { return PathKind::Regular; }

    BOOL Size(std::uint64_t* size) override {
        struct stat st;
        if (fstat(fd_, &st) != 0) {
            return FailErrno(errno);
        }
        *size = static_cast<std::uint64_t>(st.st_size);
        return TRUE;
    }

    std::uint64_t Limit() const { return FileSizeLimitOf(fd_); }

    std::string Path() const { return "/proc/self/fd/" + std::to_string(fd_); }

    BOOL Commit() {
        if (fd_ < 0 || committed_) {
            return Fail(ERROR_INVALID_HANDLE);
        }
        // Renamed or removed while the back-up ran: the user would look for it where it no
        // longer goes.
        struct stat now;
        if (stat(dirPath_.c_str(), &now) != 0 || now.st_dev != dirStat_.st_dev ||
            now.st_ino != dirStat_.st_ino) {
            return Fail(ERROR_PATH_NOT_FOUND);
        }
        std::string name = partName_;
        if (name.empty()) {
            // Unnamed until now: a name of its own first, as linkat cannot replace a file.
            const std::string self = Path();
            for (int attempt = 0;; ++attempt) {
                name = NewPartName(base_);
                if (linkat(AT_FDCWD, self.c_str(), dirfd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                    break;
                }
                if (errno != EEXIST || attempt == 15) {
                    return FailErrno(errno);
                }
            }
        }
        if (renameat(dirfd_, name.c_str(), dirfd_, base_.c_str()) != 0) {
            const int err = errno;
            if (partName_.empty()) {
                unlinkat(dirfd_, name.c_str(), 0);
            }
            return FailErrno(err);
        }
        committed_ = true;
        // The new name is only durable once its folder is.
        const int sync = openat(dirfd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (sync < 0 || fsync(sync) != 0) {
            const int err = errno;
            if (sync >= 0) {
                close(sync);
            }
            return FailErrno(err);
        }
        close(sync);
        return TRUE;
    }

    BOOL Close() override {
        if (fd_ < 0) {
            return TRUE;
        }
        if (!committed_ && !partName_.empty()) {
            unlinkat(dirfd_, partName_.c_str(), 0);
        }
        close(fd_);
        close(dirfd_);
        fd_ = -1;
        dirfd_ = -1;
        return TRUE;
    }

  private:
    int dirfd_;
    std::string dirPath_;
    struct stat dirStat_ = {};
    std::string base_;
    int fd_;
    std::string partName_;  // empty: an O_TMPFILE file
    bool committed_ = false;
};

// Who the new file belongs to: the user who asked for the back-up through sudo or pkexec, not
// root; nobody else's choice when we are not root.
void OwnerFor(uid_t* uid, gid_t* gid) {
    *uid = static_cast<uid_t>(-1);
    *gid = static_cast<gid_t>(-1);
    if (geteuid() != 0) {
        return;
    }
    auto number = [](const char* name, unsigned long* value) {
        const char* text = std::getenv(name);
        if (text == nullptr || *text == '\0') {
            return false;
        }
        char* end = nullptr;
        errno = 0;
        *value = std::strtoul(text, &end, 10);
        return errno == 0 && *end == '\0';
    };
    unsigned long value = 0;
    if (number("PKEXEC_UID", &value)) {
        *uid = static_cast<uid_t>(value);
        struct passwd pw;
        struct passwd* found = nullptr;
        char buffer[4096];
        if (getpwuid_r(*uid, &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
            *gid = found->pw_gid;
        }
        return;
    }
    if (number("SUDO_UID", &value)) {
        *uid = static_cast<uid_t>(value);
        if (number("SUDO_GID", &value)) {
            *gid = static_cast<gid_t>(value);
        }
    }
}

}  // namespace

std::shared_ptr<HandleObject> CreatePendingFileObject(const char* target, DWORD* error) {
    std::string path(target);
    const std::size_t slash = path.rfind('/');
    std::string dirPath = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    auto fail = [error](DWORD code) {
        *error = code;
        return nullptr;
    };
    if (base.empty() || base == "." || base == "..") {
        return fail(ERROR_ACCESS_DENIED);
    }
    if (base.size() > NAME_MAX) {
        return fail(ERROR_FILENAME_EXCED_RANGE);
    }
    int dirfd = open(dirPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) {
        return fail(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                        : Win32ErrorFromErrno(errno));
    }
    // The file it replaces, links followed as cp follows them: what is there must be a regular
    // file, and the back-up takes its place, its owner, group and mode.
    uid_t uid;
    gid_t gid;
    OwnerFor(&uid, &gid);
    mode_t mode = 0666 & ~CurrentUmask();
    const int existing = openat(dirfd, base.c_str(), O_PATH | O_CLOEXEC);
    if (existing >= 0) {
        struct stat st;
        struct stat link;
        if (fstat(existing, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(existing);
            close(dirfd);
            return fail(ERROR_BAD_FILE_TYPE);
        }
        uid = st.st_uid;
        gid = st.st_gid;
        mode = st.st_mode & 07777;
        if (fstatat(dirfd, base.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(link.st_mode)) {
            // Replace the file the link names, in its own folder.
            char real[PATH_MAX];
            const std::string self = "/proc/self/fd/" + std::to_string(existing);
            const ssize_t n = readlink(self.c_str(), real, sizeof real - 1);
            if (n <= 0) {
                close(existing);
                close(dirfd);
                return fail(ERROR_CANT_RESOLVE_FILENAME);
            }
            const std::string resolved(real, static_cast<std::size_t>(n));
            const std::size_t cut = resolved.rfind('/');
            dirPath = cut == 0 ? "/" : resolved.substr(0, cut);
            base = resolved.substr(cut + 1);
            close(dirfd);
            dirfd = open(dirPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            struct stat again;
            if (dirfd < 0 || fstatat(dirfd, base.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 ||
                again.st_dev != st.st_dev || again.st_ino != st.st_ino) {
                close(existing);
                if (dirfd >= 0) {
                    close(dirfd);
                }
                return fail(ERROR_CANT_RESOLVE_FILENAME);
            }
        }
        close(existing);
    } else if (errno != ENOENT) {
        const DWORD code =
            errno == ELOOP ? ERROR_CANT_RESOLVE_FILENAME : Win32ErrorFromErrno(errno);
        close(dirfd);
        return fail(code);
    }

    RemoveStaleParts(dirfd, base);
    std::string partName;
    int fd = openat(dirfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOENT)) {
        for (int attempt = 0; attempt < 16; ++attempt) {
            partName = NewPartName(base);
            fd = openat(dirfd, partName.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC,
                        mode);
            if (fd >= 0 || errno != EEXIST) {
                break;
            }
        }
    }
    if (fd < 0) {
        const DWORD code = Win32ErrorFromErrno(errno);
        close(dirfd);
        return fail(code);
    }
    // Ours while the job runs: a later back-up to the same target leaves it alone.
    flock(fd, LOCK_EX | LOCK_NB);
    if (uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) {
        if (fchown(fd, uid, gid) != 0) {
            // Kept as root's rather than failing: the back-up is still the user's to read.
        }
    }
    fchmod(fd, mode);
    return std::make_shared<PendingFile>(dirfd, dirPath, base, fd, partName);
}

std::string PendingFilePath(HandleObject& object) {
    auto* pending = dynamic_cast<PendingFile*>(&object);
    return pending != nullptr ? pending->Path() : std::string();
}

std::uint64_t PendingFileLimit(HandleObject& object) {
    auto* pending = dynamic_cast<PendingFile*>(&object);
    return pending != nullptr ? pending->Limit() : UINT64_MAX;
}

BOOL CommitPendingFileObject(HandleObject& object) {
    auto* pending = dynamic_cast<PendingFile*>(&object);
    return pending != nullptr ? pending->Commit() : Fail(ERROR_INVALID_HANDLE);
}

}  // namespace tessaroll::linux_platform
