/*
 * Answers questions about formats from leading bytes or from a file name, without decoding
 * anything. The byte tests compare the length before they read, so a short or empty head matches
 * nothing and ends as Raw or false. The name tests share one suffix comparison that ignores the
 * case of the name. No state is kept between calls, so they may come in any order.
 */
#include <algorithm>
#include <cctype>
#include <cstring>

#include "codecs/Codecs.h"

namespace codecs {

namespace {

bool StartsWith(const std::uint8_t* head, std::size_t length, const void* magic,
                std::size_t magicLength) {
    return length >= magicLength && std::memcmp(head, magic, magicLength) == 0;
}

bool EndsWith(const std::string& name, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    if (name.size() < n)
        return false;
    // Only the name's characters are lowered, so `suffix` must be given in lower case. The cast
    // keeps bytes above 0x7F, as in UTF-8 names, from reaching tolower as negative values.
    return std::equal(
        name.end() - static_cast<std::ptrdiff_t>(n), name.end(), suffix,
        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

}  // namespace

// The first two bytes already tell the signatures of different formats apart, so the order of the
// tests does not matter.
Format DetectFormat(const void* data, std::size_t length) {
    const auto* head = static_cast<const std::uint8_t*>(data);
    static const std::uint8_t xz[] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
    static const std::uint8_t gzip[] = {0x1F, 0x8B, 0x08};  // deflate is gzip's only method
    static const std::uint8_t zstd[] = {0x28, 0xB5, 0x2F, 0xFD};
    static const std::uint8_t zipEntry[] = {'P', 'K', 0x03, 0x04};
    static const std::uint8_t zipEmpty[] = {'P', 'K', 0x05, 0x06};
    // "BZh1".."BZh9" alone could start a raw image by chance; the block (pi) or end-of-stream
    // (sqrt pi) signature that follows makes it certain.
    static const std::uint8_t bzBlock[] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
    static const std::uint8_t bzEnd[] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};

    if (StartsWith(head, length, xz, sizeof xz))
        return Format::Xz;
    if (StartsWith(head, length, gzip, sizeof gzip))
        return Format::Gzip;
    if (StartsWith(head, length, zstd, sizeof zstd))
        return Format::Zstd;
    // A skippable frame (0x184D2A50..5F, little-endian) may come first in a zstd file.
    if (length >= 4 && (head[0] & 0xF0) == 0x50 && head[1] == 0x2A && head[2] == 0x4D &&
        head[3] == 0x18)
        return Format::Zstd;
    // Four header bytes and a six-byte signature make ten: the first nine bytes of a bzip2 file
    // still count as Raw, and so does text that merely begins with "BZh5".
    if (length >= 10 && head[0] == 'B' && head[1] == 'Z' && head[2] == 'h' && head[3] >= '1' &&
        head[3] <= '9' &&
        (StartsWith(head + 4, length - 4, bzBlock, sizeof bzBlock) ||
         StartsWith(head + 4, length - 4, bzEnd, sizeof bzEnd)))
        return Format::Bzip2;
    // An archive without entries has no entry signature, so the second one is needed to report it
    // as Zip.
    if (StartsWith(head, length, zipEntry, sizeof zipEntry) ||
        StartsWith(head, length, zipEmpty, sizeof zipEmpty))
        return Format::Zip;
    return Format::Raw;
}

const char* FormatName(Format format) {
    // With no default case, compilers that check switches over an enum can point out a format
    // added later.
    switch (format) {
        case Format::Xz:
            return "xz";
        case Format::Gzip:
            return "gzip";
        case Format::Zstd:
            return "zstd";
        case Format::Bzip2:
            return "bzip2";
        case Format::Zip:
            return "zip";
        case Format::Raw:
            break;
    }
    return "raw";
}

// Only the end of the name counts: "disk.img.XZ" is Xz, "disk.xz.img" is Raw, and "disk.img.old"
// gives nothing.
std::optional<Format> FormatForImageName(const std::string& name) {
    for (const char* raw : {".img", ".iso", ".raw", ".bin"}) {
        if (EndsWith(name, raw))
            return Format::Raw;
    }
    for (Format format : {Format::Xz, Format::Gzip, Format::Zstd, Format::Bzip2, Format::Zip}) {
        if (EndsWith(name, FormatSuffix(format)))
            return format;
    }
    return std::nullopt;
}

const char* FormatSuffix(Format format) {
    switch (format) {
        case Format::Xz:
            return ".xz";
        case Format::Gzip:
            return ".gz";
        case Format::Zstd:
            return ".zst";
        case Format::Bzip2:
            return ".bz2";
        case Format::Zip:
            return ".zip";
        case Format::Raw:
            break;
    }
    return "";
}

bool IsTarArchive(const void* head, std::size_t length) {
    // POSIX ustar ("ustar\0") and GNU tar ("ustar  \0") share the first five bytes.
    static const char magic[] = {'u', 's', 't', 'a', 'r'};
    // Five bytes at offset 257 need a head of at least 262; one of kMagicBytes is too short and
    // gives false.
    return length >= 257 + sizeof magic &&
           std::memcmp(static_cast<const std::uint8_t*>(head) + 257, magic, sizeof magic) == 0;
}

// Knows only the formats OpenEncoder can write: "backup.bz2" yields Raw here, although
// FormatForImageName calls that name Bzip2.
Format TargetFormatForName(const std::string& name) {
    if (EndsWith(name, ".zst"))
        return Format::Zstd;
    if (EndsWith(name, ".xz"))
        return Format::Xz;
    if (EndsWith(name, ".gz"))
        return Format::Gzip;
    return Format::Raw;
}

}  // namespace codecs
