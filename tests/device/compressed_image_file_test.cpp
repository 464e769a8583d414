// Compressed images as sector devices: chosen by their first bytes, read front to back in the
// job's chunks, their length known where the container records it, and damage reported at
// reading with the decoder's reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "codecs/codec_fixture.h"
#include "device/CompressedImageFile.h"
#include "device/ImageFiles.h"
#include "sim/sim_platform.h"

using namespace codectest;

namespace {

constexpr std::uint64_t kChunk = 1024;  // sectors per read, as the jobs read

class CompressedImage : public ToolDir {
  protected:
    void SetUp() override {
        ToolDir::SetUp();
        sim::Reset();
    }
    void TearDown() override {
        sim::Reset();
        ToolDir::TearDown();
    }
};

struct Variant {
    const char* name;
    const char* command;  // makes "out" from "a.img"
    bool lengthKnown;
};

const Variant kVariants[] = {
    {"xz", "xz -T2 --block-size=512KiB -c a.img > out", true},
    {"zstd", "zstd -q -c a.img > out", true},
    {"zip", "zip -q out.zip a.img && mv out.zip out", true},
    {"gzip", "gzip -c a.img > out", false},
    {"bzip2", "bzip2 -c a.img > out", false},
    {"zstd without sizes", "cat a.img | zstd -q -c > out", false},
};

struct ReadOutcome {
    std::vector<std::uint8_t> data;  // what the reads yielded, whole sectors
    bool failed = false;
    std::string cause;
};

// Reads as the write job does: front to back in chunks, up to the sector count where the length
// is known, else until a read yields less than asked and nothing more follows.
ReadOutcome ReadLikeTheJob(RawDiskBase& image) {
    ReadOutcome out;
    const std::uint64_t count = image.GetSectorCount();
    for (std::uint64_t position = 0;; position += kChunk) {
        if (image.IsLengthKnown() && position >= count)
            break;
        std::uint64_t end = position + kChunk;
        if (image.IsLengthKnown())
            end = std::min(end, count);
        auto chunk = image.ReadSectors(position, end);
        if (!chunk) {
            out.failed = true;
            out.cause = image.FailureCause();
            return out;
        }
        const std::uint64_t yielded = image.SectorsYielded();
        out.data.insert(out.data.end(), chunk.get(), chunk.get() + yielded * image.sectorSize);
        if (yielded < end - position) {
            // The rest of the buffer must be zeros.
            EXPECT_TRUE(std::all_of(chunk.get() + yielded * image.sectorSize,
                                    chunk.get() + (end - position) * image.sectorSize,
                                    [](BYTE b) { return b == 0; }));
            break;
        }
    }
    if (!image.IsLengthKnown() && image.HasMoreData()) {
        out.failed = true;
        out.cause = "more data after a short read";
    }
    if (!image.IsLengthKnown() && !image.FailureCause().empty()) {
        out.failed = true;
        out.cause = image.FailureCause();
    }
    return out;
}

std::vector<std::uint8_t> PaddedToSectors(std::vector<std::uint8_t> bytes, DWORD sectorSize) {
    bytes.resize((bytes.size() + sectorSize - 1) / sectorSize * sectorSize, 0);
    return bytes;
}

}  // namespace

