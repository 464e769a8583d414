// The formatter's decisions, read back from the bytes it lays out: the table of sizes people use,
// the file systems' own limits, labels, refusals, and where old signatures are looked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "format/DiskFormat.h"

namespace {

using diskformat::Extent;
using diskformat::FileSystemChoice;
using diskformat::FormatOptions;
using diskformat::FormatRefusal;
using diskformat::Layout;
using diskformat::OldSignatureRegions;
using diskformat::PlanLayout;

// The chain starts from a 64-bit constant, so products such as 4 * GiB (2^32) keep their full
// value, where 32-bit arithmetic would wrap to 0.
constexpr std::uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB, TiB = 1024 * GiB;

std::uint32_t Le16(const std::uint8_t* p) {
    return p[0] | p[1] << 8;
}
// Puts the number together byte by byte, so the pointer needs no alignment and the host's byte
// order has no effect. Le16 returns an unsigned type, which keeps the shift into bit 31 well
// defined.
std::uint32_t Le32(const std::uint8_t* p) {
    return Le16(p) | Le16(p + 2) << 16;
}
std::uint64_t Le64(const std::uint8_t* p) {
    // The upper half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    return Le32(p) | std::uint64_t{Le32(p + 4)} << 32;
}
void PutLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        // Multiplication binds tighter than the shift, so the bytes get v shifted by 0, 8, 16 and
        // 24, lowest byte first.
        p[i] = static_cast<std::uint8_t>(v >> 8 * i);
    }
}
void PutLe64(std::uint8_t* p, std::uint64_t v) {
    PutLe32(p, static_cast<std::uint32_t>(v));
    PutLe32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

// Bit by bit, unlike the library's table: the two must agree for GPTs to be read anywhere.
std::uint32_t Crc32(const std::uint8_t* p, std::size_t n) {
    // The register starts as all ones and is inverted at the end, as the CRC-32 that GPT uses
    // demands; without that, leading zero bytes would not change the sum.
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) {
            // 0u - (crc & 1) is all ones when the low bit is set and 0 otherwise, so the
            // polynomial is mixed in only when a 1 is shifted out.
            crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
        }
    }
    return ~crc;
}

// The medium as the layout leaves it where it wrote (zeros elsewhere); the layout must outlive it.
class Medium {
  public:
    explicit Medium(const Layout& layout) {
        for (const auto& p : layout.pieces) {
            // Only a pointer to the bytes is kept, keyed by offset. Two pieces at the same offset
            // would leave just the later one; ExpectWellFormed checks that pieces do not overlap.
            pieces_[p.offset] = &p.data;
        }
    }
    // Cuts the requested range against each piece and copies the common part. With a 512-byte
    // piece at 512, a read of 1024 bytes from 0 gives from = 512 and to = 1024, so 512 zeros are
    // followed by the piece.
    std::vector<std::uint8_t> Read(std::uint64_t offset, std::size_t bytes) const {
        std::vector<std::uint8_t> out(bytes);
        for (const auto& [at, data] : pieces_) {
            const std::uint64_t from = std::max(at, offset);
            const std::uint64_t to = std::min(at + data->size(), offset + bytes);
            // A piece outside the range gives from >= to. Without this test the unsigned
            // difference to - from would wrap to a huge length.
            if (from < to) {
                std::memcpy(&out[from - offset], data->data() + (from - at), to - from);
            }
        }
        return out;
    }

  private:
    std::map<std::uint64_t, const std::vector<std::uint8_t>*> pieces_;
};

// What the bytes on the medium say, gathered without looking at the Layout's own fields, so that
// SizeTable can hold the two against each other. mbrType stays 0 for a GPT.
struct ReadBack {
    std::string table, fileSystem;
    std::uint64_t partitionOffset = 0, partitionBytes = 0, clusterBytes = 0, clusters = 0;
    std::uint64_t dataOffset = 0;  // absolute
    std::uint8_t mbrType = 0;
};

// Microsoft's rule: the cluster count alone decides what a reader takes the volume for.
std::string FatTypeOf(std::uint64_t clusters) {
    // The limits are exclusive: 4084 clusters are FAT12, 4085 and 65524 are FAT16, 65525 are
    // FAT32.
    return clusters < 4085 ? "FAT12" : clusters < 65525 ? "FAT16" : "FAT32";
}

// Rotates the sum right by one bit, then adds the next byte. The same routine serves the boot
// region and the up-case table; only the former has bytes to leave out.
std::uint32_t ExFatSum(const std::vector<std::uint8_t>& d, std::size_t n, bool boot) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // The volume flags (106 and 107) and the percentage in use (112) change while a volume is
        // in use, so the boot checksum leaves them out. The index counts from the start of the
        // region, so only its first sector is affected.
        if (boot && (i == 106 || i == 107 || i == 112)) {
            continue;
        }
        sum = (sum >> 1 | sum << 31) + d[i];
    }
    return sum;
}

