#include "jobs/job_fixture.h"

namespace {

constexpr std::uint64_t MiB = 1ull << 20;

// A medium that claims 128 MiB (and three sectors: no size is a round number), with a fault.
struct Card {
    const char* name;
    std::optional<std::uint64_t> dropsFrom;
    std::optional<std::uint64_t> wrapsAt;
    std::optional<std::uint64_t> readsFailFrom;
    std::uint64_t cacheBytes = 0;
    std::uint64_t real = 0;  // what it really holds; 0: all it claims
    DWORD sectorSize = 512;
};

const Card kCards[] = {
    {"genuine", {}, {}, {}, 0, 0},
    {"genuine, 4 KiB sectors", {}, {}, {}, 0, 0, 4096},
    {"genuine with a cache", {}, {}, {}, 4 * MiB, 0},
    {"drops writes", 40 * MiB + 12288, {}, {}, 0, 40 * MiB + 12288},
    {"drops writes near its end", 127 * MiB, {}, {}, 0, 127 * MiB},
    {"drops writes behind a cache", 24 * MiB, {}, {}, 4 * MiB, 24 * MiB},
    {"wraps around", {}, 32 * MiB, {}, 0, 32 * MiB},
    {"wraps around behind a cache", {}, 64 * MiB, {}, 4 * MiB, 64 * MiB},
    {"wraps around, drops the rest of its module", 48 * MiB, 64 * MiB, {}, 0, 48 * MiB},
    {"fails reads", {}, {}, 100 * MiB - 512, 0, 100 * MiB - 512},
    {"fails reads, 4 KiB sectors", {}, {}, 72 * MiB, 0, 72 * MiB, 4096},
};

sim::Drive CardDrive(const Card& c) {
    sim::Drive d;
    d.letter = 'E';
    d.sectorSize = c.sectorSize;
    d.diskSize = 128 * MiB + 3 * c.sectorSize;
    d.dropsWritesFrom = c.dropsFrom;
    d.wrapsAt = c.wrapsAt;
    d.readsFailFrom = c.readsFailFrom;
    d.writeCacheBytes = c.cacheBytes;
    return d;
}

}  // namespace

class ProbeDiskTest : public JobTest {
  protected:
    struct Outcome {
        std::uint64_t claimed = 0;
        std::uint64_t real = 0;
    };
    // What the finished report carried (the record is gone once the job has returned).
    static Outcome& Found() {
        static Outcome found;
        return found;
    }
    static void KeepFindings() {
        Found() = {};
        OnReport([](Brennwick::stProgressInfo& record, std::size_t) {
            if (record.finished)
                Found() = {record.claimedBytes, record.realBytes};
        });
    }
};

TEST_F(ProbeDiskTest, FindsTheRealCapacityToOneMebibyteAndLeavesTheMediumAsItWas) {
    for (const Card& c : kCards) {
        SCOPED_TRACE(c.name);
        SetUp();
        sim::Drive d = CardDrive(c);
        sim::AddDrive(d);
        sim::SetLogging(false);
        const auto before = sim::DiskContents('E');
        KeepFindings();

        ProbeDisk('E', Record);

        ExpectFinishedCleanly(Reports().back().totalSectors);
        ExpectReleased();
        EXPECT_EQ(Found().claimed, d.diskSize);
        if (c.real == 0) {
            EXPECT_EQ(Found().real, d.diskSize) << "no false alarm";
        } else {
            EXPECT_LE(Found().real, c.real);
            EXPECT_GT(Found().real + MiB, c.real);
        }
        for (const auto& r : Reports())
            EXPECT_EQ(r.phase, Brennwick::PhaseProbe);
        // Restored and durable: a power cut after the job would not lose the medium's contents.
        sim::LoseUnflushedWrites();
        EXPECT_TRUE(sim::DiskContents('E') == before) << "the medium is byte for byte as it was";
    }
}

TEST_F(ProbeDiskTest, TheCounterfeitTextNamesBothSizes) {
    jobsteps::ProbeFindings f;
    f.claimedBytes = 63864569856ull;
    f.realBytes = 8000000000ull;
    EXPECT_EQ(jobsteps::CounterfeitText(f),
              "This medium holds only 7.451 GB of the 59.479 GB it claims: it is counterfeit or "
              "faulty");
    EXPECT_FALSE(f.Genuine());
}

