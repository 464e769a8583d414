// Block maps as bmaptool writes them (formats 1.x and 2.0): which blocks of an image hold data,
// each run of blocks with a checksum of its bytes. A write job that has one writes only those
// blocks and leaves the rest of the medium as it is.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace blockmap {

enum class Checksum { None, Sha1, Sha256 };

struct Range {
    std::uint64_t first = 0;  // first block
    std::uint64_t last = 0;   // last block, inclusive
    std::string digest;       // lowercase hex; empty when the map gives none for this range
};

struct BlockMap {
    std::string version;  // "2.0", "1.4", ...
    std::uint64_t imageSize = 0;
    std::uint64_t blockSize = 0;
    std::uint64_t blocksCount = 0;
    std::uint64_t mappedBlocks = 0;
    Checksum checksum = Checksum::None;
    std::vector<Range> ranges;  // ascending, not overlapping, all below blocksCount

    // Bytes of the image that the ranges cover (the last block may end with the image).
    std::uint64_t MappedBytes() const;
};

// A map that cannot be used: what() says what is wrong with it.
class BlockMapError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Parses the text of a map. `name` only goes into the failure texts.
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
