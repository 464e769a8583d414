/*
 * Checks RawFile, the sector device backed by an ordinary file, and the error reporting it relies
 * on. Files live in the simulator: a test puts content there or opens a new file for writing,
 * moves whole sectors through RawFile, and compares the stored bytes, the recorded calls and the
 * printed text. The sector size is set by the caller after opening and before sectors are counted
 * or moved, because offsets and lengths are derived from it. A writer shares its file with no
 * reader, so a file that was written must be closed before it is opened to be read back.
 */
#include <gtest/gtest.h>

#include "device/RawDisk.h"
#include "sim/sim_fixture.h"

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

class RawFileTest : public SimTest {};

// A file's tail is data, so the count rounds up: 3 * 512 + 1 = 1537 bytes need 4 sectors. With 513
// bytes the last sector starts at 512 and holds one byte of the file followed by 511 zeros.
TEST_F(RawFileTest, SectorCountRoundsUpAndReadPadsTheLastSectorWithZeros) {
    struct Case {
        std::size_t bytes;
        DWORD sectorSize;
        std::uint64_t sectors;
    } cases[] = {
        {0, 512, 0},           {1, 512, 1},     {512, 512, 1},   {513, 512, 2},
        {3 * 512 + 1, 512, 4}, {4096, 4096, 1}, {4097, 4096, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.bytes << " bytes, sector " << c.sectorSize);
        sim::Reset();
        auto content = sim::Pattern(c.bytes, 7);
        sim::AddFile("image.img", content);
        RawFile file("image.img", false);
        file.sectorSize = c.sectorSize;
        ASSERT_EQ(file.GetSectorCount(), c.sectors);
        // An empty file has no last sector; c.sectors - 1 would wrap round to the largest 64-bit
        // value.
        if (c.sectors == 0)
            continue;

        auto last = file.ReadSectors(c.sectors - 1, c.sectors);
        ASSERT_TRUE(last);
        std::size_t lastStart = (c.sectors - 1) * c.sectorSize;
        for (std::size_t i = 0; i < c.sectorSize; ++i) {
            BYTE expected = lastStart + i < c.bytes ? content[lastStart + i] : 0;
            ASSERT_EQ(last[i], expected) << "byte " << i << " of the last sector";
        }
    }
}

// A null buffer stands for a failed read, so a run of no sectors must return something else.
TEST_F(RawFileTest, EmptyRunIsANonNullEmptyBuffer) {
    sim::AddFile("image.img", sim::Pattern(2048, 1));
    RawFile file("image.img", false);
    file.sectorSize = 512;
    EXPECT_NE(file.ReadSectors(2, 2), nullptr);
}

TEST_F(RawFileTest, ReadsAndWritesLandAtTheirSectorOffsets) {
    for (DWORD sectorSize : {512u, 4096u}) {
        SCOPED_TRACE(sectorSize);
        sim::Reset();
        {
            RawFile out("out.img", true);
            out.sectorSize = sectorSize;
            auto a = sim::Pattern(2 * sectorSize, 1);
            auto b = sim::Pattern(sectorSize, 2);
            // The higher run is written first, so an implementation that just appended, or ignored
            // the position, would fail here.
            ASSERT_TRUE(
                out.WriteSectors(b.data(), 3, 4));  // beyond the end: the gap reads as zeros
            // Writing the start of the file afterwards must not cut off what already lies beyond
            // it. Sector 2 is left unwritten and has to read as zeros.
            ASSERT_TRUE(out.WriteSectors(a.data(), 0, 2));
        }
        auto bytes = sim::FileContents("out.img");
        // Sectors 0 to 3 make four in all, 2048 bytes at 512 and 16384 at 4096.
        ASSERT_EQ(bytes.size(), 4u * sectorSize);
        auto a = sim::Pattern(2 * sectorSize, 1);
        auto b = sim::Pattern(sectorSize, 2);
        EXPECT_TRUE(std::equal(a.begin(), a.end(), bytes.begin()));
        EXPECT_TRUE(std::all_of(bytes.begin() + 2 * sectorSize, bytes.begin() + 3 * sectorSize,
                                [](BYTE x) { return x == 0; }));
        EXPECT_TRUE(std::equal(b.begin(), b.end(), bytes.begin() + 3 * sectorSize));

        RawFile in("out.img", false);
        in.sectorSize = sectorSize;
        auto back = in.ReadSectors(3, 4);
        ASSERT_TRUE(back);
        EXPECT_TRUE(std::equal(b.begin(), b.end(), back.get()));
    }
}

