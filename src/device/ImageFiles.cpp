#include "device/ImageFiles.h"

#include "codecs/Codecs.h"
#include "device/CompressedImageFile.h"
#include "device/CompressedTargetFile.h"
#include "platform/platform_ext.h"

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

std::string ParentOf(const std::string& path) {
    std::size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return path.substr(0, 1);
    return path.substr(0, slash);
}

}  // namespace

std::string ImageSourceProblem(const std::string& path) {
    PathKind kind = GetPathKind(path);
    if (kind == PathKind::Regular)
        return {};
    if (kind == PathKind::Missing)
        return path + " does not exist";
    if (kind == PathKind::Unknown)
        return path + " cannot be examined";
    return path + " is " + KindText(kind) + ", not an image file";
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
        return "the folder " + ParentOf(path) + " does not exist";
    }
    if (kind == PathKind::Unknown)
        return path + " cannot be examined";
    return path + " is " + KindText(kind) + ", not an image file";
}

std::unique_ptr<RawDiskBase> OpenImageFile(const std::string& path) {
    auto raw = std::make_unique<RawFile>(path, false);
    if (!raw->IsOpen())
        return raw;
    // The first bytes, never the name: an image renamed to .img is still compressed, and a raw
    // image named .xz is still raw.
    BYTE head[codecs::kMagicBytes] = {};
    DWORD got = 0;
    LONG high = 0;
    SetFilePointer(raw->fileHandle, 0, &high, FILE_BEGIN);
    if (!ReadFile(raw->fileHandle, head, sizeof head, &got, nullptr))
        got = 0;  // the job's own reads report the fault
    const codecs::Format format = codecs::DetectFormat(head, got);
    if (format == codecs::Format::Raw)
        return raw;
    HANDLE file = raw->fileHandle;
    raw->fileHandle = nullptr;
    raw->handle = nullptr;
    return std::make_unique<CompressedImageFile>(file, format);
}

std::unique_ptr<RawDiskBase> CreateImageTarget(const std::string& path,
                                               const std::string& finalName) {
    const codecs::Format format = codecs::TargetFormatForName(finalName);
    if (format == codecs::Format::Raw)
        return std::make_unique<RawFile>(path, true);
    return std::make_unique<CompressedTargetFile>(path, format);
}
