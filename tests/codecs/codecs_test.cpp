// The codec library against files made by the standard tools: every variant a user meets decodes
// to the image, damage never passes as data, zip archives follow the choice rules, and back-ups
// decompress with the standard tools.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "codecs/Codecs.h"
#include "codecs/codec_fixture.h"
#include "peak_memory.h"

using codecs::Error;
using codecs::Format;
using namespace codectest;

namespace {

class MemorySource : public codecs::ByteSource {
  public:
    explicit MemorySource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    std::uint64_t Size() override { return bytes_.size(); }
    std::size_t ReadAt(std::uint64_t offset, void* data, std::size_t length) override {
        if (offset >= bytes_.size())
            return 0;
        const std::size_t n = std::min<std::size_t>(length, bytes_.size() - offset);
        std::memcpy(data, bytes_.data() + offset, n);
        return n;
    }

  private:
    std::vector<std::uint8_t> bytes_;
};

struct Decoded {
    bool ok = false;
    std::string error;
    Error::Kind kind = Error::Kind::Io;
    std::optional<std::uint64_t> recorded;
    std::vector<std::uint8_t> data;
};

// Opens, asks for the recorded size and reads to the end in pieces of an odd size, the way the
// device does; stops at the first Error.
Decoded DecodeAll(const std::vector<std::uint8_t>& file) {
    Decoded result;
    MemorySource source(file);
    try {
        auto decoder = codecs::OpenDecoder(codecs::DetectFormat(file.data(), file.size()), source);
        result.recorded = decoder->RecordedSize();
        std::vector<std::uint8_t> piece(100003);
        for (;;) {
            const std::size_t got = decoder->Read(piece.data(), piece.size());
            result.data.insert(result.data.end(), piece.begin(), piece.begin() + got);
            if (got < piece.size()) {
                EXPECT_EQ(decoder->Read(piece.data(), piece.size()), 0u) << "read after the end";
                EXPECT_EQ(decoder->Consumed(), file.size()) << "consumed all the compressed bytes";
                break;
            }
        }
        result.ok = true;
    } catch (const Error& e) {
        result.error = e.what();
        result.kind = e.kind();
    }
    return result;
}

// Gives every entry of a zip archive the compression method `method`, in its local header and
// in the central directory, as an old tool would have written it.
void SetMethod(std::vector<std::uint8_t>& zip, std::uint16_t method) {
    for (std::size_t i = 0; i + 12 <= zip.size(); ++i) {
        std::size_t at = 0;
        if (zip[i] == 'P' && zip[i + 1] == 'K' && zip[i + 2] == 3 && zip[i + 3] == 4)
            at = i + 8;
        else if (zip[i] == 'P' && zip[i + 1] == 'K' && zip[i + 2] == 1 && zip[i + 3] == 2)
            at = i + 10;
        if (at != 0) {
            zip[at] = static_cast<std::uint8_t>(method);
            zip[at + 1] = static_cast<std::uint8_t>(method >> 8);
        }
    }
}

// Bytes whose bzip2 blocks carry `magic` inside them: a block lists the byte values it uses as a
// 16-bit map of which groups of 16 values occur, then a 16-bit map for each such group, so data
// made of values from the groups 0, 1 and 2 that spell out the magic's three 16-bit words puts
// it 121 bits into every block's header. No value repeats four times in a row, or bzip2's
// run-length step would add counts of other values.
std::vector<std::uint8_t> BytesSpelling(std::uint64_t magic, std::size_t size) {
    std::vector<std::uint8_t> values;
    for (int group = 0; group < 3; ++group) {
        const unsigned word = (magic >> (32 - 16 * group)) & 0xFFFF;
        for (int j = 0; j < 16; ++j)
            if ((word >> (15 - j)) & 1)
                values.push_back(static_cast<std::uint8_t>(group * 16 + j));
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(size);
    std::uint32_t state = 12345;
    while (bytes.size() < size) {
        state = state * 1103515245 + 12345;
        const std::uint8_t v = values[(state >> 16) % values.size()];
        const std::size_t n = bytes.size();
        if (n >= 3 && bytes[n - 1] == v && bytes[n - 2] == v && bytes[n - 3] == v)
            continue;
        bytes.push_back(v);
    }
    return bytes;
}

std::vector<std::uint8_t> Concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(FormatDetection, TellsFormatsByTheirFirstBytesOnly) {
    struct Case {
        std::vector<std::uint8_t> head;
        Format format;
    } cases[] = {
        {{0xFD, '7', 'z', 'X', 'Z', 0x00, 0x00, 0x04}, Format::Xz},
        {{0x1F, 0x8B, 0x08, 0x00}, Format::Gzip},
        {{0x28, 0xB5, 0x2F, 0xFD, 0x04}, Format::Zstd},
        {{0x5E, 0x2A, 0x4D, 0x18, 0x04, 0, 0, 0}, Format::Zstd},  // a skippable frame first
        {{'B', 'Z', 'h', '9', 0x31, 0x41, 0x59, 0x26, 0x53, 0x59}, Format::Bzip2},
        {{'B', 'Z', 'h', '1', 0x17, 0x72, 0x45, 0x38, 0x50, 0x90}, Format::Bzip2},  // empty
        {{'P', 'K', 0x03, 0x04, 0x14, 0x00}, Format::Zip},
        {{'P', 'K', 0x05, 0x06, 0x00, 0x00}, Format::Zip},
        // Near misses are raw images: an MBR, text that happens to start like bzip2, a gzip
        // header with another method, cut-short signatures, nothing at all.
        {{0xEB, 0x63, 0x90, 0x10, 0x8E, 0xD0}, Format::Raw},
        {{'B', 'Z', 'h', '9', 'x', 'y', 'z', 'w', 'v', 'u'}, Format::Raw},
        {{0x1F, 0x8B, 0x07, 0x00}, Format::Raw},
        {{0xFD, '7', 'z', 'X'}, Format::Raw},
        {{'P', 'K'}, Format::Raw},
        {{}, Format::Raw},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.head));
        EXPECT_EQ(codecs::DetectFormat(c.head.data(), c.head.size()), c.format);
    }
}

