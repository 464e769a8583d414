#include "jobs/ChunkEngine.h"

#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "jobs/JobSteps.h"
#include "jobs/Jobs.h"

namespace jobsteps {

// Hashes a byte stream in blocks of VerifyBlockBytes, in order, whatever the pieces it is fed in.
class ChunkEngine::Hasher {
  public:
    Hasher() : state_(XXH3_createState()) {
        if (state_ == nullptr)
            throw std::bad_alloc();
        XXH3_128bits_reset(state_);
    }
    ~Hasher() { XXH3_freeState(state_); }
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    void Add(const BYTE* data, std::uint64_t length) {
        while (length > 0) {
            std::uint64_t take = std::min(length, VerifyBlockBytes - filled_);
            XXH3_128bits_update(state_, data, static_cast<std::size_t>(take));
            filled_ += take;
            data += take;
            length -= take;
            if (filled_ == VerifyBlockBytes)
                EndBlock();
        }
    }

    // The hash of the partial block so far, without ending it; false when there is none.
    bool Partial(std::uint64_t* low, std::uint64_t* high) const {
        if (filled_ == 0)
            return false;
        XXH128_hash_t h = XXH3_128bits_digest(state_);
        *low = h.low64;
        *high = h.high64;
        return true;
    }

    // Ends the last, partial block.
    void Close() {
        if (filled_ > 0)
            EndBlock();
    }

    std::vector<std::uint64_t> TakeHashes() {
        std::vector<std::uint64_t> taken;
        taken.swap(hashes_);
        return taken;
    }

  private:
    void EndBlock() {
        XXH128_hash_t h = XXH3_128bits_digest(state_);
        hashes_.push_back(h.low64);
        hashes_.push_back(h.high64);
        XXH3_128bits_reset(state_);
        filled_ = 0;
    }

    XXH3_state_t* state_;
    std::uint64_t filled_ = 0;
    std::vector<std::uint64_t> hashes_;
};

namespace {

using Clock = std::chrono::system_clock;

// Where byte `streamByte` of what a transfer of `runs` moved, one run after the other, lies on the
// target.
std::uint64_t TargetByteOf(const std::vector<SectorRun>& runs, std::uint32_t sectorSize,
                           std::uint64_t streamByte) {
    for (const SectorRun& run : runs) {
        const std::uint64_t bytes = (run.end - run.first) * sectorSize;
        if (streamByte < bytes)
            return run.first * sectorSize + streamByte;
        streamByte -= bytes;
    }
    // Past the runs: as if the last one went on.
    return (runs.empty() ? 0 : runs.back().end * sectorSize) + streamByte;
}

// The stretches of the target that hold stream bytes [from, to) of a transfer of `runs`, in order.
std::vector<SectorRun> StretchesOf(const std::vector<SectorRun>& runs, std::uint32_t sectorSize,
                                   std::uint64_t from, std::uint64_t to) {
    std::vector<SectorRun> out;
    std::uint64_t start = 0;  // stream byte where the run begins
    for (const SectorRun& run : runs) {
        const std::uint64_t bytes = (run.end - run.first) * sectorSize;
        const std::uint64_t a = std::max(from, start);
        const std::uint64_t b = std::min(to, start + bytes);
        if (a < b)
            out.push_back(
                {run.first + (a - start) / sectorSize, run.first + (b - start) / sectorSize});
        start += bytes;
        if (start >= to)
            break;
    }
    return out;
}

// Reading on through a gap this small costs less than the pause of starting the reads afresh
// behind it.
constexpr std::uint64_t JoinGapBytes = std::uint64_t{256} << 10;

// The stretches to read to get every run: runs with small gaps between them are read as one.
std::vector<SectorRun> ReadSpans(const std::vector<SectorRun>& runs, std::uint32_t sectorSize) {
    const std::uint64_t joinGap = JoinGapBytes / sectorSize;
    std::vector<SectorRun> spans;
    for (const SectorRun& run : runs) {
        if (run.first >= run.end)
            continue;
        if (!spans.empty() && run.first - spans.back().end < joinGap)
            spans.back().end = run.end;
        else
            spans.push_back(run);
    }
    return spans;
}

std::uint64_t SectorsIn(const std::vector<SectorRun>& runs) {
    std::uint64_t sectors = 0;
    for (const SectorRun& run : runs)
        sectors += run.end - run.first;
    return sectors;
}

// The memory the queues of a transfer may hold: the job's thread reads this far ahead of the
// slowest target. Chunks are shared, so it is the bound whatever the number of targets.
constexpr std::uint64_t QueueBytes = std::uint64_t{32} << 20;

// Probes that run at once: each holds the first 32 MiB of its medium until it is put back, so
// eight media probe in three rounds of about half a second rather than holding 256 MiB.
constexpr std::size_t ParallelProbes = 3;

}  // namespace

// What the engine knows of one target.
struct ChunkEngine::Slot {
    Target target;
    std::atomic<bool> failed{false};
    bool started = false;            // its record's start report has gone out
    std::uint64_t writtenAhead = 0;  // sectors from 0 it already holds (the probe wrote them)
    RawDiskBase* trailingReadBack = nullptr;
    std::unique_ptr<Trailer> trailer;
    std::uint64_t writtenBytes = 0;  // bytes handed to its WriteSectors
    std::uint64_t proved = 0;        // blocks from the first that the trailing check proved
    bool evicted = true;             // the flush left no written data in this machine's cache
    bool stoppedByCancel = false;
    std::uint64_t moved = 0;  // sectors the transfer moved to it
    // The byte where a write to it failed (UINT64_MAX: none did), and whether its probe wrote
    // anything: after a failure, what the medium holds is what landed.
    std::uint64_t failedWriteAt = UINT64_MAX;
    bool probeWrote = false;
};

// One chunk of a transfer as the job's thread read it, shared by the targets' queues.
struct ChunkEngine::Chunk {
    struct Piece {
        std::uint64_t first = 0;  // target sectors, half-open
        std::uint64_t end = 0;
        const BYTE* data = nullptr;
    };
    std::unique_ptr<BYTE[]> owned;
    std::vector<Piece> pieces;
    std::uint64_t reportAt = 0;  // the record's currentSector with the report after this chunk
    std::uint64_t total = 0;     // the record's totalSectors from this chunk on
    std::uint64_t reached = 0;   // the target holds what the job puts there up to this sector
    std::vector<std::uint64_t> hashes;  // blocks completed with this chunk, two words each
    std::uint64_t bytes = 0;            // memory held
    // Not data: the end of the transfer (flush), or a failure for the targets it is queued for.
    bool end = false;
    std::exception_ptr failure;
    // With a failure of the source: the sector up to which what was sent is the source's (a read
    // that failed there, a block map's range whose checksum did not match from there).
    std::uint64_t validUpTo = UINT64_MAX;
};

// The targets' queues: the job's thread waits while any live target's queue is full, so the
// slowest target sets the pace only as far as its queue allows.
class ChunkEngine::Queues {
  public:
    Queues(std::size_t targets, std::uint64_t limit) : queues_(targets), limit_(limit) {}

