// xz: liblzma's multi-threaded decoder, so that files made of several blocks (xz -T0) decode on
// every core; single-block files decode as fast as the plain decoder.
#include <lzma.h>

#include <string>
#include <vector>

#include "codecs/Internal.h"

namespace codecs::detail {

namespace {

// Threads may hold this much between them; past it the decoder works on one thread instead of
// failing, so that memory stays bounded whatever the block size.
constexpr std::uint64_t kThreadingMemory = std::uint64_t{128} << 20;
// On one thread the decoder holds the dictionary the file names, 64 MiB for xz -9. Past this the
// file is refused before it is decoded: a dictionary this large is no image any preset makes,
// and a small file can name one and fill it with zeros.
constexpr std::uint64_t kMemoryLimit = std::uint64_t{256} << 20;
// The index is read whole to learn the image's size, some 16 bytes a block: 32 MiB hold two
// million blocks, a 2 TB image in the smallest blocks xz -T makes (1 MiB). liblzma refuses an
// index that claims more before it reads a record of it; one record takes two bytes of the file,
// so without this bound 60 MB of them took 400 MB.
constexpr std::uint64_t kIndexMemory = std::uint64_t{32} << 20;

// xz's own texts for liblzma's results.
const char* Text(lzma_ret ret) {
    switch (ret) {
        case LZMA_MEM_ERROR:
            return "Cannot allocate memory";
        case LZMA_MEMLIMIT_ERROR:
            return "Memory usage limit reached";
        case LZMA_FORMAT_ERROR:
            return "File format not recognized";
        case LZMA_OPTIONS_ERROR:
            return "Unsupported options";
        case LZMA_DATA_ERROR:
            return "Compressed data is corrupt";
        case LZMA_BUF_ERROR:
            return "Unexpected end of input";
        case LZMA_UNSUPPORTED_CHECK:
            return "Unsupported type of integrity check";
        default:
            return "Internal error (bug)";
    }
}

[[noreturn]] void Fail(lzma_ret ret) {
    if (ret == LZMA_MEMLIMIT_ERROR) {
        throw Error(Error::Kind::Unusable, "xz: its dictionary needs more than the " +
                                               std::to_string(kMemoryLimit >> 20) +
                                               " MiB of memory an image is given");
    }
    auto kind = Error::Kind::Damaged;
    if (ret == LZMA_MEM_ERROR || ret == LZMA_MEMLIMIT_ERROR || ret == LZMA_OPTIONS_ERROR ||
        ret == LZMA_UNSUPPORTED_CHECK)
        kind = Error::Kind::Unusable;
    else if (ret == LZMA_BUF_ERROR)
        kind = Error::Kind::Truncated;
    throw Error(kind, std::string("xz: ") + Text(ret));
}

class XzDecoder : public Decoder {
  public:
    explicit XzDecoder(ByteSource& source) : source_(source), input_(source) {
        lzma_mt mt = {};
        mt.flags = LZMA_CONCATENATED;  // as xz -d: streams one after another are one file
        mt.threads = Threads(0);
        mt.timeout = 0;
        mt.memlimit_threading = kThreadingMemory;
        mt.memlimit_stop = kMemoryLimit;
        if (lzma_ret ret = lzma_stream_decoder_mt(&stream_, &mt); ret != LZMA_OK)
            Fail(ret);
    }
    ~XzDecoder() override { lzma_end(&stream_); }

