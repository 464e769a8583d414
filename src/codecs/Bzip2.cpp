// bzip2: several streams one after another (as lbzip2 and cat make them), each block and each
// stream checked against its CRC by libbz2.
#include <bzlib.h>

#include <algorithm>
#include <string>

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

}  // namespace

std::unique_ptr<Decoder> OpenBzip2Decoder(ByteSource& source) {
    return std::make_unique<Bzip2Decoder>(source);
}

}  // namespace codecs::detail
