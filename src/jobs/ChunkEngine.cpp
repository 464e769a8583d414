#include "jobs/ChunkEngine.h"

#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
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

// Where byte `streamByte` of what a transfer of `runs` moved, one run after the other, lies on the
// target; 0 past the runs' end.
std::uint64_t TargetByteOf(const std::vector<SectorRun>& runs, std::uint32_t sectorSize,
                           std::uint64_t streamByte) {
    for (const SectorRun& run : runs) {
        const std::uint64_t bytes = (run.end - run.first) * sectorSize;
        if (streamByte < bytes)
            return run.first * sectorSize + streamByte;
        streamByte -= bytes;
    }
    return 0;
}

}  // namespace

// The check of a transfer, reading the target back on a thread of its own while the transfer
// goes on: block by block, each once the target has taken TrailBytes more since the block's last
// write. What it has not reached when the transfer ends is left to the check phase.
class ChunkEngine::Trailer {
  public:
    // `runs`: where the stream's bytes lie on the target (null: at the same offsets).
    Trailer(RawDiskBase& readBack, std::uint32_t sectorSize, const std::vector<SectorRun>* runs)
        : readBack_(readBack), sectorSize_(sectorSize) {
        if (runs != nullptr)
            runs_ = *runs;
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

    // Throws the check's failure, once it has found one.
    void ThrowIfFailed() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (failed_)
            throw JobFailure(failure_, cause_);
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
            std::string cause;
            const bool matches = Matches(from, from + VerifyBlockBytes, block, &cause);
            std::lock_guard<std::mutex> lock(mutex_);
            if (!matches) {
                failed_ = true;
                failure_ = "Verification failed at byte " + std::to_string(TargetByte(from));
                cause_ = cause;
                return;
            }
            proved_ = b + 1;
        }
    }

    // Whether the stream's bytes `from` up to `end` read back from the target hash to `block`.
    bool Matches(std::uint64_t from, std::uint64_t end, const Block& block, std::string* cause) {
        for (std::uint64_t at = from; at < end;) {
            // The stretch of the target behind stream byte `at`, up to `end`.
            const std::uint64_t first = TargetByte(at) / sectorSize_;
            const std::uint64_t sectors = (std::min(end, RunEndAfter(at)) - at) / sectorSize_;
            ClearReportedError();
            auto data = readBack_.ReadSectors(first, first + sectors);
            if (!data) {
                *cause = CauseOf(&readBack_);
                return false;
            }
            hasher_.Add(data.get(), sectors * sectorSize_);
            at += sectors * sectorSize_;
        }
        // A whole block: the hasher has ended it and starts afresh with the next.
        const std::vector<std::uint64_t> h = hasher_.TakeHashes();
        return h.size() == 2 && h[0] == block.low && h[1] == block.high;
    }

    // Where stream byte `at` lies on the target.
    std::uint64_t TargetByte(std::uint64_t at) const {
        return runs_.empty() ? at : TargetByteOf(runs_, sectorSize_, at);
    }

    // The stream byte where the run that holds stream byte `at` ends.
    std::uint64_t RunEndAfter(std::uint64_t at) const {
        if (runs_.empty())
            return ~std::uint64_t{0};
        std::uint64_t start = 0;
        for (const SectorRun& run : runs_) {
            start += (run.end - run.first) * sectorSize_;
            if (at < start)
                return start;
        }
        return at;
    }

    RawDiskBase& readBack_;
    const std::uint32_t sectorSize_;
    std::vector<SectorRun> runs_;
    Hasher hasher_;  // the thread's own
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Block> blocks_;
    std::uint64_t written_ = 0;
    bool stop_ = false;
    std::uint64_t proved_ = 0;
    bool failed_ = false;
    std::string failure_;
    std::string cause_;
    std::thread thread_;  // last: it starts once everything it uses is there
};

namespace {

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

}  // namespace

ChunkEngine::ChunkEngine(ProgressCallback callback, std::uint32_t sectorSize,
                         std::shared_ptr<Brennwick::stProgressInfo> record)
    : callback_(callback),
      sectorSize_(sectorSize),
      record_(record ? std::move(record) : StartRecord(0, sectorSize)) {
    record_->sectorSize = sectorSize;
}

ChunkEngine::~ChunkEngine() = default;

void ChunkEngine::Report() {
    started_ = true;
    if (callback_)
        callback_(record_);
}

