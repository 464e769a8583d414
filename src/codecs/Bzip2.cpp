// bzip2: several streams one after another (as lbzip2 and cat make them), each block and each
// stream checked against its CRC. One block at a time on a single core, else on every core.
#include <bzlib.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codecs/Internal.h"

namespace codecs::detail {

namespace {

std::string Text(int ret) {
    switch (ret) {
        case BZ_DATA_ERROR:
            return "data integrity (CRC) error in data";
        case BZ_DATA_ERROR_MAGIC:
            return "bad magic number (file not created by bzip2)";
        case BZ_MEM_ERROR:
            return "couldn't allocate enough memory";
        default:
            return "decompression failed (" + std::to_string(ret) + ")";
    }
}

class Bzip2Decoder : public Decoder {
  public:
    explicit Bzip2Decoder(ByteSource& source) : input_(source) { Start(); }
    ~Bzip2Decoder() override { BZ2_bzDecompressEnd(&stream_); }

    std::optional<std::uint64_t> RecordedSize() override { return std::nullopt; }

    std::size_t Read(std::uint8_t* out, std::size_t capacity) override {
        std::size_t got = 0;
        while (got < capacity && !ended_) {
            if (stream_.avail_in == 0 && !input_.Ended()) {
                input_.Refill();
                stream_.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(input_.data_));
                stream_.avail_in = static_cast<unsigned>(input_.available_);
            }
            if (streamEnded_) {
                NextStream();
                continue;
            }
            const unsigned before = stream_.avail_in;
            const unsigned room =
                static_cast<unsigned>(std::min<std::size_t>(capacity - got, std::size_t{1} << 30));
            stream_.next_out = reinterpret_cast<char*>(out + got);
            stream_.avail_out = room;
            const int ret = BZ2_bzDecompress(&stream_);
            got += room - stream_.avail_out;
            if (ret == BZ_STREAM_END) {
                streamEnded_ = true;
            } else if (ret != BZ_OK) {
                throw Error(ret == BZ_MEM_ERROR ? Error::Kind::Unusable : Error::Kind::Damaged,
                            "bzip2: " + Text(ret));
            } else if (input_.Ended() && before == 0 && room == stream_.avail_out) {
                throw Error(Error::Kind::Truncated, "bzip2: unexpected end of file");
            }
        }
        return got;
    }

    std::uint64_t Consumed() const override { return input_.Offset() - stream_.avail_in; }

  private:
    void Start() {
        stream_ = {};
        if (int ret = BZ2_bzDecompressInit(&stream_, 0, 0); ret != BZ_OK)
            throw Error(Error::Kind::Unusable, "bzip2: " + Text(ret));
        streamEnded_ = false;
    }

    void NextStream() {
        if (stream_.avail_in == 0) {
            ended_ = input_.Ended();
            return;
        }
        if (*stream_.next_in == 'B') {
            char* next = stream_.next_in;
            const unsigned available = stream_.avail_in;
            BZ2_bzDecompressEnd(&stream_);
            Start();
            stream_.next_in = next;
            stream_.avail_in = available;
            return;
        }
        input_.data_ = reinterpret_cast<const std::uint8_t*>(stream_.next_in);
        input_.available_ = stream_.avail_in;
        if (!SkipZeroPadding(input_))
            throw Error(Error::Kind::Damaged, "bzip2: trailing garbage after the compressed data");
        stream_.avail_in = 0;
        ended_ = true;
    }

    InputBuffer input_;
    bz_stream stream_{};
    bool streamEnded_ = false;
    bool ended_ = false;
};

// Blocks decoded on every core. A bzip2 block depends on nothing before it, but blocks start at
// any bit, marked only by a 48-bit magic. The reader finds them, cuts each out into a stream of
// its own (header, the block, an end marker whose combined CRC is the block's CRC) that libbz2
// decodes on a worker, and hands the output on in order. The streams' combined CRCs are checked
// here from the blocks' CRCs; libbz2 checks each block's data against its CRC.
// The magic can also turn up inside a block: its byte table, for one, spells it out when the
// block uses just the right byte values. A block cut at such a place fails to decode, so a block
// that fails is cut again from its start, past the magic it ended at, before the file counts as
// damaged; its output is held back until it has decoded whole, unless it is too large for that.
class ParallelBzip2Decoder : public Decoder {
  public:
    ParallelBzip2Decoder(ByteSource& source, unsigned threads) : input_(source) {
        for (unsigned i = 0; i < threads; ++i)
            workers_.emplace_back([this] { Work(); });
    }
    ~ParallelBzip2Decoder() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        for (std::thread& t : workers_)
            t.join();
    }

