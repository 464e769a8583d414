// An empty file system on a whole medium, decided byte by byte without touching the medium: the
// partition table, the file system's boot records, its tables and its root directory, laid out as
// SD cards ship (clusters on the card's erase blocks). The caller writes the result; nothing here
// reads the clock, a file or a device, so the same inputs give the same bytes.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace diskformat {

enum class FileSystemChoice { Auto, Fat32, ExFat };

struct FormatOptions {
    FileSystemChoice fs = FileSystemChoice::Auto;
    std::string label;               // UTF-8 as typed; empty: no label
    std::uint32_t volumeSerial = 0;  // the caller derives it from the time
    // Seeds the MBR's disk signature and the GPT's disk and partition GUIDs, together with the
    // serial. Two media that meet the same system must differ here: Windows takes a disk whose MBR
    // signature it already knows offline. The caller mixes in the time and the medium.
    std::uint64_t identitySeed = 0;
};

struct Extent {
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
    bool operator==(const Extent&) const = default;
};

struct Piece {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> data;
};

// Every offset and length below is a multiple of the sector size.
struct Layout {
    std::vector<Extent> zeroed;  // written with zeros first; ascending, not overlapping
    std::vector<Piece> pieces;   // then these bytes; ascending, not overlapping
    std::string table;           // "MBR" or "GPT"
    std::string fileSystem;      // "FAT12", "FAT16", "FAT32", "exFAT"
    std::uint64_t partitionOffset = 0;
    std::uint64_t partitionBytes = 0;
    std::uint64_t clusterBytes = 0;
    std::uint64_t clusterCount = 0;
    std::uint64_t dataOffset =
        0;                // first cluster (FAT's data area, exFAT's cluster heap), absolute
    std::string label;    // as stored: FAT upper-cases it
    std::string summary;  // e.g. "MBR, FAT32 (32 KiB clusters) at 4 MiB"
};

// What cannot be made valid: what() is a sentence for the user, in English.
class FormatRefusal : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// FAT volume labels are stored in this OEM code page (Western Europe's; what fsck.fat and mtools
// assume unless told otherwise, and what German and most European Windows installs use).
inline constexpr int kFatLabelCodePage = 850;

// The layout for a medium of `mediumBytes` with `sectorSize`-byte logical sectors (512, 1024,
// 2048 or 4096). Throws FormatRefusal for a label the file system cannot hold, a file system the
// size does not allow, or an unsupported sector size.
Layout PlanLayout(std::uint64_t mediumBytes, std::uint32_t sectorSize,
                  const FormatOptions& options);

// Where signatures of the medium's former contents may live, from its first MiB as read (all of
// it if the medium is smaller): the medium's first and last MiB, and the first and last MiB of
// every partition its old MBR (with the extended chain as far as it lies in `firstMiB`) or GPT
// (at 512 or 4096 bytes per sector) names, with the MiB before an old backup GPT. A damaged table
// adds nothing. Ascending, merged, whole sectors, never beyond the medium.
std::vector<Extent> OldSignatureRegions(std::uint64_t mediumBytes, std::uint32_t sectorSize,
                                        const std::vector<std::uint8_t>& firstMiB);

// Where the last partition that the medium's table (MBR with its extended chain, or GPT, in the
// medium's own sectors) names ends, in bytes, from its first MiB as read; 0 when there is no
// table. What lies beyond it belongs to no partition (a GPT's backup copy aside).
std::uint64_t PartitionsEnd(std::uint64_t mediumBytes, std::uint32_t sectorSize,
                            const std::vector<std::uint8_t>& firstMiB);

}  // namespace diskformat