void ChunkEngine::Reached(const Transfer& t, std::uint64_t end) {
    if (!t.targetIsMedium || !record_->mediumChanged)
        return;
    record_->mediumDoneBytes = end * sectorSize_;
}

void ChunkEngine::BeginTransfer(std::uint64_t total) {
    // After a probe the transfer goes on in the same record: whoever watches the job keeps it.
    record_->phase = Brennwick::PhaseTransfer;
    record_->phaseStartSector = 0;
    record_->currentSector = 0;
    record_->totalSectors = total;
    if (!started_)
        record_->lastSampleTime = std::chrono::system_clock::now();
    Report();
}

bool ChunkEngine::Cancelled() const {
    return record_->cancel || AllJobsCancelled();
}

bool ChunkEngine::Move(const Transfer& t, bool hash) {
    if (t.runs != nullptr)
        return MoveRuns(t, hash);
    RawDiskBase* source = t.source;
    const bool lengthKnown = source == nullptr || source->IsLengthKnown();
    BeginTransfer(t.sectors);
    if (hash) {
        hasher_ = std::make_unique<Hasher>();
        if (trailingReadBack_ != nullptr)
            trailer_ = std::make_unique<Trailer>(*trailingReadBack_, sectorSize_, nullptr);
    }

    std::uint64_t position = 0;
    for (;;) {
        // A cancel that comes after the last chunk is too late to matter for the transfer.
        if (lengthKnown && position >= t.sectors)
            break;
        if (Cancelled())
            return false;
        if (!lengthKnown && position >= t.capacity) {
            // The medium is full; a stream that still has data would not fit. A stream that
            // cannot say (damage right after the medium's worth) is no stream that ended well.
            ClearReportedError();
            bool more = source->HasMoreData();
            std::string cause = source->FailureCause();
            if (!more && !cause.empty())
                throw JobFailure(t.readFailure, cause);
            if (more) {
                std::uint64_t available = std::uint64_t{sectorSize_} * t.capacity;
                // Unlike a recorded size, this shows only once the medium is full: say so.
                throw JobFailure(
                    "The disk is too small.\nspace required: more than " +
                    std::to_string(available) +
                    " Bytes\nspace available: " + std::to_string(available) +
                    " Bytes\nThe image did not fit: the medium was partly overwritten");
            }
            break;
        }
        // A stream of unknown length is read in whole chunks up to the medium's end; its last
        // chunk says by itself how much it held.
        std::uint64_t end = lengthKnown ? ChunkEnd(position, t.sectors)
                                        : std::min(position + ChunkSectors, t.capacity);
        const std::uint64_t asked = end - position;
        if (end > t.capacity)
            throw JobFailure(t.writeFailure, "the data does not fit on the medium");

        std::unique_ptr<BYTE[]> chunk;
        const BYTE* data = t.pattern;
        std::uint64_t count = end - position;
        if (source != nullptr) {
            ClearReportedError();
            chunk = source->ReadSectors(position, end);
            if (!chunk)
                throw JobFailure(t.readFailure, CauseOf(source));
            data = chunk.get();
            if (!lengthKnown) {
                count = source->SectorsYielded();
                if (count == 0)
                    break;
            }
        }
        if (position + count > t.writtenAhead) {
            const std::uint64_t from = std::max(position, t.writtenAhead);
            ClearReportedError();
            record_->touched = true;
            if (!t.target->WriteSectors(data + (from - position) * sectorSize_, from,
                                        position + count))
                throw JobFailure(t.writeFailure, CauseOf(t.target));
            record_->mediumChanged = record_->mediumChanged || t.targetIsMedium;
            writtenBytes_ += (position + count - from) * sectorSize_;
        }
        Reached(t, position + count);
        if (hasher_) {
            hasher_->Add(data, count * sectorSize_);
            Hashed(t.target);
        }
        chunk.reset();

        record_->currentSector = static_cast<std::int64_t>(position);
        position += count;
        if (!lengthKnown) {
            // Progress of a stream: its estimate follows how far through its file it is.
            double fraction = source->ConsumedFraction();
            std::uint64_t estimate = position;
            if (fraction > 0 && fraction <= 1)
                estimate = static_cast<std::uint64_t>(static_cast<double>(position) / fraction);
            record_->totalSectors =
                std::clamp(estimate, position + 1, std::max(t.capacity, position + 1));
        }
        Report();
        if (!lengthKnown && count < asked)
            break;  // the stream ended inside this chunk
    }
    moved_ = position;
    record_->totalSectors = position;

    // Until the device has the data, "finished" would be a promise, not a fact.
    ClearReportedError();
    if (position > 0 && !t.target->Flush())
        throw JobFailure(t.writeFailure, CauseOf(t.target));
    targetEvicted_ = t.target->ReadBackIndependent();
    EndHashing();
    return true;
}

