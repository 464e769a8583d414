/*
 * Runs BackupDisk against simulated drives and files, then judges it by the progress records it
 * sent, the calls it made and the files it left. Drives, old files, faults and report hooks have
 * to be in place before BackupDisk is called, since the job has ended when it returns. Tests that
 * loop over cases call SetUp for each one, because reports, calls and files are shared state that
 * would carry over. Two outcomes recur: a finished back-up replaces the old image, while a failed
 * or cancelled one leaves it as it was and removes its part file.
 */
#include "jobs/job_fixture.h"

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

class BackupDiskTest : public JobTest {};

// The part files a back-up leaves beside its target: none, once it is over.
static std::vector<std::string> PartFiles() {
    std::vector<std::string> parts;
    for (const std::string& name : sim::FileNames()) {
        // Matches anywhere in the name, so the test needs no knowledge of the unique portion of a
        // part file's name.
        if (name.find(".part") != std::string::npos)
            parts.push_back(name);
    }
    return parts;
}

TEST_F(BackupDiskTest, CopiesTheWholeMediumInChunksWithItsReports) {
    struct Case {
        std::uint64_t diskBytes;
        DWORD sectorSize;
        // Counted in sectors, not bytes. 1025 sectors go as a chunk of 1024 and one of 1, so the
        // last position is the number of whole sectors copied.
        std::vector<std::int64_t> positions;
    } cases[] = {
        {1025 * 512, 512, {0, 0, 1024, 1025}},
        {1025 * 512 + 300, 512, {0, 0, 1024, 1025}},  // the partial last sector is left out
        {2048ull * 4096, 4096, {0, 0, 1024, 2048}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.diskBytes);
        SetUp();
        sim::Drive d = Medium(0, c.sectorSize);
        // Set directly, because a size such as 1025 * 512 + 300 can't be given as a number of
        // sectors.
        d.diskSize = c.diskBytes;
        sim::AddDrive(d);
        sim::AddFile("backup.img", sim::Pattern(99, 1));  // an old file is replaced

        BackupDisk('E', "backup.img", Record);

        EXPECT_EQ(Positions(), c.positions);
        ExpectFinishedCleanly(c.positions.back());
        ExpectReleased();
        // Whole sectors only: both 512-byte cases expect 524800 bytes, although the second medium
        // holds 525100.
        std::size_t bytes = c.positions.back() * c.sectorSize;
        EXPECT_EQ(sim::FileContents("backup.img"), Slice(sim::DiskContents('E'), 0, bytes));
        EXPECT_EQ(PartFiles(), std::vector<std::string>{});
        // Has to follow the comparison above, as it discards whatever was not flushed. An image
        // that still has its full length afterwards had been flushed.
        sim::LoseUnflushedWrites();
        EXPECT_EQ(sim::FileContents("backup.img").size(), bytes)
            << "the image was flushed before finishing";
    }
}

