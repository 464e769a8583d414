#include "jobs/job_fixture.h"

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

class BackupDiskTest : public JobTest {};

TEST_F(BackupDiskTest, CopiesTheWholeMediumInChunksWithItsReports) {
    struct Case {
        std::uint64_t diskBytes;
        DWORD sectorSize;
        std::vector<std::int64_t> positions;
    } cases[] = {
        {1025 * 512, 512, {0, 0, 1024, 1025}},
        {1025 * 512 + 300, 512, {0, 0, 1024, 1025}},  // the partial last sector is left out
        {2048ull * 4096, 4096, {0, 0, 1024, 2048}},
        {100, 512, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.diskBytes);
        SetUp();
        sim::Drive d = Medium(0, c.sectorSize);
        d.diskSize = c.diskBytes;
        sim::AddDrive(d);
        sim::AddFile("backup.img", sim::Pattern(99, 1));  // an old file is replaced

        BackupDisk('E', "backup.img", Record);

        EXPECT_EQ(Positions(), c.positions);
        ExpectFinishedCleanly(c.positions.back());
        ExpectReleased();
        std::size_t bytes = c.positions.back() * c.sectorSize;
        EXPECT_EQ(sim::FileContents("backup.img"), Slice(sim::DiskContents('E'), 0, bytes));
        sim::LoseUnflushedWrites();
        EXPECT_EQ(sim::FileContents("backup.img").size(), bytes)
            << "the image was flushed before finishing";
    }
}

TEST_F(BackupDiskTest, OpensTheMediumForReadingAndTheTargetForItselfAlone) {
    sim::AddDrive(Medium(2048));
    OnReport([](Brennwick::stProgressInfo&, std::size_t index) {
        if (index != 1)
            return;
        // While the back-up runs nobody else may open the target.
        HANDLE h = CreateFileA("backup.img", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    });
    BackupDisk('E', "backup.img", Record);
    ExpectFinishedCleanly(2048);
    auto opens = CallsOf(sim::Op::Open);
    ASSERT_GE(opens.size(), 4u);
    EXPECT_EQ(opens[0].path, "\\\\.\\E:");
    EXPECT_EQ(opens[0].access, GENERIC_READ);
    EXPECT_EQ(opens[2].path, "\\\\.\\PhysicalDrive4");
    EXPECT_EQ(opens[2].access, GENERIC_READ);
    EXPECT_EQ(opens[3].path, "backup.img");
    EXPECT_EQ(opens[3].disposition, CREATE_ALWAYS);
    EXPECT_EQ(opens[3].share, 0u);
    EXPECT_EQ(RequestCodes()[2], FSCTL_LOCK_VOLUME)
        << "the source volume is locked although only read";
    EXPECT_EQ(RequestCodes()[3], FSCTL_DISMOUNT_VOLUME);
}

TEST_F(BackupDiskTest, AWriteProtectedMediumCanBeBackedUp) {
    sim::Drive d = Medium(1500);
    d.writeProtected = true;
    sim::AddDrive(d);
    BackupDisk('E', "backup.img", Record);
    ExpectFinishedCleanly(1500);
}

TEST_F(BackupDiskTest, CancelBeforeTheSecondChunkLeavesExactlyOneChunkInTheFile) {
    sim::AddDrive(Medium(4096));
    OnReport([](Brennwick::stProgressInfo& info, std::size_t index) {
        if (index == 1)
            info.cancel = true;
    });
    BackupDisk('E', "backup.img", Record);
    EXPECT_EQ(Positions(), (std::vector<std::int64_t>{0, 0}));
    EXPECT_EQ(sim::FileContents("backup.img"), Slice(sim::DiskContents('E'), 0, 1024 * 512));
    ExpectReleased();
}

TEST_F(BackupDiskTest, FailuresEndWithOneErrorRecordAndNeverAsFinished) {
    struct Case {
        const char* name;
        sim::Fault fault;
        const char* text;
        std::size_t reportsBefore;
    } cases[] = {
        {"target cannot be created",
         {sim::Op::Open, "backup.img", 0, {}, ERROR_ACCESS_DENIED},
         "Failed to create the image file",
         0},
        {"dismount refused",
         {sim::Op::IoControl, "", FSCTL_DISMOUNT_VOLUME, {}, ERROR_BUSY},
         "Failed to unmount the volume",
         0},
        {"medium unreadable",
         {sim::Op::Read, "", 0, 1024 * 512, ERROR_CRC},
         "Failed to read chunkdata",
         2},
        {"target full",
         {sim::Op::Write, "backup.img", 0, 1024 * 512, ERROR_DISK_FULL},
         "Failed to write chunkdata",
         2},
        {"target flush fails",
         {sim::Op::Flush, "backup.img", 0, {}, ERROR_IO_DEVICE},
         "Failed to write chunkdata",
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        sim::AddDrive(Medium(2000));
        sim::Inject(c.fault);
        CaptureStdout();
        BackupDisk('E', "backup.img", Record);
        GetCapturedStdout();
        EXPECT_EQ(Reports().size(), c.reportsBefore + 1);
        ExpectFailedWith(c.text);
        ExpectReleased();
    }
}

TEST_F(BackupDiskTest, AnExistingTargetIsEmptiedEvenWhenSetUpFails) {
    sim::AddDrive(Medium(2000));
    sim::AddFile("backup.img", sim::Pattern(5000, 1));
    sim::Inject({sim::Op::IoControl, "", FSCTL_DISMOUNT_VOLUME, {}, ERROR_BUSY});
    CaptureStdout();
    BackupDisk('E', "backup.img", Record);
    GetCapturedStdout();
    ExpectFailedWith("Failed to unmount the volume");
    EXPECT_TRUE(sim::FileContents("backup.img").empty());
}
