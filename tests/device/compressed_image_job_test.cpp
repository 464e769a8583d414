// Compressed images through the write job on the simulated platform: what fits is written and
// checked, what does not fit fails as too small without writing past the medium, and damage
// fails the job as a read failure with the decoder's reason.
#include <gtest/gtest.h>

#include "codecs/codec_fixture.h"
#include "jobs/job_fixture.h"

using namespace codectest;

namespace {

class CompressedWriteJob : public JobTest, public Scratch {};

struct Variant {
    const char* name;
    const char* command;  // makes "out" from "a.img"
    bool lengthKnown;
};

const Variant kVariants[] = {
    {"xz", "xz -c a.img > out", true},
    {"zstd", "zstd -q -c a.img > out", true},
    {"zip", "zip -q out.zip a.img && mv out.zip out", true},
    {"gzip", "gzip -c a.img > out", false},
    {"bzip2", "bzip2 -c a.img > out", false},
    {"zstd", "cat a.img | zstd -q -c > out", false},
};

constexpr std::uint64_t kMediumSectors = 2048;  // 1 MiB

std::uint32_t Crc32(const std::uint8_t* data, std::size_t length) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void PutLe32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t GetVarint(const std::vector<std::uint8_t>& in, std::size_t* at) {
    std::uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
        const std::uint8_t byte = in.at((*at)++);
        value |= std::uint64_t{byte & 0x7Fu} << shift;
        if ((byte & 0x80) == 0)
            return value;
    }
}

void PutVarint(std::vector<std::uint8_t>& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

// A one-block xz file whose index, with valid checksums, records `size` bytes of data: the index
// rebuilt around the new size, and the stream footer's backward size and CRC-32 to match.
std::vector<std::uint8_t> WithRecordedSize(const std::vector<std::uint8_t>& xz,
                                           std::uint64_t size) {
    const std::size_t footer = xz.size() - 12;
    const std::uint32_t stored = xz[footer + 4] | xz[footer + 5] << 8 | xz[footer + 6] << 16 |
                                 static_cast<std::uint32_t>(xz[footer + 7]) << 24;
    const std::size_t indexStart = footer - (std::size_t{stored} + 1) * 4;
    std::size_t at = indexStart + 1;  // past the indicator
    EXPECT_EQ(GetVarint(xz, &at), 1u) << "one block";
    const std::uint64_t unpadded = GetVarint(xz, &at);
    std::vector<std::uint8_t> index{0x00};
    PutVarint(index, 1);
    PutVarint(index, unpadded);
    PutVarint(index, size);
    while (index.size() % 4 != 0)
        index.push_back(0);
    index.resize(index.size() + 4);
    PutLe32(index, index.size() - 4, Crc32(index.data(), index.size() - 4));
    std::vector<std::uint8_t> out(xz.begin(), xz.begin() + indexStart);
    out.insert(out.end(), index.begin(), index.end());
    std::vector<std::uint8_t> tail(xz.begin() + footer, xz.end());
    PutLe32(tail, 4, static_cast<std::uint32_t>(index.size() / 4 - 1));
    PutLe32(tail, 0, Crc32(tail.data() + 4, 6));
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

}  // namespace

TEST_F(CompressedWriteJob, EveryFormatIsWrittenOntoTheMediumAsItsImage) {
    if (MissingTools({"xz", "gzip", "zstd", "bzip2", "zip"}))
        GTEST_SKIP() << missing_;
    for (std::size_t bytes : {std::size_t{700 * 1024 + 100}, std::size_t{kMediumSectors * 512}}) {
        const auto image = ImageBytes(bytes, 1);
        WriteBytes(Path("a.img"), image);
        for (const auto& v : kVariants) {
            SCOPED_TRACE(std::string(v.name) + (v.lengthKnown ? "" : " without a size") + ", " +
                         std::to_string(bytes) + " bytes");
            SetUp();
            sim::AddDrive(Medium(kMediumSectors));
            const auto before = sim::DiskContents('E');
            ASSERT_TRUE(Shell(v.command));
            WriteImage(Path("out"), 'E', Record);
            const std::uint64_t sectors = (bytes + 511) / 512;
            ExpectFinishedCleanly(sectors);
            auto after = sim::DiskContents('E');
            auto want = image;
            want.resize(sectors * 512, 0);  // the last sector padded with zeros
            EXPECT_TRUE(Slice(after, 0, want.size()) == want);
            EXPECT_TRUE(Slice(after, want.size(), after.size()) ==
                        Slice(before, want.size(), before.size()))
                << "the medium beyond the image is left alone";
            ExpectReleased();
        }
    }
}

TEST_F(CompressedWriteJob, AnImageLargerThanTheMediumFailsAsTooSmall) {
    if (MissingTools({"xz", "gzip", "zstd", "bzip2", "zip"}))
        GTEST_SKIP() << missing_;
    const auto image = ImageBytes(kMediumSectors * 512 + 512 * 1024, 2);
    WriteBytes(Path("a.img"), image);
    for (const auto& v : kVariants) {
        SCOPED_TRACE(std::string(v.name) + (v.lengthKnown ? "" : " without a size"));
        SetUp();
        sim::AddDrive(Medium(kMediumSectors));
        const auto before = sim::DiskContents('E');
        ASSERT_TRUE(Shell(v.command));
        WriteImage(Path("out"), 'E', Record);
        const auto reports = Reports();
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back().error.rfind("The disk is too small.\n", 0), 0u)
            << reports.back().error;
        for (const auto& r : reports)
            EXPECT_FALSE(r.finished);
        if (v.lengthKnown) {
            // Recorded sizes are checked before anything is written.
            EXPECT_EQ(reports.back().error,
                      "The disk is too small.\nspace required: 1572864 Bytes\nspace available: "
                      "1048576 Bytes");
            EXPECT_TRUE(CallsOf(sim::Op::Write).empty());
            EXPECT_EQ(sim::DiskContents('E'), before);
        } else {
            // Found only once the medium is full: the user must learn that it was overwritten,
            // and how far.
            EXPECT_EQ(reports.back().error,
                      "The disk is too small.\nspace required: more than 1048576 Bytes\nspace "
                      "available: 1048576 Bytes");
            EXPECT_TRUE(reports.back().mediumChanged);
            EXPECT_EQ(reports.back().mediumDoneBytes, kMediumSectors * 512);
        }
        for (const auto& call : CallsOf(sim::Op::Write))
            EXPECT_LE(call.offset + call.bytes, kMediumSectors * 512) << "past the medium";
        ExpectReleased();
    }
}

