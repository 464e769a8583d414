#include "device/BlockMapFile.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/platform_ext.h"
#include "text/Escape.h"

namespace blockmap {

namespace {

// The map file, read in pieces and from its start again for its own checksum. The platform reads
// an image file far ahead of its reader, megabytes at a time; a map's reader takes kPiece at a
// time, and no read goes further than that.
class FileSource : public MapSource {
  public:
    FileSource(HANDLE file, const std::string& path) : file_(file), path_(path), buffer_(kPiece) {}

    void Rewind() override {
        if (SetFilePointer(file_, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER)
            Fail();
        position_ = 0;
        at_ = held_ = 0;
    }

    std::size_t Read(char* data, std::size_t length) override {
        if (at_ == held_) {
            ExpectReads(file_, position_, position_ + kPiece);
            DWORD got = 0;
            if (ReadFile(file_, buffer_.data(), static_cast<DWORD>(kPiece), &got, nullptr) == 0)
                Fail();
            position_ += got;
            at_ = 0;
            held_ = got;
        }
        const std::size_t n = std::min(length, held_ - at_);
        std::memcpy(data, buffer_.data() + at_, n);
        at_ += n;
        return n;
    }

  private:
    static constexpr std::size_t kPiece = std::size_t{1} << 20;

    [[noreturn]] void Fail() const {
        throw BlockMapError("The block map " + path_ + " cannot be read");
    }

    HANDLE file_;
    const std::string& path_;
    std::vector<char> buffer_;
    std::uint64_t position_ = 0;
    std::size_t at_ = 0;
    std::size_t held_ = 0;
};

}  // namespace

BlockMap ReadBlockMap(const std::string& path) {
    const std::string name = EscapeFileName(path);
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_FILENAME_EXCED_RANGE)
            throw BlockMapError("The block map " + name +
                                " cannot be opened: the name is too long");
        throw BlockMapError("The block map " + name + " cannot be opened");
    }
    // Closed on every way out, a failure of the parser's included.
    struct Closer {
        HANDLE file;
        ~Closer() { CloseHandle(file); }
    } closer{file};
    LARGE_INTEGER size{};
    if (GetFileSizeEx(file, &size) == 0)
        throw BlockMapError("The block map " + name + " cannot be read");
    // Refused before a byte is read; the parser counts what it reads as well, for a file that
    // grows meanwhile.
    if (static_cast<std::uint64_t>(size.QuadPart) > kMostMapBytes)
        throw BlockMapError("The block map " + name +
                            " cannot be used: it is larger than any block map (more than " +
                            std::to_string(kMostMapBytes >> 20) + " MiB)");
    FileSource source(file, name);
    return ParseBlockMap(source, name);
}

std::string FindBlockMapBeside(const std::string& imagePath) {
    std::vector<std::string> candidates{imagePath + ".bmap"};
    static const char* const suffixes[] = {".xz", ".gz", ".zst", ".bz2", ".zip"};
    for (const char* suffix : suffixes) {
        std::string s(suffix);
        if (imagePath.size() > s.size() &&
            imagePath.compare(imagePath.size() - s.size(), s.size(), s) == 0) {
            candidates.push_back(imagePath.substr(0, imagePath.size() - s.size()) + ".bmap");
        }
    }
    for (const std::string& candidate : candidates) {
        if (GetPathKind(candidate) == PathKind::Regular)
            return candidate;
    }
    return {};
}

}  // namespace blockmap
