// Jobs with several media on the simulated platform: one image read once and written to each,
// each medium checked, failed and reported on its own; clones of one medium onto others.
#include <atomic>
#include <cstring>

#include "jobs/job_fixture.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Each test plugs simulated drives in, runs one job to its end with Record as its report callback,
// and then judges it from three sources: the reports sorted by drive letter, the log of platform
// calls and the bytes left on each drive. Contents are copied before the job runs, so that
// untouched areas can be compared afterwards. A medium is handed to a job together with the
// identity read from it, so a drive has to be added, or replaced, before its identity is taken.
// The reports are static state of the fixture, which is why tests that loop over cases call SetUp
// again for each one.
constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

class ManyMediaTest : public JobTest {
  protected:
    // Media E, F, ... of `sectors` 512-byte sectors each, as chosen: with their identities.
    std::vector<ChosenMedium> AddMedia(std::size_t count, std::uint64_t sectors) {
        std::vector<ChosenMedium> media;
        for (std::size_t i = 0; i < count; ++i) {
            const char letter = static_cast<char>('E' + i);
            sim::AddDrive(Medium(sectors, 512, letter));
            media.push_back({letter, GetDiskIdentity(letter)});
        }
        return media;
    }

    // Bytes read from the file, in all.
    static std::uint64_t BytesReadFrom(const std::string& path) {
        // Only successful reads count, so a failed attempt does not look like a second pass over
        // the file.
        std::uint64_t bytes = 0;
        for (const auto& call : CallsOf(sim::Op::Read)) {
            if (call.path == path && call.ok)
                bytes += call.bytes;
        }
        return bytes;
    }

    // The medium's last report: finished, or its failure's text.
    static std::string EndOf(char letter) {
        // The order of the tests matters: finished wins over cancelled, and both over an error. A
        // medium whose last report is plain progress yields "no end", so a job that stops silently
        // cannot pass for one that ended.
        auto reports = ReportsOf(letter);
        if (reports.empty())
            return "no report";
        const Report& last = reports.back();
        if (last.finished)
            return "finished";
        if (last.cancelled)
            return "cancelled";
        return last.error.empty() ? "no end" : last.error;
    }
};

TEST_F(ManyMediaTest, OneImageIsReadOnceAndWrittenAndCheckedOnEveryMedium) {
    auto media = AddMedia(4, 40 * 2048);
    std::vector<std::vector<BYTE>> before;
    for (const auto& m : media)
        before.push_back(sim::DiskContents(m.letter));
    // 24 MiB plus 3584 bytes: the tail is not a round number of MiB but still whole sectors, so no
    // padding follows the image and the medium's old data must begin again exactly at
    // image.size().
    const auto image = sim::Pattern(24 * MiB + 512 * 7, 3);
    sim::AddFile("image.img", image);

    WriteImage("image.img", media, Record);

    // Equality catches both a read per medium, which would give four times the size, and a second
    // read of the file for the check.
    EXPECT_EQ(BytesReadFrom("image.img"), image.size()) << "the image is read once";
    for (std::size_t i = 0; i < media.size(); ++i) {
        SCOPED_TRACE(media[i].letter);
        EXPECT_EQ(EndOf(media[i].letter), "finished");
        auto reports = ReportsOf(media[i].letter);
        // The finished report is left out, so only a report sent while the check was running
        // counts as proof of it.
        EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), [](const Report& r) {
            return r.phase == Brennwick::PhaseCheck && !r.finished;
        })) << "each medium is read back";
        const auto after = sim::DiskContents(media[i].letter);
        EXPECT_TRUE(Slice(after, 0, image.size()) == image);
        EXPECT_TRUE(Slice(after, image.size(), after.size()) ==
                    Slice(before[i], image.size(), before[i].size()))
            << "what lies past the image is the medium's own";
        ExpectReleased(media[i].letter);
    }
}

