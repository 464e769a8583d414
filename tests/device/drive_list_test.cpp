/*
 * Checks which drives are offered to the user and how their labels and sizes are found.
 * GetDriveList picks drives by type, transport, system use and the presence of a medium, then asks
 * for the label; its result is a pointer to a vector of letter and label pairs, which the tests
 * compare as a whole. Simulated drives and injected failures set the scene, and the recorded opens
 * and requests show which path was taken. Standard output is compared too, because an expected
 * rejection must stay silent while a real failure is printed.
 */
#include <gtest/gtest.h>

#include "device/DriveList.h"
#include "sim/sim_fixture.h"

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

namespace {

// The defaults describe a USB drive with a medium in it, so a call spells out only what differs
// from that.
sim::Drive MakeDrive(char letter, UINT type, std::string label = "", bool medium = true,
                     std::string transport = "usb") {
    sim::Drive d;
    d.letter = letter;
    d.type = type;
    d.label = std::move(label);
    d.mediumPresent = medium;
    d.transport = std::move(transport);
    return d;
}

using Entries = std::vector<std::pair<char, std::string>>;

}  // namespace

class DriveListTest : public SimTest {};

TEST_F(DriveListTest, ListsRemovableDrivesWithAMediumInAscendingOrderAndNothingElse) {
    sim::AddDrive(MakeDrive('A', DRIVE_REMOVABLE, "FLOPPY"));
    sim::AddDrive(MakeDrive('C', DRIVE_FIXED, "SYSTEM", true, "ata"));
    sim::AddDrive(MakeDrive('D', DRIVE_CDROM, "DVD"));
    // G is added before E on purpose: the list must be sorted by letter, not by the order in which
    // drives appeared.
    sim::AddDrive(MakeDrive('G', DRIVE_REMOVABLE, "STICK"));
    sim::AddDrive(MakeDrive('E', DRIVE_REMOVABLE, "CARD"));
    sim::AddDrive(MakeDrive('F', DRIVE_REMOVABLE, "EMPTY", false));
    sim::AddDrive(MakeDrive('R', DRIVE_RAMDISK, "RAM"));
    sim::AddDrive(MakeDrive('Z', DRIVE_REMOTE, "NET"));
    // An empty label is no reason to leave a drive out.
    sim::AddDrive(MakeDrive('H', DRIVE_REMOVABLE, ""));

    CaptureStdout();
    DriveList drives = GetDriveList();
    EXPECT_EQ(GetCapturedStdout(), "") << "rejected drives and empty readers are not reported";
    ASSERT_TRUE(drives);
    EXPECT_EQ(*drives, (Entries{{'A', "FLOPPY"}, {'E', "CARD"}, {'G', "STICK"}, {'H', ""}}));
}

TEST_F(DriveListTest, DisksThatCallThemselvesFixedAreListedOnlyWhenExternal) {
    sim::AddDrive(MakeDrive('C', DRIVE_FIXED, "WINDOWS", true, "nvme"));
    sim::AddDrive(MakeDrive('D', DRIVE_FIXED, "DATA", true, "ata"));
    sim::AddDrive(MakeDrive('E', DRIVE_REMOVABLE, "STICK"));
    sim::AddDrive(MakeDrive('F', DRIVE_FIXED, "BACKUP"));  // a USB SSD
    sim::AddDrive(MakeDrive('G', DRIVE_FIXED, "CARD", true, "sd"));
    sim::AddDrive(MakeDrive('H', DRIVE_FIXED, "EMPTY", false));  // a reader without a card
    sim::Drive togo = MakeDrive('I', DRIVE_FIXED, "TOGO");       // Windows runs from this USB disk
    togo.holdsSystem = true;
    sim::AddDrive(togo);

    CaptureStdout();
    DriveList drives = GetDriveList();
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(*drives, (Entries{{'E', "STICK"}, {'F', "BACKUP"}, {'G', "CARD"}}));
}

// An empty result still has a vector behind it, so a caller can tell it from a null pointer and
// walk it as usual.
TEST_F(DriveListTest, NoMediumGivesAnEmptyListNotANullOne) {
    sim::AddDrive(MakeDrive('C', DRIVE_FIXED, "", true, "nvme"));
    DriveList drives = GetDriveList();
    ASSERT_TRUE(drives);
    EXPECT_TRUE(drives->empty());
}

TEST_F(DriveListTest, FallsBackToTheOlderCheckWhenTheNewOneIsRejected) {
    sim::AddDrive(MakeDrive('E', DRIVE_REMOVABLE, "OLD"));
    sim::Inject({sim::Op::IoControl, "", IOCTL_STORAGE_CHECK_VERIFY2, {}, ERROR_INVALID_FUNCTION});
    CaptureStdout();
    DriveList drives = GetDriveList();
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(*drives, (Entries{{'E', "OLD"}}));

    auto opens = CallsOf(sim::Op::Open);
    // The second check needs a second open: the older request demands read access to the data,
    // which a handle opened for attributes alone does not carry.
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0].access, FILE_READ_ATTRIBUTES);
    EXPECT_EQ(opens[1].access, FILE_READ_DATA);
    for (const auto& open : opens)
        EXPECT_EQ(open.path, "\\\\.\\E:");
    EXPECT_EQ(RequestCodes(),
              (std::vector<DWORD>{IOCTL_STORAGE_CHECK_VERIFY2, IOCTL_STORAGE_CHECK_VERIFY}));
    EXPECT_EQ(sim::OpenHandleCount(), 0);
}

