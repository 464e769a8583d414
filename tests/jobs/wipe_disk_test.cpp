/*
 * Runs whole-medium wipes on a simulated drive and checks the pattern left behind, the sequence of
 * reports, and how the job ends when it is cancelled, refused or hit by a fault. Each test adds a
 * drive, may inject faults or hook the reports, and calls WipeDisk; it then judges the outcome
 * from the recorded reports, the simulator's call log and the drive's contents. Tests that loop
 * over cases call SetUp() again before adding the drive, so that one case's records do not count
 * in the next. PatternOnly() keeps the file system set-up out where only the pattern matters.
 */
#include <cstring>
#include <memory>

#include "jobs/job_fixture.h"

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

namespace {

// What every chunk of a wiped medium holds: 0x01 over its first 1024 bytes, zeros after them.
bool IsWipePattern(const std::vector<BYTE>& disk, std::size_t from, std::size_t to,
                   std::size_t chunkBytes) {
    // Positions are absolute, so a range may begin in the middle of a chunk. With chunks of 524288
    // bytes, byte 524288 is 0x01 again and byte 525312 is zero. An empty range passes, and `to`
    // must not exceed the disk's size.
    for (std::size_t i = from; i < to; ++i) {
        BYTE expected = (i % chunkBytes) < 1024 ? 0x01 : 0x00;
        if (disk[i] != expected)
            return false;
    }
    return true;
}

// The wipe alone, as `wipe --no-format`: these media are too small for a file system, and what
// they show is the pattern.
JobOptions PatternOnly(JobOptions options = {}) {
    // The options come in by value, so whatever the caller set, as with PatternOnly(NoCheck()), is
    // kept and only the set-up is turned off.
    options.format = false;
    return options;
}

}  // namespace

class WipeDiskTest : public JobTest {};

TEST_F(WipeDiskTest, OverwritesEverySectorWithTheFillPattern) {
    struct Case {
        std::uint64_t sectors;
        DWORD sectorSize;
        // One opening report at 0, one for each chunk carrying its first sector, and one at the
        // end carrying the total. 1025 sectors make chunks at 0 and 1024, hence 0, 0, 1024, 1025.
        std::vector<std::int64_t> positions;
    } cases[] = {
        {1025, 512, {0, 0, 1024, 1025}},
        {2050, 4096, {0, 0, 1024, 2048, 2050}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sectors);
        SetUp();
        sim::AddDrive(Medium(c.sectors, c.sectorSize));
        WipeDisk('E', Record, PatternOnly());
        EXPECT_EQ(Positions(), c.positions);
        ExpectFinishedCleanly(c.sectors);
        ExpectReleased();
        // Drops whatever the job left unflushed, so the pattern below must have reached the medium
        // itself.
        sim::LoseUnflushedWrites();
        auto disk = sim::DiskContents('E');
        // A chunk is 1024 sectors whatever their size, so the pattern repeats every 512 KiB here
        // for 512-byte sectors and every 4 MiB for 4096-byte ones.
        EXPECT_TRUE(IsWipePattern(disk, 0, disk.size(), c.sectorSize * 1024u));
        EXPECT_EQ(CheckPositions().size(), c.positions.size() - 1) << "every chunk is read back";
    }
}

// With a size of zero there is no chunk to write, and a job that simply ran through would report
// success; it has to fail on the size instead.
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
    // The loss begins at 20 MiB but the text names 16 MiB: the reported offset lies before the
    // first bad byte and does not pinpoint it.
    ExpectFailedWith("Verification failed at byte " + std::to_string(16ull << 20));
}