// Three media share one image and only F, the middle one, goes wrong, so the drives on either side
// of it show that neither an earlier nor a later neighbour is disturbed.
TEST_F(ManyMediaTest, AMediumThatFailsIsDroppedWithItsOwnCauseWhileTheOthersFinish) {
    const struct {
        const char* name;
        std::function<void()> arrange;
        std::string text;  // the failure's own text, and its cause
        std::string cause;
    } cases[] = {
        {"a write fails",
         [] {
             // PhysicalDrive5 is the drive behind letter F. The failure lies 3 MiB in, so F has
             // already taken data by then.
             sim::Inject({sim::Op::Write, "\\\\.\\PhysicalDrive5", 0, 3 * MiB, ERROR_IO_DEVICE});
         },
         "Failed to write chunkdata",
         "The request could not be performed because of an I/O device error."},
        {"unplugged while written",
         [] {
             sim::SetCallHook([](const sim::Call& call) {
                 // Offsets at or past 3 MiB match, so the pull does not depend on where the job's
                 // chunks begin.
                 if (call.op == sim::Op::Write && call.path == "\\\\.\\PhysicalDrive5" &&
                     call.offset >= 3 * MiB)
                     sim::PullMedium('F');
             });
         },
         "The medium was removed or stopped answering (Failed to write chunkdata: The device is "
         "not ready.)",
         ""},
        {"its check differs",
         [] {
             // The drive is taken out and added again with the limit set, under the same letter;
             // its writes report no error, so only reading back can reveal the loss.
             sim::Drive f = sim::GetDrive('F');
             sim::RemoveDrive('F');
             f.dropsWritesFrom = 5 * MiB;  // a counterfeit that keeps only its first 5 MiB
             sim::AddDrive(f);
         },
         "Verification failed at byte 0", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        auto media = AddMedia(3, 40 * 2048);
        c.arrange();
        // Read again after arrange, because the last case has replaced the drive that AddMedia
        // took the identity from.
        media[1].identity = GetDiskIdentity('F');
        const auto image = sim::Pattern(16 * MiB, 5);
        sim::AddFile("image.img", image);
        CaptureStdout();
        WriteImage("image.img", media, Record);
        GetCapturedStdout();
        EXPECT_EQ(EndOf('E'), "finished");
        EXPECT_EQ(EndOf('G'), "finished");
        auto f = ReportsOf('F');
        ASSERT_FALSE(f.empty());
        EXPECT_EQ(f.back().error, c.text);
        EXPECT_EQ(f.back().cause, c.cause);
        EXPECT_TRUE(f.back().mediumChanged) << "F was written before it failed";
        // The state line may say less than the medium holds, never more.
        const auto onF = sim::DiskContents('F');
        // Counts the leading bytes of F that equal the image. Old data may match the image by
        // chance just past the last write, so the reported figure is held to this as an upper
        // limit and not to equality.
        std::uint64_t held = 0;
        while (held < image.size() && held < onF.size() && onF[held] == image[held])
            ++held;
        EXPECT_LE(f.back().mediumDoneBytes, held);
        for (char letter : {'E', 'G'})
            EXPECT_TRUE(Slice(sim::DiskContents(letter), 0, image.size()) == image) << letter;
        // Ends the unplug case's hook, which would pull F out on a late enough write.
        sim::SetCallHook(nullptr);
        for (char letter : {'E', 'F', 'G'})
            ExpectReleased(letter);
    }
}

// The refusal covers the whole job: in the second case only F holds the image, yet E must stay
// unwritten and report the same text.
TEST_F(ManyMediaTest, WhatWouldDestroyTheImageOrNameADiskTwiceIsRefusedBeforeAnythingIsTouched) {
    const struct {
        const char* name;
        std::vector<char> letters;
        bool imageOnF;
        const char* text;
    } cases[] = {
        {"the same medium twice", {'E', 'F', 'E'}, false, "The same medium was named twice"},
        {"a medium holds the image", {'E', 'F'}, true, "Failed to open the image file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        auto media = AddMedia(2, 8 * 2048);
        const auto e = sim::DiskContents('E'), f = sim::DiskContents('F');
        sim::AddFile("image.img", sim::Pattern(2 * MiB, 1));
        if (c.imageOnF)
            sim::PutFileOnDisk("image.img", 'F');
        std::vector<ChosenMedium> chosen;
        for (char letter : c.letters)
            chosen.push_back({letter, GetDiskIdentity(letter)});
        WriteImage("image.img", chosen, Record);
        EXPECT_TRUE(CallsOf(sim::Op::Write).empty());
        EXPECT_EQ(sim::DiskContents('E'), e);
        EXPECT_EQ(sim::DiskContents('F'), f);
        // Every medium named hears of the refusal, on its own record.
        for (char letter : c.letters) {
            auto reports = ReportsOf(letter);
            ASSERT_FALSE(reports.empty()) << letter;
            EXPECT_EQ(reports.back().error, c.text);
            EXPECT_TRUE(reports.back().refused);
        }
    }
}

TEST_F(ManyMediaTest, AWipeOfMediaOfDifferentSizesWipesEachToItsOwnEnd) {
    sim::AddDrive(Medium(3 * 2048, 512, 'E'));
    // 14339 sectors make 14 full chunks and a rest of 3 sectors. Those 1536 bytes still have room
    // for the 1024 bytes of 0x01 and one sector of zeros, so the loop's three probes hold for the
    // short last chunk too.
    sim::AddDrive(Medium(7 * 2048 + 3, 512, 'F'));
    // The pattern is expected from byte 0 on, where a new partition table would lie, so the format
    // step is switched off.
    JobOptions patternOnly;
    patternOnly.format = false;
    WipeDisk({{'E', GetDiskIdentity('E')}, {'F', GetDiskIdentity('F')}}, Record, patternOnly);
    for (char letter : {'E', 'F'}) {
        SCOPED_TRACE(letter);
        EXPECT_EQ(EndOf(letter), "finished");
        const auto after = sim::DiskContents(letter);
        // The pattern: 0x01 over the first 1024 bytes of every 1024-sector chunk, zeros after.
        for (std::size_t at = 0; at < after.size(); at += 1024 * 512) {
            EXPECT_EQ(after[at], 0x01);
            EXPECT_EQ(after[at + 1023], 0x01);
            EXPECT_EQ(after[std::min(after.size(), at + 1024 * 512) - 1], 0x00);
        }
        EXPECT_EQ(ReportsOf(letter).back().totalSectors, after.size() / 512);
    }
}

TEST_F(ManyMediaTest, ACloneReadsItsSourceOnceWithoutWritingItAndChecksEachTarget) {
    // The source: an MBR whose one partition ends at 6 MiB, on a medium of 10 MiB.
    sim::AddDrive(Medium(10 * 2048, 512, 'D'));
    auto source = sim::DiskContents('D');
    // Clearing the first sector empties the other three table entries, so the partition written
    // below is the only one that decides which targets are large enough.
    std::fill(source.begin(), source.begin() + 512, 0);
    source[446 + 4] = 0x83;
    // Sector 2048 plus 10240 sectors ends at sector 12288, which is byte 6291456, the space that
    // G's refusal quotes.
    const std::uint32_t first = 2048, count = 5 * 2048;
    // Copied bytewise because the table's fields are not aligned for a 32-bit access: the first
    // one lies at offset 454.
    std::memcpy(&source[446 + 8], &first, 4);
    std::memcpy(&source[446 + 12], &count, 4);
    source[510] = 0x55, source[511] = 0xAA;
    sim::SetDiskContents('D', source);
    sim::AddDrive(Medium(12 * 2048, 512, 'E'));  // larger
    sim::AddDrive(Medium(7 * 2048, 512, 'F'));   // smaller, but holds every partition
    sim::AddDrive(Medium(5 * 2048, 512, 'G'));   // cuts into the partition
    const auto beforeE = sim::DiskContents('E');
    const auto beforeG = sim::DiskContents('G');

    CaptureStdout();
    CloneDisk(
        {'D', GetDiskIdentity('D')},
        {{'E', GetDiskIdentity('E')}, {'F', GetDiskIdentity('F')}, {'G', GetDiskIdentity('G')}},
        Record);
    GetCapturedStdout();

    EXPECT_EQ(sim::DiskContents('D'), source) << "the source is only read";
    // Equal contents alone would miss a write that put the same bytes back, so the call log is
    // searched as well.
    for (const auto& call : CallsOf(sim::Op::Write))
        EXPECT_NE(call.path, "\\\\.\\PhysicalDrive3") << "nothing is written to the source";
    std::uint64_t sourceRead = 0;
    for (const auto& call : CallsOf(sim::Op::Read)) {
        if (call.path == "\\\\.\\PhysicalDrive3" && call.ok)
            sourceRead += call.bytes;
    }
    // The limit is 11 MiB. Reading the source anew for each target would take 10 MiB for E and 7
    // MiB for F, well above it.
    EXPECT_LE(sourceRead, source.size() + MiB) << "read once (and its table)";

    EXPECT_EQ(EndOf('E'), "finished");
    const auto e = sim::DiskContents('E');
    EXPECT_TRUE(Slice(e, 0, source.size()) == source);
    // E is 2 MiB larger than the source, and that tail must keep its old data.
    EXPECT_TRUE(Slice(e, source.size(), e.size()) == Slice(beforeE, source.size(), e.size()));

    EXPECT_EQ(EndOf('F'), "finished") << "what does not fit lies beyond the last partition";
    EXPECT_TRUE(sim::DiskContents('F') == Slice(source, 0, 7 * MiB));
    // The total is F's own 14336 sectors, not the source's 20480, so its progress can reach the
    // end.
    EXPECT_EQ(ReportsOf('F').back().totalSectors, 7u * 2048);

    // The space required is the end of the last partition, 6 MiB, and not the source's full 10
    // MiB; G offers 5 MiB. It is turned away unwritten while E and F complete.
    EXPECT_EQ(EndOf('G'),
              "The disk is too small.\nspace required: 6291456 Bytes\nspace available: "
              "5242880 Bytes");
    EXPECT_EQ(sim::DiskContents('G'), beforeG);
    for (char letter : {'D', 'E', 'F', 'G'})
        ExpectReleased(letter);
}

// F is a proper target and is named first, so a job that checked each target only on reaching it
// would already have written to F. The refusal has to come before the first write, and F hears of
// it too.
TEST_F(ManyMediaTest, ACloneOntoItsOwnSourceIsRefused) {
    AddMedia(2, 4 * 2048);
    const auto e = sim::DiskContents('E');
    CloneDisk({'E', GetDiskIdentity('E')},
              {{'F', GetDiskIdentity('F')}, {'E', GetDiskIdentity('E')}}, Record);
    EXPECT_TRUE(CallsOf(sim::Op::Write).empty());
    EXPECT_EQ(sim::DiskContents('E'), e);
    EXPECT_EQ(EndOf('F'), "The source medium cannot be a target");
}

}  // namespace