// Damage after the image's last byte (here bytes that follow the stream) shows only once the
// decoder reads past it: with an image exactly the medium's size, when the job asks whether more
// data follows. The job must fail then, not finish.
TEST_F(CompressedWriteJob, DamageAfterTheLastByteFailsTheJobWhenTheImageFillsTheMedium) {
    if (MissingTools({"gzip", "bzip2", "zstd"}))
        GTEST_SKIP() << missing_;
    // As large as the decoder's look-ahead buffer, so the data arrives whole before the damage.
    const std::uint64_t sectors = 8192;
    WriteBytes(Path("a.img"), ImageBytes(sectors * 512, 4));
    for (const auto& v : kVariants) {
        if (v.lengthKnown)
            continue;
        SCOPED_TRACE(v.name);
        ASSERT_TRUE(Shell(v.command));
        auto bad = ReadBytes(Path("out"));
        for (char c : std::string("garbage!"))
            bad.push_back(static_cast<std::uint8_t>(c));
        WriteBytes(Path("bad"), bad);
        SetUp();
        sim::AddDrive(Medium(sectors));
        WriteImage(Path("bad"), 'E', Record);
        const auto reports = Reports();
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back().error, "Failed to read chunkdata");
        EXPECT_EQ(reports.back().cause.rfind(
                      "The image file is damaged (" + std::string(v.name) + ": ", 0),
                  0u)
            << reports.back().cause;
        for (const auto& r : reports)
            EXPECT_FALSE(r.finished);
    }
}

