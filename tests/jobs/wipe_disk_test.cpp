#include "jobs/job_fixture.h"

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

namespace {

// What every chunk of a wiped medium holds: 0x01 over its first 1024 bytes, zeros after them.
bool IsWipePattern(const std::vector<BYTE>& disk, std::size_t from, std::size_t to,
                   std::size_t chunkBytes) {
    for (std::size_t i = from; i < to; ++i) {
        BYTE expected = (i % chunkBytes) < 1024 ? 0x01 : 0x00;
        if (disk[i] != expected)
            return false;
    }
    return true;
}

}  // namespace

class WipeDiskTest : public JobTest {};

TEST_F(WipeDiskTest, OverwritesEverySectorWithTheFillPattern) {
    struct Case {
        std::uint64_t sectors;
        DWORD sectorSize;
        std::vector<std::int64_t> positions;
    } cases[] = {
        {1025, 512, {0, 0, 1024, 1025}},
        {2050, 4096, {0, 0, 1024, 2048, 2050}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sectors);
        SetUp();
        sim::AddDrive(Medium(c.sectors, c.sectorSize));
        WipeDisk('E', Record);
        EXPECT_EQ(Positions(), c.positions);
        ExpectFinishedCleanly(c.sectors);
        ExpectReleased();
        sim::LoseUnflushedWrites();
        auto disk = sim::DiskContents('E');
        EXPECT_TRUE(IsWipePattern(disk, 0, disk.size(), c.sectorSize * 1024u));
        EXPECT_EQ(CheckPositions().size(), c.positions.size() - 1) << "every chunk is read back";
    }
}

TEST_F(WipeDiskTest, AMediumWithoutSectorsFailsInsteadOfWipingNothing) {
    sim::AddDrive(Medium(0));
    WipeDisk('E', Record);
    ExpectFailedWith("Failed to get the disk size");
    EXPECT_TRUE(CallsOf(sim::Op::Write).empty());
}

TEST_F(WipeDiskTest, AMediumThatKeepsOnlyPartOfTheWipeFailsTheCheck) {
    sim::Drive d = Medium(30 * 2048);  // 30 MiB
    d.dropsWritesFrom = 20ull << 20;
    sim::AddDrive(d);
    WipeDisk('E', Record);
    ExpectFailedWith("Verification failed at byte " + std::to_string(16ull << 20));
}

TEST_F(WipeDiskTest, FourKilobyteSectorsGetAFourMegabyteFillBufferAndOneWritePerChunk) {
    sim::AddDrive(Medium(2500, 4096));
    WipeDisk('E', Record, NoCheck());
    std::vector<DWORD> sizes;
    for (const auto& w : CallsOf(sim::Op::Write))
        sizes.push_back(w.bytes);
    EXPECT_EQ(sizes, (std::vector<DWORD>{4u << 20, 4u << 20, 452 * 4096}));
    EXPECT_TRUE(CallsOf(sim::Op::Read).empty()) << "a wipe reads nothing";
}

TEST_F(WipeDiskTest, CancelBeforeTheSecondChunkOverwritesExactlyTheFirst) {
    sim::AddDrive(Medium(4096));
    auto before = sim::DiskContents('E');
    OnReport([](Brennwick::stProgressInfo& info, std::size_t index) {
        if (index == 1)
            info.cancel = true;
    });
    WipeDisk('E', Record);
    EXPECT_EQ(Positions(), (std::vector<std::int64_t>{0, 0}));
    ExpectCancelled(true, 1024 * 512);
    auto after = sim::DiskContents('E');
    EXPECT_TRUE(IsWipePattern(after, 0, 1024 * 512, 1024 * 512));
    EXPECT_EQ(Slice(after, 1024 * 512, after.size()), Slice(before, 1024 * 512, before.size()));
    ExpectReleased();
}

TEST_F(WipeDiskTest, FailuresEndWithOneErrorRecord) {
    struct Case {
        const char* name;
        sim::Fault fault;
        const char* text;
        std::size_t reportsBefore;
    } cases[] = {
        {"dismount refused",
         {sim::Op::IoControl, "", FSCTL_DISMOUNT_VOLUME, {}, ERROR_BUSY},
         "Failed to unmount the volume",
         0},
        {"medium refuses a chunk",
         {sim::Op::Write, "", 0, 1024 * 512, ERROR_IO_DEVICE},
         "Failed to write chunkdata",
         2},
        {"flush fails",
         {sim::Op::Flush, "", 0, {}, ERROR_IO_DEVICE},
         "Failed to write chunkdata",
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        sim::AddDrive(Medium(2000));
        sim::Inject(c.fault);
        CaptureStdout();
        WipeDisk('E', Record);
        GetCapturedStdout();
        EXPECT_EQ(Reports().size(), c.reportsBefore + 1);
        ExpectFailedWith(c.text);
        ExpectReleased();
    }
}

TEST_F(WipeDiskTest, MediaOfTwoToTheThirtyTwoSectorsAndMoreNeitherWrapNorHang) {
    const std::uint64_t sectors = (1ull << 32) + 1500;
    sim::Drive d = Medium(sectors);
    d.sparse = true;
    sim::AddDrive(d);
    sim::SetLogging(false);
    static std::uint64_t count;
    static std::int64_t last;
    static std::uint64_t total;
    count = 0;
    WipeDisk(
        'E',
        [](std::shared_ptr<Brennwick::stProgressInfo> info) {
            ++count;
            last = info->currentSector;
            total = info->totalSectors;
            ASSERT_FALSE(info->error);
        },
        NoCheck());  // reading 2 TiB back would prove nothing more about the positions
    EXPECT_EQ(total, sectors);
    EXPECT_EQ(last, static_cast<std::int64_t>(sectors));
    EXPECT_EQ(count, 2 + (sectors + 1023) / 1024);
}
