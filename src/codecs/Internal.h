// Shared by the format implementations; not part of the library's interface.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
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

// A Deflate64 stream (zip method 9), read in pieces.
class Deflate64Stream {
  public:
    // The next raw bytes of the stream in `*data`, their count as the result; 0 at its end. Called
    // on the stream's own thread, one call at a time; the bytes stay valid until the next call.
    // May throw Error, which the reader gets.
    using Input = std::function<std::size_t(const std::uint8_t** data)>;
    // `name`: the entry's, for the texts of its failures.
    Deflate64Stream(Input input, std::string name);
    ~Deflate64Stream();  // stops the stream's thread, even in the middle of the stream
    Deflate64Stream(const Deflate64Stream&) = delete;
    Deflate64Stream& operator=(const Deflate64Stream&) = delete;

    // Like Decoder::Read: fewer than `capacity` bytes only at the stream's end. Throws Error.
    std::size_t Read(std::uint8_t* out, std::size_t capacity);

  private:
    struct State;
    std::unique_ptr<State> state_;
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