TEST_F(RawFileTest, OpensWithTheAccessShareModeAndDispositionOfItsUse) {
    sim::AddFile("in.img", {1, 2, 3});
    { RawFile in("in.img", false); }
    { RawFile out("out.img", true); }
    auto opens = CallsOf(sim::Op::Open);
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0].access, GENERIC_READ);
    // Leave to delete is what a back-up's part file needs on Windows, whose own handle removes
    // it unless it became the back-up.
    EXPECT_EQ(opens[0].share, FILE_SHARE_READ | FILE_SHARE_DELETE);
    EXPECT_EQ(opens[0].disposition, OPEN_EXISTING);
    EXPECT_EQ(opens[1].access, GENERIC_WRITE);
    // Neither reading nor writing is shared, so nobody else can open the file for either while it
    // is being written.
    EXPECT_EQ(opens[1].share, FILE_SHARE_DELETE);
    // An old file is emptied by the open itself, before the first sector is written, so no stale
    // tail can remain behind a shorter image.
    EXPECT_EQ(opens[1].disposition, CREATE_ALWAYS);
    EXPECT_EQ(sim::OpenHandleCount(), 0);
}

TEST_F(RawFileTest, OpeningForWritingEmptiesAnExistingFile) {
    sim::AddFile("old.img", sim::Pattern(4096, 3));
    RawFile out("old.img", true);
    EXPECT_TRUE(out.IsOpen());
    EXPECT_TRUE(sim::FileContents("old.img").empty());
}

TEST_F(RawFileTest, ReadersShareWithReadersAndAWriterWithNobody) {
    sim::AddFile("image.img", sim::Pattern(1024, 4));
    {
        RawFile reader("image.img", false);
        RawFile secondReader("image.img", false);
        EXPECT_TRUE(secondReader.IsOpen());
        CaptureStdout();
        // The readers do not share writing, so this open must fail. It would also have emptied the
        // file, which is why the size is checked after the refusal.
        RawFile writer("image.img", true);
        GetCapturedStdout();
        EXPECT_FALSE(writer.IsOpen());
        EXPECT_EQ(sim::FileContents("image.img").size(), 1024u)
            << "a refused writer must not empty the file";
    }
    RawFile writer("image.img", true);
    CaptureStdout();
    // Now the writer came first, and its share mode keeps the reader out. The earlier readers were
    // closed at the end of their scope; otherwise the writer could not have opened.
    RawFile reader("image.img", false);
    std::string out = GetCapturedStdout();
    EXPECT_FALSE(reader.IsOpen());
    EXPECT_NE(out.find("being used by another process"), std::string::npos);
}

TEST_F(RawFileTest, FailedOpenReportsOnceAndLeavesAnInertDevice) {
    CaptureStdout();
    RawFile file("missing.img", false);
    std::string atOpen = GetCapturedStdout();
    EXPECT_EQ(atOpen, "The system cannot find the file specified.\n");
    EXPECT_FALSE(file.IsOpen());
    // A failed open leaves NULL here, while Disk keeps INVALID_HANDLE_VALUE, so a check on a raw
    // handle has to suit the class.
    EXPECT_EQ(file.fileHandle, nullptr);
    EXPECT_EQ(file.handle, nullptr);

    file.sectorSize = 512;
    BYTE buffer[512] = {};
    CaptureStdout();
    // A transfer on a failed device returns its failure value quietly, since the open was already
    // reported; repeating it for each run would flood the output.
    EXPECT_EQ(file.ReadSectors(0, 1), nullptr);
    EXPECT_FALSE(file.WriteSectors(buffer, 0, 1));
    EXPECT_EQ(GetCapturedStdout(), "") << "transfers on a NULL handle are not reported";

    CaptureStdout();
    EXPECT_EQ(file.GetSectorCount(), 0u);
    EXPECT_EQ(LineCount(GetCapturedStdout()), 1) << "the failed size query is reported";
}