// The root directory's entries and the clusters they name: chained in the FAT, marked in the
// allocation bitmap; the up-case table with its checksum, capitals for the mandatory letters.
void ExpectExFatRoot(const Medium& m, const std::vector<std::uint8_t>& boot, const ReadBack& r) {
    // The boot sector stores the sector size as a power of two: 9 means 512, 12 means 4096.
    const std::uint64_t ss = std::uint64_t{1} << boot[108];
    // Cluster numbers start at 2, so cluster 2 lies exactly at dataOffset.
    const auto clusterAt = [&](std::uint64_t c) { return r.dataOffset + (c - 2) * r.clusterBytes; };
    // The first 256 FAT entries of four bytes are enough for the three chains checked here;
    // expectChain makes sure that none runs past them.
    const auto fat = m.Read(r.partitionOffset + Le32(&boot[80]) * ss, 4 * 256);
    // The first two FAT entries describe no cluster. They hold the media type and an all-ones
    // filler, and clusters count from entry 2.
    EXPECT_EQ(Le32(&fat[0]), 0xFFFFFFF8u);
    EXPECT_EQ(Le32(&fat[4]), 0xFFFFFFFFu);
    const std::uint32_t root = Le32(&boot[96]);
    // Three directory entries of 32 bytes: the label at 0, the allocation bitmap at 32 and the
    // up-case table at 64.
    const auto dir = m.Read(clusterAt(root), 96);
    // A wrong entry type ends the check here, since the cluster numbers and lengths read below
    // would mean nothing.
    ASSERT_EQ(dir[32], 0x81);
    ASSERT_EQ(dir[64], 0x82);
    // In both entries the first cluster is at offset 20 and the length in bytes at offset 24.
    const std::uint32_t bitmapFirst = Le32(&dir[32 + 20]), upcaseFirst = Le32(&dir[64 + 20]);
    EXPECT_EQ(Le64(&dir[32 + 24]), (r.clusters + 7) / 8) << "one bit per cluster";
    // 32 bytes are 256 bits and cover clusters 2 to 257, which is every cluster expectChain lets
    // through.
    const auto bitmap = m.Read(clusterAt(bitmapFirst), 32);
    // Expects a run of consecutive clusters, as many as the byte count needs when rounded up: 5000
    // bytes in 4096-byte clusters take 2. A failed ASSERT inside leaves only the lambda, so the
    // other chains are still checked.
    const auto expectChain = [&](std::uint64_t first, std::uint64_t bytes, const char* what) {
        const std::uint64_t n = (bytes + r.clusterBytes - 1) / r.clusterBytes;
        // Keeps the lookups below inside the 256 FAT entries and 32 bitmap bytes that were read.
        ASSERT_LT(first + n, 256u) << what;
        for (std::uint64_t c = first; c < first + n; ++c) {
            EXPECT_EQ(Le32(&fat[4 * c]), c + 1 == first + n ? 0xFFFFFFFF : c + 1) << what;
            // Cluster c owns bit c - 2, counted from the lowest bit of each byte: cluster 10 is
            // bit 8, the lowest bit of byte 1.
            EXPECT_TRUE(bitmap[(c - 2) / 8] >> ((c - 2) % 8) & 1) << what << " cluster " << c;
        }
    };
    expectChain(bitmapFirst, Le64(&dir[32 + 24]), "allocation bitmap");
    expectChain(upcaseFirst, Le64(&dir[64 + 24]), "up-case table");
    expectChain(root, r.clusterBytes, "root directory");
    // The cluster after the root is root + 1, whose bit is (root + 1) - 2 = root - 1. The root
    // directory is thus the last cluster in use.
    EXPECT_FALSE(bitmap[(root - 1) / 8] >> ((root - 1) % 8) & 1) << "the cluster after is free";

    const auto table = m.Read(clusterAt(upcaseFirst), Le64(&dir[64 + 24]));
    EXPECT_EQ(ExFatSum(table, table.size(), false), Le32(&dir[64 + 4]));
    std::vector<std::uint32_t> upper;
    // Expands the compressed table into one entry per UTF-16 code unit. 0xFFFF followed by a count
    // stands for that many units that map to themselves: at the very start, 0xFFFF 0x0061 would
    // fill entries 0 to 0x60.
    for (std::size_t i = 0; i + 1 < table.size(); i += 2) {
        const std::uint32_t v = Le16(&table[i]);
        // The bound keeps the count's two bytes inside the table. A 0xFFFF in the last place has
        // no count behind it and is taken as an ordinary mapping.
        if (v == 0xFFFF && i + 3 < table.size()) {  // a run that maps to itself
            for (std::uint32_t k = Le16(&table[i + 2]); k > 0; --k) {
                upper.push_back(static_cast<std::uint32_t>(upper.size()));
            }
            // Steps over the count; the loop's own step has already been reckoned for the 0xFFFF
            // marker.
            i += 2;
        } else {
            upper.push_back(v);
        }
    }
    // The expanded table must cover all 65536 code units exactly, which also makes the lookups
    // below valid.
    ASSERT_EQ(upper.size(), 0x10000u);
    for (std::uint32_t c = 0; c < 128; ++c) {
        EXPECT_EQ(upper[c], c >= 'a' && c <= 'z' ? c - 32 : c) << c;
    }
    EXPECT_EQ(upper[0xE4], 0xC4u) << "a umlaut";
    EXPECT_EQ(upper[0x3C9], 0x3A9u) << "omega";
    EXPECT_EQ(upper[0x44F], 0x42Fu) << "ya";
}

