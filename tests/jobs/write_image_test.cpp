/*
 * Runs the image-writing job against a simulated medium and checks the reports it sends, the bytes
 * it leaves behind and the system calls it makes. A test first adds a drive and an image file to
 * the simulator, may plant a fault or a call hook, and then runs WriteImage, mostly with Record as
 * the callback. The job reads the image in chunks of 1024 sectors, writes them to the medium,
 * flushes, and reads the medium back unless the check is turned off. Drives, files, faults and
 * recorded reports are shared state, so tests that loop over cases call SetUp again before each
 * one. Contents to compare with must be taken before the job runs.
 */
#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>

#include <cstdlib>
#include <optional>

#include "jobs/job_fixture.h"
#include "sim/posix_io.h"

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

class WriteImageTest : public JobTest {};

TEST_F(WriteImageTest, ReportsStartEachChunkAndTheEndAndLeavesTheImageOnTheMedium) {
    struct Case {
        std::uint64_t imageBytes;
        // Sector positions of the expected reports: the start, then the first sector of each chunk
        // once it is written, then the total. For 1025 sectors the second chunk holds one sector,
        // which gives 0, 0, 1024, 1025.
        std::vector<std::int64_t> positions;
    } cases[] = {
        {1025 * 512, {0, 0, 1024, 1025}},
        {1024 * 512, {0, 0, 1024}},
        {700 * 512 + 3, {0, 0, 701}},  // a partial last sector counts, its tail is zeros
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.imageBytes);
        // The framework runs SetUp once per test, not per case. Without this call the reports and
        // drives of the previous case would still be there and front() would look at the wrong
        // run.
        SetUp();
        sim::AddDrive(Medium(4096));
        auto before = sim::DiskContents('E');
        auto image = sim::Pattern(c.imageBytes, 11);
        sim::AddFile("image.img", image);

        WriteImage("image.img", 'E', Record);

        EXPECT_EQ(Positions(), c.positions);
        ExpectFinishedCleanly(c.positions.back());
        EXPECT_EQ(Reports().front().sectorSize, 512u);
        EXPECT_EQ(Reports().front().totalSectors, static_cast<std::uint64_t>(c.positions.back()));
        ExpectReleased();

        auto after = sim::DiskContents('E');
        // The last position is the image size in whole sectors. For 700 * 512 + 3 bytes it is 701,
        // so 358912 bytes are written for an image of 358403, and the last 509 must be zeros.
        std::size_t written = c.positions.back() * 512;
        auto expected = image;
        expected.resize(written, 0);
        EXPECT_EQ(Slice(after, 0, written), expected);
        EXPECT_EQ(Slice(after, written, after.size()), Slice(before, written, before.size()))
            << "sectors beyond the image keep their old contents";
    }
}

