// zstd: any number of frames, skippable ones among them, with or without their content size.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader, to sum the frames' sizes
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/Internal.h"

namespace codecs::detail {

namespace {

// The largest window a frame may ask for, as the zstd tool allows without --memory: a frame
// header can ask for 2 GiB (--long=31), and a small file can make the decoder hold all of it.
constexpr int kWindowLogMax = 27;

[[noreturn]] void Fail(std::size_t code) {
    if (ZSTD_getErrorCode(code) == ZSTD_error_frameParameter_windowTooLarge)
        throw Error(Error::Kind::Unusable,
                    "zstd: a frame needs a window of more than " +
                        std::to_string((std::size_t{1} << kWindowLogMax) >> 20) +
                        " MiB (zstd --long=" + std::to_string(kWindowLogMax + 1) +
                        " or more), more than an image is given");
    throw Error(Error::Kind::Damaged, std::string("zstd: ") + ZSTD_getErrorName(code));
}

std::uint32_t LittleEndian(const std::uint8_t* p, int bytes) {
    std::uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | p[i];
    return value;
}

// Small reads at rising offsets served from one large read: walking the block headers of a
// -19 image (thousands of blocks) then costs a read per megabyte, not a system call per header.
class WindowedReader {
  public:
    explicit WindowedReader(ByteSource& source) : source_(source), window_(kWindow) {}

    std::size_t ReadAt(std::uint64_t offset, void* out, std::size_t length) {
        if (offset < start_ || offset + length > start_ + filled_) {
            start_ = offset;
            filled_ = source_.ReadAt(offset, window_.data(), window_.size());
        }
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(length, start_ + filled_ - std::min(offset, start_ + filled_)));
        std::memcpy(out, window_.data() + (offset - start_), n);
        return n;
    }

  private:
    static constexpr std::size_t kWindow = std::size_t{1} << 20;
    ByteSource& source_;
    std::vector<std::uint8_t> window_;
    std::uint64_t start_ = 0;
    std::size_t filled_ = 0;
};

class ZstdDecoder : public Decoder {
  public:
    explicit ZstdDecoder(ByteSource& source)
        : source_(source), input_(source), context_(ZSTD_createDCtx()) {
        if (context_ == nullptr)
            throw Error(Error::Kind::Unusable, "zstd: Cannot allocate memory");
        ZSTD_DCtx_setParameter(context_, ZSTD_d_windowLogMax, kWindowLogMax);
    }
    ~ZstdDecoder() override { ZSTD_freeDCtx(context_); }

    std::optional<std::uint64_t> RecordedSize() override {
        // The size is known only when every frame records it. Frames are walked by their block
        // headers, a few bytes each, so the data itself is not read twice.
        const std::uint64_t fileSize = source_.Size();
        WindowedReader headers(source_);
        std::uint64_t offset = 0;
        std::uint64_t total = 0;
        std::uint8_t header[ZSTD_FRAMEHEADERSIZE_MAX];
        while (offset < fileSize) {
            const std::size_t got = headers.ReadAt(offset, header, sizeof header);
            if (got >= 8 && (LittleEndian(header, 4) & 0xFFFFFFF0u) == ZSTD_MAGIC_SKIPPABLE_START) {
                offset += 8 + std::uint64_t{LittleEndian(header + 4, 4)};
                continue;
            }
            ZSTD_frameHeader frame;
            const std::size_t ret = ZSTD_getFrameHeader(&frame, header, got);
            if (ZSTD_isError(ret))
                Fail(ret);
            if (ret != 0)
                throw Error(Error::Kind::Truncated, "zstd: unexpected end of file");
            if (frame.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN)
                return std::nullopt;
            total += frame.frameContentSize;
            offset += frame.headerSize;
            for (bool last = false; !last;) {
                std::uint8_t block[3];
                if (headers.ReadAt(offset, block, 3) != 3)
                    throw Error(Error::Kind::Truncated, "zstd: unexpected end of file");
                const std::uint32_t value = LittleEndian(block, 3);
                last = (value & 1) != 0;
                const std::uint32_t type = (value >> 1) & 3;
                if (type == 3)
                    throw Error(Error::Kind::Damaged, "zstd: Corrupted block detected");
                offset += 3 + (type == 1 ? 1 : value >> 3);  // an RLE block stores one byte
            }
            if (frame.checksumFlag)
                offset += 4;
        }
        if (offset > fileSize)
            throw Error(Error::Kind::Truncated, "zstd: unexpected end of file");
        return total;
    }