// Parses table and boot sector as a reader would and checks what each format demands of them.
ReadBack Inspect(const Layout& layout, std::uint64_t medium, std::uint32_t ss) {
    // Holds pointers into the layout, which the caller keeps alive for the whole call.
    const Medium m(layout);
    ReadBack r;
    const auto mbr = m.Read(0, ss);
    EXPECT_EQ(mbr[510], 0x55);
    EXPECT_EQ(mbr[511], 0xAA);
    // The first partition entry starts at 446 and its type is the fifth byte. 0xEE marks a
    // protective MBR, so the real table is the GPT from sector 1 on.
    if (mbr[446 + 4] == 0xEE) {
        r.table = "GPT";
        const auto h = m.Read(ss, ss);
        EXPECT_EQ(std::string(h.begin(), h.begin() + 8), "EFI PART");
        // The header's CRC is computed with its own four bytes set to zero, so they are cleared in
        // a copy before the 92 bytes are summed.
        auto zeroedCrc = h;
        PutLe32(&zeroedCrc[16], 0);
        EXPECT_EQ(Crc32(zeroedCrc.data(), 92), Le32(&h[16]));
        // Sectors count from 0, so the last one is the sector count less one. The primary header
        // must name it as the backup's place, and the backup must name it as its own.
        const std::uint64_t last = medium / ss - 1;
        EXPECT_EQ(Le64(&h[32]), last);
        // 128 entries of 128 bytes, 16 KiB, read from where the header says they start rather than
        // from a fixed sector.
        const auto entries = m.Read(Le64(&h[72]) * ss, 128 * 128);
        EXPECT_EQ(Crc32(entries.data(), entries.size()), Le32(&h[88]));
        const auto backup = m.Read(last * ss, ss);
        EXPECT_EQ(Le64(&backup[24]), last);
        EXPECT_EQ(m.Read(Le64(&backup[72]) * ss, 128 * 128), entries);
        // A GPT entry names its first and last sector, both inclusive, hence the + 1 when the
        // length is worked out below.
        const std::uint64_t first = Le64(&entries[32]), end = Le64(&entries[40]);
        EXPECT_GE(first, Le64(&h[40]));
        EXPECT_LE(end, Le64(&h[48]));
        r.partitionOffset = first * ss;
        r.partitionBytes = (end - first + 1) * ss;
    } else {
        r.table = "MBR";
        r.mbrType = mbr[446 + 4];
        // Widened before the multiplication: a start or length of 4 GiB or more would not fit in
        // 32 bits.
        r.partitionOffset = std::uint64_t{Le32(&mbr[446 + 8])} * ss;
        r.partitionBytes = std::uint64_t{Le32(&mbr[446 + 12])} * ss;
        EXPECT_LE(r.partitionOffset + r.partitionBytes, medium);
        EXPECT_NE(Le32(&mbr[440]), 0u) << "disk signature";
    }
    const std::uint64_t base = r.partitionOffset;
    const auto boot = m.Read(base, ss);
    if (std::memcmp(&boot[3], "EXFAT   ", 8) == 0) {
        r.fileSystem = "exFAT";
        EXPECT_EQ(1u << boot[108], ss);
        EXPECT_EQ(Le64(&boot[64]), base / ss);
        EXPECT_EQ(Le64(&boot[72]) * ss, r.partitionBytes);
        // Sectors per cluster are stored as a power of two: with 512-byte sectors a shift of 8
        // gives 128 KiB.
        r.clusterBytes = std::uint64_t{ss} << boot[109];
        // The cluster heap's offset counts sectors from the start of the partition, not of the
        // medium, so base is added below.
        const std::uint64_t heap = Le32(&boot[88]);
        r.clusters = Le32(&boot[92]);
        r.dataOffset = base + heap * ss;
        // As many whole clusters as fit between the heap and the volume's end, but no more than
        // the 2^32 - 11 that exFAT allows.
        EXPECT_EQ(r.clusters, std::min<std::uint64_t>(
                                  (Le64(&boot[72]) - heap) * ss / r.clusterBytes, 0xFFFFFFF5));
        // The main and the backup boot region take 12 sectors each, so the FAT cannot start before
        // sector 24.
        EXPECT_GE(Le32(&boot[80]), 24u);
        EXPECT_LE(Le32(&boot[80]) + Le32(&boot[84]), heap);
        // Four bytes per cluster, and two more entries because numbering starts at 2.
        EXPECT_GE(std::uint64_t{Le32(&boot[84])} * ss, (r.clusters + 2) * 4);
        const auto region = m.Read(base, 12 * ss);
        // The sum covers the first 11 sectors of the region; the twelfth repeats it in every four
        // bytes.
        const std::uint32_t sum = ExFatSum(region, 11 * ss, true);
        for (std::size_t at = 11 * ss; at < 12 * ss; at += 4) {
            EXPECT_EQ(Le32(&region[at]), sum) << "boot checksum sector";
        }
        EXPECT_EQ(m.Read(base + 12 * ss, 12 * ss), region) << "backup boot region";
        ExpectExFatRoot(m, boot, r);
    } else {
        EXPECT_EQ(Le16(&boot[11]), ss);
        const std::uint64_t spc = boot[13], reserved = Le16(&boot[14]), fats = boot[16];
        // Root directory entries are 32 bytes, rounded up to whole sectors: 512 entries fill 32
        // sectors of 512 bytes. FAT32 stores 0 here, as its root is an ordinary cluster chain, and
        // this becomes 0 sectors.
        const std::uint64_t rootSectors = (Le16(&boot[17]) * 32 + ss - 1) / ss;
        // A zero in the 16-bit field sends readers to the 32-bit one; the total sector count below
        // works the same way.
        const std::uint64_t fatSectors = Le16(&boot[22]) ? Le16(&boot[22]) : Le32(&boot[36]);
        const std::uint64_t total = Le16(&boot[19]) ? Le16(&boot[19]) : Le32(&boot[32]);
        EXPECT_EQ(total * ss, r.partitionBytes);
        EXPECT_EQ(Le32(&boot[28]), base / ss) << "hidden sectors";
        // The order on the volume is reserved sectors, FATs, fixed root directory, then the
        // clusters, so this sum is where cluster 2 begins.
        const std::uint64_t data = reserved + fats * fatSectors + rootSectors;
        r.clusterBytes = spc * ss;
        r.clusters = (total - data) / spc;
        r.dataOffset = base + data * ss;
        r.fileSystem = FatTypeOf(r.clusters);
        const int bits = r.fileSystem == "FAT12" ? 12 : r.fileSystem == "FAT16" ? 16 : 32;
        // Counts the entries that fit in one FAT: a 512-byte sector holds 4096 / 12 = 341 of
        // FAT12's. Two are needed beyond the clusters, since numbers 0 and 1 belong to none.
        EXPECT_GE(fatSectors * ss * 8 / bits, r.clusters + 2) << "the FAT maps every cluster";
        EXPECT_EQ(Le16(&boot[22]) == 0, bits == 32)
            << "FAT32 and only FAT32 has no 16-bit FAT size";
        if (bits == 32) {
            EXPECT_EQ(m.Read(base + 6 * ss, ss), boot) << "backup boot sector";
            const auto info = m.Read(base + ss, ss);
            EXPECT_EQ(Le32(&info[0]), 0x41615252u);
            EXPECT_EQ(Le32(&info[488]), r.clusters - 1) << "free clusters: all but the root";
        }
    }
    return r;
}