TEST_F(WriteImageTest, AStaleBackupGptAtTheMediumsEndIsClearedAndChecked) {
    constexpr std::uint64_t MiB = 1 << 20;
    const struct {
        const char* name;
        DWORD sectorSize;
        std::uint64_t mediumBytes;
        std::uint64_t imageBytes;
        // The backup GPT is its header in the last sector and, before that, 16384 bytes of
        // entries: 32 sectors of 512 bytes or 4 of 4096. What the image itself covers is not
        // cleared, so an image ending 10 sectors before the end leaves just those 10 to clear.
        std::uint64_t clearedBytes;  // at the medium's end
        bool stale = true;           // the medium's last sector holds a GPT header
    } cases[] = {
        {"512-byte sectors: the header and 32 sectors of entries", 512, 8 * MiB, MiB, 33 * 512},
        {"4096-byte sectors: the header and 4 sectors of entries", 4096, 8 * MiB, MiB, 5 * 4096},
        {"an image that reaches into them", 512, 8 * MiB, 8 * MiB - 10 * 512, 10 * 512},
        {"an image as large as the medium", 512, 8 * MiB, 8 * MiB, 0},
        {"no GPT header at the end: the medium's own contents stay", 512, 8 * MiB, MiB, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        sim::AddDrive(Medium(c.mediumBytes / c.sectorSize, c.sectorSize));
        auto before = sim::DiskContents('E');
        // A GPT header begins with this signature, and the backup header sits in the medium's last
        // sector. It goes into `before` as well as onto the disk, so the later comparison with the
        // old contents includes it.
        if (c.stale)
            std::memcpy(&before[c.mediumBytes - c.sectorSize], "EFI PART", 8);
        sim::SetDiskContents('E', before);
        const auto image = sim::Pattern(c.imageBytes, 3);
        sim::AddFile("image.img", image);

        WriteImage("image.img", 'E', Record);

        ExpectFinishedCleanly(c.imageBytes / c.sectorSize);
        const auto after = sim::DiskContents('E');
        const std::size_t tail = c.mediumBytes - c.clearedBytes;
        EXPECT_TRUE(Slice(after, 0, c.imageBytes) == image);
        // Between the image and the cleared end nothing may change. Without a stale header `tail`
        // is the medium's end, so this covers all the rest and the zero check below runs over an
        // empty range, which passes.
        EXPECT_TRUE(Slice(after, c.imageBytes, tail) == Slice(before, c.imageBytes, tail));
        EXPECT_TRUE(std::all_of(after.begin() + tail, after.end(), [](BYTE b) { return b == 0; }));
    }
}

TEST_F(WriteImageTest, TheClearedEndIsCheckedAndEachMediumClearedAtItsOwnEnd) {
    constexpr std::uint64_t MiB = 1 << 20;
    sim::AddDrive(Medium(8 * MiB / 512, 512, 'E'));
    sim::Drive f = Medium(12 * MiB / 512, 512, 'F');
    // F loses only the header sector, the last of the 33 to be cleared, while E keeps every write.
    // The two media also differ in size, so an end computed for one would be wrong for the other.
    f.dropsWritesFrom = 12 * MiB - 512;  // keeps none of the last sector's new contents
    sim::AddDrive(f);
    for (char letter : {'E', 'F'}) {
        auto contents = sim::DiskContents(letter);
        std::memcpy(&contents[contents.size() - 512], "EFI PART", 8);
        sim::SetDiskContents(letter, contents);
    }
    sim::AddFile("image.img", sim::Pattern(MiB, 4));
    // Both media are written by one job, and the failure on F must not keep E from finishing.
    WriteImage("image.img", {{'E', GetDiskIdentity('E')}, {'F', GetDiskIdentity('F')}}, Record);
    EXPECT_TRUE(ReportsOf('E').back().finished);
    const auto e = sim::DiskContents('E');
    EXPECT_TRUE(std::all_of(e.end() - 33 * 512, e.end(), [](BYTE b) { return b == 0; }));
    // The error names the start of the cleared range, not the sector that was lost: 12582912 -
    // 16896 = 12566016.
    EXPECT_EQ(ReportsOf('F').back().error,
              "Verification failed at byte " + std::to_string(12 * MiB - 33 * 512));
}

TEST_F(WriteImageTest, WhatItReportsAsFinishedSurvivesAPowerCut) {
    sim::AddDrive(Medium(3000));
    auto image = sim::Pattern(2500 * 512, 5);
    sim::AddFile("image.img", image);
    WriteImage("image.img", 'E', Record);
    ExpectFinishedCleanly(2500);
    // Drops what was written but not flushed. The image can only survive this if the job flushed
    // its last chunk, here the 452 sectors after 2048, before it reported the end.
    sim::LoseUnflushedWrites();
    EXPECT_EQ(Slice(sim::DiskContents('E'), 0, image.size()), image);
}

TEST_F(WriteImageTest, ImageLargerThanTheMediumIsRefusedBeforeAnythingIsWritten) {
    struct Case {
        std::uint64_t mediumSectors;
        // The size is rounded up to whole sectors before it is compared. 1025 bytes need 3
        // sectors, so the text says 1536 and 2 sectors are too few, while 1024 bytes fill the
        // medium exactly and are accepted.
        std::uint64_t imageBytes;
        const char* text;  // "" when it fits
    } cases[] = {
        {2, 1536,
         "The disk is too small.\nspace required: 1536 Bytes\nspace available: 1024 Bytes"},
        {2, 1025,
         "The disk is too small.\nspace required: 1536 Bytes\nspace available: 1024 Bytes"},
        {2, 1024, ""},
        {4096, 4096 * 512 + 1,
         "The disk is too small.\nspace required: 2097664 Bytes\nspace available: 2097152 Bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.imageBytes);
        SetUp();
        sim::AddDrive(Medium(c.mediumSectors));
        auto before = sim::DiskContents('E');
        sim::AddFile("image.img", sim::Pattern(c.imageBytes, 3));
        WriteImage("image.img", 'E', Record);
        if (*c.text == 0) {
            ExpectFinishedCleanly(c.imageBytes / 512);
            continue;
        }
        EXPECT_EQ(Reports().size(), 1u) << "set-up failures send no start message";
        ExpectFailedWith(c.text);
        EXPECT_EQ(sim::DiskContents('E'), before);
        // Equal contents alone would not show that a write was attempted and had no effect, so the
        // calls are looked at too.
        EXPECT_TRUE(CallsOf(sim::Op::Write).empty());
        ExpectReleased();
    }
}

TEST_F(WriteImageTest, SizesBeyondThirtyTwoBitsAreNamedInFull) {
    // A sparse image file of 2^32 + 1 sectors against a medium of 2^32 sectors.
    const std::string path = "/tmp/tessaroll-big-" + std::to_string(std::random_device{}());
    // Through the C library's own calls: the MinGW build's resize_file stops at 2^32 bytes.
    const int fd = sim::posix_io::Open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY);
    ASSERT_GE(fd, 0);
    // Extending the file by its length alone gives it the full size without writing 2 TiB of data.
    ASSERT_EQ(sim::posix_io::Resize(fd, ((1ull << 32) + 1) * 512), 0);
    ::close(fd);
    // Cut to 32 bits, 2^32 sectors would become 0 and 2^32 + 1 would become 1. In full they are
    // 2199023255552 and 2199023256064 bytes, which differ by a single sector.
    sim::Drive big = Medium(1ull << 32);
    big.sparse = true;
    sim::AddDrive(big);
    WriteImage(path, 'E', Record);
    // Removed before the expectation, since the job is done with the file by then and the result
    // is already recorded.
    std::filesystem::remove(path);
    ExpectFailedWith(
        "The disk is too small.\nspace required: 2199023256064 Bytes\nspace available: "
        "2199023255552 Bytes");
}

TEST_F(WriteImageTest, CancelBeforeTheSecondChunkStopsAfterExactlyOneChunkAndSaysHowFarItGot) {
    sim::AddDrive(Medium(4096));
    auto before = sim::DiskContents('E');
    auto image = sim::Pattern(3000 * 512, 8);
    sim::AddFile("image.img", image);
    // The hook gets the same progress record the job looks at afterwards, so setting `cancel` in
    // it is how a callback asks the job to stop. Index 0 is the start report.
    OnReport([](Brennwick::stProgressInfo& info, std::size_t index) {
        if (index == 1)
            info.cancel = true;  // the report after the first chunk
    });
    WriteImage("image.img", 'E', Record);

    EXPECT_EQ(Positions(), (std::vector<std::int64_t>{0, 0}));
    // One chunk is 1024 * 512 = 524288 bytes. The medium was changed, and the record has to say by
    // how much.
    ExpectCancelled(true, 1024 * 512);
    auto after = sim::DiskContents('E');
    EXPECT_EQ(Slice(after, 0, 1024 * 512), Slice(image, 0, 1024 * 512));
    // The second chunk may already have been read from the image when the cancel arrives, but none
    // of it may reach the medium.
    EXPECT_EQ(Slice(after, 1024 * 512, after.size()), Slice(before, 1024 * 512, before.size()));
    ExpectReleased();
}

TEST_F(WriteImageTest, CancelDuringTheLastChunkStillFinishesWithoutACheck) {
    sim::AddDrive(Medium(4096));
    sim::AddFile("image.img", sim::Pattern(2048 * 512, 8));
    // With 2048 sectors there are two chunks, so index 2 is the report of the second. By then the
    // whole image is written and, without a check, nothing is left that a cancel could stop.
    OnReport([](Brennwick::stProgressInfo& info, std::size_t index) {
        if (index == 2)
            info.cancel = true;  // after the last chunk, before the final report
    });
    WriteImage("image.img", 'E', Record, NoCheck());
    EXPECT_EQ(Positions(), (std::vector<std::int64_t>{0, 0, 1024, 2048}));
    ExpectFinishedCleanly(2048);
}

TEST_F(WriteImageTest, ACancelBeforeOrDuringTheCheckNeverEndsAsFinished) {
    // For two chunks the transfer sends reports 0 to 2. Index 2 therefore cancels before the
    // check, 3 at the check's start report and 4 after its first step. In each case the data is
    // written but not fully verified, so the job may not call it finished.
    for (std::size_t at : {std::size_t{2}, std::size_t{3}, std::size_t{4}}) {
        SCOPED_TRACE(at);
        SetUp();
        sim::AddDrive(Medium(4096));
        sim::AddFile("image.img", sim::Pattern(2048 * 512, 8));
        OnReport([at](Brennwick::stProgressInfo& info, std::size_t index) {
            if (index == at)
                info.cancel = true;
        });
        WriteImage("image.img", 'E', Record);
        for (const auto& r : Reports())
            EXPECT_FALSE(r.finished);
        // A cancel is not a failure: the last report carries neither `finished` nor an error text.
        EXPECT_EQ(Reports().back().error, "");
        ExpectReleased();
    }
}

TEST_F(WriteImageTest, TheCheckReadsTheMediumBackAsASecondPhase) {
    sim::AddDrive(Medium(4096));
    auto image = sim::Pattern(2500 * 512 + 100, 8);
    sim::AddFile("image.img", image);
    WriteImage("image.img", 'E', Record);
    ExpectFinishedCleanly(2501);
    EXPECT_EQ(Positions(), (std::vector<std::int64_t>{0, 0, 1024, 2048, 2501}));
    // The check counts from 0 again and sends its own start report. Its positions are kept apart
    // from those of the transfer, whose list ends with the final report at 2501.
    EXPECT_EQ(CheckPositions(), (std::vector<std::int64_t>{0, 0, 1024, 2048}));
    for (const auto& r : Reports())
        EXPECT_EQ(r.totalSectors, 2501u);
    // Every sector written was read back from the medium, after the flush.
    auto calls = sim::Calls();
    // Both hold the index of the latest such call, so the comparison below says that reading went
    // on after the last flush. The path test keeps the reads of the image file out of the sum.
    std::size_t flush = 0, lastRead = 0;
    std::uint64_t readBack = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].op == sim::Op::Flush)
            flush = i;
        if (calls[i].op == sim::Op::Read && calls[i].path == "\\\\.\\PhysicalDrive4") {
            lastRead = i;
            readBack += calls[i].bytes;
        }
    }
    EXPECT_GT(lastRead, flush);
    // 2501 sectors read back plus one more make 1281024 bytes. A larger sum would mean that
    // sectors were read twice.
    EXPECT_EQ(readBack, 2501u * 512 + 512) << "and the last sector, for a stale backup GPT";
}

