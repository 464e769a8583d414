// The engine every job runs on: it moves a run of sectors chunk by chunk from one source (or a
// fill pattern) to one or several targets, reporting on each target's record; flushes each
// target; and then, when asked, reads each target back and proves that it holds what was moved.
// A write first finds out in a probe phase whether each medium holds what it claims.
//
// The source is read once, by the job's thread; each target has a thread of its own that writes,
// and a queue of the chunks still to write, which the targets share (a chunk is freed once every
// live target has written it). A target that fails (a write error, a medium unplugged, a
// difference found by the check, a counterfeit card) is dropped with its own cause, reported on
// its own error record, while the others carry on; a failure of the source fails them all.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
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

// What a transfer moves. Sectors are the targets'; the source (when there is one) has the same
// sector size.
struct Transfer {
    RawDiskBase* source = nullptr;  // read front to back; null: `pattern` is written instead
    const BYTE* pattern = nullptr;  // one chunk's worth, written for every chunk
    std::uint64_t sectors = 0;      // sectors to move; for a source of unknown length an estimate
    // When set, only these runs are moved (ascending, apart, within `sectors`, which must be
    // known); the targets' other sectors keep what they hold. The check then covers these only.
    const std::vector<SectorRun>* runs = nullptr;
    // Sees every run as it is read; may end the transfer.
    SourceCheck* sourceCheck = nullptr;
    // The source can only be read front to back (a compressed stream): it is read whole, the
    // sectors outside the runs are read and dropped.
    bool sourceInOrder = false;
    const char* readFailure = "Failed to read chunkdata";
    const char* writeFailure = "Failed to write chunkdata";
    // Each target takes the source only up to its own end (a clone onto a smaller medium, where
    // what does not fit was found to hold nothing of use); the check covers what it took.
    bool clipToCapacity = false;
    // The source is a medium (a back-up, a clone): whether it still answers, asked when a read
    // fails (see Target::answers). Null: the source is a file.
    std::function<bool()> sourceAnswers;
};

// Where a transfer's sectors go: a medium, or a back-up's file.
struct Target {
    // Every report about the target goes out on this record (its `letter` names the medium).
    std::shared_ptr<Brennwick::stProgressInfo> record;
    RawDiskBase* device = nullptr;
    std::uint64_t capacity = 0;  // sectors it holds: nothing is ever written beyond
    // A medium (a write or a wipe), not a file: what it is sent changes the medium, which the
    // record then says (mediumChanged, mediumDoneBytes).
    bool isMedium = true;
    // Whether the medium still answers (reads at its start through a handle of its own); null:
    // it is taken to. Asked when a transfer to or from it fails, so that a medium that was
    // unplugged is told as such, not as a faulty or counterfeit one.
    std::function<bool()> answers;
    // May throw a failure that says better what a failed write or flush to the target means
    // (a back-up's file system that is full); called with the failure as it stands.
    std::function<void(const JobFailure&)> explainFailure;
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

// How many more times the check reads a block that read back wrong or not at all: a flaky reader,
// hub or cable misreads a block once; a medium that does not hold it reads it wrong every time.
constexpr int CheckRereads = 2;

class ChunkEngine {
  public:
    ChunkEngine(ProgressCallback callback, std::uint32_t sectorSize);
    ~ChunkEngine();
    ChunkEngine(const ChunkEngine&) = delete;
    ChunkEngine& operator=(const ChunkEngine&) = delete;

    // Adds a target; its index, from 0 in the order they were added.
    std::size_t AddTarget(Target target);
    std::size_t TargetCount() const { return targets_.size(); }
    // The target has not failed.
    bool Live(std::size_t target) const;
    bool AnyLive() const;

    // The probe phase, every live target at once (at most a few at a time: each holds the first
    // 32 MiB of its medium): `direct[t]` is target t's medium opened for unbuffered transfers
    // (null: target t is not probed). Reports as PhaseProbe on each target's record and leaves
    // every medium as it was; the findings go into the records (claimedBytes, realBytes).
    // Before a write (`counterfeitFails`), a medium that holds less than it claims fails its
    // target with CounterfeitMedium; `imageStart` (may be null) is what the write will put into
    // the medium's first 32 MiB: the probe pushes its blocks out of a cache with it, and on a
    // genuine medium it stays, so that the transfer does not write it again. False when the user
    // cancelled; everything the probe wrote has been put back by then.
    bool Probe(const std::vector<RawDiskBase*>& direct, ProbeDepth depth, bool counterfeitFails,
               const ImageStartLayer* imageStart = nullptr);