// Damage that shows while the image's first bytes are decoded refuses the image before the medium
// is touched, as "Failed to open the image file"; damage further in fails the chunk it is found
// in. Either way the reason is the user's: damaged, or ending early, with the format.
TEST_F(CompressedWriteJob, DamageFailsTheJobWithTheReasonBeforeOrWhileWriting) {
    if (MissingTools({"xz", "gzip", "zstd", "bzip2", "zip"}))
        GTEST_SKIP() << missing_;
    // The first decoded piece is 4 MiB: damage in the first image is found before writing, in
    // the data of the second only once writing has begun.
    struct Size {
        std::size_t bytes;
        std::uint64_t mediumSectors;
        bool whileWriting;
    } sizes[] = {{900 * 1024, kMediumSectors, false}, {12 * 1024 * 1024, 32768, true}};
    for (const auto& size : sizes) {
        WriteBytes(Path("a.img"), ImageBytes(size.bytes, 3));
        for (const auto& v : kVariants) {
            ASSERT_TRUE(Shell(v.command));
            const auto good = ReadBytes(Path("out"));
            for (int damage = 0; damage < 2; ++damage) {
                SCOPED_TRACE(std::string(v.name) + (v.lengthKnown ? "" : " without a size") +
                             (damage == 0 ? ", cut short" : ", a flipped byte") + ", " +
                             std::to_string(size.bytes) + " bytes");
                auto bad = good;
                if (damage == 0)
                    bad.resize(bad.size() * 7 / 8);
                else
                    bad[bad.size() * 7 / 8 + 3] ^= 0x04;
                WriteBytes(Path("bad"), bad);
                SetUp();
                sim::AddDrive(Medium(size.mediumSectors));
                WriteImage(Path("bad"), 'E', Record);
                const auto reports = Reports();
                ASSERT_FALSE(reports.empty());
                // A file whose size is recorded is cut short where its index, directory or
                // frame layout is read, as it is opened.
                const bool indexLost = damage == 0 && v.lengthKnown;
                const std::string& cause = reports.back().cause;
                if (size.whileWriting && !indexLost) {
                    EXPECT_EQ(reports.back().error, "Failed to read chunkdata") << cause;
                } else {
                    EXPECT_EQ(reports.back().error, "Failed to open the image file") << cause;
                    EXPECT_TRUE(CallsOf(sim::Op::Write).empty());
                }
                const std::string format = v.name;
                const bool damaged =
                    cause.rfind("The image file is damaged (" + format + ": ", 0) == 0;
                const bool early =
                    cause.rfind("The image file ends early (" + format + ", after ", 0) == 0;
                EXPECT_TRUE(damage == 0 ? early || damaged : damaged) << cause;
                if (damage == 0 && !v.lengthKnown) {
                    EXPECT_TRUE(early) << cause;
                }
                for (const auto& r : reports)
                    EXPECT_FALSE(r.finished);
                ExpectReleased();
            }
        }
    }
}

