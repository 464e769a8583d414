// Shared by the parts of the formatter: little-endian fields, CRC-32, the collection of what a
// layout writes, and the steps that PlanLayout puts together.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "format/DiskFormat.h"

namespace diskformat::detail {

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;
constexpr std::uint64_t GiB = 1024 * MiB;
constexpr std::uint64_t TiB = 1024 * GiB;

inline void Put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void Put32(std::uint8_t* p, std::uint32_t v) {
    Put16(p, static_cast<std::uint16_t>(v));
    Put16(p + 2, static_cast<std::uint16_t>(v >> 16));
}
inline void Put64(std::uint8_t* p, std::uint64_t v) {
    Put32(p, static_cast<std::uint32_t>(v));
    Put32(p + 4, static_cast<std::uint32_t>(v >> 32));
}
inline std::uint16_t Get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline std::uint32_t Get32(const std::uint8_t* p) {
    return Get16(p) | static_cast<std::uint32_t>(Get16(p + 2)) << 16;
}
inline std::uint64_t Get64(const std::uint8_t* p) {
    return Get32(p) | static_cast<std::uint64_t>(Get32(p + 4)) << 32;
}

inline std::uint64_t RoundUp(std::uint64_t v, std::uint64_t unit) {
    return (v + unit - 1) / unit * unit;
}
inline std::uint64_t RoundDown(std::uint64_t v, std::uint64_t unit) {
    return v / unit * unit;
}

// The CRC-32 of GPT headers and entry arrays (IEEE 802.3, reflected, as zlib's crc32).
std::uint32_t Crc32(const std::uint8_t* data, std::size_t length);

// "4 MiB", "128 KiB", "2 TiB", else the byte count: for sizes in summaries and refusals.
std::string SizeText(std::uint64_t bytes);

// An x86 stub for boot code areas: a BIOS that boots the medium anyway is told to try the next
// device (int 18h) and nothing runs wild.
inline constexpr std::array<std::uint8_t, 5> kBootStub = {0xCD, 0x18, 0xF4, 0xEB, 0xFD};

// What a layout writes, in any order; Finish sorts, merges the zeroed extents and checks that
// nothing overlaps or leaves whole sectors.
class LayoutBuilder {
  public:
    LayoutBuilder(std::uint64_t mediumBytes, std::uint32_t sectorSize)
        : mediumBytes_(mediumBytes), sectorSize_(sectorSize) {}
    std::uint32_t SectorSize() const { return sectorSize_; }
    void Zero(std::uint64_t offset, std::uint64_t bytes);
    // A piece of `sectors` zero-filled sectors at `offset`, to be filled in before Finish.
    std::vector<std::uint8_t>& Sectors(std::uint64_t offset, std::uint64_t sectors);
    void Finish(Layout& layout);

  private:
    std::uint64_t mediumBytes_;
    std::uint32_t sectorSize_;
    std::vector<Extent> zeroed_;
    std::vector<Piece> pieces_;
};

// Where a file system goes: its partition, and the unit its first cluster is aligned on
// (absolute on the medium; the partition starts on a multiple of it).
struct Volume {
    std::uint64_t offset = 0;  // bytes from the medium's start
    std::uint64_t bytes = 0;
    std::uint32_t sectorSize = 512;
    std::uint64_t alignBytes = 0;
    std::uint64_t Sectors() const { return bytes / sectorSize; }
};

// --- Labels ---
// Throw FormatRefusal for what the file system cannot hold.
struct FatLabel {
    bool present = false;
    std::array<std::uint8_t, 11> bytes{};  // code page 850, blank-padded
    std::string utf8;                      // the stored label, back in UTF-8
};
FatLabel MakeFatLabel(const std::string& utf8);
std::vector<char16_t> MakeExFatLabel(const std::string& utf8);

// --- FAT12, FAT16, FAT32 ---
struct FatGeometry {
    int bits = 0;  // 12, 16 or 32
    std::uint32_t sectorsPerCluster = 0;
    std::uint32_t reservedSectors = 0;
    std::uint32_t fatSectors = 0;   // each of the two copies
    std::uint32_t rootSectors = 0;  // FAT12/16's fixed root directory
    std::uint64_t dataSector = 0;   // first cluster, from the volume's start
    std::uint64_t clusters = 0;
};
// Whether readers take a volume of this many clusters for this FAT type (Microsoft's rule), kept
// clear of the boundaries by a margin so that no implementation's off-by-one reads another type:
// 0 if so, -1 for too few clusters, 1 for too many.
int FatClusterCheck(int bits, std::uint64_t clusters);
// The layout of one FAT type with one cluster size in the volume; nullopt if the fixed areas do
// not fit or the fields cannot hold it. The cluster count may still be outside its type's range.
std::optional<FatGeometry> FatGeometryFor(const Volume& volume, int bits,
                                          std::uint32_t clusterBytes);
void WriteFat(LayoutBuilder& out, const Volume& volume, const FatGeometry& g, const FatLabel& label,
              std::uint32_t serial);

// --- exFAT ---
struct ExFatGeometry {
    std::uint32_t sectorsPerCluster = 0;
    std::uint32_t fatOffset = 0;  // sectors from the volume's start
    std::uint32_t fatLength = 0;
    std::uint32_t heapOffset = 0;
    std::uint32_t clusters = 0;
};
std::optional<ExFatGeometry> ExFatGeometryFor(const Volume& volume, std::uint32_t clusterBytes);
void WriteExFat(LayoutBuilder& out, const Volume& volume, const ExFatGeometry& g,
                const std::vector<char16_t>& label, std::uint32_t serial);
// The up-case table as stored (identity runs compressed), and its checksum.
const std::vector<std::uint8_t>& UpcaseTable();
std::uint32_t ExFatChecksum(const std::uint8_t* data, std::size_t length, std::uint32_t start,
                            bool bootRegion);

// --- Partition tables ---
using Guid = std::array<std::uint8_t, 16>;  // as stored on disk
void WriteMbr(LayoutBuilder& out, const Volume& partition, std::uint8_t type,
              std::uint32_t diskSignature);
// The last byte (exclusive) a GPT partition may reach on a medium, aligned down to `align`.
std::uint64_t GptPartitionEnd(std::uint64_t mediumBytes, std::uint32_t sectorSize,
                              std::uint64_t align);
void WriteGpt(LayoutBuilder& out, std::uint64_t mediumBytes, const Volume& partition,
              const Guid& disk, const Guid& part);

}  // namespace diskformat::detail