TEST_F(RawFileTest, ZeroSectorSizeIsReportedWithoutAskingTheFileSize) {
    sim::AddFile("image.img", sim::Pattern(100, 5));
    RawFile file("image.img", false);
    file.sectorSize = 0;
    sim::ClearCalls();
    CaptureStdout();
    // The result is the largest 64-bit value, not 0, because 0 is the proper count for an empty
    // file. Disk returns 0 in the same case, so callers cannot use one test for both.
    EXPECT_EQ(file.GetSectorCount(), ~std::uint64_t{0});
    EXPECT_EQ(GetCapturedStdout(), "Sector size can not be 0\n");
    EXPECT_TRUE(CallsOf(sim::Op::FileSize).empty());
}

TEST_F(RawFileTest, FailedTransfersAreReportedAndGiveNeutralResults) {
    sim::AddFile("image.img", sim::Pattern(4096, 6));
    // Offset 1024 is the start of sector 2, so reading sectors 0 and 1 still works and reading
    // sector 2 fails.
    sim::Inject({sim::Op::Read, "image.img", 0, 1024, ERROR_READ_FAULT});
    // Offset 512 lies inside the run of sectors 0 and 1, not at its start: the whole run fails
    // when one part of it does. The run from sector 2 starts at 1024 and is not touched.
    sim::Inject({sim::Op::Write, "out.img", 0, 512, ERROR_DISK_FULL});
    RawFile in("image.img", false);
    in.sectorSize = 512;
    RawFile out("out.img", true);
    out.sectorSize = 512;
    auto data = sim::Pattern(1024, 1);

    CaptureStdout();
    EXPECT_TRUE(in.ReadSectors(0, 2));
    EXPECT_EQ(in.ReadSectors(2, 3), nullptr);
    EXPECT_TRUE(out.WriteSectors(data.data(), 2, 4));
    EXPECT_FALSE(out.WriteSectors(data.data(), 0, 2));
    // Two failures give exactly two lines, in the order they happened; the transfers that worked
    // print nothing.
    EXPECT_EQ(GetCapturedStdout(),
              "The system cannot read from the specified device.\nThere is not enough space on the "
              "disk.\n");
}

TEST_F(RawFileTest, FlushFailureIsReported) {
    sim::Inject({sim::Op::Flush, "out.img", 0, {}, ERROR_IO_DEVICE});
    RawFile out("out.img", true);
    CaptureStdout();
    // Writes that succeeded prove little until the flush does too, so its failure must reach the
    // caller as well as the output.
    EXPECT_FALSE(out.Flush());
    EXPECT_EQ(GetCapturedStdout(),
              "The request could not be performed because of an I/O device error.\n");
}

TEST_F(RawFileTest, ReportLastErrorWritesTheSystemTextToBothChannelsUnchanged) {
    // The last case is a code without a system text: it is printed in decimal, 0xDEAD being 57005.
    struct Case {
        DWORD code;
        std::string text;
    } cases[] = {
        {ERROR_ACCESS_DENIED, "Access is denied.\n"},
        {ERROR_NOT_READY, "The device is not ready.\n"},
        {0xDEADu, "Unknown error 57005.\n"},
    };
    for (const auto& c : cases) {
        sim::Reset();
        SetLastError(c.code);
        CaptureStdout();
        ReportLastError();
        EXPECT_EQ(GetCapturedStdout(), c.text);
        // Comparing with a one-element list also shows that the text went to the debug channel
        // once and in one piece.
        EXPECT_EQ(sim::DebugOutput(), std::vector<std::string>{c.text});
    }
}