    // Queues `chunk` for the targets in `to` once none of their queues is full. False when the
    // queues were stopped.
    bool Push(const std::shared_ptr<const Chunk>& chunk, const std::vector<std::size_t>& to) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] {
            if (stopped_)
                return true;
            for (std::size_t t : to) {
                if (!queues_[t].gone && queues_[t].bytes >= limit_)
                    return false;
            }
            return true;
        });
        if (stopped_)
            return false;
        for (std::size_t t : to) {
            if (queues_[t].gone)
                continue;
            queues_[t].chunks.push_back(chunk);
            queues_[t].bytes += chunk->bytes;
        }
        changed_.notify_all();
        return true;
    }

    // The next chunk for target `t`; null once the queues are stopped.
    std::shared_ptr<const Chunk> Pop(std::size_t t) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stopped_ || !queues_[t].chunks.empty(); });
        if (stopped_)
            return nullptr;
        std::shared_ptr<const Chunk> chunk = std::move(queues_[t].chunks.front());
        queues_[t].chunks.pop_front();
        queues_[t].bytes -= chunk->bytes;
        changed_.notify_all();
        return chunk;
    }

    // Target `t` takes no more chunks: its queue holds nobody back any longer.
    void Drop(std::size_t t) {
        std::lock_guard<std::mutex> lock(mutex_);
        queues_[t].gone = true;
        queues_[t].chunks.clear();
        queues_[t].bytes = 0;
        changed_.notify_all();
    }

    bool Gone(std::size_t t) {
        std::lock_guard<std::mutex> lock(mutex_);
        return queues_[t].gone;
    }

    void Stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        changed_.notify_all();
    }

  private:
    struct Queue {
        std::deque<std::shared_ptr<const Chunk>> chunks;
        std::uint64_t bytes = 0;
        bool gone = false;
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Queue> queues_;
    const std::uint64_t limit_;
    bool stopped_ = false;
};

// The check of a transfer to one target, reading the target back on a thread of its own while the
// transfer goes on: block by block, each once the target has taken TrailBytes more since the
// block's last write. What it has not reached when the transfer ends is left to the check phase.
class ChunkEngine::Trailer {
  public:
    // `runs`: where the stream's bytes lie on the target (empty: at the same offsets).
    Trailer(RawDiskBase& readBack, std::uint32_t sectorSize, const std::vector<SectorRun>& runs,
            std::function<bool()> answers, std::shared_ptr<Brennwick::stProgressInfo> record)
        : readBack_(readBack),
          sectorSize_(sectorSize),
          runs_(runs),
          answers_(std::move(answers)),
          record_(std::move(record)) {
        thread_ = std::thread([this] { Run(); });
    }

    ~Trailer() { Stop(); }

    Trailer(const Trailer&) = delete;
    Trailer& operator=(const Trailer&) = delete;