    std::size_t Read(std::uint8_t* out, std::size_t capacity) override {
        ZSTD_outBuffer output = {out, capacity, 0};
        while (output.pos < output.size && !ended_) {
            if (in_.pos == in_.size) {
                if (input_.Ended() || !input_.Refill()) {
                    // The last frame must have been complete, checksum included.
                    if (!atFrameEnd_)
                        throw Error(Error::Kind::Truncated, "zstd: unexpected end of file");
                    ended_ = true;
                    break;
                }
                in_ = {input_.data_, input_.available_, 0};
            }
            const std::size_t before = output.pos;
            const std::size_t ret = ZSTD_decompressStream(context_, &output, &in_);
            if (ZSTD_isError(ret))
                Fail(ret);
            // 0: a frame ended and was flushed whole; the next bytes may start another.
            atFrameEnd_ = ret == 0;
            if (!atFrameEnd_ && output.pos == before && in_.pos == in_.size)
                continue;  // needs more input
        }
        return output.pos;
    }

    std::uint64_t Consumed() const override { return input_.Offset() - (in_.size - in_.pos); }

  private:
    ByteSource& source_;
    InputBuffer input_;
    ZSTD_DCtx* context_;
    ZSTD_inBuffer in_ = {nullptr, 0, 0};
    bool atFrameEnd_ = true;  // an empty file has no frames to finish
    bool ended_ = false;
};

class ZstdEncoder : public Encoder {
  public:
    ZstdEncoder(ByteSink& sink, unsigned threads)
        : sink_(sink), context_(ZSTD_createCCtx()), out_(std::size_t{1} << 20) {
        if (context_ == nullptr)
            throw Error(Error::Kind::Io, "zstd: Cannot allocate memory");
        ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, 3);
        ZSTD_CCtx_setParameter(context_, ZSTD_c_checksumFlag, 1);
        // Workers also take compression off the caller's thread, which reads the medium.
        ZSTD_CCtx_setParameter(context_, ZSTD_c_nbWorkers, static_cast<int>(Threads(threads)));
    }
    ~ZstdEncoder() override { ZSTD_freeCCtx(context_); }

    void Write(const void* data, std::size_t length) override {
        ZSTD_inBuffer input = {data, length, 0};
        while (input.pos < input.size)
            Run(input, ZSTD_e_continue);
    }

    void Finish() override {
        ZSTD_inBuffer input = {nullptr, 0, 0};
        while (Run(input, ZSTD_e_end) != 0) {
        }
    }

  private:
    std::size_t Run(ZSTD_inBuffer& input, ZSTD_EndDirective mode) {
        ZSTD_outBuffer output = {out_.data(), out_.size(), 0};
        const std::size_t ret = ZSTD_compressStream2(context_, &output, &input, mode);
        if (ZSTD_isError(ret))
            throw Error(Error::Kind::Io, std::string("zstd: ") + ZSTD_getErrorName(ret));
        if (output.pos > 0)
            sink_.Write(out_.data(), output.pos);
        return ret;
    }

    ByteSink& sink_;
    ZSTD_CCtx* context_;
    std::vector<std::uint8_t> out_;
};

}  // namespace

std::unique_ptr<Decoder> OpenZstdDecoder(ByteSource& source) {
    return std::make_unique<ZstdDecoder>(source);
}

std::unique_ptr<Encoder> OpenZstdEncoder(ByteSink& sink, unsigned threads) {
    return std::make_unique<ZstdEncoder>(sink, threads);
}

}  // namespace codecs::detail
