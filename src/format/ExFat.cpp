// exFAT as Microsoft's published exFAT description (2019) lays it out: main and backup boot
// regions with their checksum sectors, one FAT, the allocation bitmap, the up-case table and a
// root directory of one cluster, the cluster heap on the alignment unit.
#include <algorithm>
#include <cstring>

#include "format/Internal.h"

namespace diskformat::detail {
namespace {

int Log2(std::uint64_t v) {
    int n = 0;
    while (v > 1) {
        v >>= 1, ++n;
    }
    return n;
}

bool PowerOfTwo(std::uint64_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

std::uint64_t CeilDiv(std::uint64_t a, std::uint64_t b) {
    return (a + b - 1) / b;
}

struct Usage {
    std::uint64_t bitmapBytes, bitmapClusters, upcaseClusters, rootCluster, used;
};

Usage UsageOf(const ExFatGeometry& g, std::uint64_t clusterBytes) {
    Usage u{};
    u.bitmapBytes = CeilDiv(g.clusters, 8);
    u.bitmapClusters = CeilDiv(u.bitmapBytes, clusterBytes);
    u.upcaseClusters = CeilDiv(UpcaseTable().size(), clusterBytes);
    u.rootCluster = 2 + u.bitmapClusters + u.upcaseClusters;
    u.used = u.bitmapClusters + u.upcaseClusters + 1;
    return u;
}

constexpr std::uint32_t kMaxClusters = 0xFFFFFFF5;

}  // namespace

std::uint32_t ExFatChecksum(const std::uint8_t* data, std::size_t length, std::uint32_t start,
                            bool bootRegion) {
    std::uint32_t sum = start;
    for (std::size_t i = 0; i < length; ++i) {
        // The boot sector's VolumeFlags and PercentInUse change in use without a new checksum.
        if (bootRegion && (i == 106 || i == 107 || i == 112)) {
            continue;
        }
        sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + data[i];
    }
    return sum;
}

// The mandatory ASCII capitals, and those of Latin-1, Latin Extended-A, Greek, Cyrillic and the
// full-width forms, so that names that differ only in case in the common European scripts are
// one name, as on Windows. A volume carries its own table: every reader uses what is stored.
const std::vector<std::uint8_t>& UpcaseTable() {
    static const std::vector<std::uint8_t> table = [] {
        struct Rule {
            char16_t first, last;
            int delta;   // capital = c + delta
            bool pairs;  // capitals and small letters alternate, the capital first
        };
        static constexpr Rule rules[] = {
            {0x0061, 0x007A, -0x20, false}, {0x00E0, 0x00F6, -0x20, false},
            {0x00F8, 0x00FE, -0x20, false}, {0x00FF, 0x00FF, 0x178 - 0xFF, false},
            {0x0100, 0x012F, 0, true},      {0x0132, 0x0137, 0, true},
            {0x0139, 0x0148, 0, true},      {0x014A, 0x0177, 0, true},
            {0x0179, 0x017E, 0, true},      {0x03B1, 0x03C1, -0x20, false},
            {0x03C3, 0x03C9, -0x20, false}, {0x0430, 0x044F, -0x20, false},
            {0x0450, 0x045F, -0x50, false}, {0xFF41, 0xFF5A, -0x20, false},
        };
        std::vector<std::uint32_t> map(0x10000);
        for (std::uint32_t c = 0; c < map.size(); ++c) {
            map[c] = c;
        }
        for (const Rule& r : rules) {
            for (std::uint32_t c = r.first; c <= r.last; ++c) {
                if (r.pairs) {
                    map[c] = (c - r.first) % 2 ? c - 1 : c;
                } else {
                    map[c] = static_cast<std::uint32_t>(static_cast<int>(c) + r.delta);
                }
            }
        }
        // Runs that map to themselves are stored as 0xFFFF and their length.
        std::vector<std::uint16_t> words;
        std::uint32_t c = 0;
        while (c < map.size()) {
            std::uint32_t end = c;
            while (end < map.size() && map[end] == end) {
                ++end;
            }
            if (end - c > 2 || end == map.size()) {
                words.push_back(0xFFFF);
                words.push_back(static_cast<std::uint16_t>(end - c));
                c = end;
            } else {
                words.push_back(static_cast<std::uint16_t>(map[c]));
                ++c;
            }
        }
        std::vector<std::uint8_t> bytes(words.size() * 2);
        for (std::size_t i = 0; i < words.size(); ++i) {
            Put16(&bytes[2 * i], words[i]);
        }
        return bytes;
    }();
    return table;
}

std::optional<ExFatGeometry> ExFatGeometryFor(const Volume& volume, std::uint32_t clusterBytes) {
    const std::uint32_t ss = volume.sectorSize;
    if (!PowerOfTwo(ss) || !PowerOfTwo(clusterBytes) || clusterBytes < ss ||
        clusterBytes > 32 * MiB) {
        return std::nullopt;
    }
    const std::uint64_t total = volume.Sectors();
    if (total < MiB / ss) {  // the smallest volume exFAT knows
        return std::nullopt;
    }
    ExFatGeometry g;
    g.sectorsPerCluster = clusterBytes / ss;
    const std::uint64_t align = std::max<std::uint64_t>(1, volume.alignBytes / ss);
    const std::uint64_t most = std::min<std::uint64_t>(total / g.sectorsPerCluster, kMaxClusters);
    const std::uint64_t fatMost = CeilDiv((most + 2) * 4, ss);
    // The FAT in the second half of the first alignment unit where it fits (as SD cards ship),
    // else right after the two boot regions; the heap on the next unit.
    const std::uint64_t heap = RoundUp(24 + fatMost, align);
    if (heap + g.sectorsPerCluster > total || heap > 0xFFFFFFFFu) {
        return std::nullopt;
    }
    g.heapOffset = static_cast<std::uint32_t>(heap);
    g.fatOffset = static_cast<std::uint32_t>(heap / 2 >= 24 && fatMost <= heap / 2 ? heap / 2 : 24);
    g.clusters = static_cast<std::uint32_t>(
        std::min<std::uint64_t>((total - heap) / g.sectorsPerCluster, kMaxClusters));
    g.fatLength = static_cast<std::uint32_t>(CeilDiv((std::uint64_t{g.clusters} + 2) * 4, ss));
    if (UsageOf(g, clusterBytes).used >= g.clusters) {
        return std::nullopt;
    }
    return g;
}

void WriteExFat(LayoutBuilder& out, const Volume& volume, const ExFatGeometry& g,
                const std::vector<char16_t>& label, std::uint32_t serial) {
    const std::uint32_t ss = volume.sectorSize;
    const std::uint64_t base = volume.offset;
    const std::uint64_t clusterBytes = std::uint64_t{g.sectorsPerCluster} * ss;
    const Usage u = UsageOf(g, clusterBytes);
    const auto clusterAt = [&](std::uint64_t cluster) {
        return base + std::uint64_t{g.heapOffset} * ss + (cluster - 2) * clusterBytes;
    };

    out.Zero(base, std::max(clusterAt(2 + u.used) - base, std::min(MiB, volume.bytes)));

    std::vector<std::uint8_t> region(12 * std::size_t{ss});
    std::uint8_t* b = region.data();
    b[0] = 0xEB, b[1] = 0x76, b[2] = 0x90;
    std::memcpy(b + 3, "EXFAT   ", 8);
    Put64(b + 64, base / ss);
    Put64(b + 72, volume.Sectors());
    Put32(b + 80, g.fatOffset);
    Put32(b + 84, g.fatLength);
    Put32(b + 88, g.heapOffset);
    Put32(b + 92, g.clusters);
    Put32(b + 96, static_cast<std::uint32_t>(u.rootCluster));
    Put32(b + 100, serial);
    Put16(b + 104, 0x0100);  // revision 1.00
    b[108] = static_cast<std::uint8_t>(Log2(ss));
    b[109] = static_cast<std::uint8_t>(Log2(g.sectorsPerCluster));
    b[110] = 1;     // one FAT
    b[111] = 0x80;  // drive select
    b[112] = static_cast<std::uint8_t>(u.used * 100 / g.clusters);
    // Boot code without a loader is halt instructions; they also keep partition-table probes from
    // reading an empty MBR into the last 64 bytes.
    std::fill(b + 120, b + 510, 0xF4);
    std::copy(kBootStub.begin(), kBootStub.end(), b + 120);
    b[510] = 0x55, b[511] = 0xAA;
    for (int s = 1; s <= 8; ++s) {  // extended boot sectors: empty, with their signature
        Put32(b + (s + 1) * std::size_t{ss} - 4, 0xAA550000);
    }
    const std::uint32_t sum = ExFatChecksum(b, 11 * std::size_t{ss}, 0, true);
    for (std::size_t at = 11 * std::size_t{ss}; at < 12 * std::size_t{ss}; at += 4) {
        Put32(b + at, sum);
    }
    out.Sectors(base, 12) = region;
    out.Sectors(base + 12 * std::uint64_t{ss}, 12) = region;

    // The FAT: the bitmap, the up-case table and the root directory each as one chain.
    std::vector<std::uint32_t> fat = {0xFFFFFFF8, 0xFFFFFFFF};
    for (std::uint64_t length : {u.bitmapClusters, u.upcaseClusters, std::uint64_t{1}}) {
        for (std::uint64_t i = 1; i <= length; ++i) {
            fat.push_back(i == length ? 0xFFFFFFFF : static_cast<std::uint32_t>(fat.size() + 1));
        }
    }
    std::vector<std::uint8_t>& fatPiece =
        out.Sectors(base + std::uint64_t{g.fatOffset} * ss, CeilDiv(fat.size() * 4, ss));
    for (std::size_t i = 0; i < fat.size(); ++i) {
        Put32(&fatPiece[4 * i], fat[i]);
    }

    std::vector<std::uint8_t>& bitmap = out.Sectors(clusterAt(2), CeilDiv(CeilDiv(u.used, 8), ss));
    for (std::uint64_t i = 0; i < u.used; ++i) {
        bitmap[i / 8] |= static_cast<std::uint8_t>(1 << (i % 8));
    }

    const std::vector<std::uint8_t>& upcase = UpcaseTable();
    std::vector<std::uint8_t>& upcasePiece =
        out.Sectors(clusterAt(2 + u.bitmapClusters), CeilDiv(upcase.size(), ss));
    std::copy(upcase.begin(), upcase.end(), upcasePiece.begin());

    std::vector<std::uint8_t>& root = out.Sectors(clusterAt(u.rootCluster), 1);
    std::uint8_t* e = root.data();
    e[0] = 0x83;  // volume label, present when empty too (zero characters)
    e[1] = static_cast<std::uint8_t>(label.size());
    for (std::size_t i = 0; i < label.size(); ++i) {
        Put16(e + 2 + 2 * i, label[i]);
    }
    e += 32;
    e[0] = 0x81;  // allocation bitmap
    Put32(e + 20, 2);
    Put64(e + 24, u.bitmapBytes);
    e += 32;
    e[0] = 0x82;  // up-case table
    Put32(e + 4, ExFatChecksum(upcase.data(), upcase.size(), 0, false));
    Put32(e + 20, static_cast<std::uint32_t>(2 + u.bitmapClusters));
    Put64(e + 24, upcase.size());
}

}  // namespace diskformat::detail
