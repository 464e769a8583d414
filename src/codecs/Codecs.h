// Compressed image formats: telling them apart by their first bytes, decoding them as a stream,
// and encoding back-ups. Plain C++ over byte buffers; the formats' own libraries do the work
// behind this header, which names none of them, so code above it stays portable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace codecs {

enum class Format { Raw, Xz, Gzip, Zstd, Bzip2, Zip };

// How many leading bytes DetectFormat wants to see (fewer are fine for a short file).
constexpr std::size_t kMagicBytes = 16;

// The format whose signature starts `head`; Raw for anything else.
Format DetectFormat(const void* head, std::size_t length);

// "xz", "gzip", "zstd", "bzip2", "zip", "raw".
const char* FormatName(Format format);

// The format a back-up named `name` is written in: by its extension (".zst", ".xz", ".gz",
// any case), else Raw.
Format TargetFormatForName(const std::string& name);

// What the name of an image to write says about its format, by its last extension (any case):
// Raw for an image's name (".img", ".iso", ".raw", ".bin"), the format of a compression suffix
// (".xz", ".gz", ".zst", ".bz2", ".zip"), nothing for any other name, whose first bytes decide.
std::optional<Format> FormatForImageName(const std::string& name);

// The suffix that names `format` (".xz", ".gz", ".zst", ".bz2", ".zip"); "" for Raw.
const char* FormatSuffix(Format format);

// Whether `head`, the first bytes of an image as it would be written, is a tar archive (the
// "ustar" magic at byte 257): its members would land on the medium with their headers.
bool IsTarArchive(const void* head, std::size_t length);

// A failure while decoding or encoding. `what()` is the English reason, prefixed with the format
// ("xz: Compressed data is corrupt").
class Error : public std::runtime_error {
  public:
    enum class Kind {
        Damaged,    // the data is corrupt, or contradicts what its container records
        Truncated,  // the data ends before the stream or archive is complete
        Unusable,   // intact, but not something we can write (several images in a zip, ...)
        Io,         // reading or writing the file itself failed
    };
    Error(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

  private:
    Kind kind_;
};

// The compressed file, read at any position (containers keep their index at the end).
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t Size() = 0;
    // Bytes read into `data`: fewer than `length` only at the end of the file. Throws Error (Io)
    // when the read fails.
    virtual std::size_t ReadAt(std::uint64_t offset, void* data, std::size_t length) = 0;
};

// Where an encoder puts its output, in order. Throws Error (Io) when the write fails.
class ByteSink {
  public:
    virtual ~ByteSink() = default;
    virtual void Write(const void* data, std::size_t length) = 0;
};

// A decompressing stream. Single-threaded: one caller at a time.
class Decoder {
  public:
    virtual ~Decoder() = default;
    // The uncompressed size the container records, or nothing when it records none (gzip,
    // bzip2, a zstd frame without its content size). May read the file's index; throws Error.
    virtual std::optional<std::uint64_t> RecordedSize() = 0;
    // Fills `out` as far as the stream goes: fewer than `capacity` bytes only at its end, 0 once
    // it has ended, and only after every checksum of the stream has been verified. Throws Error
    // on damaged data; what came before the failed check may already have been returned, so the
    // data is good only once Read has returned 0.
    virtual std::size_t Read(std::uint8_t* out, std::size_t capacity) = 0;
    // Compressed bytes consumed so far.
    virtual std::uint64_t Consumed() const = 0;
};

// A decoder for `format` (not Raw) over `source`, which must outlive it. Throws Error: a zip
// whose image cannot be chosen, or whose directory cannot be read.
std::unique_ptr<Decoder> OpenDecoder(Format format, ByteSource& source);

// A compressing stream for a back-up. Finish ends the stream; nothing may follow it.
class Encoder {
  public:
    virtual ~Encoder() = default;
    virtual void Write(const void* data, std::size_t length) = 0;
    virtual void Finish() = 0;
};

// An encoder for `format` (Zstd, Xz or Gzip) writing into `sink`, which must outlive it. zstd
// and xz use `threads` workers (0: one per core).
std::unique_ptr<Encoder> OpenEncoder(Format format, ByteSink& sink, unsigned threads = 0);

// Runs a decoder on a thread of its own, a few buffers ahead of its reader, so that decoding
// and writing the medium overlap. Memory: `depth` + 2 buffers of `bufferBytes` (queued, being
// filled, being read). Small buffers let the medium start early and finish soon after the
// decoder: the first write waits for one buffer, and the last follows it by one.
class DecodeAhead {
  public:
    DecodeAhead(std::unique_ptr<Decoder> decoder, std::size_t bufferBytes = std::size_t{1} << 20,
                int depth = 12);
    ~DecodeAhead();  // stops the thread, even in the middle of the stream
    DecodeAhead(const DecodeAhead&) = delete;
    DecodeAhead& operator=(const DecodeAhead&) = delete;

    // Like Decoder::Read; rethrows the decoder's Error once the data before it has been read.
    std::size_t Read(std::uint8_t* out, std::size_t length);
    // Whether data follows what has been read; waits for the decoder to tell. Throws its Error.
    bool MoreData();
    // Compressed bytes the decoder has consumed (it runs ahead of the reader).
    std::uint64_t Consumed() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace codecs