void ChunkEngine::Hashed(RawDiskBase* target) {
    std::vector<std::uint64_t> fresh = hasher_->TakeHashes();
    blockHashes_.insert(blockHashes_.end(), fresh.begin(), fresh.end());
    if (!trailer_)
        return;
    // Writes that went through this machine's cache need not be on the medium yet: the check
    // then reads everything after the flush, as it reads any other copy.
    if (!target->ReadBackIndependent()) {
        trailer_.reset();
        return;
    }
    trailer_->Offer(fresh, writtenBytes_);
    trailer_->ThrowIfFailed();
}

void ChunkEngine::EndHashing() {
    if (trailer_) {
        proved_ = trailer_->Stop();
        trailer_->ThrowIfFailed();
        trailer_.reset();
    }
    trailingReadBack_ = nullptr;
    if (!hasher_)
        return;
    hasher_->Close();
    std::vector<std::uint64_t> last = hasher_->TakeHashes();
    blockHashes_.insert(blockHashes_.end(), last.begin(), last.end());
    hasher_.reset();
}

bool ChunkEngine::Check(RawDiskBase& readBack) {
    if (byRuns_)
        return CheckRuns(readBack);
    const std::uint64_t sectorsPerBlock = VerifyBlockBytes / sectorSize_;
    // What the check proved while it trailed the transfer is not read again.
    const std::uint64_t start = std::min(proved_ * sectorsPerBlock, moved_);
    record_->phase = Brennwick::PhaseCheck;
    record_->independentCheck = targetEvicted_ && readBack.ReadBackIndependent();
    record_->currentSector = static_cast<std::int64_t>(start);
    record_->phaseStartSector = static_cast<std::int64_t>(start);
    record_->totalSectors = moved_;
    Report();

    Hasher hasher;
    std::uint64_t block = start / sectorsPerBlock;
    auto compareUpTo = [&](const std::vector<std::uint64_t>& hashes) {
        for (; 2 * block + 1 < hashes.size(); ++block) {
            if (2 * block + 1 >= blockHashes_.size() ||
                hashes[2 * block] != blockHashes_[2 * block] ||
                hashes[2 * block + 1] != blockHashes_[2 * block + 1]) {
                throw JobFailure("Verification failed at byte " +
                                 std::to_string(block * VerifyBlockBytes));
            }
        }
    };
    std::vector<std::uint64_t> seen(blockHashes_.begin(),
                                    blockHashes_.begin() + static_cast<std::ptrdiff_t>(2 * block));
    for (std::uint64_t position = start; position < moved_; position += ChunkSectors) {
        if (Cancelled())
            return false;
        std::uint64_t end = ChunkEnd(position, moved_);
        ClearReportedError();
        auto chunk = readBack.ReadSectors(position, end);
        bool shortStream =
            chunk && !readBack.IsLengthKnown() && readBack.SectorsYielded() < end - position;
        if (!chunk || shortStream) {
            std::uint64_t at = position / sectorsPerBlock * VerifyBlockBytes;
            std::string cause = chunk ? "the copy ends early" : CauseOf(&readBack);
            throw JobFailure("Verification failed at byte " + std::to_string(at), cause);
        }
        hasher.Add(chunk.get(), (end - position) * sectorSize_);
        chunk.reset();
        // Compare every block as soon as it is complete, so a bad medium fails early.
        std::vector<std::uint64_t> now = hasher.TakeHashes();
        seen.insert(seen.end(), now.begin(), now.end());
        compareUpTo(seen);
        record_->currentSector = static_cast<std::int64_t>(position);
        Report();
    }
    hasher.Close();
    std::vector<std::uint64_t> last = hasher.TakeHashes();
    seen.insert(seen.end(), last.begin(), last.end());
    compareUpTo(seen);
    if (!readBack.IsLengthKnown() && readBack.HasMoreData())
        throw JobFailure("Verification failed at byte " +
                             std::to_string(moved_ / sectorsPerBlock * VerifyBlockBytes),
                         "the copy holds more data than was written");
    if (seen.size() != blockHashes_.size())
        throw JobFailure("Verification failed at byte " + std::to_string(block * VerifyBlockBytes));
    return true;
}

