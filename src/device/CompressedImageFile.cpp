#include "device/CompressedImageFile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "device/CompressedIo.h"

// The compressed file through the Win32 calls, so that the device runs on every platform layer.
// Used by one thread at a time: the job's while the image is opened, then the decoding thread.
class CompressedImageFile::FileSource : public codecs::ByteSource {
  public:
    explicit FileSource(HANDLE file) : file_(file) {
        LARGE_INTEGER length;
        if (!GetFileSizeEx(file_, &length))
            throw codecs::Error(codecs::Error::Kind::Io,
                                "reading the image failed: " + ReportAndDescribeLastError());
        size_ = static_cast<std::uint64_t>(length.QuadPart);
    }

    std::uint64_t Size() override { return size_; }

    std::size_t ReadAt(std::uint64_t offset, void* data, std::size_t length) override {
        if (offset >= size_)
            return 0;
        length = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
        LONG high = static_cast<LONG>(offset >> 32);
        if (SetFilePointer(file_, static_cast<LONG>(offset & 0xFFFFFFFFu), &high, FILE_BEGIN) ==
                INVALID_SET_FILE_POINTER &&
            GetLastError() != ERROR_SUCCESS)
            Fail();
        auto* bytes = static_cast<BYTE*>(data);
        std::size_t total = 0;
        while (total < length) {
            DWORD got = 0;
            if (!ReadFile(file_, bytes + total, static_cast<DWORD>(length - total), &got, nullptr))
                Fail();
            if (got == 0)
                break;  // the file shrank under us: the decoder reports the data as cut short
            total += got;
        }
        return total;
    }

  private:
    [[noreturn]] static void Fail() {
        throw codecs::Error(codecs::Error::Kind::Io,
                            "reading the image failed: " + ReportAndDescribeLastError());
    }

    HANDLE file_;
    std::uint64_t size_ = 0;
};

