// A back-up written compressed (zstd, xz, gzip) as the target of a back-up job: sectors are
// written front to back and Flush ends the stream and makes the file durable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "codecs/Codecs.h"
#include "device/RawDisk.h"

class CompressedTargetFile : public RawDiskBase {
  public:
    // Creates (or empties) `path`, nobody else may open it meanwhile. `format` is Zstd, Xz or
    // Gzip.
    CompressedTargetFile(const std::string& path, codecs::Format format);
    ~CompressedTargetFile() override;

    // The sectors written so far.
    std::uint64_t GetSectorCount() override;
    bool IsOpen() override;
    // A compressed target is only written; the back-up's check reopens the file as an image.
    std::unique_ptr<BYTE[]> ReadSectors(std::uint64_t first, std::uint64_t end) override;
    // Only front to back: `first` must be where the previous write ended.
    bool WriteSectors(const BYTE* buffer, std::uint64_t first, std::uint64_t end) override;
    // Ends the compressed stream (nothing can be written after it) and makes the file durable.
    bool Flush() override;
    std::string FailureCause() const override { return cause_; }
    bool ReadBackIndependent() override { return IsReadBackIndependent(fileHandle_); }

    codecs::Format Format() const { return format_; }

  private:
    class FileSink;

    bool Fail(const std::string& cause);

    HANDLE fileHandle_ = nullptr;
    codecs::Format format_;
    std::unique_ptr<FileSink> sink_;
    std::unique_ptr<codecs::Encoder> encoder_;
    std::uint64_t position_ = 0;
    bool failed_ = false;
    bool finished_ = false;
    std::string cause_;
};