// A raw image may begin like a compressed stream (a medium used as a raw archive store): its
// name keeps it raw. A compression suffix must be borne out by the bytes; other names are
// decided by the bytes alone.
TEST_F(CompressedImage, TheNameAndTheFirstBytesDecideTogether) {
    if (MissingTools({"xz", "gzip", "zip"}))
        GTEST_SKIP() << missing_;
    const auto image = ImageBytes(100 * 1024, 1);
    WriteBytes(Path("a.img"), image);
    ASSERT_TRUE(
        Shell("xz -c a.img > a.img.XZ && cp a.img.XZ xz-unnamed && gzip -c a.img > a.img.gz && "
              "cp a.img.gz gzip-named.IMG && cp a.img.gz gzip-named.bin && cp a.img raw-named.xz "
              "&& cp a.img.gz gzip-named.xz && cp a.img raw.dat && zip -q z.zip a.img && "
              "cp z.zip zip-named.iso"));
    struct Case {
        const char* file;
        std::optional<codecs::Format> decoded;  // nothing: read byte for byte
        const char* refusal;                    // "": opened
    } cases[] = {
        {"a.img.XZ", codecs::Format::Xz, ""},
        {"xz-unnamed", codecs::Format::Xz, ""},
        {"a.img.gz", codecs::Format::Gzip, ""},
        {"z.zip", codecs::Format::Zip, ""},
        {"gzip-named.IMG", std::nullopt, ""},
        {"gzip-named.bin", std::nullopt, ""},
        {"zip-named.iso", std::nullopt, ""},
        {"raw.dat", std::nullopt, ""},
        {"a.img", std::nullopt, ""},
        {"raw-named.xz", std::nullopt, "The image file is named .xz but is not xz-compressed"},
        {"gzip-named.xz", std::nullopt, "The image file is named .xz but is not xz-compressed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto device = OpenImageFile(Path(c.file));
        if (*c.refusal != 0) {
            EXPECT_FALSE(device->IsOpen());
            EXPECT_EQ(device->FailureCause(), c.refusal);
            continue;
        }
        ASSERT_TRUE(device->IsOpen()) << device->FailureCause();
        auto* compressed = dynamic_cast<CompressedImageFile*>(device.get());
        ASSERT_EQ(compressed != nullptr, c.decoded.has_value());
        if (compressed) {
            EXPECT_EQ(compressed->Format(), *c.decoded);
        }
        device->sectorSize = 512;
        const auto read = ReadLikeTheJob(*device);
        ASSERT_FALSE(read.failed) << read.cause;
        const auto want = c.decoded ? image : ReadBytes(Path(c.file));
        EXPECT_TRUE(read.data == PaddedToSectors(want, 512));
    }
    EXPECT_FALSE(OpenImageFile(Path("missing.img"))->IsOpen());
}

TEST_F(CompressedImage, EveryFormatReadsAsTheImagePaddedToWholeSectors) {
    if (MissingTools({"xz", "gzip", "zstd", "bzip2", "zip"}))
        GTEST_SKIP() << missing_;
    const auto image = ImageBytes(3 * 1024 * 1024 + 1000, 2);
    WriteBytes(Path("a.img"), image);
    for (const auto& v : kVariants) {
        ASSERT_TRUE(Shell(v.command)) << v.name;
        for (DWORD sectorSize : {512u, 4096u}) {
            SCOPED_TRACE(std::string(v.name) + ", sectors of " + std::to_string(sectorSize));
            auto device = OpenImageFile(Path("out"));
            ASSERT_TRUE(device->IsOpen()) << device->FailureCause();
            device->sectorSize = sectorSize;
            EXPECT_EQ(device->IsLengthKnown(), v.lengthKnown);
            const std::uint64_t sectors = (image.size() + sectorSize - 1) / sectorSize;
            if (v.lengthKnown) {
                EXPECT_EQ(device->GetSectorCount(), sectors);
            }
            const auto read = ReadLikeTheJob(*device);
            ASSERT_FALSE(read.failed) << read.cause;
            EXPECT_TRUE(read.data == PaddedToSectors(image, sectorSize));
            EXPECT_EQ(device->ConsumedFraction(), 1.0);
            if (!v.lengthKnown) {
                // After the end a read yields nothing, and the sector count is what was read.
                auto after = device->ReadSectors(sectors, sectors + kChunk);
                ASSERT_TRUE(after);
                EXPECT_EQ(device->SectorsYielded(), 0u);
                EXPECT_GE(device->GetSectorCount(), sectors);
            }
        }
    }
}

TEST_F(CompressedImage, LookingAheadForMoreDataLosesNothing) {
    if (MissingTools({"gzip"}))
        GTEST_SKIP() << missing_;
    const auto image = ImageBytes(2 * 1024 * 1024, 3);
    WriteBytes(Path("a.img"), image);
    ASSERT_TRUE(Shell("gzip -c a.img > out"));
    auto device = OpenImageFile(Path("out"));
    device->sectorSize = 512;
    ASSERT_FALSE(device->IsLengthKnown());
    // A 1 MiB medium is full after two chunks; the stream goes on.
    ASSERT_TRUE(device->ReadSectors(0, kChunk));
    ASSERT_TRUE(device->ReadSectors(kChunk, 2 * kChunk));
    EXPECT_TRUE(device->HasMoreData());
    EXPECT_TRUE(device->HasMoreData());
    double fraction = device->ConsumedFraction();
    EXPECT_GT(fraction, 0.0);
    EXPECT_LE(fraction, 1.0);
    // Had the medium been larger, the next read would continue exactly where the last one ended.
    auto third = device->ReadSectors(2 * kChunk, 3 * kChunk);
    ASSERT_TRUE(third);
    EXPECT_TRUE(
        std::equal(third.get(), third.get() + kChunk * 512, image.begin() + 2 * kChunk * 512));
    ASSERT_TRUE(device->ReadSectors(3 * kChunk, 4 * kChunk));
    EXPECT_EQ(device->SectorsYielded(), kChunk);
    EXPECT_FALSE(device->HasMoreData()) << device->FailureCause();
}

TEST_F(CompressedImage, ReadsGoFrontToBackOnly) {
    if (MissingTools({"zstd"}))
        GTEST_SKIP() << missing_;
    WriteBytes(Path("a.img"), ImageBytes(1024 * 1024, 4));
    ASSERT_TRUE(Shell("zstd -q -c a.img > out"));
    auto device = OpenImageFile(Path("out"));
    device->sectorSize = 512;
    EXPECT_FALSE(device->ReadSectors(kChunk, 2 * kChunk));
    EXPECT_NE(device->FailureCause().find("front to back"), std::string::npos);
}

// Whatever the damage, the job's reads end in a failure that names the format, before the last
// sector is handed out as good.
TEST_F(CompressedImage, DamageFailsAReadWithTheDecodersReason) {
    if (MissingTools({"xz", "gzip", "zstd", "bzip2", "zip"}))
        GTEST_SKIP() << missing_;
    const auto image = ImageBytes(2 * 1024 * 1024 + 3, 5);
    WriteBytes(Path("a.img"), image);
    for (const auto& v : kVariants) {
        ASSERT_TRUE(Shell(v.command)) << v.name;
        const auto good = ReadBytes(Path("out"));
        struct Damage {
            const char* what;
            std::vector<std::uint8_t> bytes;
        } damages[] = {
            {"cut short", {good.begin(), good.begin() + good.size() * 2 / 3}},
            {"flipped byte in the middle", good},
            {"flipped byte near the end", good},
        };
        damages[1].bytes[good.size() / 2] ^= 0x10;
        damages[2].bytes[good.size() - 6] ^= 0x10;
        for (const auto& damage : damages) {
            SCOPED_TRACE(std::string(v.name) + ", " + damage.what);
            WriteBytes(Path("bad"), damage.bytes);
            auto device = OpenImageFile(Path("bad"));
            // Damage in an index or at the start is found as the file is opened.
            ReadOutcome read;
            read.failed = !device->IsOpen();
            read.cause = device->FailureCause();
            if (device->IsOpen()) {
                device->sectorSize = 512;
                read = ReadLikeTheJob(*device);
            }
            EXPECT_TRUE(read.failed) << read.data.size() << " bytes read as good";
            const std::string format = std::string(v.name).substr(0, std::string(v.name).find(' '));
            const bool damaged =
                read.cause.rfind("The image file is damaged (" + format + ": ", 0) == 0;
            const bool early =
                read.cause.rfind("The image file ends early (" + format + ", after ", 0) == 0;
            EXPECT_TRUE(damaged || early) << read.cause;
        }
    }
}

TEST_F(CompressedImage, AZipWithoutOneClearImageIsNotOpened) {
    if (MissingTools({"zip"}))
        GTEST_SKIP() << missing_;
    WriteBytes(Path("a.img"), ImageBytes(10 * 1024, 6));
    WriteBytes(Path("b.img"), ImageBytes(10 * 1024, 7));
    ASSERT_TRUE(Shell("zip -q out.zip a.img b.img"));
    auto device = OpenImageFile(Path("out.zip"));
    EXPECT_FALSE(device->IsOpen());
    EXPECT_EQ(device->FailureCause(), "zip: several images: a.img, b.img");
}

// A job whose medium the image fills exactly reads no further than the image's last sector; bytes
// after the stream must fail one of the reads it does make.
TEST_F(CompressedImage, DamageRightAfterTheLastSectorFailsTheReadsThatCoverTheImage) {
    if (MissingTools({"gzip", "bzip2", "zstd"}))
        GTEST_SKIP() << missing_;
    const std::uint64_t sectors = 8192;  // the decoder's look-ahead: the data arrives whole first
    WriteBytes(Path("a.img"), ImageBytes(sectors * 512, 8));
    for (const auto& v : kVariants) {
        if (v.lengthKnown)
            continue;
        SCOPED_TRACE(v.name);
        ASSERT_TRUE(Shell(v.command));
        auto bad = ReadBytes(Path("out"));
        for (char c : std::string("garbage!"))
            bad.push_back(static_cast<std::uint8_t>(c));
        WriteBytes(Path("bad"), bad);
        auto device = OpenImageFile(Path("bad"));
        device->sectorSize = 512;
        bool failed = false;
        for (std::uint64_t position = 0; position < sectors && !failed; position += kChunk)
            failed = device->ReadSectors(position, position + kChunk) == nullptr;
        EXPECT_TRUE(failed);
        EXPECT_NE(device->FailureCause(), "");
    }
}

// Every checksum a container records is checked, and its mismatch names the format and where in
// the file the decoder stopped.
TEST_F(CompressedImage, AChecksumMismatchFailsWithTheFormatAndTheOffset) {
    if (MissingTools({"xz", "gzip", "zstd", "bzip2", "zip"}))
        GTEST_SKIP() << missing_;
    WriteBytes(Path("a.img"), ImageBytes(200 * 1024 + 9, 11));
    struct Case {
        const char* format;
        const char* command;
        // The byte to flip: where the format keeps its check.
        std::size_t (*checksumAt)(const std::vector<std::uint8_t>& file);
    } cases[] = {
        {"zstd", "zstd -q --check -c a.img > out",
         [](const std::vector<std::uint8_t>& f) { return f.size() - 1; }},  // content checksum
        {"gzip", "gzip -c a.img > out",
         [](const std::vector<std::uint8_t>& f) { return f.size() - 8; }},  // CRC-32
        {"bzip2", "bzip2 -c a.img > out",
         [](const std::vector<std::uint8_t>&) { return std::size_t{11}; }},  // block CRC
        {"xz", "xz --check=crc64 -c a.img > out",
         [](const std::vector<std::uint8_t>& f) {
             // The block's check ends where the index begins; the footer says how long that is.
             const std::size_t backward = f[f.size() - 8] | f[f.size() - 7] << 8 |
                                          f[f.size() - 6] << 16 |
                                          static_cast<std::size_t>(f[f.size() - 5]) << 24;
             return f.size() - 12 - (backward + 1) * 4 - 1;
         }},
        {"zip", "zip -q -0 out.zip a.img && mv out.zip out",
         [](const std::vector<std::uint8_t>& f) { return f.size() / 2; }},  // against its CRC-32
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        ASSERT_TRUE(Shell(c.command));
        auto bytes = ReadBytes(Path("out"));
        bytes[c.checksumAt(bytes)] ^= 0x01;
        WriteBytes(Path("bad"), bytes);
        auto device = OpenImageFile(Path("bad"));
        ReadOutcome read;
        read.failed = !device->IsOpen();
        read.cause = device->FailureCause();
        if (device->IsOpen()) {
            device->sectorSize = 512;
            read = ReadLikeTheJob(*device);
        }
        EXPECT_TRUE(read.failed);
        EXPECT_EQ(read.cause.rfind(std::string("The image file is damaged (") + c.format + ": ", 0),
                  0u)
            << read.cause;
        EXPECT_NE(read.cause.find(", at byte "), std::string::npos) << read.cause;
    }
}
