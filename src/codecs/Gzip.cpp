// gzip through ISA-L: its inflate runs about twice as fast as zlib's on the machines we target,
// and its deflate at level 1 keeps a back-up near the medium's speed.
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codecs/Internal.h"

namespace codecs::detail {

namespace {

// Read passes only negative results here; a code without a text of its own is shown as its number.
std::string InflateText(int ret) {
    switch (ret) {
        case ISAL_INVALID_BLOCK:
            return "invalid compressed data--format violated";
        case ISAL_INVALID_SYMBOL:
            return "invalid compressed data--invalid symbol";
        case ISAL_INVALID_LOOKBACK:
            return "invalid compressed data--distance too far back";
        case ISAL_INVALID_WRAPPER:
            return "not in gzip format";
        case ISAL_UNSUPPORTED_METHOD:
            return "unknown method";
        case ISAL_INCORRECT_CHECKSUM:
            return "invalid compressed data--crc error";
        default:
            return "inflate failed (" + std::to_string(ret) + ")";
    }
}

// gzip files may hold several members one after another (cat a.gz b.gz, pigz, bgzip); they
// decode to the concatenation of their data, each member checked against its own CRC-32 and
// length, which ISA-L verifies in the trailer.
class GzipDecoder : public Decoder {
  public:
    explicit GzipDecoder(ByteSource& source) : input_(source) { StartMember(); }

    std::optional<std::uint64_t> RecordedSize() override {
        // The trailer's ISIZE is the size modulo 4 GiB of the last member only: no size.
        return std::nullopt;
    }

    // Each round refills the input if it is used up, then either settles what follows a finished
    // member or inflates into the rest of `out`. A full `out` ends the loop, perhaps before the
    // trailer was reached, so a bad checksum can surface in the call after the last data.
    std::size_t Read(std::uint8_t* out, std::size_t capacity) override {
        std::size_t got = 0;
        while (got < capacity && !ended_) {
            // Ended turns true only after a read that returned nothing, because input_ counts its
            // last piece as available until the next Refill. A file of 2.5 MiB is read as 1, 1 and
            // 0.5 MiB, then 0.
            if (state_.avail_in == 0 && !input_.Ended()) {
                input_.Refill();
                state_.next_in = const_cast<std::uint8_t*>(input_.data_);
                state_.avail_in = static_cast<std::uint32_t>(input_.available_);
            }
            if (betweenMembers_) {
                NextMember();
                continue;
            }
            const std::uint32_t before = state_.avail_in;
            state_.next_out = out + got;
            // The count has 32 bits: without the limit a capacity of 4 GiB would become 0.
            state_.avail_out = static_cast<std::uint32_t>(
                std::min<std::size_t>(capacity - got, std::uint32_t{1} << 30));
            const std::uint32_t room = state_.avail_out;
            const int ret = isal_inflate(&state_);
            // Positive results, such as input used up or output full, are pauses and not errors.
            if (ret < 0)
                throw Error(Error::Kind::Damaged, "gzip: " + InflateText(ret));
            got += room - state_.avail_out;
            if (state_.block_state == ISAL_BLOCK_FINISH) {
                betweenMembers_ = true;
                continue;
            }
            // The call that takes the last bytes may leave output inside the inflater, so the file
            // counts as cut short only when a call that had no input brings no output either.
            if (input_.Ended() && state_.avail_in == 0 && before == 0 && room == state_.avail_out)
                throw Error(Error::Kind::Truncated, "gzip: unexpected end of file");
        }
        return got;
    }

    // With 3 MiB read from the file and 1 MiB of it not yet taken by the inflater, this is 2 MiB.
    std::uint64_t Consumed() const override { return input_.Offset() - state_.avail_in; }

  private:
    void StartMember() {
        isal_inflate_init(&state_);
        // Set after the init, which clears it; this mode has the inflater parse the header and
        // check the trailer.
        state_.crc_flag = ISAL_GZIP;
        betweenMembers_ = false;
    }