    std::optional<std::uint64_t> RecordedSize() override { return std::nullopt; }

    std::size_t Read(std::uint8_t* out, std::size_t capacity) override {
        std::size_t got = 0;
        while (got < capacity) {
            Queue();
            std::unique_lock lock(mutex_);
            if (jobs_.empty())
                break;  // the scan has ended, every block handed on
            Job& job = *jobs_.front();
            changed_.wait(lock, [&] { return job.done || job.pending >= kPendingLimit; });
            if (job.done && !job.error.empty() && CutAgain(lock, job))
                continue;
            if (!job.pieces.empty()) {
                job.handedOut = true;
                std::vector<std::uint8_t>& piece = job.pieces.front();
                const std::size_t n = std::min(capacity - got, piece.size() - job.offset);
                std::memcpy(out + got, piece.data() + job.offset, n);
                got += n;
                job.offset += n;
                if (job.offset == piece.size()) {
                    job.pending -= piece.size();
                    job.pieces.pop_front();
                    job.offset = 0;
                    changed_.notify_all();
                }
                continue;
            }
            if (!job.error.empty())
                throw Error(job.kind, "bzip2: " + job.error);
            jobs_.pop_front();
            changed_.notify_all();
        }
        return got;
    }

    std::uint64_t Consumed() const override {
        std::lock_guard lock(mutex_);
        return consumed_;
    }

  private:
    // A block cut out as a stream of its own, or a failure found by the scan, in stream order.
    struct Job {
        std::vector<std::uint8_t> stream;  // empty for a failure
        // Where the block's magic and the magic after it lie (bits from the file's start), and
        // the scan's state before it: what cutting it again starts from.
        std::uint64_t startBit = 0;
        std::uint64_t endBit = 0;
        std::uint32_t crcBefore = 0;
        std::uint8_t level = '9';
        bool scanFailure = false;  // the scan failed here, there is no block
        bool handedOut = false;    // some of its output has been read
        bool abandoned = false;    // cut wrongly, to be dropped: its worker stops
        std::deque<std::vector<std::uint8_t>> pieces;
        std::size_t offset = 0;   // into the first piece
        std::size_t pending = 0;  // bytes in pieces
        bool tail = false;        // the rest of a file that lacks its end marker
        bool taken = false;
        bool done = false;
        std::string error;  // set with done when the block, or the scan before it, failed
        Error::Kind kind = Error::Kind::Damaged;
    };

    static constexpr std::uint64_t kBlockMagic = 0x314159265359;
    static constexpr std::uint64_t kEndMagic = 0x177245385090;
    static constexpr std::size_t kPiece = std::size_t{1} << 20;
    // Output a worker may hold for a block the reader has not reached: a block of zeros can
    // decode to 45 MB, so memory is bounded per block, not by the block's size.
    static constexpr std::size_t kPendingLimit = std::size_t{4} << 20;

