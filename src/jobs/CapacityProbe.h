// Finds the capacity a medium really holds. Counterfeit cards claim more than their flash has:
// past the real end they drop writes, or wrap around onto the beginning, or fail reads; many
// keep recent writes in a cache, so a block read right after it was written looks stored.
//
// The probe writes tagged blocks (own offset, a random number of this run, a checksum) spread
// over the claimed capacity and reads them back unbuffered. On its own (not before a write), a
// first pass reads them right after writing: where it finds bad places and the card is seen to
// serve no reads from a cache, that answer stands. Otherwise everything is put back and the probe
// runs again, rewriting a region at the start with its own contents before each read-back to push
// the blocks out of any cache (before a write, with the image's start, which then stays when the
// medium is genuine). A block that comes back as something else marks a bad place; the
// boundary is then narrowed between the last good and the first bad place in rounds of evenly
// spread blocks, down to 1 MiB above the region rewritten at the start (at most 32 MiB; a card
// that holds less is said to hold next to nothing). Every block is saved before it is written and
// put back at the end in the reverse order of the writes, so places that alias each other end with
// their first contents and the medium is left as it was.
//
// Wrap-around is caught for cards that drop the high address bits (a power-of-two module), which
// is how such cards are built: all block positions are multiples of a power of two, so the
// module is itself a probed position; its alias at the start is a probed block in the first
// pass, and is overwritten by the cache flush after the blocks were written in the second.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "device/RawDisk.h"

namespace jobsteps {

struct ProbeFindings {
    std::uint64_t claimedBytes = 0;
    // Bytes from the start that were found to hold data; the claimed size for a genuine medium.
    std::uint64_t realBytes = 0;
    // Before a write, on a genuine medium: bytes from the start that already hold what the write
    // puts there (the probe pushed its blocks out of a cache with them).
    std::uint64_t imageStartBytes = 0;
    bool Genuine() const { return realBytes >= claimedBytes; }
};

// "This medium holds only 7.451 GB of the 59.477 GB it claims: it is counterfeit or faulty"
std::string CounterfeitText(const ProbeFindings& findings);

// What a write will put into the first bytes of a medium: the image's start where it covers them
// (a block map leaves gaps between its ranges; a short image ends early). The medium keeps its own
// contents everywhere else.
struct ImageStartLayer {
    std::vector<BYTE> bytes;  // from the medium's first byte on; zeros where nothing is covered
    std::vector<std::pair<std::uint64_t, std::uint64_t>> covered;  // [from, to), ascending
    // Lays the covered bytes of [offset, offset + length) over `region`, which holds the medium's
    // own contents there.
    void LayOver(BYTE* region, std::uint64_t offset, std::uint64_t length) const;
};

enum class ProbeDepth {
    Quick,     // before a write: 64 blocks in the first spread and in each round after it
    Thorough,  // on its own: twice as many, fewer rounds on media up to a few GiB
};

class CapacityProbe {
  public:
    // `device` must move its sectors without any buffering on the host (opened with
    // FILE_FLAG_NO_BUFFERING); `sectors` is the size the medium claims.
    CapacityProbe(RawDiskBase& device, std::uint64_t sectors, ProbeDepth depth);
    // Puts back what is still out, quietly: the job's own way out is Restore.
    ~CapacityProbe();
    CapacityProbe(const CapacityProbe&) = delete;
    CapacityProbe& operator=(const CapacityProbe&) = delete;

    using Cancelled = std::function<bool()>;
    // Bytes moved so far and the bytes the whole probe is expected to move.
    using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

    // Before a write: the probe pushes its blocks out of a cache by writing what the write will
    // put into the first 32 MiB (`layer`, kept by the caller until the probe is restored) over
    // the medium's own contents, instead of rewriting what is there; so on a genuine medium the
    // write need not write those bytes again. On any other outcome (a counterfeit, a cancel, a
    // failure) Restore puts the medium's own contents back.
    void FlushWithImageStart(const ImageStartLayer* layer) { layer_ = layer; }

