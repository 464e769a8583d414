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
        EXPECT_EQ(reports.back().cause.rfind(std::string(v.name) + ": ", 0), 0u)
            << reports.back().cause;
        for (const auto& r : reports)
            EXPECT_FALSE(r.finished);
    }
}

TEST_F(CompressedWriteJob, DamageFailsTheJobAsAReadFailureWithTheReason) {
    if (MissingTools({"xz", "gzip", "zstd", "bzip2", "zip"}))
        GTEST_SKIP() << missing_;
    const auto image = ImageBytes(900 * 1024, 3);
    WriteBytes(Path("a.img"), image);
    for (const auto& v : kVariants) {
        ASSERT_TRUE(Shell(v.command));
        const auto good = ReadBytes(Path("out"));
        for (int damage = 0; damage < 2; ++damage) {
            SCOPED_TRACE(std::string(v.name) + (v.lengthKnown ? "" : " without a size") +
                         (damage == 0 ? ", cut short" : ", a flipped byte near the end"));
            auto bad = good;
            if (damage == 0) {
                bad.resize(bad.size() * 3 / 4);
            } else {
                bad[bad.size() - 6] ^= 0x04;
            }
            WriteBytes(Path("bad"), bad);
            SetUp();
            sim::AddDrive(Medium(kMediumSectors));
            WriteImage(Path("bad"), 'E', Record);
            const auto reports = Reports();
            ASSERT_FALSE(reports.empty());
            EXPECT_EQ(reports.back().error, "Failed to read chunkdata");
            const std::string& cause = reports.back().cause;
            EXPECT_EQ(cause.rfind(std::string(v.name) + ": ", 0), 0u) << cause;
            for (const auto& r : reports)
                EXPECT_FALSE(r.finished);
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
