// The quick set-up on the simulated platform: what the medium held is cleared where its tables
// named it, the new table and file system are written and read back, the rest is left alone.
#include <cstring>

#include "jobs/job_fixture.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

class FormatDiskTest : public JobTest {
  protected:
    // A medium that held a Raspberry Pi style image: an MBR naming a FAT partition at 4 MiB and an
    // ext4 one at 20 MiB (its superblock's magic at 1080 bytes in), the rest old data.
    static std::vector<BYTE> PiMedium(std::uint64_t bytes) {
        std::vector<BYTE> d = sim::Pattern(bytes, 7);
        std::fill(d.begin(), d.begin() + 512, 0);
        auto entry = [&](int i, BYTE type, std::uint32_t first, std::uint32_t count) {
            BYTE* e = &d[446 + 16 * i];
            e[4] = type;
            std::memcpy(e + 8, &first, 4);
            std::memcpy(e + 12, &count, 4);
        };
        entry(0, 0x0C, 4 * 2048, 16 * 2048);
        entry(1, 0x83, 20 * 2048, static_cast<std::uint32_t>(bytes / 512 - 20 * 2048));
        d[510] = 0x55, d[511] = 0xAA;
        d[20 * MiB + 1080] = 0x53, d[20 * MiB + 1081] = 0xEF;
        return d;
    }

    static bool AllZero(const std::vector<BYTE>& d, std::uint64_t from, std::uint64_t to) {
        return std::all_of(d.begin() + from, d.begin() + to, [](BYTE b) { return b == 0; });
    }
};

TEST_F(FormatDiskTest, ClearsWhatTheOldTableNamedLaysOutTheNewOneAndReadsItBack) {
    const std::uint64_t bytes = 64 * MiB;
    sim::AddDrive(Medium(bytes / 512));
    const auto before = PiMedium(bytes);
    sim::SetDiskContents('E', before);

    FormatDisk({{'E', GetDiskIdentity('E')}}, Record);

    ExpectFinishedCleanly(Reports().back().totalSectors);
    const auto after = sim::DiskContents('E');
    // The new table: one FAT16 partition (a 64 MiB medium), its boot sector where it points.
    ASSERT_EQ(after[510], 0x55);
    ASSERT_EQ(after[511], 0xAA);
    EXPECT_EQ(after[446 + 4], 0x0E) << "FAT16 with LBA";
    EXPECT_EQ(after[446 + 16 + 4], 0x00) << "one partition only";
    std::uint32_t start = 0;
    std::memcpy(&start, &after[446 + 8], 4);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&after[start * 512 + 54]), 5), "FAT16");
    // What the old one named is gone: the ext4 magic and the medium's last MiB.
    EXPECT_TRUE(AllZero(after, 20 * MiB, 20 * MiB + 4096));
    EXPECT_TRUE(AllZero(after, bytes - MiB, bytes));
    // Between them, the old data is only overwritten where the new structures lie.
    EXPECT_TRUE(Slice(after, 40 * MiB, 41 * MiB) == Slice(before, 40 * MiB, 41 * MiB));
    // Every byte written was read back, and the system was asked to read the new table.
    std::uint64_t written = 0, read = 0;
    for (const auto& c : CallsOf(sim::Op::Write))
        written += c.bytes;
    for (const auto& c : CallsOf(sim::Op::Read))
        read += c.bytes;
    EXPECT_GE(read, written + MiB) << "the first MiB is read first, then all that was written";
    auto codes = RequestCodes();
    EXPECT_NE(std::find(codes.begin(), codes.end(), IOCTL_DISK_UPDATE_PROPERTIES), codes.end());
    EXPECT_EQ(Reports().back().phase, Brennwick::PhaseFormat);
    ExpectReleased();
}

TEST_F(FormatDiskTest, WhatCannotBeValidIsRefusedBeforeAnythingIsWritten) {
    const struct {
        const char* name;
        std::uint64_t bytes;
        std::string fs;
        std::string label;
    } cases[] = {
        {"a label too long", 64 * MiB, "", "ABCDEFGHIJKL"},
        {"a label with a forbidden character", 64 * MiB, "", "A*B"},
        {"FAT32 on a medium too small for it", 16 * MiB, "fat32", ""},
        {"no such file system", 64 * MiB, "ntfs", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        sim::AddDrive(Medium(c.bytes / 512));
        const auto before = sim::DiskContents('E');
        JobOptions options;
        options.fileSystem = c.fs;
        options.label = c.label;
        FormatDisk({{'E', GetDiskIdentity('E')}}, Record, options);
        ASSERT_FALSE(Reports().empty());
        EXPECT_TRUE(Reports().back().refused) << Reports().back().error;
        EXPECT_FALSE(Reports().back().touched);
        EXPECT_TRUE(CallsOf(sim::Op::Write).empty());
        EXPECT_EQ(sim::DiskContents('E'), before);
        ExpectReleased();
    }
}

TEST_F(FormatDiskTest, AFailedWriteSaysTheMediumIsPartlySetUp) {
    sim::AddDrive(Medium(64 * MiB / 512));
    sim::Inject({sim::Op::Write, "\\\\.\\PhysicalDrive4", 0, 63 * MiB + 4096, ERROR_IO_DEVICE});
    CaptureStdout();
    FormatDisk({{'E', GetDiskIdentity('E')}}, Record);
    GetCapturedStdout();
    ExpectFailedWith("Failed to write chunkdata");
    const Report end = Reports().back();
    EXPECT_TRUE(end.touched);
    EXPECT_TRUE(end.mediumChanged);
    ExpectReleased();
}

TEST_F(FormatDiskTest, MediaSetUpTogetherDifferInTheirTablesIdentity) {
    sim::AddDrive(Medium(64 * MiB / 512, 512, 'E'));
    sim::AddDrive(Medium(64 * MiB / 512, 512, 'F'));
    FormatDisk({{'E', GetDiskIdentity('E')}, {'F', GetDiskIdentity('F')}}, Record);
    EXPECT_TRUE(ReportsOf('E').back().finished);
    EXPECT_TRUE(ReportsOf('F').back().finished);
    // Windows takes a disk offline whose MBR signature it already knows.
    const auto e = sim::DiskContents('E'), f = sim::DiskContents('F');
    EXPECT_NE(Slice(e, 440, 444), Slice(f, 440, 444));
}

}  // namespace