TEST(FormatDetection, AnImagesNameSaysRawCompressedOrNothing) {
    struct Case {
        const char* name;
        std::optional<Format> format;
    } cases[] = {
        {"card.img", Format::Raw},
        {"/a/b/CARD.ISO", Format::Raw},
        {"card.Raw", Format::Raw},
        {"card.bin", Format::Raw},
        {"card.xz.img", Format::Raw},
        {"card.img.xz", Format::Xz},
        {"card.iso.GZ", Format::Gzip},
        {"card.zst", Format::Zstd},
        {"card.img.bz2", Format::Bzip2},
        {"card.Zip", Format::Zip},
        {"card", std::nullopt},
        {"card.dat", std::nullopt},
        {"card.tar", std::nullopt},
        {"img", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(codecs::FormatForImageName(c.name), c.format) << c.name;
}

TEST(FormatDetection, TarArchivesAreKnownByTheirMagicAtByte257) {
    std::vector<std::uint8_t> head(512, 0);
    std::memcpy(head.data() + 257,
                "ustar\0"
                "00",
                8);  // POSIX
    EXPECT_TRUE(codecs::IsTarArchive(head.data(), head.size()));
    std::memcpy(head.data() + 257, "ustar  \0", 8);  // GNU
    EXPECT_TRUE(codecs::IsTarArchive(head.data(), head.size()));
    EXPECT_FALSE(codecs::IsTarArchive(head.data(), 260)) << "cut short";
    head.assign(512, 0);
    std::memcpy(head.data() + 256, "ustar", 5);
    EXPECT_FALSE(codecs::IsTarArchive(head.data(), head.size())) << "one byte off";
}

TEST(FormatDetection, BackUpFormatFollowsTheNamesExtension) {
    struct Case {
        const char* name;
        Format format;
    } cases[] = {
        {"card.img.zst", Format::Zstd},
        {"card.XZ", Format::Xz},
        {"/a/b/card.gz", Format::Gzip},
        {"card.img", Format::Raw},
        {"card.zst.img", Format::Raw},
        {"zst", Format::Raw},
        {"card.bz2", Format::Raw},
        {"card.zip", Format::Raw},
        {"", Format::Raw},
    };
    for (const auto& c : cases)
        EXPECT_EQ(codecs::TargetFormatForName(c.name), c.format) << c.name;
}

class Decoding : public ToolDir {};

TEST_F(Decoding, EveryVariantDecodesToTheImage) {
    if (MissingTools({"xz", "gzip", "zstd", "bzip2", "zip"}))
        GTEST_SKIP() << missing_;
    const auto a = ImageBytes(3 * 1024 * 1024 + 123, 1);
    const auto b = ImageBytes(700 * 1024 + 5, 2);
    WriteBytes(Path("a.img"), a);
    WriteBytes(Path("b.img"), b);
    const auto blockMagic = BytesSpelling(0x314159265359, 2 * 1024 * 1024 + 77);
    const auto endMagic = BytesSpelling(0x177245385090, 2 * 1024 * 1024 + 77);
    WriteBytes(Path("block-magic.img"), blockMagic);
    WriteBytes(Path("end-magic.img"), endMagic);
    const auto ab = Concat(a, b);
    const auto aaab = Concat(Concat(a, a), Concat(a, b));
    // A bzip2 block of zeros decodes to some 45 MB, far more than one block's worth of memory.
    const auto zerosA = Concat(std::vector<std::uint8_t>(std::size_t{48} << 20), a);
    // A skippable frame (16 bytes of payload) ahead of a frame that records its size.
    const std::string skippable =
        "printf '\\x50\\x2a\\x4d\\x18\\x10\\x00\\x00\\x000123456789abcdef' > out && "
        "zstd -q -c a.img >> out";

    struct Case {
        const char* name;
        std::string command;  // makes "out"
        const std::vector<std::uint8_t>* expected;
        bool sizeRecorded;
    } cases[] = {
        {"xz", "xz -k -c a.img > out", &a, true},
        {"xz, several blocks on several threads", "xz -T2 --block-size=256KiB -c a.img > out", &a,
         true},
        {"xz, two streams", "xz -c a.img > out && xz -c b.img >> out", &ab, true},
        {"gzip", "gzip -c a.img > out", &a, false},
        {"gzip, two members", "gzip -c a.img > out && gzip -c b.img >> out", &ab, false},
        {"zstd", "zstd -q -c a.img > out", &a, true},
        {"zstd, two frames with sizes", "zstd -q -c a.img > out && zstd -q -c b.img >> out", &ab,
         true},
        // The sizes are summed by walking the block headers, which crosses many reads here.
        {"zstd, a frame of several MiB and one after it",
         "cat a.img a.img a.img > c.img && zstd -q -c c.img > out && zstd -q -c b.img >> out",
         &aaab, true},
        {"zstd, two frames without sizes",
         "zstd -q --no-content-size -c a.img > out && zstd -q --no-content-size -c b.img >> out",
         &ab, false},
        {"zstd from a pipe", "cat a.img | zstd -q -c > out", &a, false},
        {"zstd, one frame with and one without a size",
         "zstd -q -c a.img > out && cat b.img | zstd -q -c >> out", &ab, false},
        {"zstd after a skippable frame", skippable, &a, true},
        {"bzip2", "bzip2 -c a.img > out", &a, false},
        {"bzip2, two streams", "bzip2 -c a.img > out && bzip2 -c b.img >> out", &ab, false},
        {"bzip2, many small blocks", "bzip2 -1 -c a.img > out", &a, false},
        {"bzip2, blocks of zeros", "head -c 50331648 /dev/zero | cat - a.img | bzip2 -c > out",
         &zerosA, false},
        // Blocks are found by their magic; these hold it, or the end marker's, in their headers.
        {"bzip2, the block magic inside every block", "bzip2 -c block-magic.img > out", &blockMagic,
         false},
        {"bzip2, the end magic inside every block", "bzip2 -c end-magic.img > out", &endMagic,
         false},
        {"zip, deflated", "zip -q out.zip a.img && mv out.zip out", &a, true},
        {"zip, stored", "zip -q -0 out.zip a.img && mv out.zip out", &a, true},
        {"zip, ZIP64", "zip -q -fz out.zip a.img && mv out.zip out", &a, true},
        {"zip, the image in a folder",
         "mkdir d && cp a.img d/ && zip -q -r out.zip d && mv out.zip out", &a, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(Path("d"));
        ASSERT_TRUE(Shell(c.command));
        const Decoded d = DecodeAll(ReadBytes(Path("out")));
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_TRUE(d.data == *c.expected)
            << d.data.size() << " bytes decoded, " << c.expected->size() << " expected";
        if (c.sizeRecorded) {
            ASSERT_TRUE(d.recorded.has_value());
            EXPECT_EQ(*d.recorded, c.expected->size());
        } else {
            EXPECT_FALSE(d.recorded.has_value()) << *d.recorded;
        }
    }
}

TEST_F(Decoding, EmptyImagesDecodeToNothing) {
    if (MissingTools({"xz", "gzip", "zstd", "bzip2"}))
        GTEST_SKIP() << missing_;
    ASSERT_TRUE(Shell(": > empty"));
    for (const char* tool : {"xz", "gzip", "zstd -q", "bzip2"}) {
        SCOPED_TRACE(tool);
        ASSERT_TRUE(Shell(std::string(tool) + " -c empty > out"));
        const Decoded d = DecodeAll(ReadBytes(Path("out")));
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_TRUE(d.data.empty());
    }
}

// A cut-off file and a single flipped byte, in the data and in the trailer where each format
// keeps its check, must fail with the format's reason; never pass as a shorter or different image.
TEST_F(Decoding, DamageNeverPassesAsData) {
    if (MissingTools({"xz", "gzip", "zstd", "bzip2", "zip"}))
        GTEST_SKIP() << missing_;
    const auto a = ImageBytes(1024 * 1024 + 77, 3);
    const auto b = ImageBytes(300 * 1024, 4);
    WriteBytes(Path("a.img"), a);
    WriteBytes(Path("b.img"), b);
    struct Format_ {
        const char* name;
        std::string command;
        const char* prefix;
    } formats[] = {
        {"xz", "xz -c a.img > out", "xz: "},
        {"xz, several blocks", "xz -T2 --block-size=128KiB -c a.img > out", "xz: "},
        {"gzip", "gzip -c a.img > out", "gzip: "},
        {"gzip, two members", "gzip -c a.img > out && gzip -c b.img >> out", "gzip: "},
        {"zstd", "zstd -q -c a.img > out", "zstd: "},
        {"zstd without sizes", "cat a.img | zstd -q -c > out && cat b.img | zstd -q -c >> out",
         "zstd: "},
        {"bzip2", "bzip2 -c a.img > out", "bzip2: "},
        {"bzip2, many blocks", "bzip2 -1 -c a.img > out", "bzip2: "},
        {"zip, deflated", "zip -q out.zip a.img && mv out.zip out", "zip: "},
        {"zip, stored", "zip -q -0 out.zip a.img && mv out.zip out", "zip: "},
    };
    for (const auto& f : formats) {
        ASSERT_TRUE(Shell(f.command)) << f.name;
        const auto good = ReadBytes(Path("out"));
        struct Damage {
            std::string what;
            std::vector<std::uint8_t> bytes;
        };
        std::vector<Damage> damages;
        damages.push_back({"cut in half", {good.begin(), good.begin() + good.size() / 2}});
        damages.push_back({"last 4 bytes missing", {good.begin(), good.end() - 4}});
        const std::size_t cuts = damages.size();
        for (std::size_t at : {good.size() / 3, good.size() - 6}) {
            Damage d{
                "byte " + std::to_string(at) + " of " + std::to_string(good.size()) + " flipped",
                good};
            d.bytes[at] ^= 0x55;
            damages.push_back(d);
        }
        for (std::size_t i = 0; i < damages.size(); ++i) {
            const auto& damage = damages[i];
            SCOPED_TRACE(std::string(f.name) + ", " + damage.what);
            const Decoded d = DecodeAll(damage.bytes);
            EXPECT_FALSE(d.ok) << d.data.size() << " bytes passed as the image";
            EXPECT_EQ(d.error.rfind(f.prefix, 0), 0u) << d.error;
            // A zip cut short has lost its directory, and an xz file its index: what is left
            // contradicts itself rather than ending early.
            if (i < cuts && f.prefix != std::string("zip: ") && f.prefix != std::string("xz: ")) {
                EXPECT_EQ(d.kind, Error::Kind::Truncated) << d.error;
            } else if (i < cuts) {
                EXPECT_TRUE(d.kind == Error::Kind::Truncated || d.kind == Error::Kind::Damaged)
                    << d.error;
            } else {
                EXPECT_EQ(d.kind, Error::Kind::Damaged) << d.error;
            }
        }
    }
}

TEST_F(Decoding, AZipWhoseDirectoryContradictsItselfSaysSo) {
    if (MissingTools({"zip"}))
        GTEST_SKIP() << missing_;
    WriteBytes(Path("a.img"), ImageBytes(64 * 1024, 5));
    ASSERT_TRUE(Shell("zip -q out.zip a.img"));
    const auto good = ReadBytes(Path("out.zip"));
    ASSERT_GE(good.size(), 22u);
    const std::size_t end = good.size() - 22;  // the end record: no comment was written
    ASSERT_EQ(good[end], 'P');
    struct Case {
        const char* what;
        std::size_t at;
        std::uint8_t value;
    } cases[] = {
        {"two entries counted, one there", end + 10, 2},
        {"the directory said to start elsewhere", end + 16,
         static_cast<std::uint8_t>(good[end + 16] + 7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto bytes = good;
        bytes[c.at] = c.value;
        const Decoded d = DecodeAll(bytes);
        EXPECT_FALSE(d.ok);
        EXPECT_EQ(d.kind, Error::Kind::Damaged) << d.error;
        EXPECT_EQ(d.error.find("inconsistent"), std::string::npos) << d.error;
        EXPECT_EQ(d.error.rfind("zip: ", 0), 0u) << d.error;
        EXPECT_NE(d.error.find("directory"), std::string::npos) << d.error;
    }
}

TEST_F(Decoding, GzipChecksTheLengthInItsTrailer) {
    if (MissingTools({"gzip"}))
        GTEST_SKIP() << missing_;
    WriteBytes(Path("a.img"), ImageBytes(200 * 1024, 5));
    ASSERT_TRUE(Shell("gzip -c a.img > out"));
    auto bytes = ReadBytes(Path("out"));
    bytes[bytes.size() - 4] ^= 0x01;  // ISIZE, the CRC before it intact
    const Decoded d = DecodeAll(bytes);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.kind, Error::Kind::Damaged) << d.error;
}

TEST_F(Decoding, TrailingZerosAreToleratedOtherTrailingBytesAreNot) {
    if (MissingTools({"gzip", "bzip2"}))
        GTEST_SKIP() << missing_;
    const auto a = ImageBytes(100 * 1024, 6);
    WriteBytes(Path("a.img"), a);
    for (const char* tool : {"gzip", "bzip2"}) {
        SCOPED_TRACE(tool);
        ASSERT_TRUE(Shell(std::string(tool) + " -c a.img > out"));
        auto padded = ReadBytes(Path("out"));
        padded.resize(padded.size() + 4096, 0);
        const Decoded d = DecodeAll(padded);
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_TRUE(d.data == a);

        padded.back() = 'x';
        EXPECT_FALSE(DecodeAll(padded).ok);
    }
}

// The zstd project's corpus: frames that are valid in every corner of the format, and frames
// damaged in ways a lax decoder passes as data (an offset of 0, a truncated Huffman state, extra
// sequences).
TEST(ZstdCorpus, EveryValidFrameDecodesAndEveryDamagedOneFails) {
    struct Folder {
        const char* name;
        bool valid;
        std::size_t atLeast;  // so that a folder gone missing cannot pass
    } folders[] = {{"golden-decompression", true, 4}, {"golden-decompression-errors", false, 3}};
    for (const auto& folder : folders) {
        std::size_t seen = 0;
        for (const auto& entry :
             std::filesystem::directory_iterator(std::string(ZSTD_CORPUS) + "/" + folder.name)) {
            if (entry.path().extension() != ".zst")
                continue;
            ++seen;
            SCOPED_TRACE(entry.path().string());
            const Decoded d = DecodeAll(ReadBytes(entry.path().string()));
            if (folder.valid) {
                EXPECT_TRUE(d.ok) << d.error;
            } else {
                EXPECT_FALSE(d.ok) << d.data.size() << " bytes passed as data";
                EXPECT_EQ(d.kind, Error::Kind::Damaged) << d.error;
            }
        }
        EXPECT_GE(seen, folder.atLeast) << folder.name;
    }
}

class ZipRules : public ToolDir {};

TEST_F(ZipRules, TheImageIsChosenByTheArchivesContents) {
    if (MissingTools({"zip"}))
        GTEST_SKIP() << missing_;
    const auto image = ImageBytes(50 * 1024, 7);
    const auto other = ImageBytes(20 * 1024, 8);
    struct Case {
        const char* name;
        std::vector<std::string> entries;  // the first is the image's content, the rest other's
        std::string error;                 // empty: the first entry is written
    } cases[] = {
        {"one file", {"disk.bin"}, ""},
        {"one file beside the Mac's resource forks", {"disk.bin", "__MACOSX/._disk.bin"}, ""},
        {"one image among other files", {"sys.IMG", "README.txt", "sha256sum.txt"}, ""},
        {"an .iso among other files", {"x/cd.iso", "x/notes.txt"}, ""},
        {"a .raw among other files", {"card.raw", "LICENSE"}, ""},
        {"two images", {"a.img", "b.iso", "notes.txt"}, "zip: several images: a.img, b.iso"},
        {"no image among several files",
         {"a.bin", "b.bin"},
         "zip: the archive holds no image (.img, .iso or .raw), only: a.bin, b.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(Path("t"));
        std::filesystem::create_directories(Path("t"));
        std::string list;
        for (std::size_t i = 0; i < c.entries.size(); ++i) {
            const std::string file = Path("t/" + c.entries[i]);
            std::filesystem::create_directories(std::filesystem::path(file).parent_path());
            WriteBytes(file, i == 0 ? image : other);
        }
        std::filesystem::remove(Path("out.zip"));
        ASSERT_TRUE(Shell("cd t && zip -q -r ../out.zip ."));
        const Decoded d = DecodeAll(ReadBytes(Path("out.zip")));
        if (c.error.empty()) {
            ASSERT_TRUE(d.ok) << d.error;
            EXPECT_TRUE(d.data == image);
        } else {
            EXPECT_FALSE(d.ok);
            EXPECT_EQ(d.error, c.error);
            EXPECT_EQ(d.kind, Error::Kind::Unusable);
        }
    }
}

// Entries are decoded in every method unzip decodes, each checked against its CRC-32: Deflate64
// is what some Windows tools write for large files, bzip2 what zip -Z bzip2 writes.
TEST_F(ZipRules, EveryMethodUnzipDecodesIsDecodedAndChecked) {
    if (MissingTools({"zip", "7zz"}))
        GTEST_SKIP() << missing_;
    const auto image = ImageBytes(1536 * 1024 + 17, 10);
    WriteBytes(Path("a.img"), image);
    struct Case {
        const char* method;
        const char* command;
    } cases[] = {
        {"stored", "zip -q -0 out.zip a.img"},
        {"deflate", "zip -q out.zip a.img"},
        {"bzip2", "zip -q -Z bzip2 out.zip a.img"},
        {"deflate64", "7zz a -bd -tzip -mm=Deflate64 out.zip a.img"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        std::filesystem::remove(Path("out.zip"));
        ASSERT_TRUE(Shell(c.command));
        const auto good = ReadBytes(Path("out.zip"));
        const Decoded d = DecodeAll(good);
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_TRUE(d.data == image);
        EXPECT_EQ(d.recorded, image.size());

        auto flipped = good;
        flipped[good.size() / 2] ^= 0x20;  // in the entry's data, far from the directory
        const Decoded bad = DecodeAll(flipped);
        EXPECT_FALSE(bad.ok) << bad.data.size() << " bytes passed as the image";
        EXPECT_EQ(bad.kind, Error::Kind::Damaged) << bad.error;
        EXPECT_EQ(bad.error.rfind("zip: ", 0), 0u) << bad.error;
    }
}

TEST_F(ZipRules, WhatCannotBeWrittenIsRefusedWithItsReason) {
    if (MissingTools({"zip", "xz"}))
        GTEST_SKIP() << missing_;
    WriteBytes(Path("a.img"), ImageBytes(50 * 1024, 9));
    ASSERT_TRUE(Shell("xz -k a.img && mkdir empty"));
    struct Case {
        const char* name;
        std::string command;
        const char* reason;
    } cases[] = {
        {"an image compressed once more", "zip -q out.zip a.img.xz", "is itself compressed (xz)"},
        {"an encrypted entry", "zip -q -P secret out.zip a.img", "a.img is encrypted"},
        {"an entry compressed with a PKZIP 1.x method", "", "compressed with Implode (PKZIP 1.x)"},
        {"only a folder", "zip -q -r out.zip empty", "the archive holds no file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(Path("out.zip"));
        ASSERT_TRUE(Shell(c.command.empty() ? "zip -q out.zip a.img" : c.command));
        auto bytes = ReadBytes(Path("out.zip"));
        if (c.command.empty())
            SetMethod(bytes, 6);  // no tool here writes these any more
        const Decoded d = DecodeAll(bytes);
        EXPECT_FALSE(d.ok);
        EXPECT_NE(d.error.find(c.reason), std::string::npos) << d.error;
        EXPECT_EQ(d.kind, Error::Kind::Unusable) << d.error;
    }
}

namespace {

void PutLittle(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint32_t Crc32(const std::vector<std::uint8_t>& bytes, std::size_t from = 0) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = from; i < bytes.size(); ++i) {
        crc ^= bytes[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

void PutVli(std::vector<std::uint8_t>& out, std::uint64_t value) {
    for (; value >= 0x80; value >>= 7)
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
    out.push_back(static_cast<std::uint8_t>(value));
}

// A zip archive that is one empty entry and a central directory of `entries` stored entries of
// names `nameBytes` long, with ZIP64 records when there are more than a plain one counts.
std::vector<std::uint8_t> ZipDirectoryOf(std::size_t entries, std::size_t nameBytes) {
    std::vector<std::uint8_t> zip;
    PutLittle(zip, 0x04034b50, 4);
    PutLittle(zip, 20, 2);
    zip.insert(zip.end(), 20, 0);  // flags, method, time, date, CRC, sizes
    PutLittle(zip, 5, 2);
    PutLittle(zip, 0, 2);
    zip.insert(zip.end(), {'a', '.', 'i', 'm', 'g'});
    const std::uint64_t directoryAt = zip.size();
    for (std::size_t i = 0; i < entries; ++i) {
        PutLittle(zip, 0x02014b50, 4);
        PutLittle(zip, 20, 2);         // made by
        PutLittle(zip, 20, 2);         // needed
        zip.insert(zip.end(), 16, 0);  // flags, method, time, date, CRC, sizes
        PutLittle(zip, 0, 4);
        PutLittle(zip, nameBytes, 2);
        zip.insert(zip.end(), 12, 0);  // extra, comment, disk, attributes
        PutLittle(zip, 0, 4);          // where its local header is
        std::string name = std::to_string(i) + ".img";
        name.resize(nameBytes, 'x');
        zip.insert(zip.end(), name.begin(), name.end());
    }
    const std::uint64_t directoryBytes = zip.size() - directoryAt;
    const bool zip64 = entries > 0xFFFF;
    if (zip64) {
        const std::uint64_t at = zip.size();
        PutLittle(zip, 0x06064b50, 4);
        PutLittle(zip, 44, 8);
        PutLittle(zip, 45, 2);
        PutLittle(zip, 45, 2);
        PutLittle(zip, 0, 8);  // disks
        PutLittle(zip, entries, 8);
        PutLittle(zip, entries, 8);
        PutLittle(zip, directoryBytes, 8);
        PutLittle(zip, directoryAt, 8);
        PutLittle(zip, 0x07064b50, 4);
        PutLittle(zip, 0, 4);
        PutLittle(zip, at, 8);
        PutLittle(zip, 1, 4);
    }
    PutLittle(zip, 0x06054b50, 4);
    PutLittle(zip, 0, 4);  // disks
    PutLittle(zip, zip64 ? 0xFFFF : entries, 2);
    PutLittle(zip, zip64 ? 0xFFFF : entries, 2);
    PutLittle(zip, zip64 ? 0xFFFFFFFF : directoryBytes, 4);
    PutLittle(zip, zip64 ? 0xFFFFFFFF : directoryAt, 4);
    PutLittle(zip, 0, 2);  // comment
    return zip;
}

std::vector<std::uint8_t> XzStreamHeader() {
    std::vector<std::uint8_t> xz{0xFD, '7', 'z', 'X', 'Z', 0, 0, 0};  // no check
    PutLittle(xz, Crc32({0, 0}), 4);
    return xz;
}

// The index, padded and checked, then the stream's footer.
void PutXzIndexAndFooter(std::vector<std::uint8_t>& xz, const std::vector<std::uint8_t>& records,
                         std::uint64_t count) {
    std::vector<std::uint8_t> index{0};
    PutVli(index, count);
    index.insert(index.end(), records.begin(), records.end());
    while (index.size() % 4 != 0)
        index.push_back(0);
    PutLittle(index, Crc32(index), 4);
    xz.insert(xz.end(), index.begin(), index.end());
    std::vector<std::uint8_t> footer;
    PutLittle(footer, index.size() / 4 - 1, 4);
    footer.push_back(0);
    footer.push_back(0);
    std::vector<std::uint8_t> crc;
    PutLittle(crc, Crc32(footer), 4);
    xz.insert(xz.end(), crc.begin(), crc.end());
    xz.insert(xz.end(), footer.begin(), footer.end());
    xz.push_back('Y');
    xz.push_back('Z');
}

// An xz stream whose index lists `blocks` blocks of 5 bytes (the least there is) that are not
// there: two bytes of the file each.
std::vector<std::uint8_t> XzIndexOf(std::uint64_t blocks) {
    std::vector<std::uint8_t> xz = XzStreamHeader();
    std::vector<std::uint8_t> records;
    for (std::uint64_t i = 0; i < blocks; ++i) {
        records.push_back(5);
        records.push_back(0);
    }
    PutXzIndexAndFooter(xz, records, blocks);
    return xz;
}

// A valid xz file of one block holding "hello, image" uncompressed, whose LZMA2 dictionary is
// named by `dictionary` (16: 256 KiB, 26: 64 MiB as xz -9, 34: 512 MiB).
std::vector<std::uint8_t> XzWithDictionary(std::uint8_t dictionary) {
    const std::string text = "hello, image";
    std::vector<std::uint8_t> xz = XzStreamHeader();
    std::vector<std::uint8_t> block{0, 0, 0x21, 1, dictionary, 0, 0, 0};  // one filter: LZMA2
    block[0] = static_cast<std::uint8_t>((block.size() + 4) / 4 - 1);
    PutLittle(block, Crc32(block), 4);
    block.push_back(1);  // an uncompressed chunk, dictionary reset
    block.push_back(0);
    block.push_back(static_cast<std::uint8_t>(text.size() - 1));
    block.insert(block.end(), text.begin(), text.end());
    block.push_back(0);  // the end of the LZMA2 data
    const std::size_t unpadded = block.size();
    while (block.size() % 4 != 0)
        block.push_back(0);
    xz.insert(xz.end(), block.begin(), block.end());
    std::vector<std::uint8_t> records;
    PutVli(records, unpadded);
    PutVli(records, text.size());
    PutXzIndexAndFooter(xz, records, 1);
    return xz;
}

// A zstd frame of "hello" in a raw block that asks for a window of 2^`log` bytes.
std::vector<std::uint8_t> ZstdWithWindowLog(int log) {
    return {0x28,       0xB5, 0x2F, 0xFD, 0,   static_cast<std::uint8_t>((log - 10) << 3),
            5 << 3 | 1, 0,    0,    'h',  'e', 'l',
            'l',        'o'};
}

}  // namespace

// Small files that claim much of what a decoder would hold: a directory or an index read whole,
// a window or dictionary held while the image is written. Each is refused before the memory is
// taken, in a process of its own where its peak can be measured; what a real tool makes at most
// still decodes.
TEST(MemoryClaims, AreRefusedBeforeTheMemoryIsTaken) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> file;
        std::string reason;
    } cases[] = {
        {"a zip directory of a million entries", ZipDirectoryOf(1000000, 8),
         "zip: the archive's directory lists 1000000 entries, more than an image's archive has"},
        {"a zip directory of 12 MB", ZipDirectoryOf(192, 65000),
         "zip: the archive's directory takes 12488832 bytes, more than an image's archive has"},
        {"an xz index of four million blocks", XzIndexOf(4000000),
         "xz: the index lists more blocks than an image's file has"},
        {"an xz dictionary of 512 MiB", XzWithDictionary(34),
         "xz: its dictionary needs more than the 256 MiB of memory an image is given"},
        {"a zstd window of 2 GiB", ZstdWithWindowLog(31),
         "zstd: a frame needs a window of more than 128 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemorySource source(c.file);
        auto refusal = [&]() -> std::string {
            try {
                auto decoder =
                    codecs::OpenDecoder(codecs::DetectFormat(c.file.data(), c.file.size()), source);
                decoder->RecordedSize();
                std::vector<std::uint8_t> piece(1 << 20);
                while (decoder->Read(piece.data(), piece.size()) == piece.size()) {
                }
                return "decoded";
            } catch (const Error& e) {
                return std::string(e.kind() == Error::Kind::Unusable ? "" : "(not unusable) ") +
                       e.what();
            }
        };
#if defined(_WIN32)
        EXPECT_EQ(refusal().rfind(c.reason, 0), 0u) << refusal();
#else
        const peakmemory::Measured m = peakmemory::MeasureInChild(refusal);
        ASSERT_TRUE(m.finished);
        EXPECT_EQ(m.result.rfind(c.reason, 0), 0u) << m.result;
        if (peakmemory::kMeasurable) {
            EXPECT_LT(m.growthKiB, 16 * 1024);
            EXPECT_LT(m.cpuSeconds, 2.0);
        }
#endif
    }
    for (const auto& file : {XzWithDictionary(16), XzWithDictionary(26), ZstdWithWindowLog(27)}) {
        const Decoded d = DecodeAll(file);
        EXPECT_TRUE(d.ok) << d.error;
        EXPECT_EQ(std::string(d.data.begin(), d.data.end()).substr(0, 5), "hello");
    }
}

class Encoding : public ToolDir {};

class MemorySink : public codecs::ByteSink {
  public:
    void Write(const void* data, std::size_t length) override {
        const auto* p = static_cast<const std::uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + length);
    }
    std::vector<std::uint8_t> bytes;
};

TEST_F(Encoding, BackUpsDecompressWithTheStandardToolsAndOurDecoders) {
    if (MissingTools({"xz", "gzip", "zstd"}))
        GTEST_SKIP() << missing_;
    const auto image = ImageBytes(5 * 1024 * 1024 + 512, 10);
    struct Case {
        Format format;
        const char* tool;
    } cases[] = {
        {Format::Zstd, "zstd -q -d -c"}, {Format::Xz, "xz -d -c"}, {Format::Gzip, "gzip -d -c"}};
    for (const auto& c : cases) {
        for (std::size_t size : {std::size_t{0}, image.size()}) {
            SCOPED_TRACE(std::string(codecs::FormatName(c.format)) + ", " + std::to_string(size) +
                         " bytes");
            MemorySink sink;
            auto encoder = codecs::OpenEncoder(c.format, sink, 2);
            // In the pieces a back-up writes, 512 KiB each.
            for (std::size_t at = 0; at < size; at += 512 * 1024)
                encoder->Write(image.data() + at, std::min<std::size_t>(512 * 1024, size - at));
            encoder->Finish();
            encoder.reset();
            EXPECT_EQ(codecs::DetectFormat(sink.bytes.data(), sink.bytes.size()), c.format);

            WriteBytes(Path("backup"), sink.bytes);
            ASSERT_TRUE(Shell(std::string(c.tool) + " backup > restored"));
            const std::vector<std::uint8_t> want(image.begin(), image.begin() + size);
            EXPECT_TRUE(ReadBytes(Path("restored")) == want);

            const Decoded d = DecodeAll(sink.bytes);
            ASSERT_TRUE(d.ok) << d.error;
            EXPECT_TRUE(d.data == want);
        }
    }
}

namespace {

// Yields `total` bytes of a pattern in pieces of whatever size is asked, then ends or fails.
class PatternDecoder : public codecs::Decoder {
  public:
    PatternDecoder(std::size_t total, bool failAtEnd, std::atomic<int>* reads = nullptr)
        : total_(total), failAtEnd_(failAtEnd), reads_(reads) {}
    std::optional<std::uint64_t> RecordedSize() override { return std::nullopt; }
    std::size_t Read(std::uint8_t* out, std::size_t capacity) override {
        if (reads_)
            ++*reads_;
        const std::size_t n = std::min(capacity, total_ - produced_);
        for (std::size_t i = 0; i < n; ++i)
            out[i] = static_cast<std::uint8_t>((produced_ + i) * 7);
        produced_ += n;
        if (n < capacity && failAtEnd_)
            throw Error(Error::Kind::Damaged, "test: Compressed data is corrupt");
        return n;
    }
    std::uint64_t Consumed() const override { return produced_ / 2; }

  private:
    std::size_t total_;
    bool failAtEnd_;
    std::atomic<int>* reads_;
    std::size_t produced_ = 0;
};

}  // namespace

TEST(DecodeAhead, ReadsAreTheStreamWhateverTheirSizes) {
    const std::size_t total = 1000 * 1000 + 7;
    codecs::DecodeAhead ahead(std::make_unique<PatternDecoder>(total, false), 64 * 1024, 3);
    std::vector<std::uint8_t> all;
    std::size_t sizes[] = {1, 65535, 65536, 65537, 300000, 4096};
    for (std::size_t i = 0;; ++i) {
        std::vector<std::uint8_t> piece(sizes[i % std::size(sizes)]);
        ASSERT_TRUE(ahead.MoreData() || all.size() == total);
        const std::size_t got = ahead.Read(piece.data(), piece.size());
        all.insert(all.end(), piece.begin(), piece.begin() + got);
        if (got < piece.size())
            break;
    }
    ASSERT_EQ(all.size(), total);
    for (std::size_t i = 0; i < total; ++i)
        ASSERT_EQ(all[i], static_cast<std::uint8_t>(i * 7)) << i;
    EXPECT_FALSE(ahead.MoreData());
    EXPECT_EQ(ahead.Read(all.data(), 10), 0u);
}

TEST(DecodeAhead, AFailureArrivesAfterTheDataBeforeIt) {
    codecs::DecodeAhead ahead(std::make_unique<PatternDecoder>(150 * 1024, true), 64 * 1024, 2);
    std::vector<std::uint8_t> piece(128 * 1024);
    EXPECT_EQ(ahead.Read(piece.data(), piece.size()), piece.size());
    EXPECT_THROW(ahead.Read(piece.data(), piece.size()), Error);
    EXPECT_THROW(ahead.MoreData(), Error);
}

TEST(DecodeAhead, StaysABoundedDistanceAheadAndStopsMidStream) {
    std::atomic<int> reads{0};
    {
        codecs::DecodeAhead ahead(std::make_unique<PatternDecoder>(100 << 20, false, &reads),
                                  64 * 1024, 3);
        std::uint8_t byte;
        ASSERT_EQ(ahead.Read(&byte, 1), 1u);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The reader's piece, three queued, and one being filled when the queue has room.
        EXPECT_LE(reads.load(), 5);
    }  // must not wait for the rest of the stream
    EXPECT_LE(reads.load(), 5);
}
