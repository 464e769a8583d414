// FAT12, FAT16 and FAT32 as Microsoft's FAT reference (fatgen 1.03) lays them out, with the
// data area moved onto the alignment unit by extra reserved sectors.
#include <algorithm>
#include <cstring>

#include "format/Internal.h"

namespace diskformat::detail {
namespace {

constexpr std::uint64_t kClusterMargin = 16;

std::uint64_t FatBytes(int bits, std::uint64_t clusters) {
    const std::uint64_t entries = clusters + 2;  // two reserved entries before cluster 2
    return bits == 12 ? (entries * 3 + 1) / 2 : entries * static_cast<std::uint64_t>(bits / 8);
}

void PutText(std::uint8_t* p, const char* text) {
    std::memcpy(p, text, std::strlen(text));
}

}  // namespace

int FatClusterCheck(int bits, std::uint64_t clusters) {
    std::uint64_t least = 1, most = 4084 - kClusterMargin;
    if (bits == 16) {
        least = 4085 + kClusterMargin, most = 65524 - kClusterMargin;
    } else if (bits == 32) {
        least = 65525 + kClusterMargin, most = 0x0FFFFFF5 - kClusterMargin;
    }
    return clusters < least ? -1 : clusters > most ? 1 : 0;
}

std::optional<FatGeometry> FatGeometryFor(const Volume& volume, int bits,
                                          std::uint32_t clusterBytes) {
    const std::uint32_t ss = volume.sectorSize;
    if (clusterBytes < ss || clusterBytes % ss != 0 || clusterBytes / ss > 128) {
        return std::nullopt;
    }
    const std::uint64_t total = volume.Sectors();
    if (total > 0xFFFFFFFFu) {  // the BPB counts sectors in 32 bits
        return std::nullopt;
    }
    FatGeometry g;
    g.bits = bits;
    g.sectorsPerCluster = clusterBytes / ss;
    g.rootSectors = bits == 32 ? 0 : 512 * 32 / ss;  // 512 entries, as every formatter gives
    const std::uint64_t minReserved = bits == 32 ? 32 : 1;
    const std::uint64_t align = std::max<std::uint64_t>(1, volume.alignBytes / ss);
    const auto fatSectors = [&](std::uint64_t clusters) {
        return (FatBytes(bits, clusters) + ss - 1) / ss;
    };

    // Start from a FAT that maps every sector as a cluster and shrink it while the clusters left
    // still fit; a FAT larger than its clusters need is valid, a smaller one is not.
    std::uint64_t fat = fatSectors(total / g.sectorsPerCluster);
    bool found = false;
    for (int round = 0; round < 16; ++round) {
        const std::uint64_t data = RoundUp(minReserved + 2 * fat + g.rootSectors, align);
        if (data + g.sectorsPerCluster > total) {
            break;
        }
        const std::uint64_t clusters = (total - data) / g.sectorsPerCluster;
        const std::uint64_t need = fatSectors(clusters);
        if (need > fat) {
            break;
        }
        found = true;
        g.fatSectors = static_cast<std::uint32_t>(fat);
        g.dataSector = data;
        g.clusters = clusters;
        if (need == fat) {
            break;
        }
        fat = need;
    }
    if (!found) {
        return std::nullopt;
    }
    const std::uint64_t reserved = g.dataSector - 2 * std::uint64_t{g.fatSectors} - g.rootSectors;
    if (reserved > 0xFFFF || (bits != 32 && g.fatSectors > 0xFFFF)) {
        return std::nullopt;
    }
    g.reservedSectors = static_cast<std::uint32_t>(reserved);
    return g;
}

void WriteFat(LayoutBuilder& out, const Volume& volume, const FatGeometry& g, const FatLabel& label,
              std::uint32_t serial) {
    const std::uint32_t ss = volume.sectorSize;
    const std::uint64_t base = volume.offset;
    const std::uint64_t total = volume.Sectors();
    const std::uint64_t clusterBytes = std::uint64_t{g.sectorsPerCluster} * ss;
    const bool fat32 = g.bits == 32;

    // Everything before the data area, FAT32's root directory cluster, and at least the first MiB
    // (whatever lay there before must not be found inside the new volume).
    const std::uint64_t metadata = g.dataSector * ss + (fat32 ? clusterBytes : 0);
    out.Zero(base, std::max(metadata, std::min(MiB, volume.bytes)));

    std::vector<std::uint8_t> boot(ss);
    std::uint8_t* b = boot.data();
    b[0] = 0xEB, b[1] = fat32 ? 0x58 : 0x3C, b[2] = 0x90;
    PutText(b + 3, "MSWIN4.1");  // the OEM name that every reader accepts without second thoughts
    Put16(b + 11, static_cast<std::uint16_t>(ss));
    b[13] = static_cast<std::uint8_t>(g.sectorsPerCluster);
    Put16(b + 14, static_cast<std::uint16_t>(g.reservedSectors));
    b[16] = 2;
    Put16(b + 17, static_cast<std::uint16_t>(g.rootSectors * ss / 32));
    if (!fat32 && total < 0x10000) {
        Put16(b + 19, static_cast<std::uint16_t>(total));
    } else {
        Put32(b + 32, static_cast<std::uint32_t>(total));
    }
    b[21] = 0xF8;  // fixed disk
    if (!fat32) {
        Put16(b + 22, static_cast<std::uint16_t>(g.fatSectors));
    }
    Put16(b + 24, 63);  // the geometry every LBA disk reports
    Put16(b + 26, 255);
    Put32(b + 28, static_cast<std::uint32_t>(base / ss));  // sectors before the volume
    std::uint8_t* ext = b + 36;
    if (fat32) {
        Put32(b + 36, g.fatSectors);
        Put32(b + 44, 2);  // root directory cluster
        Put16(b + 48, 1);  // FSInfo sector
        Put16(b + 50, 6);  // backup boot sector
        ext = b + 64;
    }
    ext[0] = 0x80;  // drive number
    ext[2] = 0x29;  // the serial, label and type fields follow
    Put32(ext + 3, serial);
    if (label.present) {
        std::memcpy(ext + 7, label.bytes.data(), 11);
    } else {
        PutText(ext + 7, "NO NAME    ");
    }
    PutText(ext + 18, g.bits == 12 ? "FAT12   " : g.bits == 16 ? "FAT16   " : "FAT32   ");
    std::copy(kBootStub.begin(), kBootStub.end(), ext + 26);
    b[510] = 0x55, b[511] = 0xAA;

    out.Sectors(base, 1) = boot;
    if (fat32) {
        std::vector<std::uint8_t> info(ss);
        Put32(info.data(), 0x41615252);
        Put32(info.data() + 484, 0x61417272);
        Put32(info.data() + 488, static_cast<std::uint32_t>(g.clusters - 1));  // all but the root
        Put32(info.data() + 492, 3);                                           // next free cluster
        Put32(info.data() + 508, 0xAA550000);
        out.Sectors(base + ss, 1) = info;
        out.Sectors(base + 6 * std::uint64_t{ss}, 1) = boot;
        out.Sectors(base + 7 * std::uint64_t{ss}, 1) = info;
    }

    // The FATs' first entries: the media byte, "cleanly unmounted, no errors", and the root
    // directory's chain of one cluster on FAT32.
    for (int copy = 0; copy < 2; ++copy) {
        const std::uint64_t at =
            base + (g.reservedSectors + std::uint64_t{g.fatSectors} * copy) * ss;
        std::vector<std::uint8_t>& fat = out.Sectors(at, 1);
        if (g.bits == 12) {
            fat[0] = 0xF8, fat[1] = 0xFF, fat[2] = 0xFF;
        } else if (g.bits == 16) {
            Put16(fat.data(), 0xFFF8);
            Put16(fat.data() + 2, 0xFFFF);
        } else {
            Put32(fat.data(), 0x0FFFFFF8);
            Put32(fat.data() + 4, 0x0FFFFFFF);
            Put32(fat.data() + 8, 0x0FFFFFFF);
        }
    }

    if (label.present) {
        const std::uint64_t root =
            fat32 ? g.dataSector : g.reservedSectors + 2 * std::uint64_t{g.fatSectors};
        std::vector<std::uint8_t>& dir = out.Sectors(base + root * ss, 1);
        std::memcpy(dir.data(), label.bytes.data(), 11);
        if (dir[0] == 0xE5) {
            dir[0] = 0x05;  // 0xE5 first marks a deleted entry; 0x05 stands for it
        }
        dir[11] = 0x08;  // volume label
    }
}

}  // namespace diskformat::detail
