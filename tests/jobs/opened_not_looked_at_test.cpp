// What a job opened decides, not what it looked at a moment before; refusals are told apart from
// failures whichever step finds them; the geometry is taken from one answer; a check that could
// only read a cache says so; the end of the session cancels every job.
#include "jobs/job_fixture.h"

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

class OpenedNotLookedAtTest : public JobTest {};

TEST_F(OpenedNotLookedAtTest, AnImageSwappedForADeviceAtTheOpenIsRefusedUnread) {
    for (PathKind kind : {PathKind::BlockDevice, PathKind::Fifo, PathKind::CharDevice}) {
        SCOPED_TRACE(static_cast<int>(kind));
        SetUp();
        sim::AddDrive(Medium(2048));
        const std::vector<BYTE> before = sim::DiskContents('E');
        sim::AddFile("image.img", sim::Pattern(4096, 7));
        // The path is a file when the job looks, and something else by the time it opens it.
        sim::SetCallHook([kind](const sim::Call& call) {
            if (call.op == sim::Op::Open && call.path == "image.img")
                sim::SetPathKind("image.img", kind);
        });
        WriteImage("image.img", 'E', Record);
        sim::SetCallHook(nullptr);
        ExpectFailedWith("Failed to open the image file");
        EXPECT_TRUE(Reports().back().refused);
        for (const sim::Call& call : sim::Calls())
            EXPECT_FALSE(call.op == sim::Op::Read && call.path == "image.img") << "it was read";
        EXPECT_EQ(sim::DiskContents('E'), before);
        EXPECT_TRUE(sim::GetDrive('E').mounted);
        ExpectReleased();
    }
}

TEST_F(OpenedNotLookedAtTest, RefusalsAreToldFromFailuresWhicheverStepFindsThem) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* text;
        bool refused;
    } cases[] = {
        {"medium in use",
         [] {
             sim::Drive d = sim::GetDrive('E');
             d.inUseBy = "dd (pid 4711)";
             sim::RemoveDrive('E');
             sim::AddDrive(d);
         },
         "The medium is in use", true},
        {"claimed by another job",
         [] {
             sim::Inject({sim::Op::IoControl, "", FSCTL_DISMOUNT_VOLUME, {}, ERROR_BUSY});
         },
         "Failed to unmount the volume", true},
        {"target is a disk", [] { sim::SetPathKind("backup.img", PathKind::BlockDevice); },
         "Failed to create the image file", true},
        {"dismount fails otherwise",
         [] {
             sim::Inject({sim::Op::IoControl, "", FSCTL_DISMOUNT_VOLUME, {}, ERROR_GEN_FAILURE});
         },
         "Failed to unmount the volume", false},
        {"medium unreadable",
         [] {
             sim::Inject({sim::Op::Read, "\\\\.\\PhysicalDrive4", 0, 0, ERROR_CRC});
         },
         "Failed to read chunkdata", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        sim::AddDrive(Medium(2048));
        c.arrange();
        CaptureStdout();
        BackupDisk('E', "backup.img", Record);
        GetCapturedStdout();
        ExpectFailedWith(c.text);
        EXPECT_EQ(Reports().back().refused, c.refused);
        ExpectReleased();
    }
}

TEST_F(OpenedNotLookedAtTest, SectorSizeAndCountComeFromOneGeometryAnswer) {
    // The open's own query fails once; the job's answer must still size chunks and check.
    sim::AddDrive(Medium(3000, 4096));
    sim::AddFile("image.img", sim::Pattern(3000 * 4096, 3));
    sim::Inject({sim::Op::IoControl, "", IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, {}, ERROR_NOT_READY, 1});
    CaptureStdout();
    WriteImage("image.img", 'E', Record);
    GetCapturedStdout();
    ExpectFinishedCleanly(3000);
    EXPECT_EQ(Reports().front().sectorSize, 4096u);
    EXPECT_EQ(sim::DiskContents('E'), sim::Pattern(3000 * 4096, 3));

    for (DWORD sectorSize : {DWORD{0}, DWORD{512}}) {
        SCOPED_TRACE(sectorSize);
        SetUp();
        sim::Drive d = Medium(0);
        d.sectorSize = sectorSize;
        d.diskSize = sectorSize == 0 ? 1 << 20 : 0;
        sim::AddDrive(d);
        CaptureStdout();
        WipeDisk('E', Record, NoCheck());
        GetCapturedStdout();
        ExpectFailedWith("Failed to get the disk size");
        ExpectReleased();
    }
}