void ExpectWellFormed(const Layout& layout, std::uint64_t medium, std::uint32_t ss) {
    // Empty until the first extent is seen, because that one may start at 0, which a comparison
    // with an initial end of 0 would reject.
    std::optional<std::uint64_t> end;
    for (const auto& e : layout.zeroed) {
        EXPECT_EQ(e.offset % ss, 0u);
        EXPECT_EQ(e.bytes % ss, 0u);
        if (end) {
            // Strictly greater: extents that merely touch should have been merged into one.
            EXPECT_GT(e.offset, *end) << "ascending, apart";
        }
        end = e.offset + e.bytes;
        EXPECT_LE(*end, medium);
    }
    // Pieces, unlike zeroed extents, may follow each other without a gap, so a start equal to the
    // previous end is accepted and 0 serves as the first bound.
    end = 0;
    for (const auto& p : layout.pieces) {
        EXPECT_EQ(p.offset % ss, 0u);
        EXPECT_EQ(p.data.size() % ss, 0u);
        EXPECT_GE(p.offset, *end) << "ascending, not overlapping";
        end = p.offset + p.data.size();
        EXPECT_LE(*end, medium);
    }
    // Nothing old may be found at the start of the new partition.
    const std::uint64_t from = layout.partitionOffset;
    // One extent must cover the whole stretch by itself. A partition shorter than 1 MiB only has
    // to be covered to its end.
    const bool covered =
        std::any_of(layout.zeroed.begin(), layout.zeroed.end(), [&](const Extent& e) {
            return e.offset <= from &&
                   e.offset + e.bytes >= from + std::min(MiB, layout.partitionBytes);
        });
    EXPECT_TRUE(covered) << "the new partition's first MiB is zeroed";
}

// Counts no byte twice as long as the extents are apart, which ExpectWellFormed checks.
std::uint64_t ZeroedBytes(const Layout& layout) {
    std::uint64_t sum = 0;
    for (const auto& e : layout.zeroed) {
        sum += e.bytes;
    }
    return sum;
}

struct SizeCase {
    std::uint64_t medium;
    FileSystemChoice fs;
    const char* table;
    const char* fileSystem;
    std::uint64_t offset;
    std::uint64_t cluster;  // 0: the sector size
    std::uint8_t mbrType;
};

// The parameter is the sector size in bytes.
class SizeTable : public ::testing::TestWithParam<std::uint32_t> {};

// The layouts SD cards ship with, and the file systems a user may ask for instead.
TEST_P(SizeTable, LaysOutEachSizeAsSdCardsShip) {
    const std::uint32_t ss = GetParam();
    const auto Auto = FileSystemChoice::Auto, Fat32 = FileSystemChoice::Fat32,
               ExFat = FileSystemChoice::ExFat;
    const SizeCase cases[] = {
        {4 * MiB, Auto, "MBR", "FAT12", 128 * KiB, 8 * KiB, 0x01},
        {64 * MiB, Auto, "MBR", "FAT16", MiB, 8 * KiB, 0x0E},
        {GiB, Auto, "MBR", "FAT16", MiB, 16 * KiB, 0x0E},
        {2 * GiB, Auto, "MBR", "FAT16", MiB, 32 * KiB, 0x0E},
        {2 * GiB + 16 * MiB, Auto, "MBR", "FAT32", MiB, 32 * KiB, 0x0C},
        {3 * GiB, Auto, "MBR", "FAT32", MiB, 32 * KiB, 0x0C},
        {4 * GiB, Auto, "MBR", "FAT32", 4 * MiB, 32 * KiB, 0x0C},
        {32 * GiB, Auto, "MBR", "FAT32", 4 * MiB, 32 * KiB, 0x0C},
        {32 * GiB + MiB, Auto, "MBR", "exFAT", 16 * MiB, 128 * KiB, 0x07},
        {128 * GiB, Auto, "MBR", "exFAT", 16 * MiB, 128 * KiB, 0x07},
        {2 * TiB, Auto, "MBR", "exFAT", 16 * MiB, 128 * KiB, 0x07},
        {2 * TiB + MiB, Auto, "GPT", "exFAT", 16 * MiB, 128 * KiB, 0},
        {8 * TiB, Auto, "GPT", "exFAT", 16 * MiB, 128 * KiB, 0},
        {GiB, Fat32, "MBR", "FAT32", MiB, 8 * KiB, 0x0C},
        {128 * GiB, Fat32, "MBR", "FAT32", 16 * MiB, 32 * KiB, 0x0C},
        {2 * TiB, Fat32, "MBR", "FAT32", 16 * MiB, 32 * KiB, 0x0C},
        {64 * MiB, ExFat, "MBR", "exFAT", MiB, 4 * KiB, 0x07},
        {GiB, ExFat, "MBR", "exFAT", MiB, 32 * KiB, 0x07},
        {16 * GiB, ExFat, "MBR", "exFAT", 4 * MiB, 32 * KiB, 0x07},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.medium) + " bytes, " + std::to_string(ss) +
                     "-byte sectors, " + c.fileSystem);
        FormatOptions options;
        options.fs = c.fs;
        const Layout layout = PlanLayout(c.medium, ss, options);
        EXPECT_EQ(layout.table, c.table);
        EXPECT_EQ(layout.fileSystem, c.fileSystem);
        EXPECT_EQ(layout.partitionOffset, c.offset);
        EXPECT_EQ(layout.clusterBytes, std::max<std::uint64_t>(c.cluster, ss));
        ExpectWellFormed(layout, c.medium, ss);

        // The same expectations again, this time from the bytes a reader would find, so a Layout
        // whose fields and contents disagree fails here.
        const ReadBack r = Inspect(layout, c.medium, ss);
        EXPECT_EQ(r.table, c.table);
        EXPECT_EQ(r.fileSystem, c.fileSystem) << r.clusters << " clusters";
        EXPECT_EQ(r.mbrType, c.mbrType);
        EXPECT_EQ(r.partitionOffset, layout.partitionOffset);
        EXPECT_EQ(r.partitionBytes, layout.partitionBytes);
        EXPECT_EQ(r.clusterBytes, layout.clusterBytes);
        EXPECT_EQ(r.clusters, layout.clusterCount);
        EXPECT_EQ(r.dataOffset, layout.dataOffset);
        // It is the first cluster that has to be aligned, not just the partition, so the space
        // before it must fill up whole units of c.offset.
        EXPECT_EQ(r.dataOffset % c.offset, 0u) << "first cluster on the erase-block unit";
        if (r.table == "MBR") {
            EXPECT_EQ(r.partitionOffset + r.partitionBytes, c.medium) << "to the medium's end";
        } else {
            // The backup GPT needs the last sectors, so the partition cannot reach the medium's
            // end; it may fall short by less than 17 MiB.
            EXPECT_GT(r.partitionOffset + r.partitionBytes, c.medium - 17 * MiB);
        }
        // FAT32 on 128 GiB with 32 KiB clusters has about 4 million clusters of 4 bytes each, so
        // two FATs come to about 32 MiB. Larger media are exempt because their FATs grow with
        // them.
        if (c.medium <= 128 * GiB) {  // seconds even on a slow stick; FAT32's FATs are most of it
            EXPECT_LE(ZeroedBytes(layout), 96 * MiB);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, SizeTable, ::testing::Values(512u, 2048u, 4096u),
                         [](const auto& info) { return std::to_string(info.param); });