TEST_F(ProbeDiskTest, ACancelPutsEverythingBackBeforeTheJobEnds) {
    // On a card that wraps around, blocks alias each other: only the reverse order of the writes
    // gives every place its first contents back.
    for (std::uint64_t cancelAt : {1u, 4u, 7u}) {
        SCOPED_TRACE(cancelAt);
        SetUp();
        Card c{"wraps", {}, 32 * MiB, {}, 0, 32 * MiB};
        sim::AddDrive(CardDrive(c));
        sim::SetLogging(false);
        const auto before = sim::DiskContents('E');
        OnReport([cancelAt](Brennwick::stProgressInfo& record, std::size_t index) {
            if (index == cancelAt)
                record.cancel = true;
        });
        ProbeDisk('E', Record);
        auto reports = Reports();
        EXPECT_EQ(reports.size(), cancelAt + 2) << "one report after the cancel: its end";
        ExpectCancelled(false, 0);
        ExpectReleased();
        EXPECT_TRUE(sim::DiskContents('E') == before);
    }
}

TEST_F(ProbeDiskTest, AFailedRestoreIsTheJobsFailure) {
    sim::AddDrive(CardDrive(kCards[0]));
    sim::SetLogging(false);
    // Once the last block, at the medium's end, has been read before anything was written, then
    // as it is written, and read back, it can no longer be written: it cannot be put back.
    static constexpr std::uint64_t kLast = 128 * MiB + 3 * 512 - 4096;
    int reads = 0;
    sim::SetCallHook([&reads](const sim::Call& call) {
        if (call.op == sim::Op::Read && call.offset == kLast && ++reads == 3) {
            sim::Fault f;
            f.op = sim::Op::Write;
            f.byteOffset = kLast;
            f.error = ERROR_WRITE_FAULT;
            sim::Inject(f);
        }
    });
    ProbeDisk('E', Record);
    ExpectFailedWith("Failed to restore the medium after the capacity probe");
    ExpectReleased();
}

class WriteProbeTest : public JobTest {
  protected:
    static JobOptions Probing() {
        JobOptions o;
        o.probe = true;
        return o;
    }
};

TEST_F(WriteProbeTest, ACounterfeitMediumIsRefusedBeforeTheImageIsWritten) {
    for (const Card& c : kCards) {
        if (c.real == 0)
            continue;
        SCOPED_TRACE(c.name);
        SetUp();
        sim::AddDrive(CardDrive(c));
        sim::SetLogging(false);
        sim::AddFile("image.img", sim::Pattern(8 * MiB, 3));
        const auto before = sim::DiskContents('E');
        WriteImage("image.img", 'E', Record, Probing());
        auto reports = Reports();
        ASSERT_GE(reports.size(), 2u);
        EXPECT_EQ(reports.back().error.rfind("This medium holds only ", 0), 0u)
            << reports.back().error;
        EXPECT_NE(reports.back().error.find(" it claims: it is counterfeit or faulty"),
                  std::string::npos);
        for (std::size_t i = 0; i + 1 < reports.size(); ++i)
            EXPECT_EQ(reports[i].phase, Brennwick::PhaseProbe);
        ExpectReleased();
        EXPECT_TRUE(sim::DiskContents('E') == before) << "nothing of the image was written";
    }
}

TEST_F(WriteProbeTest, AGenuineMediumIsProbedThenWrittenAndChecked) {
    for (const Card& c : kCards) {
        if (c.real != 0)
            continue;
        SCOPED_TRACE(c.name);
        SetUp();
        sim::AddDrive(CardDrive(c));
        sim::SetLogging(false);
        auto image = sim::Pattern(3 * MiB + 512 * 7, 5);
        sim::AddFile("image.img", image);
        WriteImage("image.img", 'E', Record, Probing());
        auto reports = Reports();
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back().error, "");
        EXPECT_TRUE(reports.back().finished);
        // One record through the phases, in their order.
        std::vector<int> phases;
        for (const auto& r : reports) {
            EXPECT_EQ(r.record, reports.front().record);
            if (phases.empty() || phases.back() != r.phase)
                phases.push_back(r.phase);
        }
        EXPECT_EQ(phases, (std::vector<int>{Brennwick::PhaseProbe, Brennwick::PhaseTransfer,
                                            Brennwick::PhaseCheck}));
        sim::LoseUnflushedWrites();
        auto disk = sim::DiskContents('E');
        EXPECT_TRUE(Slice(disk, 0, image.size()) == image);
        ExpectReleased();
    }
}

