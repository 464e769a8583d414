/*
 * Checks the command line's text and decisions against simulated drives: which media a typed name
 * may select, how media, progress and warnings are worded, how repeated error lines are folded,
 * and when raw access is allowed. Most tests walk a table of inputs and exact expected strings, so
 * a change of wording or spacing in the console code must be made here too. Tests that need drives
 * derive from SimTest and add them to the simulation before calling the function under test; those
 * for printed output capture stdout around the call.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <sstream>

#include "cli/Console.h"
#include "cli/Medium.h"
#include "cli/Progress.h"
#include "sim/sim_fixture.h"

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// A lone letter, a letter with a colon, or that with one backslash is accepted in either case and
// comes back as a capital. Everything else gives 0, including a forward slash after the colon and
// a path below the root.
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

// Three drives of which only E can be chosen. The other two are copies of it that differ in what
// rules them out: D is a fixed disk on ata, F has no medium present.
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
        system.transport = "ata";
        system.node = "/dev/sda";
        sim::AddDrive(system);
        sim::Drive empty = stick;
        empty.letter = 'F';
        empty.mediumPresent = false;
        empty.node = "/dev/sdc";
        sim::AddDrive(empty);
    }
};

// A medium can be named by letter or by device node, and both lead to the same letter. The last
// row holds an escape sequence and a line feed, which must come back escaped in the message so
// that a typed argument cannot drive the terminal.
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
        {"\x1b[2J\nE", 0, "'\\x1b[2J\\nE' names no medium"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        MediumChoice choice = ResolveMedium(c.text);
        EXPECT_EQ(choice.letter, c.letter);
        // An accepted row has an empty errorPart, which is found in any string; the next check is
        // the one that demands an empty error there, and a message whenever no letter was chosen.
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
    // 512 MB in 2 s is 256 MB/s, and the 512 MB still to go at that speed give the 0:02 in the bar
    // below.
    EXPECT_EQ(ProgressLogLine(half), "50% (512.0 MB of 1024.0 MB), 256.0 MB/s");
    EXPECT_EQ(SummaryLine({1073741824, 1073741824, 2.5}), "1073741824 bytes in 2.5 s, 409.6 MB/s");
    // The whole line is fitted to the width, here exactly 40 columns: the texts take 28, the
    // brackets 2, and the bar gets the remaining 10.
    EXPECT_EQ(ProgressBarLine(half, 40), "[#####.....]  50%  256.0 MB/s  0:02 left");
    // Without any speed there is no time left to tell, so that part is dropped and the bar grows
    // to 13 cells.
    EXPECT_EQ(ProgressBarLine({0, 100, 0}, 30), "[.............]   0%  0.0 MB/s");
    // Too narrow for a bar: the figures stay, even past the width. 3700 MB left at 1 MB/s is 3700
    // s, or 1:01:40.
    EXPECT_EQ(ProgressBarLine({3600ull << 20, 7300ull << 20, 3600}, 10),
              "49%  1.0 MB/s  1:01:40 left");
    EXPECT_EQ(ProgressLogLine({0, 0, 0}), "100% (0.0 MB of 0.0 MB), 0.0 MB/s")
        << "nothing to move is done";
    // A check that trailed the writing and had 768 MB done when its own phase began: its speed
    // is what it read since, and the rest is still to go at that speed.
    ProgressSnapshot trailed{896ull << 20, 1024ull << 20, 0.5, 768ull << 20};
    // Only 896 - 768 = 128 MB count for the speed, over 0.5 s. The share is of everything and cut
    // down, 87.5 to 87, while the half second left shows as 0:01.
    EXPECT_EQ(ProgressBarLine(trailed, 40), "[########..]  87%  256.0 MB/s  0:01 left");
    EXPECT_EQ(SummaryLine({1024ull << 20, 1024ull << 20, 1.0, 768ull << 20}),
              "1073741824 bytes (805306368 of them while writing) in 1.0 s, 256.0 MB/s");
}

class CliListTest : public SimTest {};

// Control characters in a label are written as escapes, and a backslash is doubled, so a label
// that really holds a backslash and a t stays distinct from one that holds a tab.
TEST_F(CliListTest, ALabelCannotMakeAColumnOrALineOfItsOwn) {
    // What `cut -f3` gives a script must be the device node, whatever the label holds.
    struct Case {
        std::string label;
        const char* name;
    } cases[] = {
        {"STICK", "E:\\ (STICK)"},
        {"a\t/dev/sda", "E:\\ (a\\t/dev/sda)"},
        {"two\nlines\r", "E:\\ (two\\nlines\\r)"},
        {"\x1b]0;title\x07", "E:\\ (\\x1b]0;title\\x07)"},
        {"back\\tslash", "E:\\ (back\\\\tslash)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Clears the previous case's drive; the output is compared whole and must be one line.
        sim::Reset();
        sim::Drive stick;
        stick.label = c.label;
        stick.node = "/dev/sdb";
        sim::AddDrive(stick);
        CaptureStdout();
        EXPECT_EQ(PrintMediaList(), 0);
        const std::string out = GetCapturedStdout();
        EXPECT_EQ(out, std::string(c.name) + "\t1024.0 kB\t/dev/sdb\n");
        EXPECT_EQ(DescribeMedium('E'), std::string(c.name) + "  /dev/sdb  1024.0 kB");
    }
}

TEST_F(CliListTest, AUsbDiskThatCallsItselfFixedIsMarkedAndItsQuestionWarns) {
    sim::Drive stick;
    stick.label = "STICK";
    stick.node = "/dev/sdb";
    sim::AddDrive(stick);
    sim::Drive ssd;
    ssd.letter = 'F';
    ssd.type = DRIVE_FIXED;
    ssd.label = "BACKUP";
    ssd.node = "/dev/sdc";
    ssd.vendor = "Samsung";
    ssd.model = "PSSD T7";
    ssd.sparse = true;
    ssd.diskSize = 2'000'398'934'016;
    sim::AddDrive(ssd);
    // Copied from the listed disk, so holdsSystem is what keeps this one out of the list and makes
    // its node unselectable.
    sim::Drive booted = ssd;  // the system runs from this one
    booted.letter = 'G';
    booted.node = "/dev/sdd";
    booted.holdsSystem = true;
    sim::AddDrive(booted);

    CaptureStdout();
    EXPECT_EQ(PrintMediaList(), 0);
    EXPECT_EQ(GetCapturedStdout(),
              "E:\\ (STICK)\t1024.0 kB\t/dev/sdb\n"
              "F:\\ (BACKUP)\t1.8194 TB\t/dev/sdc\tUSB hard disk\n");
    EXPECT_EQ(FixedDiskWarning('F'),
              "Caution: this is a USB hard disk of 1.82 TB (Samsung PSSD T7), not a stick or a "
              "memory card.\n");
    EXPECT_EQ(FixedDiskWarning('E'), "");
    EXPECT_EQ(ResolveMedium("F").letter, 'F');
    EXPECT_EQ(ResolveMedium("/dev/sdd").letter, 0);
}

// The first of a run goes out at once, repeats are held back, and their count appears when a
// different line or the end comes. Three equal lines thus give one line and "2 more times". Lines
// are compared whole, however the pieces cut them, and a last line without its line feed is not a
// repeat of one that has it.
TEST(CliDiagnosticsTest, ARepeatedLineIsPrintedOnceWithACount) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;  // as they come through the pipe
        std::string passed;               // what goes on, pieces and end together
    } cases[] = {
        {"different lines pass", {"a\n", "b\n", "a\n"}, "a\nb\na\n"},
        {"a run ended by another line",
         {"Access is denied.\n", "Access is denied.\nAccess is denied.\n", "Other\n"},
         "Access is denied.\n(the same error 2 more times)\nOther\n"},
        {"a run ended by the end", {"x\n", "x\n"}, "x\n(the same error once more)\n"},
        {"a line cut across pieces",
         {"The media is wr", "ite protected.\nThe media", " is write protected.\n"},
         "The media is write protected.\n(the same error once more)\n"},
        {"an unended last line", {"x\n", "x"}, "x\nx"},
        {"blank lines are lines", {"\n", "\n", "\n"}, "\n(the same error 2 more times)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RepeatedLines lines;
        std::string passed;
        for (const std::string& piece : c.pieces)
            passed += lines.Feed(piece);
        passed += lines.Finish();
        EXPECT_EQ(passed, c.passed);
    }
    // The table joins all output, so it cannot show when a line came out; these calls check each
    // answer by itself.
    RepeatedLines lines;
    EXPECT_EQ(lines.Feed("first\n"), "first\n") << "a new line goes on at once";
    EXPECT_EQ(lines.Feed("first\n"), "");
    EXPECT_EQ(lines.Feed("second\n"), "(the same error once more)\nsecond\n");
}

TEST(CliDiagnosticsTest, WhatTheDeviceLayerPrintsDuringAJobComesOutFolded) {
    CaptureStdout();
    {
        // Declared before the object that refers to it, so it is destroyed after it. The block
        // ends that object before "after" is written, which puts the count ahead of that line: 124
        // prints are one line and 123 repeats.
        std::mutex screen;
        DiagnosticsAroundBar diagnostics(screen, false);
        for (int i = 0; i < 124; ++i) {
            std::fputs("The media is write protected.\n", stdout);
            std::fflush(stdout);
        }
    }
    std::fputs("after\n", stdout);
    EXPECT_EQ(GetCapturedStdout(),
              "The media is write protected.\n(the same error 123 more times)\nafter\n");
}

// An elevated token is enough. Otherwise membership of the administrators decides, and if that is
// unknown, a token known not to be elevated is refused. Only when both answers are missing is
// access allowed without evidence.
TEST(CliRightsTest, RawAccessNeedsAnElevatedOrAdministratorToken) {
    struct Case {
        std::optional<bool> elevated;
        std::optional<bool> administrator;
        bool allowed;
    } cases[] = {
        {true, true, true},
        {true, std::nullopt, true},
        // An administrator's token under UAC before "Run as administrator": the group is there
        // for denying only, so the membership says no too.
        {false, false, false},
        {false, std::nullopt, false},
        // Without UAC nothing is elevated, and the group decides.
        {false, true, true},
        {std::nullopt, true, true},
        {std::nullopt, false, false},
        // Nothing could be asked: the opens of the media will say.
        {std::nullopt, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.elevated.value_or(2) << c.administrator.value_or(2));
        EXPECT_EQ(RawAccessAllowed({c.elevated, c.administrator}), c.allowed);
    }
}
