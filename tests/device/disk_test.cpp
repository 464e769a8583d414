/*
 * Runs Disk against simulated drives and checks how it opens, measures, reads, writes and lets go
 * of a medium. A test adds a drive, injects failures where it needs them, acts through a Disk, and
 * then compares the results with the recorded calls and the text on standard output. Drives,
 * injected failures and the call log are shared simulator state, so tests that loop over cases
 * reset or clear it between rounds. Many Disks live in an inner scope because the destructor also
 * makes requests and may print, and its effects are checked after the scope ends. Each
 * CaptureStdout must be matched by GetCapturedStdout before the next capture starts.
 */
#include <gtest/gtest.h>

#include "device/Disk.h"
#include "device/DriveList.h"
#include "sim/sim_fixture.h"

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

namespace {

sim::Drive Medium(char letter, std::uint64_t size, DWORD sectorSize = 512, int number = -1) {
    sim::Drive d;
    d.letter = letter;
    d.diskSize = size;
    d.sectorSize = sectorSize;
    d.deviceNumber = number;
    return d;
}

}  // namespace

class DiskTest : public SimTest {};

TEST_F(DiskTest, OpensVolumeThenDeviceNumberThenPhysicalDriveThenGeometry) {
    // Device number 3 is what must come back as PhysicalDrive3 below: the letter alone does not
    // tell which physical disk to open.
    sim::AddDrive(Medium('E', 1 << 20, 4096, 3));
    for (bool write : {false, true}) {
        SCOPED_TRACE(write ? "write access" : "read access");
        // Drops the calls of the previous round, so that the counts below belong to one Disk.
        sim::ClearCalls();
        {
            Disk disk('E', write);
            EXPECT_TRUE(disk.IsOpen());
            EXPECT_EQ(disk.letter, 'E');
            EXPECT_EQ(disk.sectorSize, 4096u);
            // Transfers go through the physical disk, not the volume, which is why sector 0 is the
            // start of the whole medium.
            EXPECT_EQ(disk.handle, disk.physicalHandle);
        }
        // A medium opened to be written is also read: the job reads back what it wrote.
        DWORD access = write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
        auto opens = CallsOf(sim::Op::Open);
        ASSERT_EQ(opens.size(), 3u);
        EXPECT_EQ(opens[0].path, "\\\\.\\E:");
        EXPECT_EQ(opens[0].access, access);
        // The device-number query always asks for writing, even for a Disk opened to read.
        EXPECT_EQ(opens[1].path, "\\\\.\\E:");
        EXPECT_EQ(opens[1].access, GENERIC_WRITE);
        EXPECT_EQ(opens[2].path, "\\\\.\\PhysicalDrive3");
        EXPECT_EQ(opens[2].access, access);
        for (const auto& open : opens) {
            EXPECT_EQ(open.share, FILE_SHARE_READ | FILE_SHARE_WRITE);
            EXPECT_EQ(open.disposition, OPEN_EXISTING);
        }
        // The first two requests come from opening, the unlock from the destructor at the end of
        // the scope above.
        EXPECT_EQ(RequestCodes(),
                  (std::vector<DWORD>{IOCTL_STORAGE_GET_DEVICE_NUMBER,
                                      IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, FSCTL_UNLOCK_VOLUME}));
        EXPECT_EQ(sim::OpenHandleCount(), 0) << "every handle is closed again";
    }
}

// Opening goes on after a failed step instead of stopping at the first, so each step adds its own
// line. The failed device number, -1, even ends up in the path of the physical drive.
TEST_F(DiskTest, LetterWithoutVolumeReportsEachFailedStep) {
    CaptureStdout();
    {
        Disk disk('Q', true);
        EXPECT_FALSE(disk.IsOpen());
        EXPECT_EQ(disk.volumeHandle, INVALID_HANDLE_VALUE);
        EXPECT_EQ(disk.physicalHandle, INVALID_HANDLE_VALUE);
        EXPECT_EQ(disk.sectorSize, 0u) << "a failed geometry query leaves no sector size";
        std::string atOpen = GetCapturedStdout();
        // volume open, device-number open, device-number request, physical open, geometry
        EXPECT_EQ(LineCount(atOpen), 5) << atOpen;
        EXPECT_EQ(CallsOf(sim::Op::Open).back().path, "\\\\.\\PhysicalDrive-1");

        CaptureStdout();
        EXPECT_EQ(disk.GetSectorCount(), 0u);
        EXPECT_EQ(LineCount(GetCapturedStdout()), 1);
        // Catches what the destructor prints when the scope closes; the matching GetCapturedStdout
        // after it throws the text away.
        CaptureStdout();
    }
    GetCapturedStdout();
}