// The probe pushes its blocks out of a card's cache by writing the start of the medium; before a
// write it writes the image's own start there, and the transfer does not write it again.
TEST_F(WriteProbeTest, TheImagesStartIsThePushAndIsWrittenOnce) {
    // 128 MiB claimed: the probe's push is the first 8 MiB. Images shorter and longer than that.
    for (std::uint64_t imageBytes : {3 * MiB + 512 * 7, 12 * MiB + 512 * 7}) {
        for (const Card& c : kCards) {
            if (c.real != 0)
                continue;
            SCOPED_TRACE(::testing::Message() << c.name << ", image of " << imageBytes);
            SetUp();
            sim::AddDrive(CardDrive(c));
            sim::SetLogging(false);
            const auto before = sim::DiskContents('E');
            auto image = sim::Pattern(imageBytes, 9);
            sim::AddFile("image.img", image);
            const auto writtenAtStart = CountWritesBelow(8 * MiB);
            WriteImage("image.img", 'E', Record, Probing());
            auto reports = Reports();
            ASSERT_FALSE(reports.empty());
            EXPECT_EQ(reports.back().error, "");
            EXPECT_TRUE(reports.back().finished);
            EXPECT_EQ(*writtenAtStart, 8 * MiB) << "the start is written by the probe only";
            sim::LoseUnflushedWrites();
            auto disk = sim::DiskContents('E');
            const std::size_t written =
                (imageBytes + c.sectorSize - 1) / c.sectorSize * c.sectorSize;
            EXPECT_TRUE(Slice(disk, 0, image.size()) == image);
            // Up to where a backup GPT of the old contents would lie.
            const std::size_t tail = disk.size() - (1 + 16384 / c.sectorSize) * c.sectorSize;
            EXPECT_TRUE(Slice(disk, written, tail) == Slice(before, written, tail))
                << "nothing beyond the image changed";
            ExpectReleased();
        }
    }
}

TEST_F(WriteProbeTest, ACancelOrAFailureAfterTheImagesStartWentOutPutsTheMediumBack) {
    // Once the image's start has gone out as the push: a cancel, or a medium that then fails to
    // read the probe's blocks back. Either way the medium ends as it was.
    for (bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancel" : "read failure");
        SetUp();
        sim::AddDrive(CardDrive(kCards[0]));
        sim::SetLogging(false);
        const auto before = sim::DiskContents('E');
        sim::AddFile("image.img", sim::Pattern(12 * MiB, 4));
        static bool pushed;
        pushed = false;
        sim::SetCallHook([cancel](const sim::Call& call) {
            if (call.op == sim::Op::Write && call.offset == 0 && call.bytes >= MiB && !pushed) {
                pushed = true;
                if (!cancel) {
                    sim::Fault f;
                    f.op = sim::Op::Read;
                    f.byteOffset = 64 * MiB;
                    f.error = ERROR_CRC;
                    sim::Inject(f);
                }
            }
        });
        OnReport([cancel](Brennwick::stProgressInfo& record, std::size_t) {
            if (cancel && pushed)
                record.cancel = true;
        });
        WriteImage("image.img", 'E', Record, Probing());
        ASSERT_TRUE(pushed);
        auto reports = Reports();
        ASSERT_FALSE(reports.empty());
        EXPECT_FALSE(reports.back().finished);
        for (std::size_t i = 0; i + 1 < reports.size(); ++i)
            EXPECT_EQ(reports[i].phase, Brennwick::PhaseProbe);
        if (!cancel) {
            EXPECT_EQ(reports.back().error.rfind("This medium holds only ", 0), 0u)
                << reports.back().error;
        }
        ExpectReleased();
        sim::LoseUnflushedWrites();
        EXPECT_TRUE(sim::DiskContents('E') == before);
    }
}

// A card that wraps around within the region the flushed pass rewrites, behind a cache: the first
// pass's blocks alias each other there, and what was put back through one address must not be
// taken for what the card stores. The probe cannot narrow a capacity below that region; it must
// still call the card counterfeit and leave it as it was.
TEST_F(ProbeDiskTest, ACardThatWrapsWithinTheFlushRegionBehindACacheIsLeftAsItWas) {
    for (std::uint64_t wrap : {2 * MiB, 4 * MiB}) {
        SCOPED_TRACE(wrap);
        SetUp();
        Card c{"wraps early behind a cache", {}, wrap, {}, 4 * MiB, wrap};
        sim::AddDrive(CardDrive(c));
        sim::SetLogging(false);
        const auto before = sim::DiskContents('E');
        KeepFindings();
        ProbeDisk('E', Record);
        ExpectFinishedCleanly(Reports().back().totalSectors);
        EXPECT_LE(Found().real, wrap);
        sim::LoseUnflushedWrites();
        EXPECT_TRUE(sim::DiskContents('E') == before) << "the medium is byte for byte as it was";
    }
}
