// faultfs: a medium that fails on command, for the end-to-end fault tests.
//
//   faultfs BACKING_FILE MOUNTPOINT [-f] [-s] [-o OPTIONS]
//
// Serves two files: /medium, the backing file's bytes at its size (a loop device is made from
// it, or a job reads it as an image), and /control. Each line written to /control is a command:
//
//   write-error OFFSET     writes that reach byte OFFSET or beyond fail with EIO
//   read-error OFFSET      reads that reach byte OFFSET or beyond fail with EIO
//   read-error-once OFFSET the next read that covers byte OFFSET fails with EIO; later reads
//                          are served (a reader, hub or cable that misreads once)
//   corrupt-read-once OFFSET  the next read that covers byte OFFSET returns it with its bits
//                          flipped; later reads return what is stored
//   corrupt-reads OFFSET   every read that covers byte OFFSET returns it flipped (a medium that
//                          does not hold what it was sent there, every time it is read)
//   shrink-at OFFSET       the first read that reaches beyond byte OFFSET finds the file cut
//                          there: it and every later read end at OFFSET, and so does its size (an
//                          image truncated while a job reads it)
//   unplug                 every request on /medium fails with EIO from now on
//   unplug-after-writes N  the write that takes the bytes written from now on beyond N unplugs
//                          the medium (and fails)
//   unplug-after-reads N   the same for reads (counted, not placed: listing media probes the
//                          disk's end for labels, which must not pull it before a job starts)
//   delay MS               every request on /medium takes MS milliseconds longer, one at a time
//   drop-writes OFFSET     bytes written at OFFSET or beyond are reported written but not stored
//                          (a counterfeit card: reads there return what was there before)
//   wrap SIZE              byte addresses are taken modulo SIZE (a counterfeit card that wraps
//                          around: writes past its real size overwrite its beginning)
//   cache MIB              a write cache of MIB MiB in front of the storage: reads of the most
//                          recent writes get what was written (stored or not) until later
//                          writes push it out (the trick that fools a naive capacity check)
//   clear                  no faults, a pulled medium is back, counters start again from 0
//
// Reading /control gives counters and the state, one "name value" per line, for tests that
// wait until a job is under way.
//
// /medium is opened with direct_io: a loop device's reads must reach us, not a page cache that
// would hide dropped writes and let a pulled medium go on answering. Run it with the default
// multi-threaded loop (no -s): a command must get through while requests sit in their delay.

#define FUSE_USE_VERSION 31

#include <fcntl.h>
#include <fuse3/fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

constexpr const char* kMedium = "/medium";
constexpr const char* kControl = "/control";
constexpr std::int64_t kOff = -1;
constexpr unsigned kMaxTransfer = 128 * 1024;

struct State {
    int backing = -1;
    std::int64_t fullSize = 0;          // the backing file's
    std::atomic<std::int64_t> size{0};  // what /medium is now: less once it was cut short

    std::atomic<std::int64_t> writeErrorFrom{kOff};
    std::atomic<std::int64_t> readErrorFrom{kOff};
    // Bytes that may still be moved before the medium is pulled.
    std::atomic<std::int64_t> writesBeforeUnplug{kOff};
    std::atomic<std::int64_t> readsBeforeUnplug{kOff};
    std::atomic<std::int64_t> dropFrom{kOff};
    std::atomic<std::int64_t> wrapAt{kOff};
    std::atomic<std::int64_t> readErrorOnceAt{kOff};
    std::atomic<std::int64_t> corruptOnceAt{kOff};
    std::atomic<std::int64_t> corruptAt{kOff};
    std::atomic<std::int64_t> shrinkAt{kOff};

    // The write cache: the latest contents of each cached sector, and the order of writes for
    // eviction (sector, the write's number; stale entries are skipped).
    std::mutex cacheMutex;
    std::int64_t cacheLimit = 0;  // bytes; 0: no cache
    std::unordered_map<std::int64_t, std::pair<std::uint64_t, std::vector<char>>> cached;
    std::deque<std::pair<std::int64_t, std::uint64_t>> cacheOrder;
    std::uint64_t cacheWrites = 0;
    std::atomic<bool> unplugged{false};
    std::atomic<int> delayMs{0};

    std::atomic<std::uint64_t> reads{0}, writes{0}, readBytes{0}, writtenBytes{0};
    std::atomic<std::uint64_t> failed{0}, droppedBytes{0}, syncs{0}, corrupted{0};

    // Held across a request's delay: a slow medium serves one request after another, whatever
    // the number of threads the kernel keeps busy.
    std::mutex slow;
} g;

// Does a request over [offset, offset + length) reach the fault's offset?
bool Reaches(const std::atomic<std::int64_t>& from, off_t offset, size_t length) {
    std::int64_t f = from.load();
    return f != kOff && offset + static_cast<std::int64_t>(length) > f;
}