// A disk counts whole sectors only: 1048576 + 511 bytes still make 2048 sectors of 512, and 100
// bytes make none. RawFile rounds the other way, because a file's tail is data that must be kept.
TEST_F(DiskTest, SectorCountRoundsAPartialLastSectorDown) {
    struct Case {
        std::uint64_t size;
        DWORD sectorSize;
        std::uint64_t sectors;
    } cases[] = {{1 << 20, 512, 2048},
                 {(1 << 20) + 511, 512, 2048},
                 {(1 << 20) + 4095, 4096, 256},
                 {100, 512, 0}};
    for (const auto& c : cases) {
        sim::Reset();
        sim::AddDrive(Medium('E', c.size, c.sectorSize));
        Disk disk('E', false);
        EXPECT_EQ(disk.GetSectorCount(), c.sectors) << c.size << "/" << c.sectorSize;
    }
}

TEST_F(DiskTest, ZeroBytesPerSectorIsReportedInsteadOfDividedBy) {
    sim::AddDrive(Medium('E', 1 << 20, 0));
    Disk disk('E', false);
    EXPECT_EQ(disk.sectorSize, 0u);
    CaptureStdout();
    EXPECT_EQ(disk.GetSectorCount(), 0u);
    EXPECT_EQ(GetCapturedStdout(), "Sector size can not be 0\n");
}

TEST_F(DiskTest, FailedGeometryQueryInGetSectorCountIsReportedAsZero) {
    sim::AddDrive(Medium('E', 1 << 20));
    Disk disk('E', false);
    // Injected after the Disk is open, so its sector size is already set and only the query made
    // by GetSectorCount fails. The single line of output shows that no search by reading was
    // started for this error.
    sim::Inject({sim::Op::IoControl, "", IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, {}, ERROR_NOT_READY});
    CaptureStdout();
    EXPECT_EQ(disk.GetSectorCount(), 0u);
    EXPECT_EQ(GetCapturedStdout(), "The device is not ready.\n");
}

// Drivers without any size query (wine's raw drives answer neither geometry nor length) are
// measured by searching for the last sector that reads; a disk that merely failed to answer is
// not (see above).
TEST_F(DiskTest, ADiskThatAnswersNoSizeQueryIsMeasuredByReading) {
    // A partial sector at the end cannot be read and does not count: 700 bytes past 1 MiB are one
    // more sector of 512 and 188 bytes over, hence 2049.
    struct Case {
        std::uint64_t size;
        std::uint64_t sectors;
    } cases[] = {{512, 1},
                 {3 * 512, 3},
                 {1 << 20, 2048},
                 {(1 << 20) + 512, 2049},
                 {(1 << 20) + 700, 2049},
                 {(std::uint64_t{1} << 30) - 512, (1 << 21) - 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        sim::Reset();
        sim::Drive d = Medium('E', c.size);
        d.sparse = c.size > (1 << 20);
        sim::AddDrive(d);
        sim::Inject(
            {sim::Op::IoControl, "", IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, {}, ERROR_NOT_SUPPORTED});
        CaptureStdout();
        {
            Disk disk('E', false);
            // With ERROR_NOT_SUPPORTED the sector size falls back to 512, whereas the geometry
            // failure for a missing drive leaves it at 0.
            EXPECT_EQ(disk.sectorSize, 512u);
            // Leaves out any calls made while opening, so the bound on reads covers the measuring
            // alone.
            sim::ClearCalls();
            EXPECT_EQ(disk.GetSectorCount(), c.sectors);
            // A binary search, not a scan: a couple of reads per bit of the size.
            EXPECT_LE(CallsOf(sim::Op::Read).size(), 2u * 64u);
            EXPECT_EQ(disk.GetSectorCount(), c.sectors) << "the second answer is the same";
        }
        // GetDiskSize gives the measured size, in whole sectors: for 1 MiB + 700 bytes that is
        // 2049 * 512 = 1049088, not the 1049276 bytes the drive was made with.
        EXPECT_EQ(GetDiskSize('E'), c.sectors * 512);
        std::string out = GetCapturedStdout();
        EXPECT_NE(out.find("The disk answers no size query; reading finds its last sector at " +
                           std::to_string(c.sectors - 1)),
                  std::string::npos)
            << out;
    }
}

TEST_F(DiskTest, ADiskWithoutSizeQueryWhoseFirstSectorFailsHasNoSize) {
    sim::AddDrive(Medium('E', 1 << 20));
    sim::Inject(
        {sim::Op::IoControl, "", IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, {}, ERROR_NOT_SUPPORTED});
    // Fails the read at offset 0. Without one sector that reads, the search has no lower end to
    // start from, so the count is 0.
    sim::Inject({sim::Op::Read, "", 0, 0, ERROR_CRC});
    CaptureStdout();
    {
        Disk disk('E', false);
        EXPECT_EQ(disk.GetSectorCount(), 0u);
    }
    EXPECT_NE(GetCapturedStdout().find("its first sector cannot be read"), std::string::npos);
}

TEST_F(DiskTest, SectorZeroIsTheFirstSectorOfThePhysicalDisk) {
    sim::AddDrive(Medium('E', 64 * 1024));
    auto before = sim::DiskContents('E');
    auto data = sim::Pattern(1024, 9);
    {
        Disk disk('E', true);
        ASSERT_TRUE(disk.WriteSectors(data.data(), 0, 2));
    }
    auto after = sim::DiskContents('E');
    EXPECT_TRUE(std::equal(data.begin(), data.end(), after.begin()));
    // The bytes after the two written sectors must be untouched: a write may not spill past its
    // run.
    EXPECT_TRUE(std::equal(before.begin() + 1024, before.end(), after.begin() + 1024));

    Disk reader('E', false);
    auto back = reader.ReadSectors(0, 2);
    ASSERT_TRUE(back);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.get()));
}