TEST_F(WriteImageTest, ACounterfeitMediumFailsTheCheckAtTheFirstLostBlock) {
    // The check compares blocks of 8 MiB and names the start of the first one that differs. Writes
    // lost from 30 MiB - 512 on fall into the block from 24 to 32 MiB, so 24 MiB is reported, and
    // a loss from 1 MiB on is reported as 0.
    struct Case {
        std::uint64_t dropsFrom;
        std::uint64_t reported;
    } cases[] = {
        {24ull << 20, 24ull << 20},
        {(24ull << 20) + 4096, 24ull << 20},
        {(30ull << 20) - 512, 24ull << 20},
        {1ull << 20, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dropsFrom);
        SetUp();
        sim::Drive d = Medium(64 * 2048);  // claims 64 MiB
        d.dropsWritesFrom = c.dropsFrom;
        sim::AddDrive(d);
        // 40 MiB is shorter than the 64 MiB by which the check trails the transfer, so all of it
        // is written before the check starts.
        sim::AddFile("image.img", sim::Pattern(40 << 20, 3));
        WriteImage("image.img", 'E', Record);
        ExpectFailedWith("Verification failed at byte " + std::to_string(c.reported));
        ExpectReleased();
    }
    // Without the check the same medium is reported written: what --no-verify gives up.
    SetUp();
    sim::Drive d = Medium(64 * 2048);
    d.dropsWritesFrom = 24ull << 20;
    sim::AddDrive(d);
    sim::AddFile("image.img", sim::Pattern(40 << 20, 3));
    WriteImage("image.img", 'E', Record, NoCheck());
    // 80 * 1024 sectors of 512 bytes are the 40 MiB of the image.
    ExpectFinishedCleanly(80 * 1024);
}