// Progress counts the sectors of the runs only: what the user waits for.
bool ChunkEngine::MoveRuns(const Transfer& t, bool hash) {
    RawDiskBase* source = t.source;
    const std::vector<SectorRun>& runs = *t.runs;
    byRuns_ = true;
    runs_ = runs;
    BeginTransfer(SectorsIn(runs));
    if (hash) {
        hasher_ = std::make_unique<Hasher>();
        if (trailingReadBack_ != nullptr)
            trailer_ = std::make_unique<Trailer>(*trailingReadBack_, sectorSize_, &runs_);
    }
    if (!runs.empty() && runs.back().end > t.capacity)
        throw JobFailure(t.writeFailure, "the data does not fit on the medium");

    const std::vector<SectorRun> spans =
        t.sourceInOrder ? std::vector<SectorRun>{{0, t.sectors}} : ReadSpans(runs, sectorSize_);
    std::size_t r = 0;
    std::uint64_t done = 0;
    for (const SectorRun& span : spans) {
        if (!t.sourceInOrder)
            source->ExpectReads(span.first, span.end);
        for (std::uint64_t position = span.first; position < span.end;) {
            if (Cancelled())
                return false;
            const std::uint64_t end = std::min(position + ChunkSectors, span.end);
            ClearReportedError();
            auto chunk = source->ReadSectors(position, end);
            if (!chunk)
                throw JobFailure(t.readFailure, CauseOf(source));
            if (!source->IsLengthKnown() && source->SectorsYielded() < end - position)
                throw JobFailure(t.readFailure,
                                 "the image ends before the size its block map gives");
            const std::uint64_t doneBefore = done;
            for (; r < runs.size() && runs[r].first < end; ++r) {
                const std::uint64_t a = std::max(position, runs[r].first);
                const std::uint64_t b = std::min(end, runs[r].end);
                if (a < b) {
                    const BYTE* data = chunk.get() + (a - position) * sectorSize_;
                    const std::uint64_t bytes = (b - a) * sectorSize_;
                    if (t.sourceCheck != nullptr)
                        t.sourceCheck->Add(r, a * sectorSize_, data, bytes);
                    if (b > t.writtenAhead) {
                        const std::uint64_t from = std::max(a, t.writtenAhead);
                        ClearReportedError();
                        record_->touched = true;
                        if (!t.target->WriteSectors(data + (from - a) * sectorSize_, from, b))
                            throw JobFailure(t.writeFailure, CauseOf(t.target));
                        record_->mediumChanged = record_->mediumChanged || t.targetIsMedium;
                        writtenBytes_ += (b - from) * sectorSize_;
                    }
                    Reached(t, b);
                    if (hasher_)
                        hasher_->Add(data, bytes);
                    done += b - a;
                }
                if (runs[r].end > end)
                    break;  // the run goes on in the next chunk
                if (t.sourceCheck != nullptr)
                    t.sourceCheck->EndRun(r);
            }
            chunk.reset();
            if (hasher_)
                Hashed(t.target);
            record_->currentSector = static_cast<std::int64_t>(doneBefore);
            Report();
            position = end;
        }
    }
    if (!source->IsLengthKnown()) {
        ClearReportedError();
        bool more = source->HasMoreData();
        std::string cause = source->FailureCause();
        if (more || !cause.empty())
            throw JobFailure(t.readFailure,
                             more ? "the image goes on past the size its block map gives" : cause);
    }
    moved_ = t.sectors;
    record_->totalSectors = done;

    ClearReportedError();
    if (done > 0 && !t.target->Flush())
        throw JobFailure(t.writeFailure, CauseOf(t.target));
    targetEvicted_ = t.target->ReadBackIndependent();
    EndHashing();
    return true;
}