TEST_F(DriveListTest, ADriverThatUnderstandsNeitherCheckListsItsOpenVolume) {
    // The reader without a medium answers "not ready"; a driver without the requests at all
    // (wine's raw drives) cannot tell, and its volume did open.
    sim::AddDrive(MakeDrive('E', DRIVE_REMOVABLE, "RAW"));
    sim::Drive empty = MakeDrive('F', DRIVE_REMOVABLE, "");
    empty.mediumPresent = false;
    sim::AddDrive(empty);
    // These three codes mean that the driver does not know the request, as opposed to a medium
    // that is not there. Both failures are injected for E alone and afresh in each round; F
    // answers for itself and must stay out of the list.
    for (DWORD error : {ERROR_INVALID_FUNCTION, ERROR_INVALID_PARAMETER, ERROR_NOT_SUPPORTED}) {
        SCOPED_TRACE(error);
        sim::Inject({sim::Op::IoControl, "\\\\.\\E:", IOCTL_STORAGE_CHECK_VERIFY2, {}, error, 1});
        sim::Inject({sim::Op::IoControl, "\\\\.\\E:", IOCTL_STORAGE_CHECK_VERIFY, {}, error, 1});
        EXPECT_EQ(*GetDriveList(), (Entries{{'E', "RAW"}}));
    }
    // Neither of these codes says that the request is unknown, so E is now left out although its
    // volume opens.
    sim::Inject({sim::Op::IoControl, "", IOCTL_STORAGE_CHECK_VERIFY2, {}, ERROR_NOT_READY});
    sim::Inject({sim::Op::IoControl, "", IOCTL_STORAGE_CHECK_VERIFY, {}, ERROR_GEN_FAILURE});
    EXPECT_TRUE(GetDriveList()->empty()) << "a check that failed is no answer to guess past";
}

TEST_F(DriveListTest, AFailedOpenIsReportedAndLeavesTheDriveOut) {
    sim::AddDrive(MakeDrive('E', DRIVE_REMOVABLE, "LOCKED"));
    sim::AddDrive(MakeDrive('F', DRIVE_REMOVABLE, "FINE"));
    // One drive that cannot be opened costs one line of output and its own entry; the walk goes on
    // to F.
    sim::Inject({sim::Op::Open, "\\\\.\\E:", 0, {}, ERROR_ACCESS_DENIED});
    CaptureStdout();
    DriveList drives = GetDriveList();
    EXPECT_EQ(GetCapturedStdout(), "Access is denied.\n");
    EXPECT_EQ(*drives, (Entries{{'F', "FINE"}}));
}

TEST_F(DriveListTest, AFailedLabelQueryListsTheMediumWithAnEmptyLabel) {
    sim::AddDrive(MakeDrive('E', DRIVE_REMOVABLE, "HIDDEN"));
    // The label is only decoration: the medium was already found present, so a failed query leaves
    // the text empty instead of hiding the drive.
    sim::Inject({sim::Op::VolumeInfo, "", 0, {}, ERROR_NOT_READY});
    DriveList drives = GetDriveList();
    EXPECT_EQ(*drives, (Entries{{'E', ""}}));
    auto queries = CallsOf(sim::Op::VolumeInfo);
    ASSERT_EQ(queries.size(), 1u);
    // The volume information call wants the root directory, so this path ends in a backslash,
    // unlike the one used to open the volume.
    EXPECT_EQ(queries[0].path, "\\\\.\\E:\\");
}

TEST_F(DriveListTest, CheckDriveNeedsTheTrailingBackslash) {
    sim::AddDrive(MakeDrive('E', DRIVE_REMOVABLE, "STICK"));
    CaptureStdout();
    EXPECT_FALSE(CheckDrive("\\\\.\\E:"));
    EXPECT_EQ(GetCapturedStdout(), "CheckDrive name does not end with \\\n");
    EXPECT_TRUE(CheckDrive("\\\\.\\E:\\"));
}

TEST_F(DriveListTest, DiskSizeIsTheWholeDiskOrZeroWithReports) {
    sim::Drive stick = MakeDrive('E', DRIVE_REMOVABLE, "STICK");
    stick.diskSize =
        8 * 1024 * 1024 + 100;  // not a whole number of sectors: the size is still exact
    sim::AddDrive(stick);
    // The result is 8388608 + 100 bytes; a size worked out from whole sectors of 512 would lose
    // the last 100.
    EXPECT_EQ(GetDiskSize('E'), 8u * 1024 * 1024 + 100);
    EXPECT_FALSE(sim::IsLocked('E'));
    EXPECT_EQ(RequestCodes().back(), FSCTL_UNLOCK_VOLUME) << "the size query's Disk still unlocks";

    CaptureStdout();
    // No drive Q exists, so each step fails; 0 is the answer for a size that could not be found.
    EXPECT_EQ(GetDiskSize('Q'), 0u);
    std::string out = GetCapturedStdout();
    // The Disk's five failed steps, the size query itself, and the destructor's unlock.
    EXPECT_EQ(LineCount(out), 7) << out;
    EXPECT_EQ(sim::OpenHandleCount(), 0);
}
