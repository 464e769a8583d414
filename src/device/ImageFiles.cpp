#include "device/ImageFiles.h"

#include <optional>
#include <vector>

#include "codecs/Codecs.h"
#include "device/CompressedImageFile.h"
#include "device/CompressedTargetFile.h"
#include "platform/platform_ext.h"
#include "text/Escape.h"

namespace {

std::string KindText(PathKind kind) {
    switch (kind) {
        case PathKind::Directory:
            return "a folder";
        case PathKind::BlockDevice:
            return "a disk (block device)";
        case PathKind::CharDevice:
            return "a device (character device)";
        case PathKind::Fifo:
            return "a pipe (FIFO)";
        case PathKind::Socket:
            return "a socket";
        default:
            return "not an ordinary file";
    }
}

// Why what is at `path` (of `kind`, not a regular file) is no image file; the name as the user
// gave it, escaped.
std::string KindProblem(const std::string& path, PathKind kind) {
    const std::string name = EscapeFileName(path);
    switch (kind) {
        case PathKind::Missing:
            return name + " does not exist";
        case PathKind::NameTooLong:
            return name + ": the name is too long";
        case PathKind::Unknown:
            return name + " cannot be examined";
        default:
            return name + " is " + KindText(kind) + ", not an image file";
    }
}

std::string ParentOf(const std::string& path) {
    std::size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return path.substr(0, 1);
    return path.substr(0, slash);
}

// An image refused for what it is before anything was read as its data.
class RefusedImage : public RawDiskBase {
  public:
    explicit RefusedImage(std::string cause) : cause_(std::move(cause)) {}
    std::uint64_t GetSectorCount() override { return 0; }
    bool IsOpen() override { return false; }
    std::string FailureCause() const override { return cause_; }

  private:
    std::string cause_;
};

// The open reached what the name no longer named when it was checked (a disk, a pipe): a
// refusal, and nothing of it was read.
class NotAFile : public RefusedImage {
  public:
    using RefusedImage::RefusedImage;
};

// Up to `length` bytes from the start of `file`; 0 when the read fails (the job's own reads
// report that).
DWORD ReadStart(HANDLE file, void* data, DWORD length) {
    DWORD got = 0;
    LONG high = 0;
    SetFilePointer(file, 0, &high, FILE_BEGIN);
    if (!ReadFile(file, data, length, &got, nullptr))
        return 0;
    return got;
}

HANDLE TakeHandle(RawFile& raw) {
    HANDLE file = raw.fileHandle;
    raw.fileHandle = nullptr;
    raw.handle = nullptr;
    return file;
}

}  // namespace

bool IsRefusedImage(const RawDiskBase* image) {
    return dynamic_cast<const NotAFile*>(image) != nullptr;
}

std::string ImageSourceProblem(const std::string& path) {
    PathKind kind = GetPathKind(path);
    if (kind == PathKind::Regular)
        return {};
    return KindProblem(path, kind);
}

std::string ImageTargetProblem(const std::string& path) {
    if (path.empty())
        return "no file name given";
    PathKind kind = GetPathKind(path);
    if (kind == PathKind::Regular)
        return {};
    if (kind == PathKind::Missing) {
        PathKind parent = GetPathKind(ParentOf(path));
        if (parent == PathKind::Directory)
            return {};
        return "the folder " + EscapeFileName(ParentOf(path)) + " does not exist";
    }
    return KindProblem(path, kind);
}

std::unique_ptr<RawDiskBase> OpenImageFile(const std::string& path) {
    return OpenImageFile(path, path);
}

std::unique_ptr<RawDiskBase> OpenImageFile(const std::string& path, const std::string& name) {
    auto raw = std::make_unique<RawFile>(path, false);
    if (!raw->IsOpen())
        return raw;
    // What was opened decides, not what the path named when it was looked at.
    if (PathKind kind = GetHandleKind(raw->fileHandle); kind != PathKind::Regular)
        return std::make_unique<NotAFile>(KindProblem(name, kind));
    // A raw image may begin with anything, a gzip member included (a medium used as a raw
    // archive store): its name is what says it is raw.
    const std::optional<codecs::Format> named = codecs::FormatForImageName(name);
    if (named == codecs::Format::Raw)
        return raw;
    BYTE head[codecs::kMagicBytes] = {};
    const DWORD got = ReadStart(raw->fileHandle, head, sizeof head);
    const codecs::Format format = codecs::DetectFormat(head, got);
    if (named && *named != format) {
        return std::make_unique<RefusedImage>(std::string("The image file is named ") +
                                              codecs::FormatSuffix(*named) + " but is not " +
                                              codecs::FormatName(*named) + "-compressed");
    }
    if (format == codecs::Format::Raw)
        return raw;
    auto compressed = std::make_unique<CompressedImageFile>(TakeHandle(*raw), format);
    if (compressed->IsOpen())
        compressed->ReadHead();
    return compressed;
}

std::string ImageContentProblem(RawDiskBase& image, const std::string& path) {
    const char* const tar = "The image file is a tar archive: extract the image from it first";
    if (auto* compressed = dynamic_cast<CompressedImageFile*>(&image)) {
        const std::vector<std::uint8_t>& head = compressed->Head();
        if (head.empty())
            return "The image file is empty";
        if (codecs::IsTarArchive(head.data(), head.size()))
            return tar;
    } else if (auto* raw = dynamic_cast<RawFile*>(&image)) {
        LARGE_INTEGER size;
        if (GetFileSizeEx(raw->fileHandle, &size) && size.QuadPart == 0)
            return "The image file is empty";
        if (codecs::FormatForImageName(path) == codecs::Format::Raw)
            return {};
        // A read that fails here is left to the job's own reads, which report it.
        std::uint8_t head[512];
        if (codecs::IsTarArchive(head, ReadStart(raw->fileHandle, head, sizeof head)))
            return tar;
    }
    return {};
}

std::unique_ptr<RawDiskBase> OpenBackUpCopy(const std::string& path, const std::string& finalName) {
    const codecs::Format format = codecs::TargetFormatForName(finalName);
    auto raw = std::make_unique<RawFile>(path, false);
    if (format == codecs::Format::Raw || !raw->IsOpen())
        return raw;
    return std::make_unique<CompressedImageFile>(TakeHandle(*raw), format);
}

std::unique_ptr<RawDiskBase> CreateImageTarget(const std::string& path,
                                               const std::string& finalName) {
    const codecs::Format format = codecs::TargetFormatForName(finalName);
    if (format == codecs::Format::Raw)
        return std::make_unique<RawFile>(path, true);
    return std::make_unique<CompressedTargetFile>(path, format);
}