    // After a member: another one, zero padding up to the end, or the end itself.
    void NextMember() {
        if (state_.avail_in == 0 && input_.Ended()) {
            ended_ = true;
            return;
        }
        if (state_.avail_in == 0)
            return;  // the caller reads on
        // One byte decides, as the rest of the header may lie in the next piece; the inflater
        // rejects a header that goes on wrongly.
        if (*state_.next_in == 0x1F) {
            // StartMember resets the input pointer and count, so the unread part of this piece is
            // carried over it.
            const std::uint8_t* next = state_.next_in;
            const std::uint32_t available = state_.avail_in;
            StartMember();
            state_.next_in = const_cast<std::uint8_t*>(next);
            state_.avail_in = available;
            return;
        }
        // input_ still points at the start of its piece; without this, bytes already decoded would
        // be examined as padding.
        input_.data_ = state_.next_in;
        input_.available_ = state_.avail_in;
        if (!SkipZeroPadding(input_))
            throw Error(Error::Kind::Damaged, "gzip: trailing garbage after the compressed data");
        state_.avail_in = 0;
        ended_ = true;
    }

    InputBuffer input_;
    inflate_state state_{};
    bool betweenMembers_ = false;
    bool ended_ = false;
};

// Compresses on the caller's thread and passes output to the sink as it appears. `stream_` keeps a
// pointer into `level_`, the work memory level 1 needs, so that vector must not be resized while
// the stream is in use.
class GzipEncoder : public Encoder {
  public:
    explicit GzipEncoder(ByteSink& sink)
        : sink_(sink), level_(ISAL_DEF_LVL1_DEFAULT), out_(std::size_t{1} << 20) {
        isal_deflate_init(&stream_);
        stream_.level = 1;
        stream_.level_buf = level_.data();
        stream_.level_buf_size = static_cast<std::uint32_t>(level_.size());
        stream_.gzip_flag = IGZIP_GZIP;
        stream_.end_of_stream = 0;
        stream_.flush = NO_FLUSH;
    }

    void Write(const void* data, std::size_t length) override {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        while (length > 0) {
            // The stream counts input in 32 bits, so 2.5 GiB go in as pieces of 1, 1 and 0.5 GiB.
            const std::uint32_t piece =
                static_cast<std::uint32_t>(std::min<std::size_t>(length, std::uint32_t{1} << 30));
            stream_.next_in = const_cast<std::uint8_t*>(bytes);
            stream_.avail_in = piece;
            // One call may stop at a full output buffer with input left over, hence the loop.
            while (stream_.avail_in > 0)
                Deflate();
            bytes += piece;
            length -= piece;
        }
    }

    void Finish() override {
        stream_.end_of_stream = 1;
        stream_.avail_in = 0;
        // The rest of the data and the trailer may take several output buffers. Without any Write
        // before it, this still produces a complete, empty gzip member.
        while (stream_.internal_state.state != ZSTATE_END)
            Deflate();
    }

  private:
    void Deflate() {
        stream_.next_out = out_.data();
        stream_.avail_out = static_cast<std::uint32_t>(out_.size());
        if (int ret = isal_deflate(&stream_); ret != COMP_OK)
            throw Error(Error::Kind::Io, "gzip: compression failed (" + std::to_string(ret) + ")");
        const std::size_t produced = out_.size() - stream_.avail_out;
        // The compressor may take input and hold its output back, so a call can produce nothing.
        // What it did produce must reach the sink before the next call overwrites `out_`.
        if (produced > 0)
            sink_.Write(out_.data(), produced);
    }

    ByteSink& sink_;
    std::vector<std::uint8_t> level_;
    std::vector<std::uint8_t> out_;
    isal_zstream stream_{};
};

}  // namespace

std::unique_ptr<Decoder> OpenGzipDecoder(ByteSource& source) {
    return std::make_unique<GzipDecoder>(source);
}

std::unique_ptr<Encoder> OpenGzipEncoder(ByteSink& sink) {
    return std::make_unique<GzipEncoder>(sink);
}

}  // namespace codecs::detail
