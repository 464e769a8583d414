// Which table, file system and cluster size a medium gets, and where. The sizes follow what SD
// cards ship with (the SD Association's file system standard and its formatter): up to 32 GiB FAT32
// with 32 KiB clusters from 4 MiB on, above it exFAT with 128 KiB clusters from 16 MiB on, below 4
// GiB FAT16 (FAT12 for the tiniest media, FAT32 where FAT16 runs out of clusters). The first
// cluster always sits on a multiple of the partition's offset, so clusters match erase blocks.
#include "format/Internal.h"

namespace diskformat {

using namespace detail;

namespace {

[[noreturn]] void Refuse(const std::string& text) {
    throw FormatRefusal(text);
}

std::uint64_t PartitionOffsetFor(std::uint64_t medium) {
    if (medium > 32 * GiB) {
        return 16 * MiB;
    }
    if (medium >= 4 * GiB) {
        return 4 * MiB;
    }
    if (medium >= 32 * MiB) {
        return MiB;
    }
    // Tiny media: at most a 32nd of the medium before the partition, and 64 KiB at least, the
    // largest boundary unit SD cards of these sizes have.
    std::uint64_t offset = 64 * KiB;
    while (offset * 2 <= medium / 32 && offset * 2 <= MiB) {
        offset *= 2;
    }
    return offset;
}

// The FAT of `bits` with the cluster size nearest to `preferred` (within [least, most]) that gives
// a cluster count of that type; nullopt if none does.
std::optional<FatGeometry> FitFat(const Volume& v, int bits, std::uint32_t preferred,
                                  std::uint32_t least, std::uint32_t most) {
    least = std::max(least, v.sectorSize);
    std::uint32_t cluster = std::min(std::max(preferred, least), most);
    int direction = 0;
    while (cluster >= least && cluster <= most) {
        const std::optional<FatGeometry> g = FatGeometryFor(v, bits, cluster);
        const int check = g ? FatClusterCheck(bits, g->clusters) : -1;  // no room: too few
        if (check == 0) {
            return g;
        }
        // Too many clusters: larger ones; too few: smaller ones. Turning back means neither fits.
        if (direction != 0 && check != direction) {
            return std::nullopt;
        }
        direction = check;
        cluster = check > 0 ? cluster * 2 : cluster / 2;
    }
    return std::nullopt;
}

std::uint64_t Mix(std::uint64_t& state) {  // splitmix64
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

Guid RandomGuid(std::uint64_t& state) {
    Guid g{};
    Put64(g.data(), Mix(state));
    Put64(g.data() + 8, Mix(state));
    g[7] = static_cast<std::uint8_t>((g[7] & 0x0F) | 0x40);  // version 4
    g[8] = static_cast<std::uint8_t>((g[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return g;
}

}  // namespace

Layout PlanLayout(std::uint64_t mediumBytes, std::uint32_t sectorSize,
                  const FormatOptions& options) {
    if (sectorSize != 512 && sectorSize != 1024 && sectorSize != 2048 && sectorSize != 4096) {
        Refuse("Sectors of " + std::to_string(sectorSize) +
               " bytes are not supported: FAT and exFAT take 512, 1024, 2048 or 4096 bytes.");
    }
    const std::uint64_t medium = RoundDown(mediumBytes, sectorSize);
    const std::string mediumText = SizeText(medium);
    if (options.fs == FileSystemChoice::Fat32 && medium > 2 * TiB) {
        Refuse("FAT32 cannot hold a medium larger than 2 TiB (this one has " + mediumText +
               "); choose exFAT.");
    }
    const std::uint64_t offset = PartitionOffsetFor(medium);
    const bool gpt = medium > 2 * TiB;
    if (medium < 2 * offset) {
        Refuse("The medium (" + mediumText + ") is too small for a file system.");
    }
    Volume v;
    v.offset = offset;
    v.bytes = (gpt ? GptPartitionEnd(medium, sectorSize, offset) : medium) - offset;
    v.sectorSize = sectorSize;
    v.alignBytes = offset;

    bool exfat = options.fs == FileSystemChoice::ExFat ||
                 (options.fs == FileSystemChoice::Auto && medium > 32 * GiB);
    std::optional<FatGeometry> fat;
    std::optional<ExFatGeometry> ex;
    const std::string sectorText = std::to_string(sectorSize) + "-byte sectors";
    if (exfat) {
        const std::uint64_t cluster = medium > 32 * GiB    ? 128 * KiB
                                      : medium > 256 * MiB ? 32 * KiB
                                                           : 4 * KiB;
        ex = ExFatGeometryFor(
            v, static_cast<std::uint32_t>(std::max<std::uint64_t>(cluster, sectorSize)));
        if (!ex) {
            Refuse("The medium (" + mediumText + ") is too small for exFAT.");
        }
    } else if (options.fs == FileSystemChoice::Fat32 || medium >= 4 * GiB) {
        fat = FitFat(v, 32, 32 * KiB, sectorSize, 32 * KiB);
        if (!fat) {
            Refuse("The medium (" + mediumText + ") is too small for FAT32 with " + sectorText +
                   ": FAT32 needs at least 65,525 clusters.");
        }
    } else {
        // SD cards' clusters for these sizes; smaller where FAT16 would fall short of clusters,
        // larger (up to 32 KiB) where it would have too many, and FAT32 beyond that.
        fat = FitFat(v, 16, medium > GiB ? 32 * KiB : 16 * KiB, 2 * KiB, 32 * KiB);
        if (!fat) {
            const auto at32 = FatGeometryFor(v, 16, std::max<std::uint32_t>(32 * KiB, sectorSize));
            if (at32 && FatClusterCheck(16, at32->clusters) > 0) {
                fat = FitFat(v, 32, 32 * KiB, sectorSize, 32 * KiB);
            } else {
                fat = FitFat(v, 12, 8 * KiB, sectorSize, 32 * KiB);
            }
        }
        if (!fat) {
            Refuse("The medium (" + mediumText + ") is too small for a file system.");
        }
    }

    std::uint64_t state =
        options.identitySeed ^ (std::uint64_t{options.volumeSerial} << 32 | 0x5D1);
    const std::uint32_t diskSignature = static_cast<std::uint32_t>(Mix(state)) | 1;
    const Guid diskGuid = RandomGuid(state);
    const Guid partGuid = RandomGuid(state);

    Layout layout;
    LayoutBuilder out(medium, sectorSize);
    out.Zero(0, offset);  // the table's gap: old boot loaders, ISO 9660 descriptors, ...
    std::uint8_t mbrType = 0;
    if (ex) {
        const std::vector<char16_t> label = MakeExFatLabel(options.label);
        WriteExFat(out, v, *ex, label, options.volumeSerial);
        layout.fileSystem = "exFAT";
        layout.clusterBytes = std::uint64_t{ex->sectorsPerCluster} * sectorSize;
        layout.clusterCount = ex->clusters;
        layout.dataOffset = offset + std::uint64_t{ex->heapOffset} * sectorSize;
        layout.label = options.label;
        mbrType = 0x07;
    } else {
        const FatLabel label = MakeFatLabel(options.label);
        WriteFat(out, v, *fat, label, options.volumeSerial);
        layout.fileSystem = "FAT" + std::to_string(fat->bits);
        layout.clusterBytes = std::uint64_t{fat->sectorsPerCluster} * sectorSize;
        layout.clusterCount = fat->clusters;
        layout.dataOffset = offset + fat->dataSector * sectorSize;
        layout.label = label.utf8;
        // FAT12 has no LBA type of its own; every reader takes 0x01 at any place.
        mbrType = fat->bits == 12 ? 0x01 : fat->bits == 16 ? 0x0E : 0x0C;
    }
    if (gpt) {
        WriteGpt(out, medium, v, diskGuid, partGuid);
        layout.table = "GPT";
    } else {
        WriteMbr(out, v, mbrType, diskSignature);
        layout.table = "MBR";
    }
    // The new partition's last MiB too: some signatures are sought at a partition's end.
    out.Zero(v.offset + v.bytes - std::min(MiB, v.bytes), std::min(MiB, v.bytes));
    out.Finish(layout);
    layout.partitionOffset = v.offset;
    layout.partitionBytes = v.bytes;
    layout.summary = layout.table + ", " + layout.fileSystem + " (" +
                     SizeText(layout.clusterBytes) + " clusters) at " + SizeText(offset);
    return layout;
}

}  // namespace diskformat