    // Lets the check of the next Move trail the transfer on target `target`: each block is read
    // back through `readBack` (the medium opened a second time, unbuffered, kept open until the
    // end of Move) while the transfer goes on, once the target has taken TrailBytes more since
    // the block's last write; Check then reads only what is left. Where the target's writes go
    // through this machine's cache, the check waits for the end as before.
    void CheckWhileMoving(std::size_t target, RawDiskBase& readBack);

    // Sends each target's start report (or, after a probe, the report that starts the transfer
    // phase on the same record) and moves the sectors to every live target, hashing them once
    // when `hash` is set; then flushes each target. False when the user cancelled (nothing more
    // is reported; the job reports the cancel once its devices are released). A target that fails
    // is reported and dropped; a source that fails fails every live target.
    bool Move(const Transfer& transfer, bool hash);

    // Sectors that Move moved: the transfer's length, or for a source of unknown length what it
    // turned out to hold. A fill pattern goes to each target up to its own end, which may be
    // less.
    std::uint64_t Moved() const { return moved_; }

    // The check phase, every live target at once: reads target t back through `readBack(t)`
    // (the target, or the target reopened for reading; null fails the target with the last
    // reported error) from where a trailing check got to, and compares it with the hashes Move
    // took. Reports as PhaseCheck. A block that differs or cannot be read is read again (up to
    // CheckRereads times, where the copy can be read again); one that then matches counts as
    // misread (the record's misreadBlocks), one that still differs fails its target with
    // "Verification failed at byte N". False when the user cancelled.
    bool Check(const std::function<RawDiskBase*(std::size_t)>& readBack);

    // The finished report of every live target; only after the data is where it belongs (and
    // proved, when checked).
    void Finish();

    // Ends target `target` with `failure`: its record is marked failed and an error record with
    // its medium's state is reported (without a callback the failure is kept in the record's
    // `error` for the job to rethrow). For failures the job finds outside the engine's phases.
    void Fail(std::size_t target, std::exception_ptr failure);

    // Whether the user asked to stop: any target's record, or the end of the session.
    bool Cancelled() const;

  private:
    class Hasher;
    class Trailer;
    struct Slot;
    struct Chunk;
    class Queues;

    void Report(Slot& slot);
    // Writes target `t`'s chunks as the job's thread queues them; then flushes.
    void WriteTarget(std::size_t t, Queues& queues, const Transfer& transfer);
    bool ProbeTarget(std::size_t t, RawDiskBase& direct, ProbeDepth depth, bool counterfeitFails,
                     const ImageStartLayer* imageStart);
    bool CheckTarget(std::size_t t, RawDiskBase& readBack);
    // Runs `work(t)` for every live target on threads of their own, at most `parallel` at a
    // time; a JobFailure it throws fails that target. False when any returned false.
    bool ForEachLive(std::size_t parallel, const std::function<bool(std::size_t)>& work);
    // A failure of a transfer to or from target `t` (thrown as JobFailure), told as the loss of
    // the medium when the medium no longer answers.
    [[noreturn]] void ThrowTransferFailure(std::size_t t, const std::string& text,
                                           const std::string& cause);
    // After a failure: the record says what the medium holds from what landed on it, not from
    // what was handed to it.
    void SettleMedium(Slot& slot);

    ProgressCallback callback_;
    std::uint32_t sectorSize_;
    std::vector<std::unique_ptr<Slot>> targets_;
    std::vector<std::uint64_t> blockHashes_;  // two words per block: low, high
    std::uint64_t moved_ = 0;
    bool byRuns_ = false;
    std::vector<SectorRun> runs_;    // where the hashed stream lies on the targets, by runs
    const BYTE* pattern_ = nullptr;  // a fill pattern was moved: the check compares with it
    // For a target that took the source only up to its end (clipToCapacity): the hash of the
    // last, partial block there, by that end's sector.
    std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> tailHashes_;
};

}  // namespace jobsteps