    std::optional<std::uint64_t> RecordedSize() override {
        // The index at the end of every stream records its size; liblzma finds and sums them.
        lzma_stream info = LZMA_STREAM_INIT;
        lzma_index* index = nullptr;
        const std::uint64_t fileSize = source_.Size();
        lzma_ret ret = lzma_file_info_decoder(&info, &index, kIndexMemory, fileSize);
        std::vector<std::uint8_t> buffer(std::size_t{64} << 10);
        std::uint64_t offset = 0;
        while (ret == LZMA_OK) {
            if (info.avail_in == 0) {
                const std::size_t got = source_.ReadAt(offset, buffer.data(), buffer.size());
                offset += got;
                info.next_in = buffer.data();
                info.avail_in = got;
            }
            ret = lzma_code(&info, offset >= fileSize ? LZMA_FINISH : LZMA_RUN);
            if (ret == LZMA_SEEK_NEEDED) {
                offset = info.seek_pos;
                info.avail_in = 0;
                ret = LZMA_OK;
            }
        }
        lzma_end(&info);
        if (ret != LZMA_STREAM_END) {
            if (index != nullptr)
                lzma_index_end(index, nullptr);
            if (ret == LZMA_MEMLIMIT_ERROR)
                throw Error(Error::Kind::Unusable,
                            "xz: the index lists more blocks than an image's file has (reading it "
                            "would take more than " +
                                std::to_string(kIndexMemory >> 20) + " MiB)");
            if (ret == LZMA_DATA_ERROR || ret == LZMA_MEM_ERROR)
                throw Error(Error::Kind::Damaged, "xz: the index does not match the data");
            Fail(ret);
        }
        const std::uint64_t size = lzma_index_uncompressed_size(index);
        lzma_index_end(index, nullptr);
        return size;
    }

    std::size_t Read(std::uint8_t* out, std::size_t capacity) override {
        stream_.next_out = out;
        stream_.avail_out = capacity;
        while (stream_.avail_out > 0 && !ended_) {
            if (stream_.avail_in == 0 && !input_.Ended()) {
                input_.Refill();
                stream_.next_in = input_.data_;
                stream_.avail_in = input_.available_;
            }
            const lzma_ret ret = lzma_code(&stream_, input_.Ended() ? LZMA_FINISH : LZMA_RUN);
            if (ret == LZMA_STREAM_END)
                ended_ = true;
            else if (ret != LZMA_OK)
                Fail(ret);
        }
        return capacity - stream_.avail_out;
    }

    std::uint64_t Consumed() const override { return input_.Offset() - stream_.avail_in; }

  private:
    ByteSource& source_;
    InputBuffer input_;
    lzma_stream stream_ = LZMA_STREAM_INIT;
    bool ended_ = false;
};

class XzEncoder : public Encoder {
  public:
    XzEncoder(ByteSink& sink, unsigned threads) : sink_(sink), out_(std::size_t{1} << 20) {
        lzma_mt mt = {};
        mt.threads = Threads(threads);
        // Preset 2: most of what xz gains on disk images at a fraction of -6's time.
        mt.preset = 2;
        mt.check = LZMA_CHECK_CRC64;
        mt.timeout = 0;
        if (lzma_ret ret = lzma_stream_encoder_mt(&stream_, &mt); ret != LZMA_OK)
            Fail(ret);
    }
    ~XzEncoder() override { lzma_end(&stream_); }

    void Write(const void* data, std::size_t length) override {
        stream_.next_in = static_cast<const std::uint8_t*>(data);
        stream_.avail_in = length;
        Run(LZMA_RUN);
    }
    void Finish() override { Run(LZMA_FINISH); }

  private:
    void Run(lzma_action action) {
        for (;;) {
            stream_.next_out = out_.data();
            stream_.avail_out = out_.size();
            const lzma_ret ret = lzma_code(&stream_, action);
            if (ret != LZMA_OK && ret != LZMA_STREAM_END)
                Fail(ret);
            const std::size_t produced = out_.size() - stream_.avail_out;
            if (produced > 0)
                sink_.Write(out_.data(), produced);
            if (ret == LZMA_STREAM_END)
                return;
            if (action == LZMA_RUN && stream_.avail_in == 0 && stream_.avail_out > 0)
                return;
        }
    }

    ByteSink& sink_;
    std::vector<std::uint8_t> out_;
    lzma_stream stream_ = LZMA_STREAM_INIT;
};

}  // namespace

std::unique_ptr<Decoder> OpenXzDecoder(ByteSource& source) {
    return std::make_unique<XzDecoder>(source);
}

std::unique_ptr<Encoder> OpenXzEncoder(ByteSink& sink, unsigned threads) {
    return std::make_unique<XzEncoder>(sink, threads);
}

}  // namespace codecs::detail