TEST_F(WipeDiskTest, FourKilobyteSectorsGetAFourMegabyteFillBufferAndOneWritePerChunk) {
    sim::AddDrive(Medium(2500, 4096));
    WipeDisk('E', Record, PatternOnly(NoCheck()));
    std::vector<DWORD> sizes;
    for (const auto& w : CallsOf(sim::Op::Write))
        sizes.push_back(w.bytes);
    // 2500 sectors split into 1024, 1024 and 452, so the last write is cut to what is left.
    // Without PatternOnly the set-up's own writes would appear in this list too.
    EXPECT_EQ(sizes, (std::vector<DWORD>{4u << 20, 4u << 20, 452 * 4096}));
    EXPECT_TRUE(CallsOf(sim::Op::Read).empty()) << "a wipe reads nothing";
}

TEST_F(WipeDiskTest, CancelBeforeTheSecondChunkOverwritesExactlyTheFirst) {
    sim::AddDrive(Medium(4096));
    auto before = sim::DiskContents('E');
    // Report 1 arrives when the first chunk is already written, so a cancel set there stops the
    // job ahead of the second chunk.
    OnReport([](Brennwick::stProgressInfo& info, std::size_t index) {
        if (index == 1)
            info.cancel = true;
    });
    WipeDisk('E', Record, PatternOnly());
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
        // Reports expected ahead of the error record. 2000 sectors make two chunks: a refused
        // second chunk leaves the opening report and the first chunk's, while a failing flush
        // comes after both chunks and leaves three.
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
        WipeDisk('E', Record, PatternOnly());
        GetCapturedStdout();
        EXPECT_EQ(Reports().size(), c.reportsBefore + 1);
        ExpectFailedWith(c.text);
        ExpectReleased();
    }
}

TEST_F(WipeDiskTest, MediaOfTwoToTheThirtyTwoSectorsAndMoreNeitherWrapNorHang) {
    // A 32-bit sector count would wrap to 1500 here, ending the wipe after two chunks or never
    // reaching its end.
    const std::uint64_t sectors = (1ull << 32) + 1500;
    sim::Drive d = Medium(sectors);
    d.sparse = true;
    sim::AddDrive(d);
    sim::SetLogging(false);
    // The callback below captures nothing and reaches these as statics. It only counts, because
    // keeping over four million reports would be costly.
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
            // A failed ASSERT leaves only this callback; the wipe itself carries on.
            ASSERT_FALSE(info->error);
        },
        PatternOnly(NoCheck()));  // reading 2 TiB back would prove nothing more about them
    EXPECT_EQ(total, sectors);
    EXPECT_EQ(last, static_cast<std::int64_t>(sectors));
    // The opening and closing reports plus one per chunk, rounded up: 4194304 full chunks for the
    // 2^32 sectors and two more for the remaining 1500, 4194308 in all.
    EXPECT_EQ(count, 2 + (sectors + 1023) / 1024);
}

TEST_F(WipeDiskTest, EndsWithANewTableAndFileSystemLaidOutAfterItsCheck) {
    constexpr std::uint64_t MiB = 1 << 20;
    sim::AddDrive(Medium(64 * MiB / 512));
    JobOptions options;
    options.label = "Fotos";
    auto setUp = std::make_shared<std::string>();
    // Copies the text from the live record while the finished report is being delivered; the
    // shared pointer keeps the string alive as long as the hook holds it.
    OnReport([setUp](Brennwick::stProgressInfo& info, std::size_t) {
        if (info.finished)
            *setUp = info.setUp;
    });
    WipeDisk('E', Record, options);

    // One record through transfer, check and set-up, in that order, finished at the end.
    std::vector<int> phases;
    for (const Report& r : Reports()) {
        if (phases.empty() || phases.back() != r.phase)
            phases.push_back(r.phase);
    }
    EXPECT_EQ(phases, (std::vector<int>{Brennwick::PhaseTransfer, Brennwick::PhaseCheck,
                                        Brennwick::PhaseFormat}));
    ExpectFinishedCleanly(Reports().back().totalSectors);
    EXPECT_EQ(*setUp, "MBR, FAT16 (8 KiB clusters) at 1 MiB, label \"FOTOS\"");
    ExpectReleased();

    sim::LoseUnflushedWrites();
    const auto after = sim::DiskContents('E');
    ASSERT_EQ(after[510], 0x55);
    ASSERT_EQ(after[511], 0xAA);
    // The first partition entry starts at byte 446 of the MBR, with its type at +4 and its first
    // sector, little-endian, at +8.
    EXPECT_EQ(after[446 + 4], 0x0E) << "one FAT16 partition";
    std::uint32_t start = 0;
    std::memcpy(&start, &after[446 + 8], 4);
    // A FAT16 boot sector holds its label at byte 43, in 11 bytes padded with spaces; "Fotos" is
    // stored in capitals.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&after[start * 512 + 43]), 11),
              "FOTOS      ");
    // Between the new structures the medium keeps the wipe's pattern.
    EXPECT_TRUE(IsWipePattern(after, 40 * MiB, 41 * MiB, 1024 * 512));
    auto codes = RequestCodes();
    EXPECT_NE(std::find(codes.begin(), codes.end(), IOCTL_DISK_UPDATE_PROPERTIES), codes.end())
        << "the system reads the new table";
}

