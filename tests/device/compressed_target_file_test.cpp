// Compressed back-ups as sector devices: chosen by the name the user gave, written front to
// back, finished and made durable by Flush, and readable again by the standard tools and by the
// write job's image reader, byte for byte.
#include <gtest/gtest.h>

#include "codecs/codec_fixture.h"
#include "device/CompressedTargetFile.h"
#include "device/ImageFiles.h"
#include "sim/sim_platform.h"

using namespace codectest;

namespace {

// The simulator's state outlives a single test, so it is reset on both sides: once the tool
// directory stands, and again before that directory is taken down. A failure injected by one test
// therefore cannot reach the next.
class CompressedTarget : public ToolDir {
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

// Feeds the medium in ascending runs of 1024 sectors, the last one shorter if need be, and stops
// at the first refusal. The caller must have set a non-zero sectorSize, since it divides the size;
// bytes after the last whole sector would be left out. 4 MiB makes 8192 sectors of 512 bytes in
// eight calls, or 1024 sectors of 4096 bytes in one.
bool WriteInChunks(RawDiskBase& target, const std::vector<std::uint8_t>& medium) {
    const std::uint64_t sectors = medium.size() / target.sectorSize;
    for (std::uint64_t position = 0; position < sectors; position += 1024) {
        const std::uint64_t end = std::min(position + 1024, sectors);
        if (!target.WriteSectors(medium.data() + position * target.sectorSize, position, end))
            return false;
    }
    return true;
}

}  // namespace

TEST_F(CompressedTarget, BackUpsRoundTripThroughTheStandardToolsAndTheImageReader) {
    if (MissingTools({"zstd", "xz", "gzip"}))
        GTEST_SKIP() << missing_;
    const auto medium = ImageBytes(4 * 1024 * 1024, 1);
    // The upper-case name shows that the suffix is matched without regard to case.
    struct Case {
        const char* finalName;
        codecs::Format format;
        const char* tool;
    } cases[] = {
        {"card.img.zst", codecs::Format::Zstd, "zstd -q -d -c"},
        {"card.img.xz", codecs::Format::Xz, "xz -d -c"},
        {"CARD.GZ", codecs::Format::Gzip, "gzip -d -c"},
    };
    for (const auto& c : cases) {
        for (DWORD sectorSize : {512u, 4096u}) {
            SCOPED_TRACE(std::string(c.finalName) + ", sectors of " + std::to_string(sectorSize));
            // The part file carries no format suffix, so the writer has to take the format from
            // finalName, and the reader below cannot learn it from the path.
            const std::string part = Path("backup.part");
            {
                auto target = CreateImageTarget(part, c.finalName);
                ASSERT_TRUE(target->IsOpen()) << target->FailureCause();
                auto* compressed = dynamic_cast<CompressedTargetFile*>(target.get());
                ASSERT_NE(compressed, nullptr);
                EXPECT_EQ(compressed->Format(), c.format);
                target->sectorSize = sectorSize;
                ASSERT_TRUE(WriteInChunks(*target, medium)) << target->FailureCause();
                ASSERT_TRUE(target->Flush()) << target->FailureCause();
                EXPECT_FALSE(target->WriteSectors(medium.data(), 0, 1))
                    << "a write after the stream was ended";
            }
            ASSERT_TRUE(Shell(std::string(c.tool) + " backup.part > restored"));
            // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of bytes.
            EXPECT_TRUE(ReadBytes(Path("restored")) == medium);

            // The back-up's check, and writing it back, read it as an image.
            auto image = OpenImageFile(part);
            ASSERT_TRUE(image->IsOpen()) << image->FailureCause();
            image->sectorSize = sectorSize;
            std::vector<std::uint8_t> back;
            for (std::uint64_t position = 0;; position += 1024) {
                auto chunk = image->ReadSectors(position, position + 1024);
                ASSERT_TRUE(chunk) << image->FailureCause();
                back.insert(back.end(), chunk.get(),
                            chunk.get() + image->SectorsYielded() * sectorSize);
                // With a known length the loop ends once enough bytes are in; otherwise a run
                // shorter than 1024 sectors marks the end. As 4 MiB in sectors of 512 fills
                // exactly eight runs, an unknown length needs a ninth read, which must give a
                // non-null buffer with zero sectors yielded.
                if (image->IsLengthKnown() ? back.size() >= medium.size()
                                           : image->SectorsYielded() < 1024)
                    break;
            }
            EXPECT_TRUE(back == medium);
        }
    }
}

TEST_F(CompressedTarget, OnlyTheNamedFormatsAreCompressed) {
    // Only the last suffix counts: "card.zst.img" stays a plain image.
    for (const char* name : {"card.img", "card.zst.img", "card.bz2", "card.zip"}) {
        auto target = CreateImageTarget(Path("t.part"), name);
        EXPECT_EQ(dynamic_cast<CompressedTargetFile*>(target.get()), nullptr) << name;
    }
}

TEST_F(CompressedTarget, WritesGoFrontToBackOnly) {
    auto target = CreateImageTarget("out.part", "out.zst");
    target->sectorSize = 512;
    std::vector<std::uint8_t> sector(512, 1);
    ASSERT_TRUE(target->WriteSectors(sector.data(), 0, 1));
    // Sector 1 is next after the first write, so a run starting at 5 would leave a gap that a
    // sequential stream cannot go back and fill.
    EXPECT_FALSE(target->WriteSectors(sector.data(), 5, 6));
    EXPECT_NE(target->FailureCause().find("front to back"), std::string::npos);
    EXPECT_FALSE(target->Flush()) << "a broken stream must not be finished as good";
}

// A back-up is good only when every byte reached the file and the file was made durable.
TEST_F(CompressedTarget, FileFailuresFailTheWriteOrTheFlush) {
    const auto medium = ImageBytes(6 * 1024 * 1024, 2);
    struct Case {
        const char* name;
        sim::Op op;
    } cases[] = {{"a write fails", sim::Op::Write}, {"the flush fails", sim::Op::Flush}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Reset();
        sim::Inject({c.op, "out.part", 0, std::nullopt, ERROR_DISK_FULL, -1});
        auto target = CreateImageTarget("out.part", "out.zst");
        ASSERT_TRUE(target->IsOpen()) << target->FailureCause();
        target->sectorSize = 512;
        const bool written = WriteInChunks(*target, medium);
        // A failed write may surface in WriteSectors or, if data was still held back, in Flush, so
        // either refusal passes. After a failed write the && leaves Flush uncalled, and the cause
        // must already be there.
        EXPECT_FALSE(written && target->Flush());
        EXPECT_FALSE(target->FailureCause().empty());
    }
}