TEST_F(WriteImageTest, OnlyAnOrdinaryFileIsAnImage) {
    struct Case {
        std::string path;
        PathKind kind;
        std::string reason;
    } cases[] = {
        {"/dev/sdc", PathKind::BlockDevice, "/dev/sdc is a disk (block device), not an image file"},
        {"/dev/zero", PathKind::CharDevice,
         "/dev/zero is a device (character device), not an image file"},
        {"/tmp/pipe", PathKind::Fifo, "/tmp/pipe is a pipe (FIFO), not an image file"},
        {"/tmp", PathKind::Directory, "/tmp is a folder, not an image file"},
        {"missing.img", PathKind::Missing, "missing.img does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        SetUp();
        sim::AddDrive(Medium(4096));
        // Sets what the simulator answers for this path, so the result does not depend on what the
        // machine running the test has there.
        sim::SetPathKind(c.path, c.kind);
        WriteImage(c.path, 'E', Record);
        ExpectFailedWith("Failed to open the image file");
        EXPECT_EQ(Reports().back().cause, c.reason);
        // The kind has to be found without opening the path: opening a FIFO for reading, for one,
        // blocks until a writer comes.
        EXPECT_TRUE(CallsOf(sim::Op::Open).empty()) << "nothing may be opened";
        EXPECT_TRUE(sim::GetDrive('E').mounted);
    }
}

// An image of 0 bytes is in practice a broken download: "finished" would be a false success.
TEST_F(WriteImageTest, AnEmptyImageIsRefusedBeforeTheMediumIsDismounted) {
    sim::AddDrive(Medium(4096));
    const auto before = sim::DiskContents('E');
    sim::AddFile("image.img", {});
    WriteImage("image.img", 'E', Record);
    ExpectFailedWith("The image file is empty");
    // Dismounting is the first step the user would notice, so the size must be known before it.
    // The checks below add that nothing was written either.
    for (DWORD code : RequestCodes())
        EXPECT_NE(code, static_cast<DWORD>(FSCTL_DISMOUNT_VOLUME));
    EXPECT_TRUE(CallsOf(sim::Op::Write).empty());
    EXPECT_EQ(sim::DiskContents('E'), before);
    ExpectReleased();
}

TEST_F(WriteImageTest, AMediumThatEndsEarlyIsAFailureNotZeros) {
    // The image file shrinks under the job: its second chunk comes back short by whole sectors.
    sim::AddDrive(Medium(4096));
    // The second chunk covers sectors 1024 to 2047, but the file is cut to 1500, so only 476 of
    // them can be read. A partly filled last sector is padded with zeros; whole missing sectors
    // must not be.
    sim::AddFile("image.img", sim::Pattern(3000 * 512, 8));
    // Right after its first chunk was read: the job reads ahead of what it has written.
    auto shrunk = std::make_shared<std::atomic<bool>>(false);
    // exchange(true) lets only the first read of the image shrink it, even if calls come from
    // several threads. The flag is shared because a hook has to be copyable and an atomic is not.
    sim::SetCallHook([shrunk](const sim::Call& call) {
        if (call.op == sim::Op::Read && call.path == "image.img" && !shrunk->exchange(true))
            sim::AddFile("image.img", sim::Pattern(1500 * 512, 8));
    });
    // Failed calls are printed to standard output; capturing it keeps the expected message out of
    // the test's own output.
    CaptureStdout();
    WriteImage("image.img", 'E', Record);
    GetCapturedStdout();
    ExpectFailedWith("Failed to read chunkdata");
    EXPECT_EQ(Reports().back().cause, "Reached the end of the file.");
}

TEST_F(WriteImageTest, TheChosenDiskMustStillBeBehindTheLetter) {
    sim::Drive d = Medium(4096);
    d.identity = "stick#1";
    sim::AddDrive(d);
    sim::AddFile("image.img", sim::Pattern(2048 * 512, 8));
    auto before = sim::DiskContents('E');
    JobOptions options;
    options.diskIdentity = "stick#0";  // the disk the user chose is gone; another took E:
    WriteImage("image.img", 'E', Record, options);
    ExpectFailedWith("The medium has changed");
    // One open is allowed for the image file. A second one would be the volume or the drive.
    EXPECT_TRUE(CallsOf(sim::Op::Open).size() <= 1u) << "the medium is not even opened";
    EXPECT_EQ(sim::DiskContents('E'), before);

    SetUp();
    sim::AddDrive(d);
    sim::AddFile("image.img", sim::Pattern(2048 * 512, 8));
    // Swapped while its volume was being unmounted: found before the first write.
    sim::SetCallHook([](const sim::Call& call) {
        // The dismount comes after the first comparison of identities and before the first write,
        // so swapping the drive here can only be noticed by a second comparison. The old drive is
        // removed first because the new one takes the same letter.
        if (call.op == sim::Op::IoControl && call.code == FSCTL_DISMOUNT_VOLUME) {
            sim::Drive other = sim::GetDrive('E');
            other.identity = "stick#2";
            sim::RemoveDrive('E');
            sim::AddDrive(other);
        }
    });
    // Now matches the drive that is there at the start, so the job gets past the first comparison
    // and as far as the dismount.
    options.diskIdentity = "stick#1";
    CaptureStdout();
    WriteImage("image.img", 'E', Record, options);
    GetCapturedStdout();
    ExpectFailedWith("The medium has changed");
    EXPECT_TRUE(CallsOf(sim::Op::Write).empty());
}

TEST_F(WriteImageTest, AMediumInUseIsRefusedBeforeItIsOpened) {
    sim::Drive d = Medium(4096);
    d.inUseBy = "held open for writing by dd (pid 4711)";
    sim::AddDrive(d);
    sim::AddFile("image.img", sim::Pattern(2048 * 512, 8));
    WriteImage("image.img", 'E', Record);
    ExpectFailedWith("The medium is in use");
    // The text that names the holder is passed on unchanged as the cause, next to the general
    // error.
    EXPECT_EQ(Reports().back().cause, "held open for writing by dd (pid 4711)");
    EXPECT_TRUE(CallsOf(sim::Op::Open).empty());
}

TEST_F(WriteImageTest, SetUpFailuresGiveExactlyOneErrorRecordAndReleaseEverything) {
    struct Case {
        const char* name;
        // Empty for the missing image, where the failure comes from not adding the file. A volume
        // that cannot be opened gives the same text as a refused dismount, since both belong to
        // the unmounting step.
        std::optional<sim::Fault> fault;
        bool imageExists;
        const char* text;
    } cases[] = {
        {"dismount refused",
         sim::Fault{sim::Op::IoControl, "", FSCTL_DISMOUNT_VOLUME, {}, ERROR_ACCESS_DENIED}, true,
         "Failed to unmount the volume"},
        {"medium gone", sim::Fault{sim::Op::Open, "\\\\.\\E:", 0, {}, ERROR_FILE_NOT_FOUND}, true,
         "Failed to unmount the volume"},
        {"image missing", std::nullopt, false, "Failed to open the image file"},
        {"image locked", sim::Fault{sim::Op::Open, "image.img", 0, {}, ERROR_SHARING_VIOLATION},
         true, "Failed to open the image file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        sim::AddDrive(Medium(4096));
        auto before = sim::DiskContents('E');
        if (c.imageExists)
            sim::AddFile("image.img", sim::Pattern(10 * 512, 1));
        if (c.fault)
            sim::Inject(*c.fault);
        CaptureStdout();
        WriteImage("image.img", 'E', Record);
        GetCapturedStdout();
        // The error record is the only report: the start report is sent once set-up has succeeded.
        // `touched` and `mediumChanged` must both stay false, as nothing has been written.
        EXPECT_EQ(Reports().size(), 1u);
        ExpectFailedWith(c.text);
        EXPECT_FALSE(Reports().back().touched);
        EXPECT_FALSE(Reports().back().mediumChanged);
        EXPECT_EQ(sim::DiskContents('E'), before);
        ExpectReleased();
    }
}

TEST_F(WriteImageTest, AnUnopenableImageLeavesTheMediumMounted) {
    sim::AddDrive(Medium(4096));
    CaptureStdout();
    WriteImage("missing.img", 'E', Record);
    GetCapturedStdout();
    ExpectFailedWith("Failed to open the image file");
    // Holds only because the image is opened before the volume is dismounted. With the two steps
    // swapped, a mistyped file name would cost the user the mounted volume.
    EXPECT_TRUE(sim::GetDrive('E').mounted);
}

TEST_F(WriteImageTest, ALockFailureIsReportedButNotFatal) {
    sim::AddDrive(Medium(2048));
    sim::AddFile("image.img", sim::Pattern(2048 * 512, 2));
    sim::Inject({sim::Op::IoControl, "", FSCTL_LOCK_VOLUME, {}, ERROR_ACCESS_DENIED});
    CaptureStdout();
    WriteImage("image.img", 'E', Record);
    // Compared in full, so the refused lock is also the only thing the job prints.
    EXPECT_EQ(GetCapturedStdout(), "Access is denied.\n");
    ExpectFinishedCleanly(2048);
}

TEST_F(WriteImageTest, FailuresAfterTheStartEndWithTheErrorRecord) {
    struct Case {
        const char* name;
        sim::Fault fault;
        const char* text;
        // 2000 sectors are two chunks. A fault at byte 1024 * 512 hits the second, after the
        // reports 0, 0; a refused first write leaves just the start report; a failed flush comes
        // after both chunks, so 1024 is there too.
        std::vector<std::int64_t> positions;  // of the reports before the error record
        std::uint64_t holds;                  // bytes of the image the medium holds; 0: unchanged
    } cases[] = {
        {"image unreadable",
         {sim::Op::Read, "image.img", 0, 1024 * 512, ERROR_READ_FAULT},
         "Failed to read chunkdata",
         {0, 0},
         1024 * 512},
        {"medium refuses a chunk",
         {sim::Op::Write, "\\\\.\\PhysicalDrive4", 0, 1024 * 512, ERROR_IO_DEVICE},
         "Failed to write chunkdata",
         {0, 0},
         1024 * 512},
        {"medium write-protected",
         {sim::Op::Write, "", 0, {}, ERROR_WRITE_PROTECT},
         "Failed to write chunkdata",
         {0},
         0},
        {"flush fails",
         {sim::Op::Flush, "", 0, {}, ERROR_IO_DEVICE},
         "Failed to write chunkdata",
         {0, 0, 1024},
         2000 * 512},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        sim::AddDrive(Medium(4096));
        sim::AddFile("image.img", sim::Pattern(2000 * 512, 1));
        sim::Inject(c.fault);
        CaptureStdout();
        WriteImage("image.img", 'E', Record);
        std::string out = GetCapturedStdout();
        EXPECT_EQ(LineCount(out), 1) << "the failed call is reported: " << out;
        auto positions = Positions();
        // The last entry belongs to the error record itself, which is checked separately.
        positions.pop_back();
        EXPECT_EQ(positions, c.positions);
        ExpectFailedWith(c.text);
        // The error record says what the medium was left as, for the words at the job's end.
        const Report end = Reports().back();
        // Exit code 2 says nothing was written: a first write that was refused counts as none.
        EXPECT_EQ(end.touched, c.holds > 0);
        EXPECT_EQ(end.mediumChanged, c.holds > 0);
        // Counts the bytes whose writes succeeded. After the failed flush that is the whole image,
        // 2000 * 512 = 1024000 bytes, although the job as a whole has failed.
        EXPECT_EQ(end.mediumDoneBytes, c.holds);
        ExpectReleased();
    }
}

TEST_F(WriteImageTest, WithoutCallbackItReportsNothingAndThrowsItsFailure) {
    sim::AddDrive(Medium(2));
    sim::AddFile("image.img", sim::Pattern(1536, 1));
    // With a callback a failure arrives as an error record. Without one there is nobody to tell,
    // so it leaves WriteImage as an exception, and volume and files must be released on that way
    // out too.
    try {
        WriteImage("image.img", 'E', nullptr);
        FAIL() << "expected the failure to leave the job";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(
            e.what(),
            "The disk is too small.\nspace required: 1536 Bytes\nspace available: 1024 Bytes");
    }
    ExpectReleased();

    // Runs on the same drive without a new SetUp, so it also shows that the failed job left the
    // medium usable. 1024 bytes fill its two sectors exactly.
    sim::AddFile("small.img", sim::Pattern(1024, 1));
    EXPECT_NO_THROW(WriteImage("small.img", 'E', nullptr));
    EXPECT_TRUE(Reports().empty());
}

TEST_F(WriteImageTest, TheVolumeIsUnlockedOnlyAfterTheLastReportAndTheImageClosedBeforeIt) {
    sim::AddDrive(Medium(4096));
    sim::AddFile("image.img", sim::Pattern(1500 * 512, 1));
    // Starts as false, so the test also fails if no finished report ever comes.
    bool lockedAtEnd = false;
    OnReport([&](Brennwick::stProgressInfo& info, std::size_t) {
        if (info.finished)
            lockedAtEnd = sim::IsLocked('E');
    });
    WriteImage("image.img", 'E', Record);
    ExpectFinishedCleanly(1500);
    EXPECT_TRUE(lockedAtEnd);

    // After the last report: the image closes, then the volume is unlocked and closed.
    auto calls = sim::Calls();
    std::vector<std::string> tail;
    // `callsBefore` is the number of calls logged when the last report was sent, so the loop sees
    // only what the job did after it.
    for (std::size_t i = Reports().back().callsBefore; i < calls.size(); ++i) {
        const auto& c = calls[i];
        if (c.op == sim::Op::Close && c.ok)
            tail.push_back("close " + c.path);
        if (c.op == sim::Op::IoControl && c.code == FSCTL_UNLOCK_VOLUME)
            tail.push_back("unlock");
    }
    // The order is part of the expectation: the lock is given up before the volume's handle is
    // closed, and the drive itself is closed last.
    EXPECT_EQ(tail, (std::vector<std::string>{"close image.img", "unlock",
                                              "close \\\\.\\E:", "close \\\\.\\PhysicalDrive4"}));
}

namespace {

// Holds the transfer at its writes at or past `holdAt` until the medium has been read at
// `readAt`: on the simulated medium the transfer could otherwise outrun the check that trails it.
// Gives up after a minute, so that a check that never reads fails the test instead of hanging it.
void HoldTransferUntilRead(std::uint64_t holdAt, std::uint64_t readAt) {
    // Shared by the hook's copies and kept alive by them, because this function returns before the
    // job starts.
    struct Gate {
        std::mutex mutex;
        std::condition_variable read;
        bool seen = false;
    };
    auto gate = std::make_shared<Gate>();
    sim::SetCallHook([gate, holdAt, readAt](const sim::Call& call) {
        if (call.path != "\\\\.\\PhysicalDrive4")
            return;
        if (call.op == sim::Op::Read && call.offset == readAt) {
            std::lock_guard<std::mutex> lock(gate->mutex);
            gate->seen = true;
            gate->read.notify_all();
        } else if (call.op == sim::Op::Write && call.offset >= holdAt) {
            // Waiting releases the mutex, so the thread that reads can set `seen`. The predicate
            // also covers a read that came before the wait began.
            std::unique_lock<std::mutex> lock(gate->mutex);
            gate->read.wait_for(lock, std::chrono::minutes(1), [&] { return gate->seen; });
        }
    });
}

}  // namespace

// On an image longer than the check's trail (64 MiB), the check reads blocks back while the
// transfer goes on, each only once 64 MiB more have been written since its last write: what a
// card's cache or the target's write-behind still holds is never what it reads.
TEST_F(WriteImageTest, TheCheckTrailsTheTransferAndReadsEverySectorOnce) {
    constexpr std::uint64_t MiB = 1ull << 20;
    sim::AddDrive(Medium(100 * 2048));
    auto image = sim::Pattern(88 * MiB + 512 * 5, 6);
    sim::AddFile("image.img", image);
    // The block from 8 to 16 MiB may be read once 16 + 64 = 80 MiB are written. Holding the writes
    // from 80 MiB on leaves exactly enough done for that read; a lower limit would make both sides
    // wait for each other.
    HoldTransferUntilRead(80 * MiB, 8 * MiB);
    WriteImage("image.img", 'E', Record);
    ExpectFinishedCleanly(88 * 2048 + 5);
    std::uint64_t written = 0, readBack = 0;
    std::size_t readsDuringTransfer = 0;
    bool flushed = false;
    for (const sim::Call& call : sim::Calls()) {
        if (call.path != "\\\\.\\PhysicalDrive4")
            continue;
        // The highest byte written so far, taken in the order of the calls.
        if (call.op == sim::Op::Write)
            written = std::max<std::uint64_t>(written, call.offset + call.bytes);
        if (call.op == sim::Op::Flush)
            flushed = true;
        if (call.op != sim::Op::Read)
            continue;
        readBack += call.bytes;
        // Reads before the flush happened while the transfer was going on, and only for them does
        // the distance matter. A read at 9 MiB lies in the block that ends at 16 MiB, so at least
        // 80 MiB must have been written.
        if (!flushed) {
            ++readsDuringTransfer;
            const std::uint64_t blockEnd = (call.offset / (8 * MiB) + 1) * (8 * MiB);
            EXPECT_GE(written, blockEnd + 64 * MiB) << "read at " << call.offset;
        }
    }
    EXPECT_GT(readsDuringTransfer, 0u) << "the first blocks were checked while writing";
    EXPECT_EQ(readBack, (image.size() + 511) / 512 * 512 + 512)
        << "every sector once, and the last one for a stale backup GPT";
    sim::LoseUnflushedWrites();
    EXPECT_TRUE(Slice(sim::DiskContents('E'), 0, image.size()) == image);
}

// Lost writes a 16 MiB cache hides for a while, and a block that cannot be read back: the check
// finds them while the transfer goes on and ends it there.
class TrailingCheckTest : public WriteImageTest {
  protected:
    static void ExpectTheTransferEnded(sim::Drive d, const std::string& cause);
};

// Runs a 96 MiB image on the given drive and expects the check to end the job at the block from 8
// MiB on. That block is due at 80 MiB written, before the writes are held at 88 MiB. Faults must
// be planted before the call, and `cause` is empty when the data merely differs.
void TrailingCheckTest::ExpectTheTransferEnded(sim::Drive d, const std::string& cause) {
    constexpr std::uint64_t MiB = 1ull << 20;
    sim::AddDrive(d);
    sim::SetLogging(false);
    sim::AddFile("image.img", sim::Pattern(96 * MiB, 2));
    HoldTransferUntilRead(88 * MiB, 8 * MiB);
    WriteImage("image.img", 'E', Record);
    auto reports = Reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().error, "Verification failed at byte " + std::to_string(8 * MiB));
    EXPECT_EQ(reports.back().cause, cause);
    // A report of the check's own phase would mean that the transfer had run to its end first.
    for (const auto& r : reports)
        EXPECT_NE(r.phase, Brennwick::PhaseCheck) << "found while the transfer went on";
}

TEST_F(TrailingCheckTest, FindsWritesACacheHid) {
    sim::Drive d = Medium(100 * 2048);
    // The loss starts 4096 bytes into the second block, so the first block passes and the error
    // names 8 MiB, the start of the second.
    d.dropsWritesFrom = 8 * (1ull << 20) + 4096;
    // Smaller than the 64 MiB trail, so the cache no longer holds the lost data when the block is
    // read back. A check right after each write would still see it.
    d.writeCacheBytes = 16 * (1ull << 20);
    ExpectTheTransferEnded(d, "");
    ExpectReleased();
}

TEST_F(TrailingCheckTest, EndsTheTransferAtAnUnreadableBlock) {
    sim::Fault f;
    f.op = sim::Op::Read;
    f.path = "\\\\.\\PhysicalDrive4";
    f.byteOffset = 8 * (1ull << 20);
    f.error = ERROR_CRC;
    sim::Inject(f);
    // Here the read itself fails, so the system's message appears as the cause, while the error
    // text is the same as for differing data.
    ExpectTheTransferEnded(Medium(100 * 2048), "Data error (cyclic redundancy check).");
    ExpectReleased();
}
