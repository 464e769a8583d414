// Test-only: plans a layout and writes it onto a file or a block device with pwrite, the way the
// format job will (old signatures cleared, zeros, then pieces), and copies a range of a sparse
// file without reading its holes, so that the oracles can look at a partition of a disk image.
//
//   format_tool apply TARGET [--fs auto|fat32|exfat] [--label TEXT] [--serial N] [--seed N]
//                            [--sector-size N] [--keep-old]
//   format_tool extract DISK OFFSET BYTES OUT
//
// apply prints the layout as KEY=VALUE lines. On a regular file the zeroed extents are punched
// as holes, so that sparse test media stay sparse.
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "format/DiskFormat.h"

namespace {

// Reads errno, so call it straight after the system call that failed. It ends the process with
// status 1, which keeps such failures apart from bad usage (2) and a refused layout (3).
[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "format_tool: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// pwrite may store less than it was asked to, so the loop goes on from where the last call stopped
// and returns only when every byte is written. Pointer, count and offset must advance together.
// One call moves at most 16 MiB, and a count of 0 writes nothing.
void WriteAll(int fd, const std::uint8_t* data, std::uint64_t bytes, std::uint64_t offset) {
    while (bytes > 0) {
        const ssize_t n = pwrite(fd, data, std::min<std::uint64_t>(bytes, 1 << 24), offset);
        if (n <= 0) {
            Die("pwrite at " + std::to_string(offset));
        }
        data += n, bytes -= n, offset += n;
    }
}

// A punched hole reads back as zeros and takes no space, and KEEP_SIZE leaves the file's length
// alone. When punching fails, for instance on a file system without support for it, the zeros are
// written out instead, as they are on a device.
void Zero(int fd, bool file, const diskformat::Extent& e) {
    if (file && fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, e.offset, e.bytes) == 0) {
        return;
    }
    // Allocated on the first call that has to write zeros, then reused. An extent of 40 MiB goes
    // out as 16, 16 and 8 MiB.
    static const std::vector<std::uint8_t> zeros(1 << 24);
    for (std::uint64_t done = 0; done < e.bytes;) {
        const std::uint64_t n = std::min<std::uint64_t>(e.bytes - done, zeros.size());
        WriteAll(fd, zeros.data(), n, e.offset + done);
        done += n;
    }
}

// The order matters: parse, measure, plan, and only then write. main has already checked that
// argv[2] exists.
int Apply(int argc, char** argv) {
    const std::string target = argv[2];
    diskformat::FormatOptions options;
    std::uint32_t sectorSize = 0;
    bool clearOld = true;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option given last gets an empty value here, so a number then parses as 0.
        const char* value = i + 1 < argc ? argv[i + 1] : "";
        if (arg == "--fs") {
            const std::string fs = value;
            options.fs = fs == "fat32"   ? diskformat::FileSystemChoice::Fat32
                         : fs == "exfat" ? diskformat::FileSystemChoice::ExFat
                                         : diskformat::FileSystemChoice::Auto;
            ++i;
        } else if (arg == "--label") {
            options.label = value, ++i;
        } else if (arg == "--serial") {
            // Base 0 lets the prefix choose the notation: 31, 0x1F and 037 are the same serial.
            options.volumeSerial = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 0)), ++i;
        } else if (arg == "--seed") {
            options.identitySeed = std::strtoull(value, nullptr, 0), ++i;
        } else if (arg == "--sector-size") {
            sectorSize = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 0)), ++i;
        } else if (arg == "--keep-old") {
            clearOld = false;
        } else {
            std::fprintf(stderr, "format_tool: unknown option %s\n", arg.c_str());
            return 2;
        }
    }
    const int fd = open(target.c_str(), O_RDWR);
    if (fd < 0) {
        Die("open " + target);
    }
    struct stat st {};
    fstat(fd, &st);
    const bool file = S_ISREG(st.st_mode);
    std::uint64_t size = st.st_size;
    // st_size says nothing about a block device's capacity, so the kernel is asked for it. The
    // logical sector size it reports gives way to one set with --sector-size.
    if (!file) {
        int logical = 0;
        if (ioctl(fd, BLKGETSIZE64, &size) != 0 || ioctl(fd, BLKSSZGET, &logical) != 0) {
            Die("size of " + target);
        }
        if (sectorSize == 0) {
            sectorSize = static_cast<std::uint32_t>(logical);
        }
    }
    // A regular file has no sector size of its own.
    if (sectorSize == 0) {
        sectorSize = 512;
    }

    diskformat::Layout layout;
    // Planning comes before the first write, so a refused target keeps its contents. The reason
    // goes to stdout in the same KEY=VALUE form as a layout.
    try {
        layout = diskformat::PlanLayout(size, sectorSize, options);
    } catch (const diskformat::FormatRefusal& e) {
        std::printf("refused=%s\n", e.what());
        return 3;
    }
    if (clearOld) {
        // A target smaller than 1 MiB is read whole; a short read counts as a failure.
        std::vector<std::uint8_t> first(std::min<std::uint64_t>(size, 1 << 20));
        if (pread(fd, first.data(), first.size(), 0) != static_cast<ssize_t>(first.size())) {
            Die("reading the first MiB");
        }
        for (const diskformat::Extent& e :
             diskformat::OldSignatureRegions(size, sectorSize, first)) {
            Zero(fd, file, e);
        }
    }
    // Zeros go before pieces: a piece that lies inside a zeroed extent would otherwise be wiped.
    for (const diskformat::Extent& e : layout.zeroed) {
        Zero(fd, file, e);
    }
    for (const diskformat::Piece& p : layout.pieces) {
        WriteAll(fd, p.data.data(), p.data.size(), p.offset);
    }
    // The layout is printed only once the data has been flushed, so a reader of the output can
    // rely on the write having succeeded.
    if (fsync(fd) != 0) {
        Die("fsync");
    }
    if (!file) {
        // Drops the device's cached buffers, so that later reads come from the device itself.
        ioctl(fd, BLKFLSBUF, 0);
    }
    close(fd);
    // Counts the layout's own extents only; the old signature regions cleared above are not
    // included.
    std::uint64_t zeroed = 0;
    for (const diskformat::Extent& e : layout.zeroed) {
        zeroed += e.bytes;
    }
    std::printf(
        "table=%s\nfs=%s\npartition_offset=%llu\npartition_bytes=%llu\ncluster_bytes=%llu\n"
        "label=%s\nzeroed_bytes=%llu\nsummary=%s\n",
        layout.table.c_str(), layout.fileSystem.c_str(),
        static_cast<unsigned long long>(layout.partitionOffset),
        static_cast<unsigned long long>(layout.partitionBytes),
        static_cast<unsigned long long>(layout.clusterBytes), layout.label.c_str(),
        static_cast<unsigned long long>(zeroed), layout.summary.c_str());
    return 0;
}

