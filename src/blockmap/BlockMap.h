// Block maps as bmaptool writes them (formats 1.x and 2.0): which blocks of an image hold data,
// each run of blocks with a checksum of its bytes. A write job that has one writes only those
// blocks and leaves the rest of the medium as it is.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace blockmap {

enum class Checksum { None, Sha1, Sha256 };

// What a map may hold. Any map is read in a few megabytes plus its ranges; the ranges are the
// only part kept, 48 bytes each at most, so 2^20 of them (a map of about 130 MB as bmaptool writes
// it) stay below 64 MiB. A map of a real image lists far fewer: one range per stretch of data.
constexpr std::uint64_t kMostMapBytes = std::uint64_t{256} << 20;
constexpr std::size_t kMostRanges = std::size_t{1} << 20;

struct Range {
    std::uint64_t first = 0;  // first block
    std::uint64_t last = 0;   // last block, inclusive
};

struct BlockMap {
    std::string version;  // "2.0", "1.4", ...
    std::uint64_t imageSize = 0;
    std::uint64_t blockSize = 0;
    std::uint64_t blocksCount = 0;
    std::uint64_t mappedBlocks = 0;
    Checksum checksum = Checksum::None;
    // Ascending, apart, all below blocksCount. A deque: it grows without copying what it holds,
    // so that a map's peak is the size of its ranges, not twice that.
    std::deque<Range> ranges;

    // Whether the map gives a checksum for ranges[index], and that checksum as lowercase hex
    // (empty when it gives none).
    bool HasDigest(std::size_t index) const {
        return index < hasDigest_.size() && hasDigest_[index];
    }
    std::string Digest(std::size_t index) const;
    // Appends a range with its checksum (`digestBytes` raw bytes, at most 32; none when 0).
    void AddRange(const Range& range, const std::uint8_t* digest, std::size_t digestBytes);

    // Bytes of the image that the ranges cover (the last block may end with the image).
    std::uint64_t MappedBytes() const;

  private:
    // Raw, one per range up to the last one that has a checksum, so that a map without checksums
    // keeps none; as long as its map's checksum.
    std::deque<std::array<std::uint8_t, 32>> digests_;
    std::vector<bool> hasDigest_;
};

// A map that cannot be used: what() says what is wrong with it.
class BlockMapError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The text of a map, read from its start once for its contents and once more for its own
// checksum, where it carries one.
class MapSource {
  public:
    virtual ~MapSource() = default;
    // Starts reading from the first byte again.
    virtual void Rewind() = 0;
    // Up to `length` bytes into `data`; 0 at the end. Throws BlockMapError when it cannot read.
    virtual std::size_t Read(char* data, std::size_t length) = 0;
};

// Parses a map as it is read, in bounded memory whatever its size. `name` only goes into the
// failure texts.
BlockMap ParseBlockMap(MapSource& source, const std::string& name);
// The same over text already in memory.
BlockMap ParseBlockMap(const std::string& text, const std::string& name);

// Hashes the bytes of one range after the other with the map's checksum.
class RangeHasher {
  public:
    explicit RangeHasher(Checksum kind);
    ~RangeHasher();
    RangeHasher(const RangeHasher&) = delete;
    RangeHasher& operator=(const RangeHasher&) = delete;

    void Add(const void* data, std::size_t length);
    // The digest of everything added since the last call, lowercase hex; starts the next range.
    std::string Finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace blockmap