// Before a write the capacity probe pushes its blocks out of a card's cache by writing the medium's
// first MiBs. A compressed image of known length hands its decoded start to that push and then to
// the transfer once more, which does not write it again; a stream of unknown length leaves the
// push to the medium's own contents. Damage in the start that the push finds leaves the medium as
// it was and fails the job with the decoder's reason.
TEST_F(CompressedWriteJob, TheProbesPushIsTheDecodedStartWrittenOnce) {
    if (MissingTools({"xz", "gzip", "zstd", "bzip2", "zip"}))
        GTEST_SKIP() << missing_;
    constexpr std::uint64_t MiB = 1 << 20;
    // 32 MiB claimed: the push is the first 2 MiB. Images shorter and longer than that.
    const std::uint64_t mediumSectors = 32 * MiB / 512 + 3;
    JobOptions probing;
    probing.probe = true;
    for (std::size_t bytes : {std::size_t{MiB + 512 * 7}, std::size_t{3 * MiB + 512 * 7}}) {
        const auto image = ImageBytes(bytes, 6);
        WriteBytes(Path("a.img"), image);
        for (const auto& v : kVariants) {
            SCOPED_TRACE(std::string(v.name) + (v.lengthKnown ? "" : " without a size") + ", " +
                         std::to_string(bytes) + " bytes");
            ASSERT_TRUE(Shell(v.command));
            SetUp();
            sim::AddDrive(Medium(mediumSectors));
            sim::SetLogging(false);
            const auto before = sim::DiskContents('E');
            const auto writtenAtStart = CountWritesBelow(2 * MiB);
            WriteImage(Path("out"), 'E', Record, probing);
            const std::uint64_t sectors = (bytes + 511) / 512;
            ExpectFinishedCleanly(sectors);
            EXPECT_EQ(*writtenAtStart, 2 * MiB) << "the start is written by the push only";
            sim::LoseUnflushedWrites();
            auto after = sim::DiskContents('E');
            auto want = image;
            want.resize(sectors * 512, 0);
            EXPECT_TRUE(Slice(after, 0, want.size()) == want);
            EXPECT_TRUE(Slice(after, want.size(), after.size()) ==
                        Slice(before, want.size(), before.size()));
            ExpectReleased();

            // The same file with a flipped byte early in its data.
            auto bad = ReadBytes(Path("out"));
            bad[bad.size() / 4 + 3] ^= 0x04;
            WriteBytes(Path("bad"), bad);
            SetUp();
            sim::AddDrive(Medium(mediumSectors));
            sim::SetLogging(false);
            WriteImage(Path("bad"), 'E', Record, probing);
            const auto reports = Reports();
            ASSERT_FALSE(reports.empty());
            for (const auto& r : reports)
                EXPECT_FALSE(r.finished);
            if (reports.back().phase == Brennwick::PhaseProbe)
                ADD_FAILURE() << "the damage fails the write, not the probe";
            EXPECT_NE(reports.back().cause.find("The image file is damaged ("), std::string::npos)
                << reports.back().error << ": " << reports.back().cause;
            // xz's decoder stops at the damaged byte, inside the push's start; zstd and zip may
            // decode it into wrong data that only their closing checksum tells.
            if (std::string(v.name) == "xz") {
                sim::LoseUnflushedWrites();
                EXPECT_TRUE(sim::DiskContents('E') == before) << "nothing was written";
            }
            ExpectReleased();
        }
    }
}

