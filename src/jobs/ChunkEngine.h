// The loop all three jobs share: move a run of sectors chunk by chunk from a source (or a fill
// pattern) to a target with the cancel check and a report after every chunk, flush the target,
// and then, when asked, read the target back and prove that it holds what was moved.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/RawDisk.h"
#include "jobs/CapacityProbe.h"
#include "jobs/JobFailure.h"
#include "jobs/ProgressInfo.h"

namespace jobsteps {

// A run of sectors, half-open.
struct SectorRun {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
};

// Proves that what a transfer reads is what the source is known to hold, run by run (a block
// map's checksums).
class SourceCheck {
  public:
    virtual ~SourceCheck() = default;
    // The bytes of run `run` that lie at byte `offset` of the source, in the order they are read.
    virtual void Add(std::size_t run, std::uint64_t offset, const BYTE* data,
                     std::uint64_t length) = 0;
    // Run `run` has been read whole; throws JobFailure when it is not what it should be.
    virtual void EndRun(std::size_t run) = 0;
};

// What a transfer moves. Sectors are the target's; the source (when there is one) has the same
// sector size.
struct Transfer {
    RawDiskBase* source = nullptr;  // read front to back; null: `pattern` is written instead
    const BYTE* pattern = nullptr;  // one chunk's worth, written for every chunk
    RawDiskBase* target = nullptr;
    std::uint64_t sectors = 0;   // sectors to move; for a source of unknown length an estimate
    std::uint64_t capacity = 0;  // sectors the target holds: nothing is ever written beyond
    // When set, only these runs are moved (ascending, apart, within `sectors`, which must be
    // known); the target's other sectors keep what they hold. The check then covers these only.
    const std::vector<SectorRun>* runs = nullptr;
    // Sees every run as it is read; may end the transfer.
    SourceCheck* sourceCheck = nullptr;
    // The source can only be read front to back (a compressed stream): it is read whole, the
    // sectors outside the runs are read and dropped.
    bool sourceInOrder = false;
    // Sectors from 0 that the target already holds as the source has them (the capacity probe
    // wrote them): they are read, hashed and checked like the rest, but not written again.
    std::uint64_t writtenAhead = 0;
    // The target is the medium (a write or a wipe), not a file: what it is sent changes the
    // medium, which the record then says (mediumChanged, mediumDoneBytes).
    bool targetIsMedium = true;
    const char* readFailure = "Failed to read chunkdata";
    const char* writeFailure = "Failed to write chunkdata";
};

// Verification works on blocks of this many bytes: the transfer keeps one 128-bit hash per block
// (4 MiB of hashes for a 2 TB medium), the check compares block by block, and a mismatch names
// the first byte of the first block that differs.
constexpr std::uint64_t VerifyBlockBytes = std::uint64_t{8} << 20;

// How far a check that trails the transfer stays behind it, in bytes the target has taken since
// a block's last write. A target keeps at most 32 MiB in flight after WriteSectors returned, so
// by then the block has landed, and at least 32 MiB have landed after it: as much as the capacity
// probe writes to push its blocks out of a card's cache. What the check reads is then what the
// medium stored, not what a cache still holds.
constexpr std::uint64_t TrailBytes = std::uint64_t{64} << 20;

class ChunkEngine {
  public:
    // Reports on `record` (the job's record, see RunJobBody), or on a record of its own.
    ChunkEngine(ProgressCallback callback, std::uint32_t sectorSize,
                std::shared_ptr<Brennwick::stProgressInfo> record = nullptr);
    ~ChunkEngine();
    ChunkEngine(const ChunkEngine&) = delete;
    ChunkEngine& operator=(const ChunkEngine&) = delete;

    // Sends the start report (or, after a probe, the report that starts the transfer phase on
    // the same record) and moves the sectors, hashing them when `hash` is set; then
    // flushes the target. False when the user cancelled (no further report is sent). Failures
    // are thrown as JobFailure.
    bool Move(const Transfer& transfer, bool hash);

    // The probe phase: finds out whether `direct` (the medium, opened for unbuffered transfers)
    // holds the `sectors` it claims, reporting as PhaseProbe, and leaves it as it was. The
    // findings go into the record. False when the user cancelled; everything the probe wrote has
    // been put back by then.
    // `imageStart`, before a write: see CapacityProbe::FlushWithImageStart.
    bool Probe(RawDiskBase& direct, std::uint64_t sectors, ProbeDepth depth,
               ProbeFindings* findings, CapacityProbe::ImageStart imageStart = {});

    // Lets the check of the next Move trail the transfer: each block of the check is read back
    // through `readBack` (the medium opened a second time, unbuffered, kept open until the
    // end of Move) while the transfer goes on, once the target has taken TrailBytes more since
    // the block's last write; Check then reads only what is left. Where the target's writes go
    // through this machine's cache, the check waits for the end as before.
    void CheckWhileMoving(RawDiskBase& readBack) { trailingReadBack_ = &readBack; }

    // Sectors that Move moved: the transfer's length, or for a source of unknown length what it
    // turned out to hold.
    std::uint64_t Moved() const { return moved_; }

    // The check phase: reads `readBack` (the target, or the target reopened for reading) from
    // sector 0 up to Moved() and compares it with the hashes Move took. Reports as the phase
    // PhaseCheck, from sector 0 again. False when the user cancelled; a difference or an
    // unreadable block ends the job with "Verification failed at byte N".
    bool Check(RawDiskBase& readBack);

    // The finished report; only after the data is where it belongs (and proved, when checked).
    void Finish();

    const std::shared_ptr<Brennwick::stProgressInfo>& Record() const { return record_; }

  private:
    class Hasher;
    class Trailer;

    void Report();
    // After the target took the sectors up to `end` (or already held them): the record says how
    // far the medium holds what the job puts there.
    void Reached(const Transfer& transfer, std::uint64_t end);
    // The start report of the transfer phase.
    void BeginTransfer(std::uint64_t total);
    bool Cancelled() const;
    bool MoveRuns(const Transfer& transfer, bool hash);
    bool CheckRuns(RawDiskBase& readBack);
    // After each chunk: hands the blocks hashed so far to the trailing check, and ends the
    // transfer with the check's failure.
    void Hashed(RawDiskBase* target);
    // Once the target has been flushed: the hashes of the last blocks, and the end of the
    // trailing check (its failure thrown).
    void EndHashing();

    ProgressCallback callback_;
    std::uint32_t sectorSize_;
    std::shared_ptr<Brennwick::stProgressInfo> record_;
    std::unique_ptr<Hasher> hasher_;
    std::vector<std::uint64_t> blockHashes_;  // two words per block: low, high
    std::uint64_t moved_ = 0;
    bool byRuns_ = false;
    std::vector<SectorRun> runs_;  // what Move moved, when it moved runs only
    bool targetEvicted_ = true;    // the flush left no written data in the cache
    RawDiskBase* trailingReadBack_ = nullptr;
    std::unique_ptr<Trailer> trailer_;
    std::uint64_t writtenBytes_ = 0;  // bytes handed to the target's WriteSectors
    std::uint64_t proved_ = 0;        // blocks from the first that the trailing check proved
    bool started_ = false;            // the record's start report has gone out
};

}  // namespace jobsteps
