// Shared by the format implementations; not part of the library's interface.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "codecs/Codecs.h"

namespace codecs::detail {

// Sequential reading of the compressed file in large pieces, for decoders that take their input
// in whatever amounts they like.
class InputBuffer {
  public:
    explicit InputBuffer(ByteSource& source, std::size_t size = std::size_t{1} << 20)
        : source_(source), buffer_(size) {}

    // Reads the next piece; false at the end of the file.
    bool Refill() {
        const std::size_t got = source_.ReadAt(offset_, buffer_.data(), buffer_.size());
        offset_ += got;
        data_ = buffer_.data();
        available_ = got;
        ended_ = got < buffer_.size();
        return got > 0;
    }
    bool Ended() const { return ended_ && available_ == 0; }
    // File offset just past what has been read.
    std::uint64_t Offset() const { return offset_; }

    const std::uint8_t* data_ = nullptr;
    std::size_t available_ = 0;

  private:
    ByteSource& source_;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t offset_ = 0;
    bool ended_ = false;
};

// Worker threads for the multi-threaded codecs: one per core.
unsigned Threads(unsigned wanted);

// Whether what remains after a complete gzip member or bzip2 stream is only zeros (padding that
// the standard tools accept); consumes them. Reads further input as needed.
bool SkipZeroPadding(InputBuffer& input);

std::unique_ptr<Decoder> OpenXzDecoder(ByteSource& source);
std::unique_ptr<Decoder> OpenGzipDecoder(ByteSource& source);
std::unique_ptr<Decoder> OpenZstdDecoder(ByteSource& source);
std::unique_ptr<Decoder> OpenBzip2Decoder(ByteSource& source);
std::unique_ptr<Decoder> OpenZipDecoder(ByteSource& source);

std::unique_ptr<Encoder> OpenXzEncoder(ByteSink& sink, unsigned threads);
std::unique_ptr<Encoder> OpenGzipEncoder(ByteSink& sink);
std::unique_ptr<Encoder> OpenZstdEncoder(ByteSink& sink, unsigned threads);

}  // namespace codecs::detail
