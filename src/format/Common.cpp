/*
 * Holds the checksum, the size wording and the layout builder that formatting code shares. Callers
 * of the builder register ranges to be zeroed and sector buffers to be written, in whatever order;
 * Finish then sorts and checks them, merges the zeroed ranges and hands the result to the layout,
 * leaving the builder empty.
 */
#include <algorithm>
#include <stdexcept>

#include "format/Internal.h"

namespace diskformat::detail {

// The reflected CRC-32 that gzip uses, one table lookup per byte. The table is built on the first
// call; empty input gives 0.
std::uint32_t Crc32(const std::uint8_t* data, std::size_t length) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i) {
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

std::string SizeText(std::uint64_t bytes) {
    static const char* const units[] = {"TiB", "GiB", "MiB", "KiB"};
    std::uint64_t unit = TiB;
    for (const char* name : units) {
        // Only a unit that divides the size exactly is used, so nothing is rounded: 1.5 GiB reads
        // "1536 MiB", and 1000 reads "1000 bytes".
        if (bytes >= unit && bytes % unit == 0) {
            return std::to_string(bytes / unit) + " " + name;
        }
        unit /= 1024;
    }
    return std::to_string(bytes) + " bytes";
}

void LayoutBuilder::Zero(std::uint64_t offset, std::uint64_t bytes) {
    // A range running past the medium is cut at its end; one that starts there or beyond is
    // dropped.
    const std::uint64_t end = std::min(offset + bytes, mediumBytes_);
    if (offset < end) {
        zeroed_.push_back({offset, end - offset});
    }
}

std::vector<std::uint8_t>& LayoutBuilder::Sectors(std::uint64_t offset, std::uint64_t sectors) {
    // The buffer starts as zeros and the caller fills it through the returned reference; bounds
    // and overlaps are checked only in Finish.
    pieces_.push_back({offset, std::vector<std::uint8_t>(sectors * sectorSize_)});
    return pieces_.back().data;
}

void LayoutBuilder::Finish(Layout& layout) {
    const auto whole = [this](std::uint64_t v) { return v % sectorSize_ == 0; };
    std::sort(zeroed_.begin(), zeroed_.end(),
              [](const Extent& a, const Extent& b) { return a.offset < b.offset; });
    layout.zeroed.clear();
    for (const Extent& e : zeroed_) {
        if (!whole(e.offset) || !whole(e.bytes)) {
            throw std::logic_error("format: a zeroed extent is not whole sectors");
        }
        // Sorted by offset, a range can only join the last one kept. Touching ranges merge too: 0
        // to 4096 and 4096 to 8192 become one.
        if (!layout.zeroed.empty() &&
            layout.zeroed.back().offset + layout.zeroed.back().bytes >= e.offset) {
            Extent& last = layout.zeroed.back();
            // The larger end wins, so a range lying inside the previous one does not shorten it.
            last.bytes = std::max(last.offset + last.bytes, e.offset + e.bytes) - last.offset;
        } else {
            layout.zeroed.push_back(e);
        }
    }
    std::sort(pieces_.begin(), pieces_.end(),
              [](const Piece& a, const Piece& b) { return a.offset < b.offset; });
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        const Piece& p = pieces_[i];
        // Once sorted, comparing each piece with its predecessor is enough to find an overlap.
        // Pieces may still lie inside zeroed ranges, as the two lists are not compared.
        if (!whole(p.offset) || !whole(p.data.size()) || p.data.empty() ||
            p.offset + p.data.size() > mediumBytes_ ||
            (i > 0 && pieces_[i - 1].offset + pieces_[i - 1].data.size() > p.offset)) {
            throw std::logic_error("format: pieces overlap, leave the medium or split sectors");
        }
    }
    layout.pieces = std::move(pieces_);
    pieces_.clear();
    zeroed_.clear();
}

}  // namespace diskformat::detail