    // Blocks hashed since the last call (two words each); `written`: the bytes the target has
    // taken so far.
    void Offer(const std::vector<std::uint64_t>& hashes, std::uint64_t written) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (std::size_t i = 0; i + 1 < hashes.size(); i += 2)
                blocks_.push_back({hashes[i], hashes[i + 1], written});
            written_ = written;
        }
        wake_.notify_all();
    }

    // Where the block that failed the check begins on the target; UINT64_MAX before any did (or
    // when the medium was lost).
    std::uint64_t FailedByte() {
        std::lock_guard<std::mutex> lock(mutex_);
        return failedByte_;
    }

    // Throws the check's failure, once it has found one.
    void ThrowIfFailed() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (failure_)
            std::rethrow_exception(failure_);
    }

    // Ends the thread after the block it is reading; the blocks it proved, from the first.
    std::uint64_t Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
        return proved_;
    }

  private:
    struct Block {
        std::uint64_t low;
        std::uint64_t high;
        std::uint64_t writtenAtEnd;  // bytes the target had taken when the block was complete
    };

    void Run() {
        for (std::size_t b = 0;; ++b) {
            Block block{};
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] {
                    return stop_ ||
                           (b < blocks_.size() && written_ - blocks_[b].writtenAtEnd >= TrailBytes);
                });
                if (stop_)
                    return;
                block = blocks_[b];
            }
            const std::uint64_t from = b * VerifyBlockBytes;
            std::exception_ptr failure;
            try {
                Prove(from, block);
            } catch (...) {
                failure = std::current_exception();
            }
            std::lock_guard<std::mutex> lock(mutex_);
            if (failure) {
                failure_ = failure;
                return;
            }
            proved_ = b + 1;
        }
    }

    // Reads the block at stream byte `from` back, again where it reads wrong or not at all;
    // throws the check's failure when it never matches.
    void Prove(std::uint64_t from, const Block& block) {
        std::string cause;
        bool unreadable = false;
        for (int attempt = 0; attempt <= CheckRereads; ++attempt) {
            cause.clear();
            if (Matches(from, from + VerifyBlockBytes, block, &cause)) {
                if (attempt > 0)
                    ++record_->misreadBlocks;
                return;
            }
            unreadable = !cause.empty();
        }
        if (unreadable && answers_ && !answers_())
            throw MediumLost(cause);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            failedByte_ = TargetByte(from);
        }
        throw JobFailure("Verification failed at byte " + std::to_string(TargetByte(from)), cause);
    }

    // Whether the stream's bytes `from` up to `end` read back from the target hash to `block`.
    bool Matches(std::uint64_t from, std::uint64_t end, const Block& block, std::string* cause) {
        Hasher hasher;
        for (const SectorRun& stretch : Stretches(from, end)) {
            for (std::uint64_t at = stretch.first; at < stretch.end;) {
                const std::uint64_t upTo = std::min(at + ChunkSectors, stretch.end);
                ClearReportedError();
                auto data = readBack_.ReadSectors(at, upTo);
                if (!data) {
                    *cause = CauseOf(&readBack_);
                    if (cause->empty())
                        *cause = "the medium could not be read there";
                    return false;
                }
                hasher.Add(data.get(), (upTo - at) * sectorSize_);
                at = upTo;
            }
        }
        // A whole block: the hasher has ended it.
        const std::vector<std::uint64_t> h = hasher.TakeHashes();
        return h.size() == 2 && h[0] == block.low && h[1] == block.high;
    }

    std::vector<SectorRun> Stretches(std::uint64_t from, std::uint64_t end) const {
        if (runs_.empty())
            return {{from / sectorSize_, end / sectorSize_}};
        return StretchesOf(runs_, sectorSize_, from, end);
    }

    // Where stream byte `at` lies on the target.
    std::uint64_t TargetByte(std::uint64_t at) const {
        return runs_.empty() ? at : TargetByteOf(runs_, sectorSize_, at);
    }

    RawDiskBase& readBack_;
    const std::uint32_t sectorSize_;
    const std::vector<SectorRun> runs_;
    const std::function<bool()> answers_;
    const std::shared_ptr<Brennwick::stProgressInfo> record_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Block> blocks_;
    std::uint64_t written_ = 0;
    bool stop_ = false;
    std::uint64_t proved_ = 0;
    std::exception_ptr failure_;
    std::uint64_t failedByte_ = UINT64_MAX;
    std::thread thread_;  // last: it starts once everything it uses is there
};

ChunkEngine::ChunkEngine(ProgressCallback callback, std::uint32_t sectorSize)
    : callback_(callback), sectorSize_(sectorSize) {}

ChunkEngine::~ChunkEngine() = default;

std::size_t ChunkEngine::AddTarget(Target target) {
    auto slot = std::make_unique<Slot>();
    slot->target = std::move(target);
    if (!slot->target.record)
        slot->target.record = StartRecord(0, sectorSize_);
    slot->target.record->sectorSize = sectorSize_;
    targets_.push_back(std::move(slot));
    return targets_.size() - 1;
}

bool ChunkEngine::Live(std::size_t target) const {
    return !targets_[target]->failed;
}

bool ChunkEngine::AnyLive() const {
    return std::any_of(targets_.begin(), targets_.end(),
                       [](const std::unique_ptr<Slot>& slot) { return !slot->failed; });
}

bool ChunkEngine::Cancelled() const {
    if (AllJobsCancelled())
        return true;
    return std::any_of(targets_.begin(), targets_.end(), [](const std::unique_ptr<Slot>& slot) {
        return slot->target.record->cancel.load();
    });
}

void ChunkEngine::Report(Slot& slot) {
    slot.started = true;
    if (callback_)
        callback_(slot.target.record);
}

void ChunkEngine::Fail(std::size_t t, std::exception_ptr failure) {
    Slot& slot = *targets_[t];
    if (slot.failed.exchange(true))
        return;
    slot.trailer.reset();
    slot.target.record->failed = true;
    const Brennwick::stProgressInfo& state = *slot.target.record;
    if (!callback_) {
        slot.target.record->error = failure;
        return;
    }
    auto record = std::make_shared<Brennwick::stProgressInfo>();
    record->error = failure;
    record->letter = state.letter;
    record->touched = state.touched.load();
    record->mediumChanged = state.mediumChanged.load();
    record->mediumDoneBytes = state.mediumDoneBytes.load();
    record->phase = state.phase.load();
    record->probeBlocksLeft = state.probeBlocksLeft.load();
    callback_(record);
}

void ChunkEngine::SettleMedium(Slot& slot) {
    if (!slot.target.isMedium)
        return;
    Brennwick::stProgressInfo& record = *slot.target.record;
    // Writes handed over may still have been in flight, and may have failed after the call that
    // took them: the medium holds the job's data only up to the first write that did not land.
    std::uint64_t landed = 0;
    std::uint64_t failed = UINT64_MAX;
    const bool tallied = slot.target.device->WriteTally(&landed, &failed);
    failed = std::min(failed, slot.failedWriteAt);
    if (failed != UINT64_MAX)
        record.mediumDoneBytes = std::min(record.mediumDoneBytes.load(), failed);
    if (tallied && landed == 0 && slot.writtenAhead == 0) {
        // Nothing reached the medium: it is as it was, unless the probe left something.
        record.mediumDoneBytes = 0;
        record.mediumChanged = record.probeBlocksLeft > 0;
        record.touched = slot.probeWrote;
    }
}

void ChunkEngine::ThrowTransferFailure(std::size_t t, const std::string& text,
                                       const std::string& cause) {
    const Target& target = targets_[t]->target;
    if (target.answers && !target.answers())
        throw MediumLost(cause.empty() ? text : text + ": " + cause);
    throw JobFailure(text, cause);
}