TEST(PlanLayout, RefusesWhatCannotBeValid) {
    // Each row pairs an input with a part of the message it must give. FAT32 needs 65525 clusters,
    // but 64 MiB has only 16384 sectors of 4096 bytes and 16 MiB only 32768 of 512. The 1 GiB rows
    // meet FAT's label rules, the 64 GiB rows exFAT's, where six emoji of two UTF-16 units each
    // make 12, one more than fits.
    const struct {
        std::uint64_t medium;
        std::uint32_t ss;
        FileSystemChoice fs;
        const char* label;
        const char* says;
    } cases[] = {
        {2 * TiB + MiB, 512, FileSystemChoice::Fat32, "", "larger than 2 TiB"},
        {64 * MiB, 4096, FileSystemChoice::Fat32, "", "too small for FAT32"},
        {16 * MiB, 512, FileSystemChoice::Fat32, "", "too small for FAT32"},
        {MiB, 512, FileSystemChoice::ExFat, "", "too small for exFAT"},
        {64 * KiB, 512, FileSystemChoice::Auto, "", "too small for a file system"},
        {GiB, 520, FileSystemChoice::Auto, "", "520 bytes are not supported"},
        {GiB, 8192, FileSystemChoice::Auto, "", "8192 bytes are not supported"},
        {GiB, 512, FileSystemChoice::Auto, "ABCDEFGHIJKL", "at most 11 characters"},
        {GiB, 512, FileSystemChoice::Auto, "FOTOS.2024", "cannot contain \".\""},
        {GiB, 512, FileSystemChoice::Auto, "A*B", "cannot contain \"*\""},
        {GiB, 512, FileSystemChoice::Auto, "TAB\tX", "a control character"},
        {GiB, 512, FileSystemChoice::Auto, "5 \xE2\x82\xAC",
         "code page 850, which has no \"\xE2\x82\xAC\""},
        {GiB, 512, FileSystemChoice::Auto, "\xC3", "not valid UTF-8"},
        {GiB, 512, FileSystemChoice::Auto, "\xC0\x80", "not valid UTF-8"},
        {64 * GiB, 512, FileSystemChoice::Auto, "123456789012", "at most 11 UTF-16"},
        {64 * GiB, 512, FileSystemChoice::Auto,
         "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"
         "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
         "has 12"},
        {64 * GiB, 512, FileSystemChoice::Auto, "A:B", "cannot contain \":\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.says) + " / " + c.label);
        FormatOptions options;
        options.fs = c.fs;
        options.label = c.label;
        try {
            PlanLayout(c.medium, c.ss, options);
            // Reached only if PlanLayout returned, so an accepted input fails the test rather than
            // passing unnoticed.
            ADD_FAILURE() << "not refused";
        } catch (const FormatRefusal& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

// The label where readers look for it: FAT's boot sector and root directory entry, exFAT's label
// entry in the root directory.
TEST(PlanLayout, StoresLabels) {
    // FAT labels are capitalised and stored in code page 850, where ß stays as it is (0xE1);
    // trailing spaces are dropped. exFAT keeps the label's case and takes characters beyond that
    // code page.
    const struct {
        std::uint64_t medium;
        const char* typed;
        const char* stored;               // UTF-8
        std::vector<std::uint8_t> bytes;  // FAT: code page 850; exFAT: UTF-16LE
    } cases[] = {
        {GiB, "Mein Stick", "MEIN STICK", {'M', 'E', 'I', 'N', ' ', 'S', 'T', 'I', 'C', 'K'}},
        {GiB, "Grüße  ", "GRÜßE", {'G', 'R', 0x9A, 0xE1, 'E'}},
        {GiB, "õl", "ÕL", {0xE5, 'L'}},
        {GiB, "", "", {}},
        {64 * GiB, "", "", {}},
        {64 * GiB, "Fotos.2024", "Fotos.2024", {'F', 0, 'o', 0, 't', 0, 'o', 0, 's', 0,
                                                '.', 0, '2', 0, '0', 0, '2', 0, '4', 0}},
        {64 * GiB,
         "Grüße \xF0\x9F\x98\x80",
         "Grüße \xF0\x9F\x98\x80",
         {'G', 0, 'r', 0, 0xFC, 0, 0xDF, 0, 'e', 0, ' ', 0, 0x3D, 0xD8, 0x00, 0xDE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        FormatOptions options;
        options.label = c.typed;
        const Layout layout = PlanLayout(c.medium, 512, options);
        EXPECT_EQ(layout.label, c.stored);
        const Medium m(layout);
        const auto boot = m.Read(layout.partitionOffset, 512);
        if (layout.fileSystem == "exFAT") {
            // Offset 96 holds the root directory's first cluster; clusters count from 2, so that
            // is taken off before scaling.
            const std::uint64_t root =
                layout.dataOffset + (Le32(&boot[96]) - 2) * layout.clusterBytes;
            const auto dir = m.Read(root, 96);
            EXPECT_EQ(dir[0], 0x83);
            // The entry counts UTF-16 code units, two bytes each. The emoji takes a surrogate
            // pair, so the last label has 8 units and 16 bytes. An empty label still has its
            // entry, with a count of 0.
            EXPECT_EQ(dir[1] * 2u, c.bytes.size());
            EXPECT_EQ(std::vector<std::uint8_t>(dir.begin() + 2, dir.begin() + 2 + c.bytes.size()),
                      c.bytes);
            EXPECT_EQ(dir[32], 0x81) << "allocation bitmap";
            EXPECT_EQ(dir[64], 0x82) << "up-case table";
        } else {
            // FAT label fields are always 11 bytes, filled up with spaces.
            std::vector<std::uint8_t> field = c.bytes;
            field.resize(11, ' ');
            if (c.bytes.empty()) {
                field.assign({'N', 'O', ' ', 'N', 'A', 'M', 'E', ' ', ' ', ' ', ' '});
            }
            // 43 is where FAT12 and FAT16 keep the label. The 1 GiB cases are laid out as FAT16;
            // FAT32 has it elsewhere.
            EXPECT_EQ(std::vector<std::uint8_t>(boot.begin() + 43, boot.begin() + 54), field);
            // The fixed root directory follows the reserved sectors and both FATs, whose size is
            // in the 16-bit field at 22.
            const std::uint64_t rootDir =
                layout.partitionOffset + (Le16(&boot[14]) + 2 * Le16(&boot[22])) * 512;
            const auto entry = m.Read(rootDir, 32);
            if (c.bytes.empty()) {
                // A first byte of 0 ends a FAT directory, so the root is empty and has no entry
                // left to compare.
                EXPECT_EQ(entry[0], 0) << "no label entry";
                continue;
            }
            if (field[0] == 0xE5) {
                field[0] = 0x05;  // a first 0xE5 would mark the entry deleted
            }
            EXPECT_EQ(std::vector<std::uint8_t>(entry.begin(), entry.begin() + 11), field);
            // The attribute that makes a directory entry the volume label instead of a file.
            EXPECT_EQ(entry[11], 0x08);
        }
    }
}

// The same inputs give the same bytes; the serial and the seed make one medium tell from another.
TEST(PlanLayout, IsDeterministicAndTakesItsIdentityFromTheCaller) {
    FormatOptions a;
    a.volumeSerial = 0xA1B2C3D4;
    a.identitySeed = 42;
    // The two differ only in the seed, so any difference found below comes from it and not from
    // the serial.
    FormatOptions b = a;
    b.identitySeed = 43;
    // The first size gets an MBR with FAT32 and the second a GPT with exFAT, so both kinds of
    // identity are checked.
    for (std::uint64_t medium : {8 * GiB, 3 * TiB}) {
        const Layout one = PlanLayout(medium, 512, a), again = PlanLayout(medium, 512, a);
        ASSERT_EQ(one.pieces.size(), again.pieces.size());
        for (std::size_t i = 0; i < one.pieces.size(); ++i) {
            EXPECT_EQ(one.pieces[i].data, again.pieces[i].data);
        }
        EXPECT_EQ(one.zeroed, again.zeroed);
        const Layout otherLayout = PlanLayout(medium, 512, b);
        // The second layout has a name of its own because Medium points into it; a temporary would
        // be gone before the reads.
        const Medium m(one), other(otherLayout);
        const auto boot = m.Read(one.partitionOffset, 512);
        // The serial is at 100 in an exFAT boot sector and at 67 in a FAT32 one.
        EXPECT_EQ(Le32(&boot[one.fileSystem == "exFAT" ? 100 : 67]), 0xA1B2C3D4u);
        if (one.table == "MBR") {
            EXPECT_NE(Le32(&m.Read(0, 512)[440]), Le32(&other.Read(0, 512)[440]));
        } else {
            const auto h = m.Read(512, 512), h2 = other.Read(512, 512);
            // Bytes 56 to 71 of the GPT header are the disk's GUID.
            EXPECT_NE(std::vector<std::uint8_t>(h.begin() + 56, h.begin() + 72),
                      std::vector<std::uint8_t>(h2.begin() + 56, h2.begin() + 72));
            // The GUID's third field is little-endian, so its high byte, with the version in the
            // upper four bits, comes second, at byte 7.
            EXPECT_EQ(h[56 + 7] >> 4, 4) << "a version-4 GUID";
        }
    }
}

// --- Old signatures ---

struct Part {
    std::uint8_t type;
    // Both count sectors. In an extended partition's records, first is relative, as the tests
    // below spell out.
    std::uint32_t first, count;
};

// index must be 0 to 3: the four 16-byte entries end at 510, where the signature starts. Each call
// sets the signature, so one entry is enough to make the sector a valid table.
void PutMbrEntry(std::uint8_t* sector, int index, const Part& p) {
    std::uint8_t* e = sector + 446 + 16 * index;
    e[4] = p.type;
    PutLe32(e + 8, p.first);
    PutLe32(e + 12, p.count);
    sector[510] = 0x55, sector[511] = 0xAA;
}

// A GPT whose LBAs count `unit`-byte sectors; `alternate` is where its header says the backup is.
std::vector<std::uint8_t> Gpt(std::uint32_t unit, std::uint64_t alternate,
                              const std::vector<std::pair<std::uint64_t, std::uint64_t>>& parts) {
    // One MiB, the stretch from the start of a medium that these tests hand to the functions that
    // look for old tables.
    std::vector<std::uint8_t> d(MiB);
    PutMbrEntry(d.data(), 0, {0xEE, 1, 0xFFFFFFFF});
    // The entries start at sector 2, as the header says below. At 4096 bytes per sector they end
    // at 24576, well inside the buffer.
    std::uint8_t* entries = &d[2 * unit];
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::uint8_t* e = entries + 128 * i;
        e[0] = 0xAF;  // any type that is not "unused"
        PutLe64(e + 32, parts[i].first);
        PutLe64(e + 40, parts[i].second);
    }
    std::uint8_t* h = &d[unit];
    std::memcpy(h, "EFI PART", 8);
    PutLe32(h + 8, 0x00010000);
    PutLe32(h + 12, 92);
    PutLe64(h + 24, 1);
    PutLe64(h + 32, alternate);
    PutLe64(h + 72, 2);
    PutLe32(h + 80, 128);
    PutLe32(h + 84, 128);
    // The entries' CRC is part of the header, so it must be in place before the header is summed.
    // The header's own CRC field is still zero at that point, as the rule requires.
    PutLe32(h + 88, Crc32(entries, 128 * 128));
    PutLe32(h + 16, Crc32(h, 92));
    return d;
}

// Takes at most four partitions. With none, the sector stays blank and carries no signature.
std::vector<std::uint8_t> Mbr(const std::vector<Part>& parts) {
    std::vector<std::uint8_t> d(MiB);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        PutMbrEntry(d.data(), static_cast<int>(i), parts[i]);
    }
    return d;
}

TEST(OldSignatureRegions, FindsWhatOldTablesNamed) {
    const std::uint64_t M = MiB;
    // A Raspberry Pi image: FAT32 boot at 4 MiB (256 MiB), ext4 root behind it.
    const auto pi = Mbr({{0x0C, 8192, 524288}, {0x83, 532480, 4194304}});
    // An extended partition at sector 2048 with two logical ones; its records lie in the first MiB.
    auto extended = Mbr({{0x0C, 64, 1984}, {0x05, 1000, 1000000}});
    PutMbrEntry(&extended[1000 * 512], 0, {0x83, 100, 2048});     // logical at 1100
    // 1000 + 1500 = sector 2500 is byte 1280000, past the 1048576 bytes handed over, so the chain
    // cannot be followed further.
    PutMbrEntry(&extended[1000 * 512], 1, {0x05, 1500, 500000});  // next record at 2500 (beyond)
    const std::uint64_t logical = 1100 * 512, extendedEnd = 512000 + 1000000ull * 512;
    // A chain of three records from sector 100: each names the next relative to the extended
    // partition's start, and its logical partition relative to itself.
    auto chained = Mbr({{0x05, 100, 1000000}});
    PutMbrEntry(&chained[100 * 512], 0, {0x0C, 10, 20});         // logical at 110
    PutMbrEntry(&chained[100 * 512], 1, {0x05, 200, 1000});      // next record at 300
    PutMbrEntry(&chained[300 * 512], 0, {0x07, 10, 409600});     // logical at 310: 200 MiB
    PutMbrEntry(&chained[300 * 512], 1, {0x05, 500, 1000});      // next record at 600
    PutMbrEntry(&chained[600 * 512], 0, {0x83, 1448, 2097152});  // logical at 2048: 1 GiB
    // The logical partition at sector 310 is 200 MiB long, so its last MiB starts 199 MiB behind
    // logical2. The ull suffix keeps the end from being computed in 32 bits.
    const std::uint64_t logical2 = 310 * 512, chainedEnd = 100 * 512 + 1000000ull * 512;
    // A hybrid ISO written on a larger medium: GPT for 512-byte sectors ending at 700 MiB.
    const auto iso = Gpt(512, 700 * 2048 - 1, {{64, 1000}, {2048, 700 * 2048 - 40}});
    // In 4096-byte sectors the partitions run from 1 MiB to 1 GiB and from 1 GiB to 2 GiB. The end
    // of the first and the start of the second touch, which gives the single region of 2 MiB at
    // 1023 MiB.
    const auto gpt4k = Gpt(4096, 8 * GiB / 4096 - 1, {{256, 1024 * 256 - 1}, {262144, 524287}});
    auto damagedGpt = gpt4k;
    // With a header that fails its CRC nothing in the table counts, and only the first and last
    // MiB of the medium are expected.
    damagedGpt[4096 + 40] ^= 1;  // the header's CRC no longer holds
    auto damagedEntries = gpt4k;
    // Changes the second entry's first sector. The header is still intact here, so only the
    // entries' own CRC can give the damage away.
    damagedEntries[2 * 4096 + 128 + 33] ^= 1;  // nor does the entries' CRC
    std::vector<std::uint8_t> garbage(MiB);
    for (std::size_t i = 0; i < garbage.size(); ++i) {
        // A fixed formula rather than random numbers, so every run sees the same nonsense entries.
        garbage[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    }
    // With the signature in place the sector passes for an MBR, so the entries must be turned down
    // for what they say.
    garbage[510] = 0x55, garbage[511] = 0xAA;
    // 1 GiB has 2097152 sectors. The first partition starts inside and ends beyond, so only its
    // start is expected; the second starts beyond and adds nothing.
    const auto pastEnd = Mbr({{0x0C, 2048, 4000000}, {0x83, 4100000, 100000}});

    // The medium's first and last MiB are expected in every case, plus the first and last MiB of
    // each partition, merged where they touch. The Raspberry Pi image's boot partition ends at 260
    // MiB, where its root begins, hence 2 MiB at 259. On 4096-byte sectors the same MBR is read in
    // both units, so sector 8192 counts as 4 MiB and as 32 MiB.
    const struct {
        const char* what;
        std::uint64_t medium;
        std::uint32_t ss;
        std::vector<std::uint8_t> first;
        std::vector<Extent> expected;
    } cases[] = {
        // clang-format off
        {"blank", 64 * M, 512, std::vector<std::uint8_t>(M), {{0, M}, {63 * M, M}}},
        {"nothing read", 64 * M, 512, {}, {{0, M}, {63 * M, M}}},
        {"Raspberry Pi image", 8 * GiB, 512, pi,
         {{0, M}, {4 * M, M}, {259 * M, 2 * M}, {2307 * M, M}, {8 * GiB - M, M}}},
        {"extended chain beyond the first MiB", GiB, 512, extended,
         {{0, logical + M}, {extendedEnd - M, M}, {GiB - M, M}}},
        {"extended chain", 2 * GiB, 512, chained,
         {{0, 2 * M}, {logical2 + 199 * M, M}, {1024 * M, M}, {chainedEnd - M, M}, {2 * GiB - M, M}}},
        {"hybrid ISO, backup GPT inside the medium", 16 * GiB, 512, iso,
         {{0, 2 * M}, {699 * M - 39 * 512, M + 39 * 512}, {16 * GiB - M, M}}},
        {"GPT for 4096-byte sectors", 8 * GiB, 4096, gpt4k,
         {{0, 2 * M}, {1023 * M, 2 * M}, {2047 * M, M}, {8 * GiB - M, M}}},
        {"damaged GPT header", 8 * GiB, 4096, damagedGpt, {{0, M}, {8 * GiB - M, M}}},
        {"damaged GPT entries", 8 * GiB, 4096, damagedEntries, {{0, M}, {8 * GiB - M, M}}},
        {"garbage behind 55 AA", 2 * TiB, 512, garbage, {{0, M}, {2 * TiB - M, M}}},
        {"partitions past the end", GiB, 512, pastEnd, {{0, 2 * M}, {GiB - M, M}}},
        {"medium smaller than a MiB", 300 * KiB, 512, Mbr({{0x01, 1, 100000}}), {{0, 300 * KiB}}},
        {"512-byte MBR on 4096-byte sectors", 64 * GiB, 4096, pi,
         {{0, M}, {4 * M, M}, {259 * M, 2 * M}, {2307 * M, M}, {32 * M, M}, {2079 * M, 2 * M},
          {18463 * M, M}, {64 * GiB - M, M}}},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Extent> expected = c.expected;
        // The 4096-byte case lists its regions by unit, not by offset, while the result is
        // compared in ascending order.
        std::sort(expected.begin(), expected.end(),
                  [](const Extent& a, const Extent& b) { return a.offset < b.offset; });
        EXPECT_EQ(OldSignatureRegions(c.medium, c.ss, c.first), expected);
    }
}

// A clone may leave out what lies beyond the source's last partition: where that ends.
TEST(PartitionsEnd, IsWhereTheLastPartitionTheTableNamesEnds) {
    const std::uint64_t M = MiB;
    const auto pi = Mbr({{0x0C, 8192, 524288}, {0x83, 532480, 4194304}});
    auto chained = Mbr({{0x05, 100, 1000000}});
    // This logical partition lies inside the extended one, whose end is therefore the answer.
    PutMbrEntry(&chained[100 * 512], 0, {0x0C, 10, 20});
    // The last sector is inclusive, so the partition ends one further on, at sector 700 * 2048 -
    // 39.
    const auto gpt = Gpt(512, 16 * GiB / 512 - 1, {{2048, 700 * 2048 - 40}});
    const auto gpt4k = Gpt(4096, 8 * GiB / 4096 - 1, {{256, 1024 * 256 - 1}, {262144, 524287}});
    const struct {
        const char* what;
        std::uint32_t ss;
        std::vector<std::uint8_t> first;
        std::uint64_t end;
    } cases[] = {
        {"no table", 512, std::vector<std::uint8_t>(M), 0},
        {"Raspberry Pi image", 512, pi, (532480ull + 4194304) * 512},
        {"extended partition", 512, chained, (100ull + 1000000) * 512},
        {"GPT", 512, gpt, (700 * 2048 - 39) * 512ull},
        {"GPT on 4096-byte sectors", 4096, gpt4k, 524288ull * 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The medium is 16 GiB in every case, although the 4096-byte GPT names a backup at the end
        // of 8 GiB; the end must come from the partitions, not from either size.
        EXPECT_EQ(diskformat::PartitionsEnd(16 * GiB, c.ss, c.first), c.end);
    }
}

// The table the formatter writes is one the next format finds again.
TEST(OldSignatureRegions, ReadsTheNewLayoutsOwnTables) {
    for (std::uint32_t ss : {512u, 4096u}) {
        // One size for each kind of table, MBR and GPT.
        for (std::uint64_t medium : {8 * GiB, 3 * TiB}) {
            const Layout layout = PlanLayout(medium, ss, {});
            // The temporary Medium may go at once: Read returns its own copy of the bytes, and the
            // layout it pointed into lives on.
            const auto first = Medium(layout).Read(0, MiB);
            const auto regions = OldSignatureRegions(medium, ss, first);
            // The new partitions start at 4 MiB and 16 MiB, clear of the medium's first MiB, so
            // this region is not merged and can be looked for exactly.
            const Extent start{layout.partitionOffset, MiB};
            EXPECT_NE(std::find(regions.begin(), regions.end(), start), regions.end())
                << ss << " " << medium;
        }
    }
}

}  // namespace