    // Keeps a few blocks more than there are workers cut out and queued.
    void Queue() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (scanEnded_ || jobs_.size() >= workers_.size() + 2)
                    return;
            }
            auto job = std::make_unique<Job>();
            try {
                CutNext(*job);  // nothing at a stream's end, or the file's
            } catch (const Error& e) {
                job->stream.clear();
                job->scanFailure = true;
                job->done = true;
                job->error = std::string(e.what()).substr(7);  // without "bzip2: "
                job->kind = e.kind();
                scanEnded_ = true;
            }
            std::lock_guard lock(mutex_);
            consumed_ = scanEnded_ ? base_ + bytes_.size() : BytePosition();
            if (!job->stream.empty() || job->done)
                jobs_.push_back(std::move(job));
            changed_.notify_all();
        }
    }

    [[noreturn]] static void Truncated() {
        throw Error(Error::Kind::Truncated, "bzip2: unexpected end of file");
    }

    [[noreturn]] static void Damaged(const std::string& what) {
        throw Error(Error::Kind::Damaged, "bzip2: " + what);
    }

    // --- The scan, on the reader's thread. Bits are numbered from the start of `bytes_`.

    std::uint64_t BytePosition() const { return base_ + bit_ / 8; }

    // Bytes from bit_'s on that hold the magic at bit_ and the CRC after it.
    std::size_t MagicAndCrcBytes() const { return (bit_ % 8 + 80 + 7) / 8; }

    // Forgets the bytes before bit_'s, once they are many, but none of a block that may still
    // have to be cut again. Positions into bytes_ change.
    void Compact() {
        std::uint64_t keep = bit_;
        {
            std::lock_guard lock(mutex_);
            if (!jobs_.empty() && !jobs_.front()->scanFailure)
                keep = std::min(keep, jobs_.front()->startBit - base_ * 8);
        }
        const std::size_t drop = keep / 8;
        if (drop < (std::size_t{8} << 20))
            return;
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(drop));
        base_ += drop;
        bit_ -= drop * 8;
    }

    // Makes at least `count` bytes from bit_'s byte on available; false at the file's end.
    bool Have(std::size_t count) {
        while (bytes_.size() - bit_ / 8 < count) {
            if (input_.Ended())
                return false;
            if (input_.available_ == 0 && !input_.Refill())
                return bytes_.size() - bit_ / 8 >= count;
            bytes_.insert(bytes_.end(), input_.data_, input_.data_ + input_.available_);
            input_.available_ = 0;
        }
        return true;
    }

    std::uint64_t Bits(std::uint64_t at, int count) const {
        std::uint64_t value = 0;
        for (int i = 0; i < count; ++i, ++at)
            value = (value << 1) | ((bytes_[at / 8] >> (7 - at % 8)) & 1);
        return value;
    }

    // The first magic at or after bit `from`: its position, and whether it ends the stream. The
    // file's end (kNoMagic) when there is none.
    static constexpr std::uint64_t kNoMagic = ~std::uint64_t{0};
    static constexpr std::uint64_t kLongestBlock = std::uint64_t{4} << 20;
    std::pair<std::uint64_t, bool> FindMagic(std::uint64_t from) {
        static const auto candidates = [] {
            // The byte that follows the one a magic starts in, for each start bit: one of these
            // must be there, so every other byte is passed over with one look-up.
            std::array<std::uint8_t, 256> table{};
            for (std::uint64_t magic : {kBlockMagic, kEndMagic})
                for (int k = 0; k < 8; ++k)
                    table[(magic >> (32 + k)) & 0xFF] |= static_cast<std::uint8_t>(1u << k);
            return table;
        }();
        for (std::uint64_t i = from / 8;; ++i) {
            if (!Have(i - bit_ / 8 + 8))
                return {kNoMagic, false};
            // No block of even 900 kB of noise takes this much: the bytes are no bzip2 data.
            if (i - from / 8 > kLongestBlock)
                Damaged("data integrity (CRC) error in data");
            const std::uint8_t mask = candidates[bytes_[i + 1]];
            if (mask == 0)
                continue;
            std::uint64_t word = 0;
            for (int j = 0; j < 8; ++j)
                word = (word << 8) | bytes_[i + j];
            for (int k = 0; k < 8; ++k) {
                if ((mask & (1u << k)) == 0 || i * 8 + k < from)
                    continue;
                const std::uint64_t value = (word >> (16 - k)) & 0xFFFFFFFFFFFF;
                if (value == kBlockMagic || value == kEndMagic)
                    return {i * 8 + k, value == kEndMagic};
            }
        }
    }

    // Cuts the next block into job.stream; false when a stream or the file ended instead.
    bool CutNext(Job& job) {
        std::vector<std::uint8_t>& stream = job.stream;
        Compact();
        if (!inStream_) {
            bit_ = (bit_ + 7) / 8 * 8;
            if (!Have(1)) {
                scanEnded_ = true;
                return false;
            }
            if (bytes_[bit_ / 8] != 'B') {
                // Padding after the last stream is zeros; anything else is not bzip2.
                for (;;) {
                    for (std::size_t i = bit_ / 8; i < bytes_.size(); ++i)
                        if (bytes_[i] != 0)
                            Damaged("trailing garbage after the compressed data");
                    bit_ = bytes_.size() * 8;
                    if (!Have(1)) {
                        scanEnded_ = true;
                        return false;
                    }
                }
            }
            if (!Have(4))
                Truncated();
            const std::uint8_t* h = bytes_.data() + bit_ / 8;
            if (h[1] != 'Z' || h[2] != 'h' || h[3] < '1' || h[3] > '9')
                Damaged("bad magic number (file not created by bzip2)");
            level_ = h[3];
            bit_ += 32;
            streamCrc_ = 0;
            inStream_ = true;
            const auto [at, end] = FindMagic(bit_);
            if (at == kNoMagic)
                Truncated();
            if (at != bit_)
                Damaged("data integrity (CRC) error in data");
            blockEnds_ = end;
        }
        if (blockEnds_) {
            // The end marker: its combined CRC, then the stream's padding to a whole byte.
            if (!Have(MagicAndCrcBytes()))
                Truncated();
            if (Bits(bit_ + 48, 32) != streamCrc_)
                Damaged("data integrity (CRC) error in data");
            bit_ += 80;
            inStream_ = false;
            return false;
        }
        if (!Have(MagicAndCrcBytes()))
            Truncated();
        job.startBit = base_ * 8 + bit_;
        job.crcBefore = streamCrc_;
        job.level = level_;
        const auto blockCrc = static_cast<std::uint32_t>(Bits(bit_ + 48, 32));
        std::uint64_t from = bit_ + 80;
        if (skipTo_ > base_ * 8 + from)
            from = skipTo_ - base_ * 8;
        skipTo_ = 0;
        auto [next, end] = FindMagic(from);
        streamCrc_ = ((streamCrc_ << 1) | (streamCrc_ >> 31)) ^ blockCrc;
        // No marker after the block: the file is cut short, or its end marker is damaged. The
        // rest goes to libbz2 as it is, which tells the two apart as the single-core path does.
        const bool last = next == kNoMagic;
        if (last) {
            Have(std::numeric_limits<std::size_t>::max());
            next = bytes_.size() * 8;
            job.tail = true;
            scanEnded_ = true;
        }
        job.endBit = base_ * 8 + next;

        // "BZh" and the level, the block's bits, the end marker and the block's CRC again.
        const std::uint64_t bits = next - bit_;
        stream.assign({'B', 'Z', 'h', level_});
        stream.reserve(4 + bits / 8 + 12);
        std::uint64_t at = bit_;
        for (std::uint64_t left = bits; left >= 8; left -= 8, at += 8) {
            const std::size_t q = at / 8;
            const unsigned r = at % 8;
            stream.push_back(
                r == 0 ? bytes_[q]
                       : static_cast<std::uint8_t>((bytes_[q] << r) | (bytes_[q + 1] >> (8 - r))));
        }
        std::uint64_t tail = Bits(at, static_cast<int>(next - at));
        int tailBits = static_cast<int>(next - at);
        auto put = [&](std::uint64_t value, int count) {
            for (int i = count - 1; i >= 0; --i) {
                tail = (tail << 1) | ((value >> i) & 1);
                if (++tailBits == 8) {
                    stream.push_back(static_cast<std::uint8_t>(tail));
                    tail = 0;
                    tailBits = 0;
                }
            }
        };
        if (!last) {
            put(kEndMagic, 48);
            put(blockCrc, 32);
        }
        if (tailBits > 0)
            stream.push_back(static_cast<std::uint8_t>(tail << (8 - tailBits)));

        bit_ = next;
        blockEnds_ = end;
        return true;
    }

    // A block that failed to decode may have been cut at a magic inside it: cuts it again from
    // its start, up to the next magic after that one, once the blocks cut after it are dropped.
    // False when that cannot be it: the output was already read, the block ran to the file's
    // end, or it would be longer than any block. Called with the lock held.
    bool CutAgain(std::unique_lock<std::mutex>& lock, Job& job) {
        if (job.scanFailure || job.tail || job.handedOut || job.kind != Error::Kind::Damaged ||
            job.endBit - job.startBit > kLongestBlock * 8)
            return false;
        for (auto& j : jobs_)
            j->abandoned = true;
        changed_.notify_all();
        changed_.wait(lock, [&] {
            for (auto& j : jobs_)
                if (j->taken && !j->done)
                    return false;
            return true;
        });
        const Job& failed = *jobs_.front();
        bit_ = failed.startBit - base_ * 8;
        skipTo_ = failed.endBit + 1;
        streamCrc_ = failed.crcBefore;
        level_ = failed.level;
        inStream_ = true;
        blockEnds_ = false;
        scanEnded_ = false;
        jobs_.clear();
        return true;
    }

    // --- The workers.

    void Work() {
        for (;;) {
            Job* job = nullptr;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] {
                    if (stopping_)
                        return true;
                    for (auto& j : jobs_)
                        if (!j->taken && !j->done && !j->abandoned) {
                            job = j.get();
                            return true;
                        }
                    return false;
                });
                if (stopping_)
                    return;
                job->taken = true;
            }
            Decode(*job);
        }
    }

    void Decode(Job& job) {
        bz_stream s{};
        std::string error;
        Error::Kind kind = Error::Kind::Damaged;
        if (int ret = BZ2_bzDecompressInit(&s, 0, 0); ret != BZ_OK) {
            error = Text(ret);
            kind = Error::Kind::Unusable;
        } else {
            s.next_in = reinterpret_cast<char*>(job.stream.data());
            s.avail_in = static_cast<unsigned>(job.stream.size());
            for (bool ended = false; !ended && error.empty();) {
                std::vector<std::uint8_t> piece(kPiece);
                s.next_out = reinterpret_cast<char*>(piece.data());
                s.avail_out = static_cast<unsigned>(piece.size());
                const int ret = BZ2_bzDecompress(&s);
                if (ret == BZ_STREAM_END) {
                    ended = true;
                } else if (ret != BZ_OK) {
                    error = Text(ret);
                    kind = ret == BZ_MEM_ERROR ? Error::Kind::Unusable : Error::Kind::Damaged;
                } else if (s.avail_in == 0 && s.avail_out == piece.size()) {
                    error = "unexpected end of file";
                    kind = job.tail ? Error::Kind::Truncated : Error::Kind::Damaged;
                }
                if (ended && job.tail)
                    error = "data integrity (CRC) error in data";
                piece.resize(piece.size() - s.avail_out);
                std::unique_lock lock(mutex_);
                if (!piece.empty()) {
                    job.pending += piece.size();
                    job.pieces.push_back(std::move(piece));
                    changed_.notify_all();
                }
                changed_.wait(lock, [&] {
                    return stopping_ || job.abandoned || job.pending < kPendingLimit;
                });
                if (stopping_ || job.abandoned)
                    break;
            }
            BZ2_bzDecompressEnd(&s);
        }
        std::lock_guard lock(mutex_);
        job.error = error;
        job.kind = kind;
        job.done = true;
        std::vector<std::uint8_t>().swap(job.stream);
        changed_.notify_all();
    }

    InputBuffer input_;
    // The scan's state (the reader's thread only).
    std::vector<std::uint8_t> bytes_;  // the file from byte base_ on
    std::uint64_t base_ = 0;
    std::uint64_t bit_ = 0;  // into bytes_: the next block's magic, or where a stream may start
    bool inStream_ = false;
    bool blockEnds_ = false;  // the magic at bit_ is the stream's end marker
    std::uint8_t level_ = '9';
    std::uint32_t streamCrc_ = 0;
    bool scanEnded_ = false;
    std::uint64_t skipTo_ = 0;  // the next block's end is no magic before this bit of the file

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<Job>> jobs_;
    std::uint64_t consumed_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace

std::unique_ptr<Decoder> OpenBzip2Decoder(ByteSource& source) {
    const unsigned threads = Threads(0);
    if (threads < 2)
        return std::make_unique<Bzip2Decoder>(source);
    return std::make_unique<ParallelBzip2Decoder>(source, threads);
}

}  // namespace codecs::detail