    // The most the probe ever rewrites at the start of a medium to push its blocks out of a
    // cache (less on media smaller than 512 MiB).
    static constexpr std::uint64_t MostFlushBytes = std::uint64_t{32} << 20;

    // False when `cancelled` answered true (what was written is still out: call Restore).
    bool Run(const Cancelled& cancelled, const Progress& progress);

    // Writes every saved block back, newest first, and then the start of the medium when the
    // image's start went there and is not to stay. Throws JobFailure when something that had
    // been overwritten cannot be put back, saying how many of the test blocks stay.
    void Restore();
    // Test blocks that the last Restore could not put back (and the image's start, counted as
    // one, when it could not be taken away again).
    std::size_t BlocksLeft() const { return blocksLeft_; }
    // Whether any of the probe's writes went through: a medium that took none was not touched.
    bool WroteAny() const { return wroteAny_; }

    ProbeFindings Findings() const { return findings_; }

  private:
    enum class Seen { Own, Other, Foreign, Unreadable, Unwritable };
    struct Block {
        std::unique_ptr<BYTE[]> saved;  // what was there before; null when it was not written
        bool written = false;
        Seen seen = Seen::Own;
        std::uint64_t otherOffset = 0;  // Seen::Other: the offset found in the tag
        std::uint64_t aliasOf = 0;      // before writing, this place held the tag of that block
        bool aliased = false;
    };

    // Multiples of a power of two from `floor` on, and the last block.
    std::vector<std::uint64_t> FirstSpread(std::uint64_t floor, std::uint64_t blocks) const;
    // Writes and reads back rounds of blocks, each round narrowing the boundary between the
    // last good and the first bad place, with the cache flushed before each read-back or not.
    // Leaves the answer in findings_; false when cancelled.
    bool Rounds(bool flushing, std::vector<std::uint64_t> positions, const Cancelled& cancelled);
    // Whether reads of the places written last come from a cache in front of the storage, told
    // at a place known to be bad. True when no such place was seen.
    bool CacheServesRecentWrites();
    bool WriteBlocks(const std::vector<std::uint64_t>& offsets, const Cancelled& cancelled);
    bool FlushCache(const Cancelled& cancelled);
    bool ReadBack(const std::vector<std::uint64_t>& offsets, const Cancelled& cancelled);
    std::uint64_t Bound() const;
    void Tag(BYTE* block, std::uint64_t offset) const;
    // The offset in a block that carries this run's tag, or ~0.
    std::uint64_t TagOffset(const BYTE* block) const;
    void Moved(std::uint64_t bytes);

    RawDiskBase& device_;
    const std::uint64_t sectors_;
    const std::uint32_t sectorSize_;
    const std::uint64_t blockBytes_;
    const std::uint64_t claimedBytes_;
    std::uint64_t flushBytes_;
    std::uint64_t firstSpread_;
    std::uint64_t roundBlocks_;  // blocks per narrowing round
    // The same for the pass without flushes, whose rounds cost only their blocks.
    std::uint64_t unflushedSpread_;
    bool quick_ = false;
    std::uint64_t run_;
    // The first flushBytes_ of the medium as found: what the flush writes (with the layer over
    // it, before a write), and what is put back at the start when the layer is not to stay.
    std::unique_ptr<BYTE[]> mediumStart_;
    const ImageStartLayer* layer_ = nullptr;
    bool imageStartWritten_ = false;  // some of the layer may have reached the medium
    bool imageStartKept_ = false;     // genuine: the write goes on from there
    std::map<std::uint64_t, Block> blocks_;
    // What the flushed pass's first places held before anything was written (null: unreadable).
    std::map<std::uint64_t, std::unique_ptr<BYTE[]>> presaved_;
    std::vector<std::uint64_t> writeOrder_;
    ProbeFindings findings_;
    std::size_t blocksLeft_ = 0;
    bool wroteAny_ = false;
    Progress progress_;
    std::uint64_t moved_ = 0;
    std::uint64_t expected_ = 0;
};

}  // namespace jobsteps