int Extract(char** argv) {
    const int in = open(argv[2], O_RDONLY);
    const std::uint64_t from = std::strtoull(argv[3], nullptr, 0);
    const std::uint64_t bytes = std::strtoull(argv[4], nullptr, 0);
    const int out = open(argv[5], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Setting the full length first means holes need no writing: ranges skipped below read as
    // zeros in OUT, even at its end.
    if (in < 0 || out < 0 || ftruncate(out, bytes) != 0) {
        Die("extract");
    }
    std::vector<std::uint8_t> buffer(1 << 20);
    off_t at = static_cast<off_t>(from);
    const off_t end = static_cast<off_t>(from + bytes);
    while (at < end) {
        // SEEK_DATA fails when no data follows, which ends the copy; the rest of OUT stays a hole.
        const off_t data = lseek(in, at, SEEK_DATA);
        if (data < 0 || data >= end) {
            break;
        }
        // The end of the file counts as a hole, so the last data range has an end too. It is cut
        // at the end of the requested range.
        const off_t hole = std::min(lseek(in, data, SEEK_HOLE), end);
        for (off_t p = data; p < hole;) {
            const ssize_t n = pread(in, buffer.data(), std::min<off_t>(hole - p, buffer.size()), p);
            if (n <= 0) {
                Die("reading the disk");
            }
            // Positions in OUT count from OFFSET: with an OFFSET of 1 MiB, data found at 3 MiB
            // lands at 2 MiB.
            WriteAll(out, buffer.data(), n, p - from);
            p += n;
        }
        at = hole;
    }
    close(in);
    return close(out) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 2 ? argv[1] : "";
    if (command == "apply") {
        return Apply(argc, argv);
    }
    if (command == "extract" && argc == 6) {
        return Extract(argv);
    }
    std::fprintf(stderr,
                 "usage: format_tool apply TARGET [options] | extract DISK OFFSET BYTES OUT\n");
    return 2;
}
