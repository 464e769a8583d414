#include <gtest/gtest.h>

#include "cli/Medium.h"
#include "cli/Progress.h"
#include "sim/sim_fixture.h"

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

TEST(CliMediumTest, DriveLetterForms) {
    struct Case {
        const char* text;
        char letter;
    } cases[] = {
        {"E", 'E'},   {"e", 'E'}, {"E:", 'E'}, {"e:\\", 'E'},   {"E:/", 0}, {"EE", 0},
        {"E:\\x", 0}, {"", 0},    {"1", 0},    {"/dev/sdb", 0}, {":", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseDriveLetter(c.text), c.letter) << c.text;
}

class CliResolveTest : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        sim::Drive stick;
        stick.letter = 'E';
        stick.label = "STICK";
        stick.node = "/dev/sdb";
        sim::AddDrive(stick);
        sim::Drive system = stick;
        system.letter = 'D';
        system.type = DRIVE_FIXED;
        system.node = "/dev/sda";
        sim::AddDrive(system);
        sim::Drive empty = stick;
        empty.letter = 'F';
        empty.mediumPresent = false;
        empty.node = "/dev/sdc";
        sim::AddDrive(empty);
    }
};

TEST_F(CliResolveTest, OnlyListedMediaAreAccepted) {
    struct Case {
        const char* text;
        char letter;
        const char* errorPart;
    } cases[] = {
        {"E", 'E', ""},
        {"e:\\", 'E', ""},
        {"/dev/sdb", 'E', ""},
        {"D", 0, "D: (/dev/sda) is not a removable medium"},
        {"/dev/sda", 0, "is not a removable medium"},
        {"F:", 0, "is not a removable medium"},
        {"Q", 0, "is not a removable medium"},
        {"/no/such/device", 0, "/no/such/device: no such device"},
        {"/", 0, "/ is not a block device"},
        {"stick", 0, "'stick' names no medium"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        MediumChoice choice = ResolveMedium(c.text);
        EXPECT_EQ(choice.letter, c.letter);
        EXPECT_NE(choice.error.find(c.errorPart), std::string::npos) << choice.error;
        EXPECT_EQ(choice.letter != 0, choice.error.empty());
    }
    for (const auto& open : CallsOf(sim::Op::Open)) {
        EXPECT_EQ(open.access & GENERIC_WRITE, 0u)
            << "deciding opens nothing for writing: " << open.path;
    }
}

TEST_F(CliResolveTest, DescribesTheMediumByNameNodeAndSize) {
    EXPECT_EQ(DescribeMedium('E'), "E:\\ (STICK)  /dev/sdb  1024.0 kB");
}

TEST(CliProgressTest, Lines) {
    ProgressSnapshot half{512ull << 20, 1024ull << 20, 2.0};
    EXPECT_EQ(ProgressLogLine(half), "50% (512.0 MB of 1024.0 MB), 256.0 MB/s");
    EXPECT_EQ(SummaryLine({1073741824, 1073741824, 2.5}), "1073741824 bytes in 2.5 s, 409.6 MB/s");
    EXPECT_EQ(ProgressBarLine(half, 40), "[#####.....]  50%  256.0 MB/s  0:02 left");
    EXPECT_EQ(ProgressBarLine({0, 100, 0}, 30), "[.............]   0%  0.0 MB/s");
    EXPECT_EQ(ProgressBarLine({3600ull << 20, 7300ull << 20, 3600}, 10),
              "49%  1.0 MB/s  1:01:40 left");
    EXPECT_EQ(ProgressLogLine({0, 0, 0}), "100% (0.0 MB of 0.0 MB), 0.0 MB/s")
        << "nothing to move is done";
    // A check that trailed the writing and had 768 MB done when its own phase began: its speed
    // is what it read since, and the rest is still to go at that speed.
    ProgressSnapshot trailed{896ull << 20, 1024ull << 20, 0.5, 768ull << 20};
    EXPECT_EQ(ProgressBarLine(trailed, 40), "[########..]  87%  256.0 MB/s  0:01 left");
    EXPECT_EQ(SummaryLine({1024ull << 20, 1024ull << 20, 1.0, 768ull << 20}),
              "1073741824 bytes (805306368 of them while writing) in 1.0 s, 256.0 MB/s");
}