bool ChunkEngine::ForEachLive(std::size_t parallel, const std::function<bool(std::size_t)>& work) {
    std::vector<std::size_t> live;
    for (std::size_t t = 0; t < targets_.size(); ++t) {
        if (!targets_[t]->failed)
            live.push_back(t);
    }
    std::atomic<bool> allTrue{true};
    auto run = [&](std::size_t t) {
        try {
            if (!work(t))
                allTrue = false;
        } catch (...) {
            Fail(t, std::current_exception());
        }
    };
    // One target: on the job's thread, as a job with one medium always ran.
    if (live.size() == 1) {
        run(live[0]);
        return allTrue;
    }
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < std::min(parallel, live.size()); ++i) {
        threads.emplace_back([&] {
            for (std::size_t n; (n = next++) < live.size();)
                run(live[n]);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    return allTrue;
}

// --- The probe phase ---------------------------------------------------------------------------

bool ChunkEngine::Probe(const std::vector<RawDiskBase*>& direct, ProbeDepth depth,
                        bool counterfeitFails, const ImageStartLayer* imageStart) {
    return ForEachLive(ParallelProbes, [&](std::size_t t) {
        if (t >= direct.size() || direct[t] == nullptr)
            return true;
        return ProbeTarget(t, *direct[t], depth, counterfeitFails, imageStart);
    });
}

bool ChunkEngine::ProbeTarget(std::size_t t, RawDiskBase& direct, ProbeDepth depth,
                              bool counterfeitFails, const ImageStartLayer* imageStart) {
    Slot& slot = *targets_[t];
    Brennwick::stProgressInfo& record = *slot.target.record;
    record.phase = Brennwick::PhaseProbe;
    record.totalSectors = 0;
    record.currentSector = 0;
    record.lastSampleTime = Clock::now();
    Report(slot);
    CapacityProbe probe(direct, slot.target.capacity, depth);
    // The probe writes its blocks (and puts back what they covered): once one went through, a
    // failure comes after the medium was touched.
    auto tally = [&] {
        slot.probeWrote = probe.WroteAny();
        record.touched = record.touched || slot.probeWrote;
    };
    if (imageStart != nullptr)
        probe.FlushWithImageStart(imageStart);
    // Reports go out about every percent; the probe's transfers are many and small.
    std::uint64_t lastReported = 0;
    auto progress = [&](std::uint64_t done, std::uint64_t total) {
        record.totalSectors = total / sectorSize_;
        record.currentSector = static_cast<std::int64_t>(done / sectorSize_);
        if (done == total || done - lastReported >= total / 100) {
            lastReported = done;
            Report(slot);
        }
    };
    bool completed = false;
    try {
        completed = probe.Run([this] { return Cancelled(); }, progress);
    } catch (const JobFailure& e) {
        // Put back what can be, then tell the probe's own failure (or the medium's loss).
        const std::string what = e.what();
        try {
            probe.Restore();
        } catch (const JobFailure&) {
        }
        tally();
        record.probeBlocksLeft = static_cast<std::uint32_t>(probe.BlocksLeft());
        record.mediumChanged = record.mediumChanged || probe.BlocksLeft() > 0;
        if (slot.target.answers && !slot.target.answers())
            throw MediumLost(what);
        throw;
    }
    // Put back before anything else happens, on a cancel too.
    try {
        probe.Restore();
    } catch (const JobFailure& e) {
        // The test blocks that stay change the medium.
        tally();
        record.probeBlocksLeft = static_cast<std::uint32_t>(probe.BlocksLeft());
        record.mediumChanged = true;
        if (slot.target.answers && !slot.target.answers())
            throw MediumLost(e.cause());
        throw;
    }
    tally();
    if (!completed) {
        slot.stoppedByCancel = true;
        return false;
    }
    const ProbeFindings findings = probe.Findings();
    record.claimedBytes = findings.claimedBytes;
    record.realBytes = findings.realBytes;
    // A medium that stopped answering holds nothing any more, but it is no counterfeit.
    if (!findings.Genuine() && slot.target.answers && !slot.target.answers())
        throw MediumLost("during the capacity probe");
    if (!findings.Genuine() && counterfeitFails)
        throw CounterfeitMedium(CounterfeitText(findings));
    if (findings.imageStartBytes > 0) {
        // The image's start that pushed the probe's blocks out of a cache stays on the medium.
        slot.writtenAhead = findings.imageStartBytes / sectorSize_;
        record.mediumChanged = true;
        record.mediumDoneBytes = findings.imageStartBytes;
    }
    return true;
}

// --- The transfer ------------------------------------------------------------------------------

void ChunkEngine::CheckWhileMoving(std::size_t target, RawDiskBase& readBack) {
    targets_[target]->trailingReadBack = &readBack;
}

bool ChunkEngine::Move(const Transfer& t, bool hash) {
    RawDiskBase* source = t.source;
    const bool lengthKnown = source == nullptr || source->IsLengthKnown();
    const bool byRuns = t.runs != nullptr;
    byRuns_ = byRuns;
    runs_ = byRuns ? *t.runs : std::vector<SectorRun>{};
    pattern_ = t.pattern;
    // A fill pattern is compared as it is, not through hashes.
    hash = hash && t.pattern == nullptr;
    const std::uint64_t total = byRuns ? SectorsIn(*t.runs) : t.sectors;

    std::vector<std::size_t> live;
    for (std::size_t i = 0; i < targets_.size(); ++i) {
        if (targets_[i]->failed)
            continue;
        live.push_back(i);
        Slot& slot = *targets_[i];
        // After a probe the transfer goes on in the same record: whoever watches keeps it.
        Brennwick::stProgressInfo& record = *slot.target.record;
        record.phase = Brennwick::PhaseTransfer;
        record.phaseStartSector = 0;
        record.currentSector = 0;
        record.totalSectors = t.pattern != nullptr || t.clipToCapacity
                                  ? std::min(total, slot.target.capacity)
                                  : total;
        if (!slot.started)
            record.lastSampleTime = Clock::now();
        Report(slot);
        if (hash && slot.trailingReadBack != nullptr) {
            slot.trailer = std::make_unique<Trailer>(*slot.trailingReadBack, sectorSize_, runs_,
                                                     slot.target.answers, slot.target.record);
        }
    }

    Queues queues(targets_.size(), QueueBytes);
    std::vector<std::thread> writers;
    for (std::size_t i : live)
        writers.emplace_back([this, i, &queues, &t] { WriteTarget(i, queues, t); });

    std::unique_ptr<Hasher> hasher = hash ? std::make_unique<Hasher>() : nullptr;
    // Targets this thread has sent their failure: they take no more chunks.
    std::vector<bool> sentFailure(targets_.size(), false);
    auto liveTargets = [&] {
        std::vector<std::size_t> now;
        for (std::size_t i : live) {
            if (!targets_[i]->failed && !sentFailure[i] && !queues.Gone(i))
                now.push_back(i);
        }
        return now;
    };
    // Hands a chunk to every live target; false when there is none left or the queues stopped.
    auto send = [&](std::shared_ptr<Chunk> chunk) {
        if (hasher) {
            chunk->hashes = hasher->TakeHashes();
            blockHashes_.insert(blockHashes_.end(), chunk->hashes.begin(), chunk->hashes.end());
        }
        std::vector<std::size_t> to = liveTargets();
        return !to.empty() && queues.Push(chunk, to);
    };
    // Up to where what was sent is the source's own, should the source fail now.
    std::uint64_t validUpTo = 0;
    auto failAll = [&](std::exception_ptr failure) {
        auto marker = std::make_shared<Chunk>();
        marker->failure = failure;
        marker->validUpTo = validUpTo;
        queues.Push(marker, liveTargets());
    };
    auto failOne = [&](std::size_t i, std::exception_ptr failure) {
        auto marker = std::make_shared<Chunk>();
        marker->failure = failure;
        sentFailure[i] = true;
        queues.Push(marker, {i});
    };

    bool cancelled = false;
    std::uint64_t position = 0;
    try {
        if (!byRuns) {
            for (;;) {
                // A cancel that comes after the last chunk is too late to matter.
                if (lengthKnown && position >= t.sectors)
                    break;
                if (Cancelled()) {
                    cancelled = true;
                    break;
                }
                std::vector<std::size_t> now = liveTargets();
                if (now.empty())
                    break;
                std::uint64_t end =
                    lengthKnown ? ChunkEnd(position, t.sectors) : position + ChunkSectors;
                if (t.clipToCapacity) {
                    // Chunks end where a target's share ends, so that its last block's hash can
                    // be taken there.
                    for (std::size_t i : now) {
                        const std::uint64_t clip = targets_[i]->target.capacity;
                        if (clip > position && clip < end)
                            end = clip;
                    }
                }
                if (!lengthKnown) {
                    // The stream fills the media up to their ends; one that still has data there
                    // does not fit on them. A stream that cannot say (damage right after a
                    // medium's worth) is no stream that ended well.
                    std::uint64_t most = 0;
                    bool full = false;
                    for (std::size_t i : now) {
                        most = std::max(most, targets_[i]->target.capacity);
                        full = full || targets_[i]->target.capacity <= position;
                    }
                    if (full) {
                        ClearReportedError();
                        const bool more = source->HasMoreData();
                        const std::string cause = source->FailureCause();
                        if (!more && !cause.empty())
                            throw JobFailure(t.readFailure, cause);
                        if (!more)
                            break;
                        for (std::size_t i : now) {
                            const std::uint64_t capacity = targets_[i]->target.capacity;
                            if (capacity > position)
                                continue;
                            const std::uint64_t available = std::uint64_t{sectorSize_} * capacity;
                            // Unlike a recorded size, this shows only once the medium is full.
                            failOne(i, std::make_exception_ptr(JobFailure(
                                           "The disk is too small.\nspace required: more than " +
                                           std::to_string(available) + " Bytes\nspace available: " +
                                           std::to_string(available) + " Bytes")));
                        }
                        if (most <= position)
                            break;
                        continue;
                    }
                    // Chunks end where a medium ends, so that each is written whole or not at all.
                    for (std::size_t i : now)
                        end = std::min(end, std::max(targets_[i]->target.capacity, position + 1));
                }
                const std::uint64_t asked = end - position;
                auto chunk = std::make_shared<Chunk>();
                const BYTE* data = t.pattern;
                std::uint64_t count = asked;
                // A fill pattern is shared, but it paces the queues as if it were not.
                chunk->bytes = asked * sectorSize_;
                validUpTo = position;
                if (source != nullptr) {
                    ClearReportedError();
                    chunk->owned = source->ReadSectors(position, end);
                    if (!chunk->owned) {
                        const std::string cause = CauseOf(source);
                        if (t.sourceAnswers && !t.sourceAnswers())
                            throw MediumLost(std::string(t.readFailure) + ": " + cause);
                        throw JobFailure(t.readFailure, cause);
                    }
                    data = chunk->owned.get();
                    if (!lengthKnown) {
                        count = source->SectorsYielded();
                        if (count == 0)
                            break;
                    }
                }
                if (hasher) {
                    hasher->Add(data, count * sectorSize_);
                    if (t.clipToCapacity) {
                        for (std::size_t i : now) {
                            std::pair<std::uint64_t, std::uint64_t> tail;
                            if (targets_[i]->target.capacity == position + count &&
                                hasher->Partial(&tail.first, &tail.second))
                                tailHashes_[position + count] = tail;
                        }
                    }
                }
                chunk->pieces.push_back({position, position + count, data});
                chunk->reportAt = position;
                chunk->reached = position + count;
                position += count;
                chunk->total = t.sectors;
                if (!lengthKnown) {
                    // Progress of a stream: its estimate follows how far through its file it is.
                    double fraction = source->ConsumedFraction();
                    std::uint64_t estimate = position;
                    if (fraction > 0 && fraction <= 1)
                        estimate =
                            static_cast<std::uint64_t>(static_cast<double>(position) / fraction);
                    std::uint64_t most = 0;
                    for (std::size_t i : now)
                        most = std::max(most, targets_[i]->target.capacity);
                    chunk->total = std::clamp(estimate, position + 1, std::max(most, position + 1));
                }
                if (!send(std::move(chunk)))
                    break;
                if (!lengthKnown && count < asked)
                    break;  // the stream ended inside this chunk
            }
            moved_ = position;
        } else {
            // Progress counts the sectors of the runs only: what the user waits for.
            const std::vector<SectorRun>& runs = *t.runs;
            const std::vector<SectorRun> spans = t.sourceInOrder
                                                     ? std::vector<SectorRun>{{0, t.sectors}}
                                                     : ReadSpans(runs, sectorSize_);
            std::size_t r = 0;
            std::uint64_t done = 0;
            for (const SectorRun& span : spans) {
                if (cancelled || liveTargets().empty())
                    break;
                if (!t.sourceInOrder)
                    source->ExpectReads(span.first, span.end);
                for (std::uint64_t at = span.first; at < span.end;) {
                    if (Cancelled()) {
                        cancelled = true;
                        break;
                    }
                    const std::uint64_t end = std::min(at + ChunkSectors, span.end);
                    auto chunk = std::make_shared<Chunk>();
                    validUpTo = at;
                    ClearReportedError();
                    chunk->owned = source->ReadSectors(at, end);
                    if (!chunk->owned)
                        throw JobFailure(t.readFailure, CauseOf(source));
                    chunk->bytes = (end - at) * sectorSize_;
                    if (!source->IsLengthKnown() && source->SectorsYielded() < end - at)
                        throw JobFailure(t.readFailure,
                                         "the image ends before the size its block map gives");
                    chunk->reportAt = done;
                    for (; r < runs.size() && runs[r].first < end; ++r) {
                        const std::uint64_t a = std::max(at, runs[r].first);
                        const std::uint64_t b = std::min(end, runs[r].end);
                        if (a < b) {
                            const BYTE* data = chunk->owned.get() + (a - at) * sectorSize_;
                            const std::uint64_t bytes = (b - a) * sectorSize_;
                            if (t.sourceCheck != nullptr)
                                t.sourceCheck->Add(r, a * sectorSize_, data, bytes);
                            chunk->pieces.push_back({a, b, data});
                            if (hasher)
                                hasher->Add(data, bytes);
                            done += b - a;
                            chunk->reached = b;
                        }
                        if (runs[r].end > end)
                            break;  // the run goes on in the next chunk
                        // A run that is not what the map says is wrong from its start.
                        validUpTo = runs[r].first;
                        if (t.sourceCheck != nullptr)
                            t.sourceCheck->EndRun(r);
                    }
                    chunk->total = total;
                    if (!send(std::move(chunk)))
                        break;
                    at = end;
                }
            }
            if (!cancelled && !source->IsLengthKnown()) {
                ClearReportedError();
                bool more = source->HasMoreData();
                std::string cause = source->FailureCause();
                if (more || !cause.empty())
                    throw JobFailure(t.readFailure, more ? "the image goes on past the size its "
                                                           "block map gives"
                                                         : cause);
            }
            moved_ = t.sectors;
            position = done;
        }
        if (!cancelled) {
            if (hasher) {
                hasher->Close();
                std::vector<std::uint64_t> last = hasher->TakeHashes();
                blockHashes_.insert(blockHashes_.end(), last.begin(), last.end());
            }
            auto end = std::make_shared<Chunk>();
            end->end = true;
            end->total = position;
            send(std::move(end));
        }
    } catch (...) {
        // The source failed: so does every target that is still writing.
        failAll(std::current_exception());
    }
    if (cancelled)
        queues.Stop();
    for (std::thread& writer : writers)
        writer.join();
    for (std::size_t i : live) {
        if (targets_[i]->stoppedByCancel)
            cancelled = true;
    }
    return !cancelled;
}

void ChunkEngine::WriteTarget(std::size_t i, Queues& queues, const Transfer& t) {
    Slot& slot = *targets_[i];
    Brennwick::stProgressInfo& record = *slot.target.record;
    RawDiskBase* target = slot.target.device;
    try {
        for (;;) {
            std::shared_ptr<const Chunk> chunk = queues.Pop(i);
            if (!chunk) {
                slot.stoppedByCancel = true;
                return;
            }
            if (chunk->failure) {
                if (chunk->validUpTo != UINT64_MAX)
                    record.mediumDoneBytes =
                        std::min(record.mediumDoneBytes.load(), chunk->validUpTo * sectorSize_);
                std::rethrow_exception(chunk->failure);
            }
            // A fill pattern, or a source clipped so, ends at each target's own end.
            const std::uint64_t clip =
                t.pattern != nullptr || t.clipToCapacity ? slot.target.capacity : ~std::uint64_t{0};
            if (chunk->end) {
                slot.moved = std::min(chunk->total, clip);
                record.totalSectors = slot.moved;
                break;
            }
            if (chunk->reportAt >= clip)
                continue;
            if (Cancelled()) {
                slot.stoppedByCancel = true;
                queues.Drop(i);
                return;
            }
            for (Chunk::Piece piece : chunk->pieces) {
                piece.end = std::min(piece.end, clip);
                if (piece.end > slot.target.capacity)
                    throw JobFailure(t.writeFailure, "the data does not fit on the medium");
                if (piece.end <= slot.writtenAhead)
                    continue;
                const std::uint64_t from = std::max(piece.first, slot.writtenAhead);
                ClearReportedError();
                if (!target->WriteSectors(piece.data + (from - piece.first) * sectorSize_, from,
                                          piece.end)) {
                    slot.failedWriteAt = from * sectorSize_;
                    ThrowTransferFailure(i, t.writeFailure, CauseOf(target));
                }
                record.touched = true;
                slot.writtenBytes += (piece.end - from) * sectorSize_;
                record.mediumChanged = record.mediumChanged || slot.target.isMedium;
            }
            if (slot.target.isMedium && record.mediumChanged && chunk->reached > 0)
                record.mediumDoneBytes = std::min(chunk->reached, clip) * sectorSize_;
            if (slot.trailer) {
                // Writes that went through this machine's cache need not be on the medium yet:
                // the check then reads everything after the flush, as it reads any other copy.
                if (!target->ReadBackIndependent()) {
                    slot.trailer.reset();
                } else {
                    slot.trailer->Offer(chunk->hashes, slot.writtenBytes);
                    slot.trailer->ThrowIfFailed();
                }
            }
            record.currentSector = static_cast<std::int64_t>(chunk->reportAt);
            record.totalSectors = std::min(chunk->total, clip);
            Report(slot);
        }
        // Until the device has the data, "finished" would be a promise, not a fact.
        ClearReportedError();
        if (slot.writtenBytes > 0 && !target->Flush())
            ThrowTransferFailure(i, t.writeFailure, CauseOf(target));
        slot.evicted = target->ReadBackIndependent();
        if (slot.trailer) {
            slot.proved = slot.trailer->Stop();
            slot.trailer->ThrowIfFailed();
            slot.trailer.reset();
        }
        slot.trailingReadBack = nullptr;
    } catch (...) {
        queues.Drop(i);
        if (slot.trailer) {
            // What the check found wrong is not held, whatever was written after it.
            const std::uint64_t failed = slot.trailer->FailedByte();
            if (failed != UINT64_MAX)
                record.mediumDoneBytes = std::min(record.mediumDoneBytes.load(), failed);
        }
        SettleMedium(slot);
        std::exception_ptr failure = std::current_exception();
        if (slot.target.explainFailure) {
            try {
                std::rethrow_exception(failure);
            } catch (const JobFailure& e) {
                try {
                    slot.target.explainFailure(e);
                } catch (...) {
                    failure = std::current_exception();
                }
            } catch (...) {
            }
        }
        Fail(i, failure);
    }
}

// --- The check ---------------------------------------------------------------------------------

bool ChunkEngine::Check(const std::function<RawDiskBase*(std::size_t)>& readBack) {
    return ForEachLive(targets_.size(), [&](std::size_t t) {
        ClearReportedError();
        RawDiskBase* device = readBack(t);
        if (device == nullptr)
            throw JobFailure("Verification failed at byte 0", LastReportedError());
        return CheckTarget(t, *device);
    });
}

// Reads back what the transfer moved, the runs' sectors one after the other as Move hashed them;
// a difference is named by the byte of the target where its block begins.
bool ChunkEngine::CheckTarget(std::size_t t, RawDiskBase& readBack) {
    Slot& slot = *targets_[t];
    Brennwick::stProgressInfo& record = *slot.target.record;
    // What was moved to this target, where it lies: the runs, or everything from the start.
    const std::vector<SectorRun> runs = byRuns_ ? runs_ : std::vector<SectorRun>{{0, slot.moved}};
    const std::uint64_t total = SectorsIn(runs);
    const std::uint64_t totalBytes = total * sectorSize_;
    const std::uint64_t sectorsPerBlock = VerifyBlockBytes / sectorSize_;
    // A copy that is a stream (a compressed back-up) is read once, front to back.
    const bool stream = !readBack.IsLengthKnown();

    auto failAt = [&](std::uint64_t block, const std::string& cause = {}) {
        // The medium holds the job's data only up to the block that differs.
        record.mediumDoneBytes =
            std::min(record.mediumDoneBytes.load(),
                     TargetByteOf(runs, sectorSize_, block * VerifyBlockBytes));
        throw JobFailure(
            "Verification failed at byte " +
                std::to_string(TargetByteOf(runs, sectorSize_, block * VerifyBlockBytes)),
            cause);
    };
    // What the check proved while it trailed the transfer is not read again.
    const std::uint64_t skip = std::min(slot.proved * sectorsPerBlock, total);
    record.phase = Brennwick::PhaseCheck;
    record.independentCheck = slot.evicted && readBack.ReadBackIndependent();
    record.totalSectors = total;
    record.currentSector = static_cast<std::int64_t>(skip);
    record.phaseStartSector = static_cast<std::int64_t>(skip);
    Report(slot);

    // Reads the sectors of `stretch`, again where they cannot be read: the cause when they
    // never read.
    auto read = [&](std::uint64_t first, std::uint64_t end, bool* reread,
                    std::string* cause) -> std::unique_ptr<BYTE[]> {
        for (int attempt = 0; attempt <= (stream ? 0 : CheckRereads); ++attempt) {
            ClearReportedError();
            auto data = readBack.ReadSectors(first, end);
            if (data) {
                *reread = *reread || attempt > 0;
                return data;
            }
            *cause = CauseOf(&readBack);
        }
        return nullptr;
    };
    // The blocks this target took, and the hash each must have: the transfer's, but for a last
    // block that a target's end cut short.
    const std::uint64_t blocks = (totalBytes + VerifyBlockBytes - 1) / VerifyBlockBytes;
    auto expected = [&](std::uint64_t b, std::uint64_t* low, std::uint64_t* high) {
        if (b + 1 == blocks && !byRuns_ && slot.moved < moved_) {
            if (auto tail = tailHashes_.find(slot.moved); tail != tailHashes_.end()) {
                *low = tail->second.first;
                *high = tail->second.second;
                return true;
            }
        }
        if (b >= blocks || 2 * b + 1 >= blockHashes_.size())
            return false;
        *low = blockHashes_[2 * b];
        *high = blockHashes_[2 * b + 1];
        return true;
    };
    // Block `block` read again whole: whether it now hashes as it should.
    auto rereadMatches = [&](std::uint64_t block) {
        const std::uint64_t from = block * VerifyBlockBytes;
        const std::uint64_t to = std::min(from + VerifyBlockBytes, totalBytes);
        Hasher hasher;
        for (const SectorRun& stretch : StretchesOf(runs, sectorSize_, from, to)) {
            for (std::uint64_t at = stretch.first; at < stretch.end;) {
                const std::uint64_t upTo = std::min(at + ChunkSectors, stretch.end);
                ClearReportedError();
                auto data = readBack.ReadSectors(at, upTo);
                if (!data)
                    return false;
                hasher.Add(data.get(), (upTo - at) * sectorSize_);
                at = upTo;
            }
        }
        hasher.Close();
        const std::vector<std::uint64_t> h = hasher.TakeHashes();
        std::uint64_t low = 0, high = 0;
        return h.size() == 2 && expected(block, &low, &high) && h[0] == low && h[1] == high;
    };

    std::vector<SectorRun> rest;
    for (std::uint64_t left = skip; const SectorRun& run : runs) {
        const std::uint64_t sectors = run.end - run.first;
        if (left >= sectors) {
            left -= sectors;
            continue;
        }
        rest.push_back({run.first + left, run.end});
        left = 0;
    }

    Hasher hasher;
    std::uint64_t block = skip / sectorsPerBlock;
    bool blockReread = false;  // the block being hashed needed a read again
    auto compare = [&] {
        std::vector<std::uint64_t> now = hasher.TakeHashes();
        for (std::size_t i = 0; i + 1 < now.size(); i += 2, ++block) {
            std::uint64_t low = 0, high = 0;
            const bool matches =
                expected(block, &low, &high) && now[i] == low && now[i + 1] == high;
            if (matches) {
                if (blockReread)
                    ++record.misreadBlocks;
            } else {
                bool proved = false;
                for (int attempt = 0; !stream && !proved && attempt < CheckRereads; ++attempt)
                    proved = rereadMatches(block);
                if (!proved)
                    failAt(block);
                ++record.misreadBlocks;
            }
            blockReread = false;
        }
    };
    std::size_t r = 0;
    std::uint64_t done = skip;
    const std::vector<SectorRun> spans = stream ? rest : ReadSpans(rest, sectorSize_);
    for (const SectorRun& span : spans) {
        if (!stream)
            readBack.ExpectReads(span.first, span.end);
        for (std::uint64_t position = span.first; position < span.end;) {
            if (Cancelled())
                return false;
            const std::uint64_t end = std::min(position + ChunkSectors, span.end);
            bool reread = false;
            std::string cause;
            auto chunk = read(position, end, &reread, &cause);
            if (!chunk) {
                if (slot.target.answers && !slot.target.answers())
                    throw MediumLost(cause);
                failAt(done * sectorSize_ / VerifyBlockBytes, cause);
            }
            blockReread = blockReread || reread;
            if (stream && readBack.SectorsYielded() < end - position)
                failAt(done * sectorSize_ / VerifyBlockBytes, "the copy ends early");
            if (pattern_ != nullptr) {
                // Every chunk of a fill holds the pattern from its start; a chunk that does not is
                // read again before it counts as a difference.
                const std::size_t bytes = (end - position) * sectorSize_;
                bool same = std::memcmp(chunk.get(), pattern_, bytes) == 0;
                for (int attempt = 0; !same && attempt < CheckRereads; ++attempt) {
                    ClearReportedError();
                    chunk = readBack.ReadSectors(position, end);
                    same = chunk && std::memcmp(chunk.get(), pattern_, bytes) == 0;
                    if (same)
                        reread = true;
                }
                if (!same)
                    failAt(position * sectorSize_ / VerifyBlockBytes);
                if (reread)
                    ++record.misreadBlocks;
                done += end - position;
                record.currentSector = static_cast<std::int64_t>(position);
                Report(slot);
                position = end;
                continue;
            }
            const std::uint64_t doneBefore = done;
            for (; r < rest.size() && rest[r].first < end; ++r) {
                const std::uint64_t a = std::max(position, rest[r].first);
                const std::uint64_t b = std::min(end, rest[r].end);
                if (a < b) {
                    hasher.Add(chunk.get() + (a - position) * sectorSize_, (b - a) * sectorSize_);
                    done += b - a;
                }
                if (rest[r].end > end)
                    break;
            }
            chunk.reset();
            // Compare every block as soon as it is complete, so a bad medium fails early.
            compare();
            record.currentSector = static_cast<std::int64_t>(doneBefore);
            Report(slot);
            position = end;
        }
    }
    if (pattern_ != nullptr)
        return true;
    hasher.Close();
    compare();
    if (stream && readBack.HasMoreData())
        throw JobFailure("Verification failed at byte " +
                             std::to_string(total / sectorsPerBlock * VerifyBlockBytes),
                         "the copy holds more data than was written");
    if (block != blocks)
        failAt(block);
    return true;
}

void ChunkEngine::Finish() {
    for (const std::unique_ptr<Slot>& slot : targets_) {
        if (slot->failed)
            continue;
        Brennwick::stProgressInfo& record = *slot->target.record;
        // The position first: whoever sees `finished` sees the final position with it.
        record.currentSector = static_cast<std::int64_t>(record.totalSectors.load());
        record.finished = true;
        Report(*slot);
    }
}

}  // namespace jobsteps
