/*
 * Writes sectors, given front to back, into a compressed file. WriteSectors hands them to the
 * encoder, whose output goes to the sink, and the sink passes it to WriteFile one block at a time.
 * Flush must come last: it ends the stream, writes out the sink's partly filled block and only
 * then flushes the file. Errors of the codecs are caught in the constructor, WriteSectors and
 * Flush and kept as text in cause_; failed_ then refuses further writes and flushes.
 */
#include "device/CompressedTargetFile.h"

#include <cstring>
#include <vector>

#include "device/CompressedIo.h"

// The encoder's output, gathered into large blocks: the file layer writes a back-up with direct
// I/O only where writes are whole aligned blocks, and only the stream's last piece is not.
class CompressedTargetFile::FileSink : public codecs::ByteSink {
  public:
    explicit FileSink(HANDLE file) : file_(file), block_(kBlock) {}

    // A full block is drained at once, so there is room for at least one byte on entry. With 3 MiB
    // held, a piece of 2 MiB fills the block with its first half, drains it and leaves 1 MiB held.
    void Write(const void* data, std::size_t length) override {
        const auto* bytes = static_cast<const BYTE*>(data);
        while (length > 0) {
            const std::size_t n = std::min(length, kBlock - filled_);
            std::memcpy(block_.data() + filled_, bytes, n);
            filled_ += n;
            bytes += n;
            length -= n;
            if (filled_ == kBlock)
                Drain();
        }
    }

    // A short write counts as a failure even where WriteFile reports success. The block is emptied
    // only after a complete write; when nothing is held, no write is made.
    void Drain() {
        if (filled_ == 0)
            return;
        DWORD written = 0;
        if (!WriteFile(file_, block_.data(), static_cast<DWORD>(filled_), &written, nullptr) ||
            written != filled_)
            throw codecs::Error(codecs::Error::Kind::Io,
                                "writing the back-up failed: " + ReportAndDescribeLastError());
        filled_ = 0;
    }

  private:
    static constexpr std::size_t kBlock = std::size_t{4} << 20;
    HANDLE file_;
    std::vector<BYTE> block_;
    std::size_t filled_ = 0;
};

CompressedTargetFile::CompressedTargetFile(const std::string& path, codecs::Format format)
    : format_(format) {
    // FILE_SHARE_DELETE still lets the file be renamed or deleted while it is open.
    HANDLE opened = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                                CREATE_ALWAYS, 0, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        cause_ = ReportAndDescribeLastError();
        return;
    }
    fileHandle_ = opened;
    // The encoder is given the sink by reference, so the sink is made first and destroyed last. If
    // either step throws, encoder_ stays null and IsOpen answers false, although the file itself
    // is open.
    try {
        sink_ = std::make_unique<FileSink>(fileHandle_);
        encoder_ = codecs::OpenEncoder(format_, *sink_);
    } catch (const codecs::Error& e) {
        Fail(e.what());
    }
}

CompressedTargetFile::~CompressedTargetFile() {
    encoder_.reset();  // stops its workers before the file goes
    sink_.reset();
    CloseHandle(fileHandle_);
    handle = nullptr;
}

bool CompressedTargetFile::IsOpen() {
    return fileHandle_ != nullptr && encoder_ != nullptr;
}

std::uint64_t CompressedTargetFile::GetSectorCount() {
    return position_;
}

bool CompressedTargetFile::Fail(const std::string& cause) {
    failed_ = true;
    cause_ = cause;
    return false;
}

std::unique_ptr<BYTE[]> CompressedTargetFile::ReadSectors(std::uint64_t, std::uint64_t) {
    // Sets the cause but not failed_, so a refused read does not stop the writing.
    cause_ = "a compressed back-up cannot be read while it is written";
    return nullptr;
}

bool CompressedTargetFile::WriteSectors(const BYTE* buffer, std::uint64_t first,
                                        std::uint64_t end) {
    if (!IsOpen() || failed_)
        return false;
    if (finished_)
        return Fail("the compressed stream has already been ended");
    if (first != position_ || end < first)
        return Fail("a compressed back-up can only be written from front to back");
    try {
        encoder_->Write(buffer, (end - first) * sectorSize);
    } catch (const codecs::Error& e) {
        return Fail(e.what());
    }
    position_ = end;
    return true;
}

bool CompressedTargetFile::Flush() {
    if (!IsOpen() || failed_)
        return false;
    // Finish can still hand output to the sink, so Drain follows it. Once finished_ is set,
    // another Flush only repeats FlushFileBuffers.
    if (!finished_) {
        try {
            encoder_->Finish();
            sink_->Drain();
        } catch (const codecs::Error& e) {
            return Fail(e.what());
        }
        finished_ = true;
    }
    if (!FlushFileBuffers(fileHandle_))
        return Fail("making the back-up durable failed: " + ReportAndDescribeLastError());
    return true;
}