TEST_F(BackupDiskTest, WritesUnderAPartNameForItselfAloneAndRenamesOnlyAtTheEnd) {
    sim::AddDrive(Medium(2048));
    sim::AddFile("backup.img", sim::Pattern(99, 1));
    OnReport([](Brennwick::stProgressInfo&, std::size_t index) {
        // The hook runs inside BackupDisk at every report. By the second one the part file is open
        // and the rename is still to come, so both names can be looked at.
        if (index != 1)
            return;
        // While the back-up runs the old file is untouched and nobody else may open the new one.
        EXPECT_EQ(sim::FileContents("backup.img"), sim::Pattern(99, 1));
        std::vector<std::string> parts = PartFiles();
        ASSERT_EQ(parts.size(), 1u);
        // Searching backwards from position 0 can only match at the start, which makes this a test
        // for the prefix.
        EXPECT_EQ(parts[0].rfind("backup.img.tessaroll-", 0), 0u) << parts[0];
        // This open is willing to share reading and writing, so the refusal must come from the
        // sharing mode of the job's own handle.
        HANDLE h = CreateFileA(parts[0].c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    });
    BackupDisk('E', "backup.img", Record);
    ExpectFinishedCleanly(2048);
    // Calls are recorded in order, so the indexes below also fix the sequence: the volume, later
    // the physical drive, and the part file after both.
    auto opens = CallsOf(sim::Op::Open);
    ASSERT_GE(opens.size(), 4u);
    EXPECT_EQ(opens[0].path, "\\\\.\\E:");
    EXPECT_EQ(opens[0].access, GENERIC_READ);
    EXPECT_EQ(opens[2].path, "\\\\.\\PhysicalDrive4");
    EXPECT_EQ(opens[2].access, GENERIC_READ);
    EXPECT_EQ(opens[3].disposition, CREATE_ALWAYS);
    // Shares neither reading nor writing. Sharing deletion alone still permits a rename or removal
    // while the handle is open.
    EXPECT_EQ(opens[3].share, FILE_SHARE_DELETE);
    EXPECT_EQ(RequestCodes()[2], FSCTL_LOCK_VOLUME)
        << "the source volume is locked although only read";
    EXPECT_EQ(RequestCodes()[3], FSCTL_DISMOUNT_VOLUME);
    // The rename comes after the check has read the file back, and is the last file call.
    auto moves = CallsOf(sim::Op::Move);
    ASSERT_EQ(moves.size(), 1u);
    // The file that was moved is the very one opened for writing, not some other temporary file.
    EXPECT_EQ(moves[0].path, opens[3].path);
    // Shows that the check really moved through the copy; a job that skipped it would still pass
    // the rename tests above.
    EXPECT_GT(CheckPositions().size(), 1u);
}

TEST_F(BackupDiskTest, AWriteProtectedMediumCanBeBackedUp) {
    sim::Drive d = Medium(1500);
    d.writeProtected = true;
    sim::AddDrive(d);
    // The source is opened for reading only, so write protection must not stop the job. 1500
    // sectors also make an uneven last chunk, 476 after 1024.
    BackupDisk('E', "backup.img", Record);
    ExpectFinishedCleanly(1500);
}

TEST_F(BackupDiskTest, ACancelLeavesNoFileAndAnOldOneAsItWas) {
    // The two phases stop at different points: during the transfer the part file is incomplete,
    // during the check it is complete but not yet renamed.
    for (int phase : {Brennwick::PhaseTransfer, Brennwick::PhaseCheck}) {
        SCOPED_TRACE(phase);
        SetUp();
        sim::AddDrive(Medium(4096));
        sim::AddFile("backup.img", sim::Pattern(5000, 1));
        OnReport([phase](Brennwick::stProgressInfo& info, std::size_t) {
            // Sector 1024 of 4096 lies in the middle of the phase, so the cancel meets work in
            // progress rather than its start or end.
            if (info.phase == phase && info.currentSector == 1024)
                info.cancel = true;
        });
        BackupDisk('E', "backup.img", Record);
        // A cancel is neither success nor failure: the last record is unfinished, yet carries no
        // error text.
        EXPECT_FALSE(Reports().back().finished);
        EXPECT_EQ(Reports().back().error, "");
        EXPECT_EQ(sim::FileContents("backup.img"), sim::Pattern(5000, 1));
        EXPECT_EQ(PartFiles(), std::vector<std::string>{});
        ExpectReleased();
    }
}

TEST_F(BackupDiskTest, FailuresEndWithOneErrorRecordAndLeaveAnOldFileAsItWas) {
    struct Case {
        const char* name;
        sim::Fault fault;
        const char* text;
        // Records sent before the error record, which shows how far the job got. The further along
        // the fault strikes, the higher the count.
        std::size_t reportsBefore;
    } cases[] = {
        {"target cannot be created",
         {sim::Op::Open, "backup.img*", 0, {}, ERROR_ACCESS_DENIED},
         "Failed to create the image file",
         0},
        {"dismount refused",
         {sim::Op::IoControl, "", FSCTL_DISMOUNT_VOLUME, {}, ERROR_BUSY},
         "Failed to unmount the volume",
         0},
        {"medium unreadable",
         {sim::Op::Read, "\\\\.\\PhysicalDrive4", 0, 1024 * 512, ERROR_CRC},
         "Failed to read chunkdata",
         2},
        {"target full",
         {sim::Op::Write, "backup.img*", 0, 1024 * 512, ERROR_DISK_FULL},
         "Failed to write chunkdata",
         2},
        {"target flush fails",
         {sim::Op::Flush, "backup.img*", 0, {}, ERROR_IO_DEVICE},
         "Failed to write chunkdata",
         3},
        {"copy unreadable in the check",
         {sim::Op::Read, "backup.img*", 0, 1024 * 512, ERROR_CRC},
         "Verification failed at byte 0",
         5},
        {"rename fails",
         {sim::Op::Move, "backup.img*", 0, {}, ERROR_ACCESS_DENIED},
         "Failed to write chunkdata",
         6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        sim::AddDrive(Medium(2000));
        sim::AddFile("backup.img", sim::Pattern(5000, 1));
        sim::Inject(c.fault);
        // The failing job's console output is captured to keep it out of the test log. Each
        // capture must be ended before the next case starts one, as only one can be active at a
        // time.
        CaptureStdout();
        BackupDisk('E', "backup.img", Record);
        GetCapturedStdout();
        EXPECT_EQ(Reports().size(), c.reportsBefore + 1);
        // The unreadable copy is reported at byte 0 although its fault sits at 1024 * 512: the
        // check names the start of the block, and all 2000 sectors fit in the first one.
        ExpectFailedWith(c.text);
        ExpectReleased();
        EXPECT_EQ(sim::FileContents("backup.img"), sim::Pattern(5000, 1));
        EXPECT_EQ(PartFiles(), std::vector<std::string>{});
    }
}

TEST_F(BackupDiskTest, ACopyThatDiffersFromTheMediumFailsTheCheckAtItsBlock) {
    // 40 MiB: five verification blocks; the copy is damaged in the fourth.
    sim::AddDrive(Medium(40 * 2048));
    // Lies 12345 bytes into the fourth block, so the expected error, which gives the block's
    // start, differs from the damaged byte's own position.
    std::uint64_t damaged = 3 * jobsteps::VerifyBlockBytes + 12345;
    // The hook is copied for every report: what it remembers must live outside it.
    auto flipped = std::make_shared<bool>(false);
    OnReport([damaged, flipped](Brennwick::stProgressInfo& info, std::size_t) {
        // The first report of the check comes when the copy is fully written but its fourth block
        // has not been compared. Damage done earlier could be overwritten, and a second flip could
        // undo the first.
        if (info.phase == Brennwick::PhaseCheck && !*flipped) {
            *flipped = true;
            std::vector<std::string> parts = PartFiles();
            ASSERT_EQ(parts.size(), 1u);
            sim::FlipFileByte(parts[0], damaged);
        }
    });
    BackupDisk('E', "backup.img", Record);
    ExpectFailedWith("Verification failed at byte " +
                     std::to_string(3 * jobsteps::VerifyBlockBytes));
    // No old image was added here, so a file under this name could only be the damaged copy.
    EXPECT_FALSE(sim::FileExists("backup.img"));
    EXPECT_EQ(PartFiles(), std::vector<std::string>{});
}

TEST_F(BackupDiskTest, WhatIsNoFileOrNewNameIsRefusedBeforeTheMediumIsTouched) {
    struct Case {
        std::string path;
        PathKind kind;
        std::string reason;
    } cases[] = {
        {"/dev/sda", PathKind::BlockDevice, "/dev/sda is a disk (block device), not an image file"},
        {"/dev/disk/by-id/usb-stick", PathKind::BlockDevice,
         "/dev/disk/by-id/usb-stick is a disk (block device), not an image file"},
        {"/dev/null", PathKind::CharDevice,
         "/dev/null is a device (character device), not an image file"},
        {"/tmp/fifo", PathKind::Fifo, "/tmp/fifo is a pipe (FIFO), not an image file"},
        {"/tmp", PathKind::Directory, "/tmp is a folder, not an image file"},
        {"/no/such/folder/x.img", PathKind::Missing, "the folder /no/such/folder does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        SetUp();
        sim::AddDrive(Medium(2000));
        // The simulation is told what the path is; for the missing folder, the expected reason
        // names the folder without the file.
        sim::SetPathKind(c.path, c.kind);
        BackupDisk('E', c.path, Record);
        ExpectFailedWith("Failed to create the image file");
        EXPECT_EQ(Reports().back().cause, c.reason);
        EXPECT_TRUE(CallsOf(sim::Op::Open).empty()) << "nothing may be opened";
        // Still mounted means the refusal came before the dismount, so the user's volume was not
        // disturbed.
        EXPECT_TRUE(sim::GetDrive('E').mounted);
    }
}

TEST_F(BackupDiskTest, AMediumWithoutASizeFailsInsteadOfGivingAnEmptyBackUp) {
    // 100 bytes are less than one sector, so they round down to 0 whole sectors and must fail just
    // as an empty medium does.
    for (std::uint64_t bytes : {std::uint64_t{0}, std::uint64_t{100}}) {
        SCOPED_TRACE(bytes);
        SetUp();
        sim::Drive d = Medium(0);
        d.diskSize = bytes;
        sim::AddDrive(d);
        sim::AddFile("backup.img", sim::Pattern(99, 1));
        BackupDisk('E', "backup.img", Record);
        ExpectFailedWith("Failed to get the disk size");
        EXPECT_EQ(sim::FileContents("backup.img"), sim::Pattern(99, 1));
        EXPECT_EQ(PartFiles(), std::vector<std::string>{});
    }
    SetUp();
    sim::AddDrive(Medium(2000));
    // Here the size request itself fails. There is no old image this time, so the test can also
    // show that none is created.
    sim::Inject(
        {sim::Op::IoControl, "", IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, {}, ERROR_NOT_READY, -1});
    CaptureStdout();
    BackupDisk('E', "backup.img", Record);
    GetCapturedStdout();
    ExpectFailedWith("Failed to get the disk size");
    EXPECT_FALSE(sim::FileExists("backup.img"));
}

// The check reads a back-up in the format it was written in: a raw one of a medium that begins
// like a gzip or zstd stream is compared byte for byte, not decoded.
TEST_F(BackupDiskTest, ARawBackUpIsCheckedAsRawWhateverTheMediumBeginsWith) {
    const std::vector<std::vector<BYTE>> starts = {{0x1F, 0x8B, 0x08, 0x00},
                                                   {0x28, 0xB5, 0x2F, 0xFD}};
    for (const auto& start : starts) {
        // One name with an extension and one without, so that neither the name nor the first bytes
        // can lead the check to decode a raw image.
        for (const char* name : {"backup.img", "backup"}) {
            SCOPED_TRACE(name);
            SetUp();
            sim::AddDrive(Medium(2048));
            auto contents = sim::DiskContents('E');
            // Only the first four bytes change and the rest stays as it was, so the medium merely
            // looks compressed and an attempt to decode it would not give back its contents.
            std::copy(start.begin(), start.end(), contents.begin());
            sim::SetDiskContents('E', contents);
            BackupDisk('E', name, Record);
            ExpectFinishedCleanly(2048);
            EXPECT_EQ(sim::FileContents(name), contents);
        }
    }
}