namespace {

// No format packs more than some ten thousand bytes into one (zstd's run-length blocks come
// closest, at 32768); a larger recorded size is damage, never an image too large for the medium.
constexpr std::uint64_t kMaxRatio = std::uint64_t{1} << 16;

constexpr std::size_t kHeadBytes = 4096;

// "3.2 MB": how large a file is, as a file manager shows it.
std::string ShortSize(std::uint64_t bytes) {
    static const char* const units[] = {"bytes", "kB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1000 && unit < 4) {
        value /= 1000;
        ++unit;
    }
    char text[32];
    if (unit == 0)
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    else
        std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

}  // namespace

CompressedImageFile::CompressedImageFile(HANDLE file, codecs::Format format)
    : fileHandle_(file), format_(format) {
    try {
        source_ = std::make_unique<FileSource>(fileHandle_);
        decoder_ = codecs::OpenDecoder(format_, *source_);
        if (auto size = decoder_->RecordedSize()) {
            if (*size / kMaxRatio > source_->Size())
                throw codecs::Error(codecs::Error::Kind::Damaged,
                                    std::string(codecs::FormatName(format_)) + ": it records " +
                                        std::to_string(*size) + " bytes of data, more than " +
                                        ShortSize(source_->Size()) + " can hold");
            lengthKnown_ = true;
            size_ = *size;
        }
        usable_ = true;
    } catch (const codecs::Error& e) {
        usable_ = false;
        cause_ = Explain(e);
    }
}

CompressedImageFile::~CompressedImageFile() {
    ahead_.reset();  // joins the decoding thread, the file's last user
    decoder_.reset();
    source_.reset();
    CloseHandle(fileHandle_);
    handle = nullptr;
}

bool CompressedImageFile::IsOpen() {
    return fileHandle_ != nullptr && fileHandle_ != INVALID_HANDLE_VALUE && usable_;
}

bool CompressedImageFile::IsLengthKnown() {
    return lengthKnown_;
}

std::uint64_t CompressedImageFile::GetSectorCount() {
    if (sectorSize == 0) {
        std::fputs("Sector size can not be 0\n", stdout);
        std::fflush(stdout);
        return ~std::uint64_t{0};
    }
    if (lengthKnown_)
        return size_ / sectorSize + (size_ % sectorSize != 0 ? 1 : 0);
    // Disk images compress about 3:1; progress follows the compressed bytes anyway.
    const std::uint64_t estimate = source_ ? source_->Size() * 3 / sectorSize : 0;
    return std::max(estimate, position_);
}

bool CompressedImageFile::Fail(const std::string& cause) {
    failed_ = true;
    cause_ = cause;
    return false;
}

bool CompressedImageFile::Fail(const codecs::Error& error) {
    return Fail(Explain(error));
}

std::string CompressedImageFile::Explain(const codecs::Error& error) const {
    switch (error.kind()) {
        case codecs::Error::Kind::Damaged: {
            // The decoder has stopped where it found the damage, give or take its input buffer.
            std::string where;
            if (ahead_)
                where = ", at byte " + std::to_string(ahead_->Consumed());
            return std::string("The image file is damaged (") + error.what() + where + ")";
        }
        case codecs::Error::Kind::Truncated:
            return std::string("The image file ends early (") + codecs::FormatName(format_) +
                   ", after " + ShortSize(source_ ? source_->Size() : 0) + ")";
        default:
            return error.what();
    }
}

bool CompressedImageFile::ReadHead() {
    if (!StartDecoding())
        return false;
    head_.resize(kHeadBytes);
    try {
        head_.resize(ahead_->Read(head_.data(), head_.size()));
    } catch (const codecs::Error& e) {
        head_.clear();
        usable_ = false;
        return Fail(e);
    }
    if (lengthKnown_ && head_.size() < std::min<std::uint64_t>(size_, kHeadBytes)) {
        usable_ = false;
        return Fail(std::string("The image file is damaged (") + codecs::FormatName(format_) +
                    ": the data ends before the size its container records)");
    }
    return true;
}

std::size_t CompressedImageFile::ReadDecoded(std::uint8_t* out, std::size_t length) {
    std::size_t got = 0;
    if (headRead_ < head_.size()) {
        got = std::min(length, head_.size() - headRead_);
        std::memcpy(out, head_.data() + headRead_, got);
        headRead_ += got;
    }
    if (got < length)
        got += ahead_->Read(out + got, length - got);
    return got;
}

bool CompressedImageFile::MoreDecoded() {
    return headRead_ < head_.size() || ahead_->MoreData();
}

bool CompressedImageFile::StartDecoding() {
    if (failed_ || !usable_)
        return false;
    if (!ahead_)
        ahead_ = std::make_unique<codecs::DecodeAhead>(std::move(decoder_));
    return true;
}

std::unique_ptr<BYTE[]> CompressedImageFile::ReadSectors(std::uint64_t first, std::uint64_t end) {
    lastYield_ = 0;
    if (!StartDecoding())
        return nullptr;
    if (readingKept_) {
        if (first != position_ || end < first) {
            Fail("a compressed image can only be read from front to back");
            return nullptr;
        }
        return ReadKept(first, end);
    }
    if (ended_ && !lengthKnown_ && first >= yieldedEnd_ && end >= first) {
        // Past the end of a stream of unknown length: nothing more, wherever the caller goes on.
        std::unique_ptr<BYTE[]> zeros(new BYTE[(end - first) * sectorSize]());
        return zeros;
    }
    if (first != position_ || end < first) {
        Fail("a compressed image can only be read from front to back");
        return nullptr;
    }
    const std::uint64_t bytes = (end - first) * sectorSize;
    std::unique_ptr<BYTE[]> buffer(new BYTE[bytes]);
    std::uint64_t want = bytes;
    if (lengthKnown_)
        want = std::min(want, size_ - std::min(size_, delivered_));
    std::size_t got = 0;
    try {
        got = ended_ ? 0 : ReadDecoded(buffer.get(), want);
    } catch (const codecs::Error& e) {
        Fail(e);
        return nullptr;
    }
    delivered_ += got;
    if (got < want) {
        ended_ = true;
        if (lengthKnown_) {
            Fail(std::string("The image file is damaged (") + codecs::FormatName(format_) +
                 ": the data ends before the size its container records)");
            return nullptr;
        }
    }
    if (lengthKnown_ && delivered_ == size_ && !ended_ && !CheckRecordedEnd())
        return nullptr;
    if (!lengthKnown_ && !ended_ && !LookPastFullRead())
        return nullptr;
    std::memset(buffer.get() + got, 0, bytes - got);
    position_ = end;
    lastYield_ = lengthKnown_ ? end - first : (got + sectorSize - 1) / sectorSize;
    yieldedEnd_ = first + lastYield_;
    if (kept_.size() < keepBytes_)
        kept_.insert(kept_.end(), buffer.get(), buffer.get() + bytes);
    return buffer;
}

bool CompressedImageFile::KeepStart(std::uint64_t bytes) {
    if (position_ != 0 || failed_ || readingKept_)
        return false;
    keepBytes_ = bytes;
    kept_.clear();
    kept_.reserve(static_cast<std::size_t>(bytes));
    return true;
}

bool CompressedImageFile::ReadStartAgain() {
    const bool whole = keepBytes_ > 0 && kept_.size() == position_ * sectorSize;
    keepBytes_ = 0;
    if (!whole || failed_) {
        kept_ = {};
        return false;
    }
    keptEnd_ = position_;
    keptYieldEnd_ = std::min(yieldedEnd_, keptEnd_);
    readingKept_ = keptEnd_ > 0;
    position_ = 0;
    return true;
}

std::unique_ptr<BYTE[]> CompressedImageFile::ReadKept(std::uint64_t first, std::uint64_t end) {
    const std::uint64_t upTo = std::min(end, keptEnd_);
    std::unique_ptr<BYTE[]> buffer(new BYTE[(end - first) * sectorSize]);
    std::memcpy(buffer.get(), kept_.data() + first * sectorSize, (upTo - first) * sectorSize);
    // A stream of unknown length may have ended among the kept sectors; the zeros after its end
    // were kept, but are no data.
    std::uint64_t yielded = std::min(upTo, keptYieldEnd_) - std::min(first, keptYieldEnd_);
    position_ = upTo;
    if (upTo == keptEnd_) {
        readingKept_ = false;
        kept_ = {};
    }
    if (end > upTo) {
        // A read across the end of the kept start goes on in the stream.
        auto rest = ReadSectors(upTo, end);
        if (!rest)
            return nullptr;
        std::memcpy(buffer.get() + (upTo - first) * sectorSize, rest.get(),
                    (end - upTo) * sectorSize);
        yielded += lastYield_;
    }
    lastYield_ = yielded;
    yieldedEnd_ = first + yielded;
    return buffer;
}

bool CompressedImageFile::CheckRecordedEnd() {
    // The last block's checksum is verified only as the decoder reaches the stream's end; the
    // data is trusted once it has.
    try {
        if (MoreDecoded())
            return Fail(std::string("The image file is damaged (") + codecs::FormatName(format_) +
                        ": the data runs past the size its container records)");
    } catch (const codecs::Error& e) {
        return Fail(e);
    }
    ended_ = true;
    return true;
}

bool CompressedImageFile::LookPastFullRead() {
    // Damage right after the data just read (a bad trailer, bytes after the stream) must fail
    // this read: a job whose medium this read fills may never read again. The decoder runs
    // ahead anyway, so this waits only where the next piece would be waited for next.
    try {
        if (!MoreDecoded())
            ended_ = true;
    } catch (const codecs::Error& e) {
        return Fail(e);
    }
    return true;
}

bool CompressedImageFile::HasMoreData() {
    if (!StartDecoding())
        return false;
    if (ended_)
        return false;
    try {
        if (MoreDecoded())
            return true;
    } catch (const codecs::Error& e) {
        return Fail(e);
    }
    ended_ = true;
    return false;
}

double CompressedImageFile::ConsumedFraction() {
    if (!source_ || source_->Size() == 0)
        return -1;
    if (ended_)
        return 1;
    if (!ahead_)
        return 0;
    return std::min(1.0,
                    static_cast<double>(ahead_->Consumed()) / static_cast<double>(source_->Size()));
}

bool CompressedImageFile::WriteSectors(const BYTE*, std::uint64_t, std::uint64_t) {
    cause_ = "a compressed image is only read";
    return false;
}

bool CompressedImageFile::Flush() {
    cause_ = "a compressed image is only read";
    return false;
}
