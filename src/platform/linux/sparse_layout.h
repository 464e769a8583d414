// Where a file that started empty may leave holes: a back-up of a mostly empty medium is mostly
// zeros, and blocks of them that were never written over can stay unwritten.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace tessaroll::linux_platform {

// A block of zeros this large (aligned in the file) is skipped. A multiple of every direct-I/O
// alignment, so the data between holes still goes the direct way.
inline constexpr std::size_t kHoleBlock = std::size_t{64} << 10;

bool IsAllZero(const unsigned char* data, std::size_t length);

class SparseLayout {
  public:
    // How much of `data` (to land at `offset`) may be skipped as holes: whole blocks only.
    std::size_t HoleRun(const unsigned char* data, std::size_t length, std::uint64_t offset) const;
    // How much of `data` must be written before the next hole; a tail shorter than a block is
    // written as it is.
    std::size_t DataRun(const unsigned char* data, std::size_t length, std::uint64_t offset) const;

    void Skipped(std::uint64_t end) { logicalEnd_ = std::max(logicalEnd_, end); }
    void Written(std::uint64_t end) {
        writtenEnd_ = std::max(writtenEnd_, end);
        logicalEnd_ = std::max(logicalEnd_, end);
    }

    // The file must be extended to logicalEnd() when its last write was a hole.
    bool EndsInHole() const { return logicalEnd_ > writtenEnd_; }
    std::uint64_t logicalEnd() const { return logicalEnd_; }
    void Extended() { writtenEnd_ = logicalEnd_; }

  private:
    // Aligned, beyond everything written so far (a hole there reads as zeros), and all zeros.
    bool IsHole(const unsigned char* data, std::uint64_t offset) const;

    std::uint64_t writtenEnd_ = 0;  // the end of the data really written
    std::uint64_t logicalEnd_ = 0;  // the end of every write, holes included
};

}  // namespace tessaroll::linux_platform
