#include "jobs/CapacityProbe.h"

#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <random>

#include "jobs/JobFailure.h"
#include "text/FormatSize.h"

namespace jobsteps {

namespace {

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
constexpr std::uint64_t NoTag = ~std::uint64_t{0};
constexpr char Magic[8] = {'T', 'S', 'R', 'P', 'R', 'O', 'B', 'E'};
// Assumed rounds, for the progress total only.
constexpr std::uint64_t ExpectedRounds = 3;

std::uint64_t SplitMix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::uint64_t Load(const BYTE* at) {
    std::uint64_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

void Store(BYTE* at, std::uint64_t v) {
    std::memcpy(at, &v, sizeof v);
}

std::uint64_t PowerOfTwoAtMost(std::uint64_t v) {
    return v == 0 ? 0 : std::bit_floor(v);
}

// Places that alias each other (one physical place behind several offsets).
class Groups {
  public:
    std::uint64_t Find(std::uint64_t x) {
        auto it = parent_.find(x);
        if (it == parent_.end() || it->second == x)
            return x;
        std::uint64_t root = Find(it->second);
        parent_[x] = root;
        return root;
    }
    void Join(std::uint64_t a, std::uint64_t b) {
        parent_.emplace(a, a);
        parent_.emplace(b, b);
        parent_[Find(a)] = Find(b);
    }
    std::map<std::uint64_t, std::vector<std::uint64_t>> Members() {
        std::map<std::uint64_t, std::vector<std::uint64_t>> out;
        for (auto& [x, p] : parent_)
            out[Find(x)].push_back(x);
        return out;
    }

  private:
    std::map<std::uint64_t, std::uint64_t> parent_;
};

}  // namespace

void ImageStartLayer::LayOver(BYTE* region, std::uint64_t offset, std::uint64_t length) const {
    const std::uint64_t end = offset + length;
    for (const auto& [from, to] : covered) {
        const std::uint64_t a = std::max(from, offset);
        const std::uint64_t b = std::min({to, end, static_cast<std::uint64_t>(bytes.size())});
        if (a < b)
            std::memcpy(region + (a - offset), bytes.data() + a, b - a);
    }
}

std::string CounterfeitText(const ProbeFindings& f) {
    return "This medium holds only " + FormatSize(static_cast<std::int64_t>(f.realBytes)) +
           " of the " + FormatSize(static_cast<std::int64_t>(f.claimedBytes)) +
           " it claims: it is counterfeit or faulty";
}

CapacityProbe::CapacityProbe(RawDiskBase& device, std::uint64_t sectors, ProbeDepth depth)
    : device_(device),
      sectors_(sectors),
      sectorSize_(device.sectorSize),
      // 4 KiB, the page of flash and the block of O_DIRECT on most media, or one whole sector.
      blockBytes_(std::max<std::uint64_t>(device.sectorSize, 4096) / device.sectorSize *
                  device.sectorSize),
      claimedBytes_(sectors * device.sectorSize) {
    quick_ = depth == ProbeDepth::Quick;
    // The caches of cheap cards hold a few MiB of recent writes; the flush must outlast them.
    flushBytes_ = std::min<std::uint64_t>(32 * MiB, claimedBytes_ / 16);
    flushBytes_ = flushBytes_ / blockBytes_ * blockBytes_;
    // Blocks per spread: 64 gaps take 64 GiB down to 1 MiB in three rounds, 128 gaps take
    // 1 GiB there in two. Each block costs a few small random transfers, slow on cheap cards.
    firstSpread_ = quick_ ? 64 : 128;
    roundBlocks_ = firstSpread_ - 1;
    // Without flushes a round costs only its own blocks, so fewer per round and more rounds
    // move less: 16 take 1 GiB down to 1 MiB with about 40 blocks where 128 take 144. The last
    // block at the very end still catches a card that drops anything, and the places stay
    // multiples of a power of two for one that wraps around.
    unflushedSpread_ = 16;
    std::random_device entropy;
    run_ = (std::uint64_t{entropy()} << 32) ^ entropy() ^
           static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    findings_.claimedBytes = claimedBytes_;
    findings_.realBytes = claimedBytes_;
}

CapacityProbe::~CapacityProbe() {
    try {
        Restore();
    } catch (...) {
        // The job is on its way out with another failure; that one is told.
    }
}

void CapacityProbe::Tag(BYTE* block, std::uint64_t offset) const {
    std::memcpy(block, Magic, sizeof Magic);
    Store(block + 8, run_);
    Store(block + 16, offset);
    // Filler that differs per block and run: no two blocks alike, nothing a card could compress.
    std::uint64_t state = run_ ^ (offset * 0xD6E8FEB86659FD93ull);
    for (std::uint64_t at = 24; at + 8 <= blockBytes_ - 8; at += 8)
        Store(block + at, SplitMix(state));
    Store(block + blockBytes_ - 8, XXH3_64bits(block, blockBytes_ - 8));
}

std::uint64_t CapacityProbe::TagOffset(const BYTE* block) const {
    if (std::memcmp(block, Magic, sizeof Magic) != 0 || Load(block + 8) != run_)
        return NoTag;
    if (Load(block + blockBytes_ - 8) != XXH3_64bits(block, blockBytes_ - 8))
        return NoTag;
    return Load(block + 16);
}

void CapacityProbe::Moved(std::uint64_t bytes) {
    moved_ += bytes;
    if (progress_)
        progress_(std::min(moved_, expected_), expected_);
}

std::vector<std::uint64_t> CapacityProbe::FirstSpread(std::uint64_t floor,
                                                      std::uint64_t blocks) const {
    // Multiples of a power of two: a card that wraps at a power-of-two module then has the
    // module itself among the probed places (or, for a module below the spacing, every place
    // aliases the start).
    const std::uint64_t spacing = std::max(blockBytes_, PowerOfTwoAtMost(claimedBytes_ / blocks));
    std::vector<std::uint64_t> out;
    for (std::uint64_t at = (floor + spacing - 1) / spacing * spacing;
         at + blockBytes_ <= claimedBytes_; at += spacing) {
        out.push_back(at);
    }
    // The very end: the place a card that drops only its last few MiB loses first.
    std::uint64_t last = (claimedBytes_ - blockBytes_) / sectorSize_ * sectorSize_;
    if (last >= floor && (out.empty() || out.back() < last))
        out.push_back(last);
    return out;
}

bool CapacityProbe::WriteBlocks(const std::vector<std::uint64_t>& offsets,
                                const Cancelled& cancelled) {
    const std::uint64_t n = blockBytes_ / sectorSize_;
    std::unique_ptr<BYTE[]> tag(new BYTE[blockBytes_]);
    for (std::uint64_t at : offsets) {
        if (cancelled())
            return false;
        Block& block = blocks_[at];
        const std::uint64_t first = at / sectorSize_;
        ClearReportedError();
        block.saved = device_.ReadSectors(first, first + n);
        Moved(blockBytes_);
        // This run's tag already here: the place is another block's too.
        std::uint64_t there = block.saved ? TagOffset(block.saved.get()) : NoTag;
        if (auto saved = presaved_.find(at); saved != presaved_.end()) {
            block.saved = std::move(saved->second);
            presaved_.erase(saved);
        }
        if (!block.saved) {
            // Unreadable: nothing is written where it could not be put back.
            block.seen = Seen::Unreadable;
            continue;
        }
        if (there != NoTag && there != at) {
            block.aliased = true;
            block.aliasOf = there;
        }
        Tag(tag.get(), at);
        writeOrder_.push_back(at);
        ClearReportedError();
        block.written = device_.WriteSectors(tag.get(), first, first + n);
        wroteAny_ = wroteAny_ || block.written;
        Moved(blockBytes_);
        if (!block.written)
            block.seen = Seen::Unwritable;
    }
    return true;
}

bool CapacityProbe::FlushCache(const Cancelled& cancelled) {
    // The start of the medium written again with its own contents: it evicts the blocks from a
    // card's cache without changing anything.
    const std::uint64_t piece = 4 * MiB;
    std::unique_ptr<BYTE[]> laid(layer_ != nullptr ? new BYTE[piece] : nullptr);
    for (std::uint64_t at = 0; at < flushBytes_; at += piece) {
        if (cancelled())
            return false;
        std::uint64_t end = std::min(flushBytes_, at + piece);
        const BYTE* data = mediumStart_.get() + at;
        if (laid) {
            std::memcpy(laid.get(), data, end - at);
            layer_->LayOver(laid.get(), at, end - at);
            data = laid.get();
            imageStartWritten_ = true;  // before the write: a failed one may have landed in part
        }
        ClearReportedError();
        if (!device_.WriteSectors(data, at / sectorSize_, end / sectorSize_))
            throw JobFailure("Failed to write chunkdata", CauseOf(&device_));
        wroteAny_ = true;
        Moved(end - at);
    }
    // A write cache the device admits to is emptied the official way as well.
    device_.Flush();
    return true;
}

bool CapacityProbe::ReadBack(const std::vector<std::uint64_t>& offsets,
                             const Cancelled& cancelled) {
    const std::uint64_t n = blockBytes_ / sectorSize_;
    for (std::uint64_t at : offsets) {
        Block& block = blocks_[at];
        if (!block.written)
            continue;
        if (cancelled())
            return false;
        ClearReportedError();
        auto data = device_.ReadSectors(at / sectorSize_, at / sectorSize_ + n);
        Moved(blockBytes_);
        if (!data) {
            block.seen = Seen::Unreadable;
            continue;
        }
        std::uint64_t found = TagOffset(data.get());
        if (found == at) {
            block.seen = Seen::Own;
        } else if (found != NoTag && blocks_.count(found) != 0) {
            block.seen = Seen::Other;
            block.otherOffset = found;
        } else {
            block.seen = Seen::Foreign;  // zeros, 0xFF, old data: the write was lost
        }
    }
    return true;
}

std::uint64_t CapacityProbe::Bound() const {
    std::uint64_t bound = claimedBytes_;
    Groups groups;
    for (const auto& [at, block] : blocks_) {
        if (block.aliased)
            groups.Join(at, block.aliasOf);
        switch (block.seen) {
            case Seen::Own:
                break;
            case Seen::Other:
                groups.Join(at, block.otherOffset);
                break;
            case Seen::Foreign:
            case Seen::Unreadable:
            case Seen::Unwritable:
                bound = std::min(bound, at);
                break;
        }
    }
    // Of places that share one physical place, only the lowest can be within the capacity.
    for (auto& [root, members] : groups.Members()) {
        if (members.size() >= 2) {
            std::sort(members.begin(), members.end());
            bound = std::min(bound, members[1]);
        }
    }
    return bound;
}

bool CapacityProbe::Run(const Cancelled& cancelled, const Progress& progress) {
    progress_ = progress;
    if (claimedBytes_ < 2 * blockBytes_)
        return true;
    expected_ = flushBytes_ * (1 + ExpectedRounds) +
                (quick_ ? 0 : 2 * unflushedSpread_) * blockBytes_ * 4 +
                (2 * firstSpread_ + 2 * roundBlocks_) * blockBytes_ * 4;

    // First without pushing anything out of a cache: on a card without one, what a block reads
    // right after its write is what the card stored, and the bad places show in a fraction of
    // the time. The answer counts only when there are bad places and the card is then seen not
    // to serve its recent writes from a cache; otherwise (a genuine card too, which only a flush
    // can prove) everything is put back and the probe starts again with flushes.
    // The quick probe before a write goes straight to the flushed rounds: nearly every card is
    // genuine, and for those the first pass would only add to the flushed one.
    const std::vector<std::uint64_t> spread = FirstSpread(flushBytes_, firstSpread_);
    if (!quick_) {
        // The flushed pass's first blocks are saved before anything is written. Otherwise their
        // saves would be read after the first pass was put back, through a cache that may still
        // serve what went back through one address where the card stores it at another (a card
        // that wraps around), and that is what would be put back in the end. Of the flush
        // region the first pass writes only the start, first, which is therefore put back with
        // what it held and reads right after the pass: the flushed pass can read it then.
        for (std::uint64_t at : spread) {
            if (cancelled())
                return false;
            ClearReportedError();
            presaved_[at] = device_.ReadSectors(at / sectorSize_, (at + blockBytes_) / sectorSize_);
            Moved(blockBytes_);
        }
        if (!Rounds(false, FirstSpread(0, unflushedSpread_), cancelled))
            return false;
        if (findings_.realBytes < claimedBytes_ && !CacheServesRecentWrites()) {
            if (progress_)
                progress_(expected_, expected_);
            return true;
        }
        Restore();
        blocks_.clear();
        findings_.realBytes = claimedBytes_;
    }

    // The flush region as it is now, before any block can have landed on it.
    mediumStart_.reset(new BYTE[flushBytes_ + 1]);
    const std::uint64_t piece = 4 * MiB;
    for (std::uint64_t at = 0; at < flushBytes_; at += piece) {
        if (cancelled())
            return false;
        std::uint64_t end = std::min(flushBytes_, at + piece);
        ClearReportedError();
        auto data = device_.ReadSectors(at / sectorSize_, end / sectorSize_);
        if (!data) {
            findings_.realBytes = at;  // not even the start reads: nothing is written
            return true;
        }
        std::memcpy(mediumStart_.get() + at, data.get(), end - at);
        Moved(end - at);
    }
    if (!Rounds(true, spread, cancelled))
        return false;
    imageStartKept_ = layer_ != nullptr && imageStartWritten_ && findings_.Genuine();
    if (imageStartKept_)
        findings_.imageStartBytes = flushBytes_;
    if (progress_)
        progress_(expected_, expected_);
    return true;
}

bool CapacityProbe::Rounds(bool flushing, std::vector<std::uint64_t> positions,
                           const Cancelled& cancelled) {
    // Blocks below this are rewritten by the flush, so they carry no tag of their own there; the
    // pass without flushes stays above it too, so that the flush region holds no block of it
    // but the start (see Run). Below it the capacity is not narrowed: a card that holds less
    // than the flush region is called to hold nothing.
    const std::uint64_t floor = flushBytes_;
    const std::uint64_t perRound = flushing ? roundBlocks_ : unflushedSpread_ - 1;
    for (;;) {
        // Only this round's blocks are read: they all lie below the first bad place, where no
        // block can land on one of an earlier round.
        if (!WriteBlocks(positions, cancelled) || (flushing && !FlushCache(cancelled)) ||
            !ReadBack(positions, cancelled))
            return false;
        const std::uint64_t bound = Bound();
        if (bound >= claimedBytes_) {
            findings_.realBytes = claimedBytes_;
            return true;
        }
        // Everything below the first bad place is taken as good; the last good block ends the
        // part that is proved.
        std::uint64_t good = 0;
        for (const auto& [at, block] : blocks_) {
            if (at < bound)
                good = std::max(good, std::min(at + blockBytes_, bound));
        }
        findings_.realBytes = good;
        if (bound - good <= MiB)
            return true;
        // No finer than half a MiB: the answer need not be, and every block costs transfers.
        const std::uint64_t step =
            std::max({blockBytes_, PowerOfTwoAtMost((bound - good) / (perRound + 1)), MiB / 2});
        positions.clear();
        for (std::uint64_t at = (std::max(good, floor) + step - 1) / step * step;
             at < bound && at + blockBytes_ <= claimedBytes_; at += step) {
            if (blocks_.count(at) == 0)
                positions.push_back(at);
        }
        if (positions.empty())
            return true;
    }
}

bool CapacityProbe::CacheServesRecentWrites() {
    const std::uint64_t n = blockBytes_ / sectorSize_;
    std::unique_ptr<BYTE[]> tag(new BYTE[blockBytes_]);
    auto write = [&](std::uint64_t at) {
        Tag(tag.get(), at);
        ClearReportedError();
        Moved(blockBytes_);
        const bool wrote = device_.WriteSectors(tag.get(), at / sectorSize_, at / sectorSize_ + n);
        wroteAny_ = wroteAny_ || wrote;
        return wrote;
    };
    auto read = [&](std::uint64_t at) {
        ClearReportedError();
        Moved(blockBytes_);
        auto data = device_.ReadSectors(at / sectorSize_, at / sectorSize_ + n);
        return data ? TagOffset(data.get()) : NoTag;
    };
    // A place that stores nothing (or cannot be read): a tag written there that reads back at
    // once came from a cache.
    for (const auto& [at, block] : blocks_) {
        if (block.written && (block.seen == Seen::Foreign || block.seen == Seen::Unreadable))
            return !write(at) || read(at) == at;
    }
    // Two places that are one: after writing the first and then the second, the first shows
    // the second's tag, unless a cache still serves the first's own write.
    for (const auto& [at, block] : blocks_) {
        if (block.written && block.seen == Seen::Other && blocks_.count(block.otherOffset) != 0 &&
            blocks_.at(block.otherOffset).written)
            return !write(at) || !write(block.otherOffset) || read(at) != block.otherOffset;
    }
    return true;  // nothing to tell by: assume a cache
}

void CapacityProbe::Restore() {
    const std::uint64_t n = blockBytes_ / sectorSize_;
    std::string failure;
    std::size_t blocksLeft = 0;
    bool any = !writeOrder_.empty();
    // Newest first: of places that alias each other, the one written first is put back last,
    // with what the place held before the probe.
    while (!writeOrder_.empty()) {
        std::uint64_t at = writeOrder_.back();
        writeOrder_.pop_back();
        Block& block = blocks_[at];
        ClearReportedError();
        bool ok = device_.WriteSectors(block.saved.get(), at / sectorSize_, at / sectorSize_ + n);
        // A block whose own write failed has changed nothing that needs putting back.
        if (!ok && block.written) {
            ++blocksLeft;
            if (failure.empty())
                failure = CauseOf(&device_);
        }
    }
    // The start last: blocks of a card that wraps around may have been put back onto it with
    // what they saved after the image's start had gone there.
    bool startLeft = false;
    if (imageStartWritten_ && !imageStartKept_) {
        imageStartWritten_ = false;
        any = true;
        const std::uint64_t piece = 4 * MiB;
        for (std::uint64_t at = 0; at < flushBytes_; at += piece) {
            std::uint64_t end = std::min(flushBytes_, at + piece);
            ClearReportedError();
            if (!device_.WriteSectors(mediumStart_.get() + at, at / sectorSize_,
                                      end / sectorSize_)) {
                startLeft = true;
                if (failure.empty())
                    failure = CauseOf(&device_);
            }
        }
    }
    ClearReportedError();
    if (any && !device_.Flush() && failure.empty()) {
        failure = CauseOf(&device_);
        // What was written may not have reached the medium: none of it counts as put back.
        blocksLeft = std::max<std::size_t>(blocksLeft, 1);
    }
    // Counted over every restore: the one between the passes may already have left some.
    blocksLeft_ += blocksLeft + (startLeft ? 1 : 0);
    if (blocksLeft == 0 && !startLeft && failure.empty())
        return;
    std::string left;
    if (blocksLeft > 0)
        left = std::to_string(blocksLeft) + (blocksLeft == 1 ? " test block" : " test blocks");
    if (startLeft)
        left += std::string(left.empty() ? "" : " and ") + "the image's first " +
                std::to_string(flushBytes_ / MiB) + " MiB";
    throw JobFailure("Failed to restore the medium after the capacity probe",
                     left + " could not be put back" + (failure.empty() ? "" : ": " + failure));
}

}  // namespace jobsteps