TEST_F(DiskTest, TransferAgainstTheOpenedAccessFailsAndIsReported) {
    sim::AddDrive(Medium('E', 64 * 1024));
    auto data = sim::Pattern(512, 1);
    Disk reader('E', false);
    Disk writer('E', true);
    CaptureStdout();
    // The reader holds a handle with GENERIC_READ alone, so the system refuses the write and the
    // refusal is printed once. The writer below has both rights.
    EXPECT_FALSE(reader.WriteSectors(data.data(), 0, 1));
    EXPECT_EQ(GetCapturedStdout(), "Access is denied.\n");
    ASSERT_TRUE(writer.WriteSectors(data.data(), 0, 1));
    auto back = writer.ReadSectors(0, 1);
    ASSERT_NE(back, nullptr) << "a written medium can be read back";
    EXPECT_EQ(std::vector<BYTE>(back.get(), back.get() + 512), data);
}

TEST_F(DiskTest, DestructionUnlocksEvenANeverLockedVolumeAndReportsAFailedUnlock) {
    sim::AddDrive(Medium('E', 64 * 1024));
    {
        Disk disk('E', true);
        DWORD returned;
        // Locks through the Disk's own volume handle, behind its back: the Disk has no record of
        // the lock, yet its destructor must still release it.
        ASSERT_TRUE(DeviceIoControl(disk.volumeHandle, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0,
                                    &returned, nullptr));
        EXPECT_TRUE(sim::IsLocked('E'));
    }
    EXPECT_FALSE(sim::IsLocked('E'));

    sim::ClearCalls();
    // Makes the destructor's unlock fail. It must report that in one line and go on to close the
    // handles.
    sim::Inject({sim::Op::IoControl, "", FSCTL_UNLOCK_VOLUME, {}, ERROR_NOT_LOCKED});
    CaptureStdout();
    { Disk disk('E', false); }
    EXPECT_EQ(LineCount(GetCapturedStdout()), 1);
    EXPECT_EQ(RequestCodes().back(), FSCTL_UNLOCK_VOLUME);
    EXPECT_EQ(sim::OpenHandleCount(), 0) << "both handles are closed even when the unlock fails";
}

TEST_F(DiskTest, DeviceNumberIsMinusOneWhenTheRequestFails) {
    sim::AddDrive(Medium('E', 64 * 1024, 512, 7));
    EXPECT_EQ(GetDeviceNumber('E'), 7);
    sim::Inject(
        {sim::Op::IoControl, "", IOCTL_STORAGE_GET_DEVICE_NUMBER, {}, ERROR_INVALID_FUNCTION});
    CaptureStdout();
    // The caller has to tell -1 from a real number itself; the handle opened for the query is
    // closed on this path too.
    EXPECT_EQ(GetDeviceNumber('E'), -1);
    EXPECT_EQ(GetCapturedStdout(), "Incorrect function.\n");
    EXPECT_EQ(sim::OpenHandleCount(), 0);
}