void Delay() {
    int ms = g.delayMs.load();
    if (ms <= 0)
        return;
    std::lock_guard<std::mutex> lock(g.slow);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Does a request over [offset, offset + length) cover the fault's byte?
bool Covers(std::int64_t at, off_t offset, size_t length) {
    return at != kOff && offset <= at && at < offset + static_cast<std::int64_t>(length);
}

// A fault that strikes once: disarmed by the one request that covers its byte, so that of
// requests served at the same time only one gets it. Its byte, or kOff when it does not strike.
std::int64_t StrikeOnce(std::atomic<std::int64_t>& fault, off_t offset, size_t length) {
    std::int64_t at = fault.load();
    return Covers(at, offset, length) && fault.compare_exchange_strong(at, kOff) ? at : kOff;
}

// Counts a request against an armed unplug; true when it is the one that pulls the medium.
bool Exhausts(std::atomic<std::int64_t>& budget, size_t length) {
    std::int64_t left = budget.load();
    while (left != kOff) {
        std::int64_t rest = left - static_cast<std::int64_t>(length);
        if (budget.compare_exchange_weak(left, rest < 0 ? kOff : rest))
            return rest < 0;
    }
    return false;
}

int Fail() {
    ++g.failed;
    return -EIO;
}

std::string Status() {
    std::ostringstream s;
    s << "size " << g.size << "\n"
      << "reads " << g.reads << "\n"
      << "writes " << g.writes << "\n"
      << "read_bytes " << g.readBytes << "\n"
      << "written_bytes " << g.writtenBytes << "\n"
      << "dropped_bytes " << g.droppedBytes << "\n"
      << "syncs " << g.syncs << "\n"
      << "failed " << g.failed << "\n"
      << "corrupted " << g.corrupted << "\n"
      << "unplugged " << (g.unplugged ? 1 : 0) << "\n"
      << "delay_ms " << g.delayMs << "\n";
    return s.str();
}

bool ParseOffset(std::istringstream& in, std::int64_t& value) {
    std::string word, rest;
    if (!(in >> word) || (in >> rest))
        return false;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(word.c_str(), &end, 10);
    if (errno != 0 || end == word.c_str() || *end != '\0' || v < 0)
        return false;
    value = v;
    return true;
}

// One command line; false for anything not understood, so a test's typo fails its echo.
bool Command(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    if (!(in >> verb))
        return true;  // blank line
    std::int64_t n = 0;
    auto arm = [&](std::atomic<std::int64_t>& fault) {
        if (!ParseOffset(in, n))
            return false;
        fault = n;
        return true;
    };
    bool ok = false;
    if (verb == "write-error") {
        ok = arm(g.writeErrorFrom);
    } else if (verb == "read-error") {
        ok = arm(g.readErrorFrom);
    } else if (verb == "unplug-after-writes") {
        ok = arm(g.writesBeforeUnplug);
    } else if (verb == "unplug-after-reads") {
        ok = arm(g.readsBeforeUnplug);
    } else if (verb == "read-error-once") {
        ok = arm(g.readErrorOnceAt);
    } else if (verb == "corrupt-read-once") {
        ok = arm(g.corruptOnceAt);
    } else if (verb == "corrupt-reads") {
        ok = arm(g.corruptAt);
    } else if (verb == "shrink-at") {
        ok = arm(g.shrinkAt) && n <= g.fullSize;
    } else if (verb == "drop-writes") {
        ok = arm(g.dropFrom);
    } else if (verb == "wrap") {
        ok = arm(g.wrapAt) && n > 0;
    } else if (verb == "cache") {
        ok = ParseOffset(in, n) && n <= 4096;
        if (ok) {
            std::lock_guard<std::mutex> lock(g.cacheMutex);
            g.cacheLimit = n << 20;
            g.cached.clear();
            g.cacheOrder.clear();
        }
    } else if (verb == "delay") {
        ok = ParseOffset(in, n) && n <= 60000;
        if (ok)
            g.delayMs = static_cast<int>(n);
    } else if (verb == "unplug") {
        std::string rest;
        ok = !(in >> rest);
        if (ok)
            g.unplugged = true;
    } else if (verb == "clear") {
        std::string rest;
        ok = !(in >> rest);
        if (ok) {
            for (auto* f : {&g.writeErrorFrom, &g.readErrorFrom, &g.writesBeforeUnplug,
                            &g.readsBeforeUnplug, &g.dropFrom, &g.wrapAt, &g.readErrorOnceAt,
                            &g.corruptOnceAt, &g.corruptAt, &g.shrinkAt})
                *f = kOff;
            g.size = g.fullSize;
            {
                std::lock_guard<std::mutex> lock(g.cacheMutex);
                g.cacheLimit = 0;
                g.cached.clear();
                g.cacheOrder.clear();
            }
            g.delayMs = 0;
            g.unplugged = false;
            for (auto* c : {&g.reads, &g.writes, &g.readBytes, &g.writtenBytes, &g.failed,
                            &g.droppedBytes, &g.syncs, &g.corrupted})
                *c = 0;
        }
    }
    std::fprintf(stderr, "faultfs: %s%s\n", line.c_str(), ok ? "" : " (not understood)");
    return ok;
}

void* Init(fuse_conn_info* conn, fuse_config* cfg) {
    // Transfers the size a USB stick takes (its max_sectors_kb is often 120-128 KiB), so that a
    // delay per request makes a medium as slow as a slow stick, whatever the kernel would send.
    conn->max_write = kMaxTransfer;
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->attr_timeout = 0;
    cfg->entry_timeout = 0;
    cfg->negative_timeout = 0;
    return nullptr;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info*) {
    std::memset(st, 0, sizeof *st);
    st->st_uid = getuid();
    st->st_gid = getgid();
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
    } else if (std::strcmp(path, kMedium) == 0) {
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
        st->st_size = g.size;
        st->st_blksize = 4096;
        st->st_blocks = g.size / 512;
    } else if (std::strcmp(path, kControl) == 0) {
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
    } else {
        return -ENOENT;
    }
    return 0;
}

int ReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
            fuse_readdir_flags) {
    if (std::strcmp(path, "/") != 0)
        return -ENOENT;
    for (const char* name : {".", "..", kMedium + 1, kControl + 1})
        fill(buf, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int Open(const char* path, fuse_file_info* fi) {
    if (std::strcmp(path, kMedium) != 0 && std::strcmp(path, kControl) != 0)
        return -ENOENT;
    fi->direct_io = 1;
    fi->keep_cache = 0;
    return 0;
}

// `echo cmd > control` truncates first; the medium's size is that of the stick it plays.
int Truncate(const char* path, off_t, fuse_file_info*) {
    if (std::strcmp(path, kControl) == 0)
        return 0;
    return std::strcmp(path, kMedium) == 0 ? -EPERM : -ENOENT;
}

constexpr std::int64_t kSector = 512;

bool Counterfeit() {
    return g.wrapAt.load() != kOff || g.dropFrom.load() != kOff;
}

// Where a byte of the medium is stored: a card that wraps around maps it back.
std::int64_t Stored(std::int64_t address) {
    std::int64_t wrap = g.wrapAt.load();
    return wrap != kOff ? address % wrap : address;
}

// Reads [offset, offset + length) of what the card stores, sector by sector where it wraps.
int ReadStored(char* buf, size_t length, off_t offset) {
    size_t done = 0;
    while (done < length) {
        std::int64_t at = offset + static_cast<std::int64_t>(done);
        size_t piece = length - done;
        if (g.wrapAt.load() != kOff)
            piece = std::min<size_t>(piece, kSector - at % kSector);
        ssize_t n = pread(g.backing, buf + done, piece, Stored(at));
        if (n < 0)
            return -errno;
        if (n == 0)
            break;
        done += n;
    }
    return static_cast<int>(done);
}

// What a counterfeit card keeps of a write: nothing past the drop offset, the rest where its
// address maps to.
int WriteStored(const char* buf, size_t length, off_t offset) {
    std::int64_t drop = g.dropFrom.load();
    size_t done = 0;
    while (done < length) {
        std::int64_t at = offset + static_cast<std::int64_t>(done);
        size_t piece = length - done;
        if (Counterfeit())
            piece = std::min<size_t>(piece, kSector - at % kSector);
        if (drop != kOff && at + static_cast<std::int64_t>(piece) > drop) {
            if (at >= drop) {
                g.droppedBytes += piece;
                done += piece;
                continue;
            }
            piece = static_cast<size_t>(drop - at);
        }
        ssize_t n = pwrite(g.backing, buf + done, piece, Stored(at));
        if (n < 0)
            return -errno;
        done += n;
    }
    return 0;
}

// The cache takes every write, sector by sector, and pushes out the oldest beyond its size.
void CacheWrite(const char* buf, size_t length, off_t offset) {
    std::lock_guard<std::mutex> lock(g.cacheMutex);
    if (g.cacheLimit == 0)
        return;
    for (size_t done = 0; done < length; done += kSector) {
        std::int64_t sector = (offset + static_cast<std::int64_t>(done)) / kSector;
        size_t n = std::min<size_t>(kSector, length - done);
        auto& entry = g.cached[sector];
        entry.first = ++g.cacheWrites;
        entry.second.assign(buf + done, buf + done + n);
        g.cacheOrder.emplace_back(sector, entry.first);
    }
    while (static_cast<std::int64_t>(g.cacheOrder.size()) * kSector > g.cacheLimit) {
        auto [sector, number] = g.cacheOrder.front();
        g.cacheOrder.pop_front();
        auto it = g.cached.find(sector);
        if (it != g.cached.end() && it->second.first == number)
            g.cached.erase(it);
    }
}

void CacheRead(char* buf, size_t length, off_t offset) {
    std::lock_guard<std::mutex> lock(g.cacheMutex);
    if (g.cached.empty())
        return;
    for (std::int64_t at = offset - offset % kSector;
         at < offset + static_cast<std::int64_t>(length); at += kSector) {
        auto it = g.cached.find(at / kSector);
        if (it == g.cached.end())
            continue;
        std::int64_t from = std::max<std::int64_t>(at, offset);
        std::int64_t to =
            std::min<std::int64_t>(at + static_cast<std::int64_t>(it->second.second.size()),
                                   offset + static_cast<std::int64_t>(length));
        if (to > from)
            std::memcpy(buf + (from - offset), it->second.second.data() + (from - at), to - from);
    }
}

int Read(const char* path, char* buf, size_t length, off_t offset, fuse_file_info*) {
    if (std::strcmp(path, kControl) == 0) {
        std::string s = Status();
        if (offset >= static_cast<off_t>(s.size()))
            return 0;
        size_t n = std::min(length, s.size() - static_cast<size_t>(offset));
        std::memcpy(buf, s.data() + offset, n);
        return static_cast<int>(n);
    }
    if (std::strcmp(path, kMedium) != 0)
        return -ENOENT;
    Delay();
    ++g.reads;
    if (Exhausts(g.readsBeforeUnplug, length))
        g.unplugged = true;
    if (g.unplugged || Reaches(g.readErrorFrom, offset, length) ||
        StrikeOnce(g.readErrorOnceAt, offset, length) != kOff)
        return Fail();
    if (std::int64_t cut = g.shrinkAt.load();
        cut != kOff && offset + static_cast<std::int64_t>(length) > cut) {
        g.size = std::min<std::int64_t>(g.size, cut);
    }
    if (offset >= g.size)
        return 0;
    length = std::min<std::int64_t>(length, g.size - offset);
    int done = ReadStored(buf, length, offset);
    if (done < 0)
        return done;
    CacheRead(buf, static_cast<size_t>(done), offset);
    // What a bad reader gets: the stored bits, one byte of them flipped.
    for (std::int64_t at : {StrikeOnce(g.corruptOnceAt, offset, done), g.corruptAt.load()}) {
        if (Covers(at, offset, done)) {
            buf[at - offset] = static_cast<char>(~buf[at - offset]);
            ++g.corrupted;
        }
    }
    g.readBytes += done;
    return done;
}

int Write(const char* path, const char* buf, size_t length, off_t offset, fuse_file_info*) {
    if (std::strcmp(path, kControl) == 0) {
        std::string text(buf, length), line;
        std::istringstream lines(text);
        while (std::getline(lines, line))
            if (!Command(line))
                return -EINVAL;
        return static_cast<int>(length);
    }
    if (std::strcmp(path, kMedium) != 0)
        return -ENOENT;
    Delay();
    ++g.writes;
    if (Exhausts(g.writesBeforeUnplug, length))
        g.unplugged = true;
    if (g.unplugged || Reaches(g.writeErrorFrom, offset, length))
        return Fail();
    if (offset + static_cast<std::int64_t>(length) > g.size)
        return -ENOSPC;
    // A counterfeit card keeps what fits its real capacity and drops the rest without a word.
    CacheWrite(buf, length, offset);
    if (int err = WriteStored(buf, length, offset); err != 0)
        return err;
    g.writtenBytes += length;
    return static_cast<int>(length);
}

int Fsync(const char* path, int, fuse_file_info*) {
    if (std::strcmp(path, kMedium) != 0)
        return 0;
    Delay();
    ++g.syncs;
    if (g.unplugged)
        return Fail();
    return fdatasync(g.backing) == 0 ? 0 : -errno;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s BACKING_FILE MOUNTPOINT [-f] [-s] [-o OPTIONS]\n", argv[0]);
        return 2;
    }
    g.backing = open(argv[1], O_RDWR | O_CLOEXEC);
    struct stat st {};
    if (g.backing < 0 || fstat(g.backing, &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "faultfs: %s: not a readable and writable file\n", argv[1]);
        return 2;
    }
    g.fullSize = st.st_size;
    g.size = st.st_size;

    fuse_operations ops{};
    ops.init = Init;
    ops.getattr = GetAttr;
    ops.readdir = ReadDir;
    ops.open = Open;
    ops.truncate = Truncate;
    ops.read = Read;
    ops.write = Write;
    ops.fsync = Fsync;

    std::vector<char*> args{argv[0]};
    args.insert(args.end(), argv + 2, argv + argc);
    return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
