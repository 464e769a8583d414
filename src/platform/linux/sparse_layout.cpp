/*
 * Splits a buffer into runs to skip and runs to write, in 64 KiB blocks aligned to the file. Both
 * run methods only read the layout; its ends move when the caller reports what it did through
 * Skipped or Written.
 */
#include "platform/linux/sparse_layout.h"

#include <cstring>

namespace tessaroll::linux_platform {

bool IsAllZero(const unsigned char* data, std::size_t length) {
    // Word-wise: a back-up scans every byte it writes, at the medium's speed.
    std::size_t i = 0;
    for (; i + sizeof(std::uint64_t) <= length; i += sizeof(std::uint64_t)) {
        std::uint64_t word;
        std::memcpy(&word, data + i, sizeof word);
        if (word != 0)
            return false;
    }
    for (; i < length; ++i) {
        if (data[i] != 0)
            return false;
    }
    return true;
}

bool SparseLayout::IsHole(const unsigned char* data, std::uint64_t offset) const {
    // IsAllZero reads a full block, so callers check first that at least kHoleBlock bytes remain.
    return offset % kHoleBlock == 0 && offset >= writtenEnd_ && IsAllZero(data, kHoleBlock);
}

std::size_t SparseLayout::HoleRun(const unsigned char* data, std::size_t length,
                                  std::uint64_t offset) const {
    std::size_t skip = 0;
    while (length - skip >= kHoleBlock && IsHole(data + skip, offset + skip)) {
        skip += kHoleBlock;
    }
    return skip;
}

std::size_t SparseLayout::DataRun(const unsigned char* data, std::size_t length,
                                  std::uint64_t offset) const {
    // The first stretch, up to the next block boundary, is taken untested: at offset 70000 that is
    // 65536 - 4464 = 61072 bytes.
    std::size_t run = std::min<std::size_t>(length, kHoleBlock - offset % kHoleBlock);
    while (length - run >= kHoleBlock && !IsHole(data + run, offset + run)) {
        run += kHoleBlock;
    }
    if (length - run < kHoleBlock) {
        run = length;
    }
    return run;
}

}  // namespace tessaroll::linux_platform