TEST_F(WipeDiskTest, ASetUpTheMediumCannotTakeIsRefusedBeforeTheWipe) {
    // The first label has 12 characters, one more than a FAT label holds. The sizes are in bytes
    // and are divided by 512 to get sectors.
    const struct {
        const char* name;
        std::string fs;
        std::string label;
        std::uint64_t bytes;
    } cases[] = {
        {"label too long", "", "ABCDEFGHIJKL", 64u << 20},
        {"forbidden character", "", "A/B", 64u << 20},
        {"FAT32 on a medium too small for it", "fat32", "", 16u << 20},
        {"no file system at all", "", "", 64u << 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        sim::AddDrive(Medium(c.bytes / 512));
        const auto before = sim::DiskContents('E');
        JobOptions options;
        options.fileSystem = c.fs;
        options.label = c.label;
        WipeDisk('E', Record, options);
        ASSERT_FALSE(Reports().empty());
        EXPECT_TRUE(Reports().back().refused) << Reports().back().error;
        EXPECT_FALSE(Reports().back().touched);
        EXPECT_TRUE(CallsOf(sim::Op::Write).empty());
        EXPECT_EQ(sim::DiskContents('E'), before);
        ExpectReleased();
    }
}

TEST_F(WipeDiskTest, ASetUpThatFailsSaysTheMediumWasWipedButNotSetUp) {
    constexpr std::uint64_t MiB = 1 << 20;
    sim::AddDrive(Medium(64 * MiB / 512));
    // The wipe writes the first sector once; the set-up's write of it is the second.
    auto injected = std::make_shared<bool>(false);
    OnReport([injected](Brennwick::stProgressInfo& info, std::size_t) {
        // Injecting the fault only once the format phase reports lets the wipe's own write at
        // offset 0 succeed. The flag keeps later reports of that phase from adding the fault
        // again.
        if (info.phase == Brennwick::PhaseFormat && !*injected) {
            *injected = true;
            sim::Inject({sim::Op::Write, "", 0, 0, ERROR_IO_DEVICE});
        }
    });
    CaptureStdout();
    WipeDisk('E', Record);
    GetCapturedStdout();
    const Report end = Reports().back();
    EXPECT_EQ(end.error, "Failed to write chunkdata");
    EXPECT_EQ(end.phase, Brennwick::PhaseFormat);
    // MediumStateText takes a progress record, so one is rebuilt from the last report's phase and
    // medium fields.
    Brennwick::stProgressInfo state;
    state.phase = end.phase;
    state.mediumChanged = end.mediumChanged;
    state.mediumDoneBytes = end.mediumDoneBytes;
    EXPECT_EQ(MediumStateText(state, MediumWork::Wipe),
              "the medium was wiped, but its new partition table and file system may be "
              "incomplete; it must be set up again");
    ExpectReleased();
}