TEST_F(OpenedNotLookedAtTest, ACheckThatCanReadOnlyTheCacheSaysSo) {
    for (bool cached : {false, true}) {
        SCOPED_TRACE(cached);
        SetUp();
        sim::Drive d = Medium(2048);
        d.cachedReadBack = cached;
        sim::AddDrive(d);
        JobOptions patternOnly;
        patternOnly.format = false;
        WipeDisk('E', Record, patternOnly);
        ExpectFinishedCleanly(2048);
        EXPECT_EQ(Reports().back().independentCheck, !cached);
    }
}

TEST_F(OpenedNotLookedAtTest, TheEndOfTheSessionCancelsEveryJobAndWaitsForItsCleanUp) {
    // In a child process: the cancel is for good.
    EXPECT_EXIT(
        {
            sim::AddDrive(Medium(64 * 2048));
            OnReport([](Brennwick::stProgressInfo& info, std::size_t) {
                if (info.currentSector == 1024 && info.phase == Brennwick::PhaseTransfer)
                    CancelAllJobs();
            });
            g_hProgressWnd = nullptr;  // the reports are not needed, the job's end is
            BackupDisk('E', "backup.img", Record);
            bool clean = Reports().back().error.empty() && !Reports().back().finished &&
                         !sim::FileExists("backup.img") && sim::FileNames().empty() &&
                         sim::OpenHandleCount() == 0;
            StartWipeDisk('E');
            bool waited = WaitForLaunchedJobs(std::chrono::seconds(20));
            std::exit(clean && waited && !sim::IsLocked('E') ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(OpenedNotLookedAtTest, ATargetFileSystemThatCannotHoldTheBackUpFailsItEarly) {
    // A raw back-up is refused before the medium is touched; a compressed one that outgrows the
    // limit fails when it reaches it, with the same text.
    sim::AddDrive(Medium(64 * 2048));
    sim::SetFileSizeLimit(8 * 1024 * 1024 - 1);
    BackupDisk('E', "backup.img", Record);
    ExpectFailedWith("The target file system cannot hold files larger than 8 MiB");
    EXPECT_TRUE(Reports().back().refused);
    EXPECT_TRUE(sim::GetDrive('E').mounted) << "the medium was touched";
    EXPECT_EQ(sim::FileNames(), std::vector<std::string>{});

    SetUp();
    sim::AddDrive(Medium(64 * 2048));
    sim::SetFileSizeLimit(4 * 1024 * 1024 - 1);
    CaptureStdout();
    BackupDisk('E', "backup.img.zst", Record);
    GetCapturedStdout();
    ExpectFailedWith("The target file system cannot hold files larger than 4 MiB");
    EXPECT_FALSE(Reports().back().refused);
    EXPECT_EQ(sim::FileNames(), std::vector<std::string>{});
}

TEST_F(OpenedNotLookedAtTest, AWriteProtectedMediumIsRefusedBeforeAnythingIsOpenedForWriting) {
    // Otherwise every chunk (or every probe block) fails on its own, each with its error line,
    // after the volume was taken off; and the probe called the medium counterfeit.
    struct Case {
        const char* name;
        std::function<void()> run;
    } cases[] = {
        {"write", [] { WriteImage("image.img", 'E', Record); }},
        {"write without probe", [] { WriteImage("image.img", 'E', Record, NoCheck()); }},
        {"wipe", [] { WipeDisk('E', Record); }},
        {"probe", [] { ProbeDisk('E', Record); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        sim::Drive d = Medium(4096);
        d.writeProtected = true;
        sim::AddDrive(d);
        sim::AddFile("image.img", sim::Pattern(2048 * 512, 8));
        const std::vector<BYTE> before = sim::DiskContents('E');
        CaptureStdout();
        c.run();
        EXPECT_EQ(GetCapturedStdout(), "") << "no error lines: the refusal says it all";
        ExpectFailedWith("The medium is write-protected");
        EXPECT_TRUE(Reports().back().refused);
        EXPECT_FALSE(Reports().back().touched);
        for (const sim::Call& open : CallsOf(sim::Op::Open))
            EXPECT_EQ(open.access & GENERIC_WRITE, 0u) << open.path;
        EXPECT_EQ(sim::DiskContents('E'), before);
        EXPECT_TRUE(sim::GetDrive('E').mounted) << "refused before the volume was taken off";
        ExpectReleased();
    }
}