// Reads back the runs only; the hashes cover the runs' sectors one after the other, as Move fed
// them, and a difference is named by the byte of the target where its block begins.
bool ChunkEngine::CheckRuns(RawDiskBase& readBack) {
    const std::uint64_t total = SectorsIn(runs_);
    record_->phase = Brennwick::PhaseCheck;
    record_->totalSectors = total;

    auto failAt = [&](std::uint64_t block, const std::string& cause = {}) {
        throw JobFailure(
            "Verification failed at byte " +
                std::to_string(TargetByteOf(runs_, sectorSize_, block * VerifyBlockBytes)),
            cause);
    };
    // What the check proved while it trailed the transfer is not read again: the runs' first
    // `skip` sectors.
    const std::uint64_t skip = std::min(proved_ * (VerifyBlockBytes / sectorSize_), total);
    std::vector<SectorRun> rest;
    for (std::uint64_t left = skip; const SectorRun& run : runs_) {
        const std::uint64_t sectors = run.end - run.first;
        if (left >= sectors) {
            left -= sectors;
            continue;
        }
        rest.push_back({run.first + left, run.end});
        left = 0;
    }
    record_->currentSector = static_cast<std::int64_t>(skip);
    record_->phaseStartSector = static_cast<std::int64_t>(skip);
    Report();

    Hasher hasher;
    std::uint64_t block = skip * sectorSize_ / VerifyBlockBytes;
    std::vector<std::uint64_t> seen(blockHashes_.begin(),
                                    blockHashes_.begin() + static_cast<std::ptrdiff_t>(2 * block));
    auto compare = [&] {
        std::vector<std::uint64_t> now = hasher.TakeHashes();
        seen.insert(seen.end(), now.begin(), now.end());
        for (; 2 * block + 1 < seen.size(); ++block) {
            if (2 * block + 1 >= blockHashes_.size() ||
                seen[2 * block] != blockHashes_[2 * block] ||
                seen[2 * block + 1] != blockHashes_[2 * block + 1]) {
                failAt(block);
            }
        }
    };
    std::size_t r = 0;
    std::uint64_t done = skip;
    for (const SectorRun& span : ReadSpans(rest, sectorSize_)) {
        readBack.ExpectReads(span.first, span.end);
        for (std::uint64_t position = span.first; position < span.end;) {
            if (Cancelled())
                return false;
            const std::uint64_t end = std::min(position + ChunkSectors, span.end);
            ClearReportedError();
            auto chunk = readBack.ReadSectors(position, end);
            if (!chunk)
                failAt(done * sectorSize_ / VerifyBlockBytes, CauseOf(&readBack));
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
            compare();
            record_->currentSector = static_cast<std::int64_t>(doneBefore);
            Report();
            position = end;
        }
    }
    hasher.Close();
    compare();
    if (seen.size() != blockHashes_.size())
        failAt(block);
    return true;
}

bool ChunkEngine::Probe(RawDiskBase& direct, std::uint64_t sectors, ProbeDepth depth,
                        ProbeFindings* findings, CapacityProbe::ImageStart imageStart) {
    record_->phase = Brennwick::PhaseProbe;
    record_->totalSectors = 0;
    record_->currentSector = 0;
    record_->lastSampleTime = std::chrono::system_clock::now();
    // The probe writes its blocks (and puts back what they covered): a failure from here on
    // comes after the medium was touched.
    record_->touched = true;
    Report();
    CapacityProbe probe(direct, sectors, depth);
    if (imageStart)
        probe.FlushWithImageStart(std::move(imageStart));
    // Reports go out about every percent; the probe's transfers are many and small.
    std::uint64_t lastReported = 0;
    auto progress = [&](std::uint64_t done, std::uint64_t total) {
        record_->totalSectors = total / sectorSize_;
        record_->currentSector = static_cast<std::int64_t>(done / sectorSize_);
        if (done == total || done - lastReported >= total / 100) {
            lastReported = done;
            Report();
        }
    };
    bool completed = probe.Run([this] { return Cancelled(); }, progress);
    // Put back before anything else happens, on a cancel too.
    probe.Restore();
    if (!completed)
        return false;
    *findings = probe.Findings();
    record_->claimedBytes = findings->claimedBytes;
    record_->realBytes = findings->realBytes;
    return true;
}

void ChunkEngine::Finish() {
    // The position first: whoever sees `finished` sees the final position with it.
    record_->currentSector = static_cast<std::int64_t>(record_->totalSectors.load());
    record_->finished = true;
    Report();
}

}  // namespace jobsteps