// A compressed back-up, written back by the write job, restores the medium byte for byte; the
// file itself decompresses with the standard tool to exactly the medium.
TEST_F(CompressedWriteJob, ACompressedBackUpWrittenBackRestoresTheMedium) {
    if (MissingTools({"zstd", "xz", "gzip"}))
        GTEST_SKIP() << missing_;
    struct Case {
        const char* name;
        const char* tool;
    } cases[] = {{"card.img.zst", "zstd -q -d -c"},
                 {"card.img.xz", "xz -d -c"},
                 {"card.img.gz", "gzip -d -c"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        sim::AddDrive(Medium(kMediumSectors, 512, 'E'));
        auto medium = ImageBytes(kMediumSectors * 512, 5);
        sim::SetDiskContents('E', medium);
        BackupDisk('E', Path(c.name), Record);
        ExpectFinishedCleanly(kMediumSectors);
        ASSERT_TRUE(Shell(std::string(c.tool) + " " + c.name + " > restored"));
        EXPECT_TRUE(ReadBytes(Path("restored")) == medium);

        SetUp();
        sim::AddDrive(Medium(kMediumSectors, 512, 'F'));
        WriteImage(Path(c.name), 'F', Record);
        ExpectFinishedCleanly(kMediumSectors);
        EXPECT_TRUE(sim::DiskContents('F') == medium);
        ExpectReleased('F');
    }
}

// What must not reach the medium is refused before the volume is even dismounted: an image that
// holds nothing (a broken download), a tar archive, a name that the bytes contradict, a file
// that cannot be decoded from its start, and a recorded size that no file of its length holds.
TEST_F(CompressedWriteJob, WhatCannotBeAnImageIsRefusedBeforeTheMediumIsTouched) {
    if (MissingTools({"xz", "gzip", "zstd", "bzip2", "zip", "tar"}))
        GTEST_SKIP() << missing_;
    WriteBytes(Path("a.img"), ImageBytes(300 * 1024, 9));
    // A zstd frame that claims 0x5555555555555555 bytes of content and holds 5.
    WriteBytes(Path("absurd.zst"),
               {0x28, 0xB5, 0x2F, 0xFD, 0xE0, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55,
                0x55, 0x55, 0x29, 0x00, 0x00, 'h',  'e',  'l',  'l',  'o'});
    // A gzip header followed by a deflate block of the reserved type.
    WriteBytes(Path("bad-start.gz"), {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 3, 0x07, 0x12, 0x34});
    ASSERT_TRUE(
        Shell(": > empty.img && : > e && gzip -c e > empty.img.gz && xz -c e > empty.xz && "
              "zstd -q -c e > empty.zst && bzip2 -c e > empty.bz2 && zip -q empty.zip e && "
              "tar -cf a.tar a.img && gzip -c a.tar > a.tar.gz && xz -c a.tar > a.tar.xz && "
              "cp a.tar a.tar.img && cp a.img raw.xz"));
    // An index whose CRC-32 does not match it (the byte before the stream's footer).
    ASSERT_TRUE(Shell("xz -c a.img > index.xz"));
    auto xz = ReadBytes(Path("index.xz"));
    xz[xz.size() - 13] ^= 0x01;
    WriteBytes(Path("bad-index.xz"), xz);
    // A valid index that claims 0x5555555555555555 bytes, more than any xz file of its length
    // holds.
    WriteBytes(Path("absurd.xz"),
               WithRecordedSize(ReadBytes(Path("index.xz")), 0x5555555555555555u));
    const std::string empty = "The image file is empty";
    const std::string tar = "The image file is a tar archive: extract the image from it first";
    struct Case {
        const char* file;
        std::string error;
        std::string cause;  // its beginning
    } cases[] = {
        {"empty.img", empty, ""},
        {"empty.img.gz", empty, ""},
        {"empty.xz", empty, ""},
        {"empty.zst", empty, ""},
        {"empty.bz2", empty, ""},
        {"empty.zip", empty, ""},
        {"a.tar", tar, ""},
        {"a.tar.gz", tar, ""},
        {"a.tar.xz", tar, ""},
        {"raw.xz", "Failed to open the image file",
         "The image file is named .xz but is not xz-compressed"},
        {"bad-start.gz", "Failed to open the image file",
         "The image file is damaged (gzip: invalid compressed data--format violated, at byte "},
        {"bad-index.xz", "Failed to open the image file",
         "The image file is damaged (xz: the index does not match the data)"},
        {"absurd.xz", "Failed to open the image file",
         "The image file is damaged (xz: it records 6148914691236517205 bytes of data, more "
         "than "},
        {"absurd.zst", "Failed to open the image file",
         "The image file is damaged (zstd: it records 6148914691236517205 bytes of data, more "
         "than 21 bytes can hold)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        SetUp();
        sim::AddDrive(Medium(kMediumSectors));
        const auto before = sim::DiskContents('E');
        WriteImage(Path(c.file), 'E', Record);
        ExpectFailedWith(c.error);
        EXPECT_EQ(Reports().back().cause.rfind(c.cause, 0), 0u) << Reports().back().cause;
        for (const auto& call : CallsOf(sim::Op::IoControl))
            EXPECT_NE(call.code, static_cast<DWORD>(FSCTL_DISMOUNT_VOLUME));
        EXPECT_TRUE(CallsOf(sim::Op::Write).empty());
        EXPECT_EQ(sim::DiskContents('E'), before);
        ExpectReleased();
    }
    // Named as an image, a tar archive is what the user wants on the medium.
    SetUp();
    sim::AddDrive(Medium(kMediumSectors));
    WriteImage(Path("a.tar.img"), 'E', Record);
    ExpectFinishedCleanly((std::filesystem::file_size(Path("a.tar")) + 511) / 512);
}

// A raw image whose first bytes happen to be a gzip member (a medium used as a raw archive
// store) is written byte for byte and checked as such.
TEST_F(CompressedWriteJob, ARawImageIsWrittenAsItIsWhateverItBeginsWith) {
    if (MissingTools({"gzip"}))
        GTEST_SKIP() << missing_;
    WriteBytes(Path("a"), ImageBytes(64 * 1024, 10));
    ASSERT_TRUE(Shell("gzip -c a > card.img && head -c 600000 /dev/zero >> card.img"));
    const auto image = ReadBytes(Path("card.img"));
    sim::AddDrive(Medium(kMediumSectors));
    WriteImage(Path("card.img"), 'E', Record);
    const std::uint64_t sectors = (image.size() + 511) / 512;
    ExpectFinishedCleanly(sectors);
    EXPECT_TRUE(Slice(sim::DiskContents('E'), 0, image.size()) == image);
    ExpectReleased();
}
