// A compressed image (xz, gzip, zstd, bzip2, zip) as the source of a write job: a stream that is
// decoded on a thread of its own, a few buffers ahead of the job, and read front to back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codecs/Codecs.h"
#include "device/RawDisk.h"

class CompressedImageFile : public RawDiskBase {
  public:
    // Takes over `file`, an image opened for reading in `format`. Reads the container's index or
    // directory for the image's size where it records one; a damaged one, or a size no file of
    // this length can hold, leaves the image not open.
    CompressedImageFile(HANDLE file, codecs::Format format);
    ~CompressedImageFile() override;

    // Exact (rounded up to whole sectors) when the length is known; otherwise an estimate from
    // the compressed size for progress, never below what has been read.
    std::uint64_t GetSectorCount() override;
    // False when the file is no usable image (a zip with several images, an image compressed
    // twice, a damaged index, ...): FailureCause says why.
    bool IsOpen() override;

    // Starts decoding and waits for the first decoded bytes, so that a file that cannot be
    // decoded from its start fails before a job touches anything. False (FailureCause says why)
    // on damage; the image is then no longer open.
    bool ReadHead();
    // The first decoded bytes (up to 4 KiB; fewer only for a shorter image, none for an empty
    // one) once ReadHead has succeeded.
    const std::vector<std::uint8_t>& Head() const { return head_; }
    // Only front to back: `first` must be where the previous read ended. Damage that the decoder
    // finds right after the sectors read (a failed final check) fails the read that returns them.
    std::unique_ptr<BYTE[]> ReadSectors(std::uint64_t first, std::uint64_t end) override;
    bool WriteSectors(const BYTE* buffer, std::uint64_t first, std::uint64_t end) override;
    // Before anything is read: keeps what the reads from the start yield, up to `bytes`, so that
    // the start can be read once more (ReadStartAgain) without decoding it twice.
    bool KeepStart(std::uint64_t bytes);
    // Back to the start: the kept sectors are yielded again, as much of them as the stream held
    // when it ended among them, then the stream goes on where it had got to. False when the reads
    // since KeepStart were not all kept.
    bool ReadStartAgain();
    bool Flush() override;

    bool IsLengthKnown() override;
    bool HasMoreData() override;
    double ConsumedFraction() override;
    std::string FailureCause() const override { return cause_; }

    codecs::Format Format() const { return format_; }

  private:
    class FileSource;

    bool Fail(const std::string& cause);
    bool Fail(const codecs::Error& error);
    // The decoder's failure in the user's terms: damaged, or ending early, with the format and
    // where in the file it was found.
    std::string Explain(const codecs::Error& error) const;
    bool StartDecoding();
    // The decoded stream, the head that ReadHead kept first. Throws codecs::Error.
    std::size_t ReadDecoded(std::uint8_t* out, std::size_t length);
    bool MoreDecoded();
    std::unique_ptr<BYTE[]> ReadKept(std::uint64_t first, std::uint64_t end);
    // After the recorded size has been read: the stream must end there, its checks passed.
    bool CheckRecordedEnd();
    // After a full read of a stream of unknown length: whether it goes on, or ends, cleanly.
    bool LookPastFullRead();

    HANDLE fileHandle_ = nullptr;
    codecs::Format format_;
    std::unique_ptr<FileSource> source_;
    std::unique_ptr<codecs::Decoder> decoder_;  // until the decoding thread takes it
    std::unique_ptr<codecs::DecodeAhead> ahead_;
    bool usable_ = false;
    bool failed_ = false;
    bool lengthKnown_ = false;
    std::uint64_t size_ = 0;        // bytes, when known
    std::uint64_t delivered_ = 0;   // bytes handed out so far
    std::uint64_t position_ = 0;    // the sector the next read must start at
    std::uint64_t yieldedEnd_ = 0;  // the sector after the last one a read yielded
    bool ended_ = false;            // the stream has been read to its end, every check passed
    std::string cause_;
    std::vector<std::uint8_t> head_;
    std::size_t headRead_ = 0;        // of head_, handed out already
    std::uint64_t keepBytes_ = 0;     // KeepStart's limit while the start is being kept
    std::vector<BYTE> kept_;          // the start as the reads yielded it
    std::uint64_t keptEnd_ = 0;       // the sector after the kept ones, while they are read again
    std::uint64_t keptYieldEnd_ = 0;  // the sector after the last kept one the stream held
    bool readingKept_ = false;
};
