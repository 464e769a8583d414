// The write job with a block map on the simulated platform: only the mapped ranges reach the
// medium and are read back, each range is checked against its checksum as it is read, and a map
// that is not the image's is refused before anything is written.
#include <gtest/gtest.h>

#include "codecs/codec_fixture.h"
#include "device/BlockMapFile.h"
#include "jobs/job_fixture.h"

using namespace codectest;

namespace {

constexpr std::uint64_t kBlock = 4096;
constexpr std::uint64_t kMediumSectors = 4096;  // 2 MiB

struct Blocks {
    std::uint64_t first, last;
};

// A format 2.0 map of `image` with SHA-256 sums (`sha1`: a format 1.4 map with SHA-1 sums).
std::string MapOf(const std::vector<BYTE>& image, const std::vector<Blocks>& ranges,
                  bool sha1 = false) {
    const std::uint64_t blocks = (image.size() + kBlock - 1) / kBlock;
    std::uint64_t mapped = 0;
    std::string list;
    blockmap::RangeHasher hasher(sha1 ? blockmap::Checksum::Sha1 : blockmap::Checksum::Sha256);
    for (const Blocks& r : ranges) {
        std::uint64_t from = r.first * kBlock;
        std::uint64_t to = std::min<std::uint64_t>((r.last + 1) * kBlock, image.size());
        hasher.Add(image.data() + from, to - from);
        list += std::string("<Range ") + (sha1 ? "sha1" : "chksum") + "=\"" + hasher.Finish() +
                "\">" + std::to_string(r.first) + "-" + std::to_string(r.last) + "</Range>\n";
        mapped += r.last - r.first + 1;
    }
    return std::string("<?xml version=\"1.0\"?>\n<bmap version=\"") + (sha1 ? "1.4" : "2.0") +
           "\"><ImageSize>" + std::to_string(image.size()) +
           "</ImageSize><BlockSize>4096</BlockSize><BlocksCount>" + std::to_string(blocks) +
           "</BlocksCount><MappedBlocksCount>" + std::to_string(mapped) + "</MappedBlocksCount>" +
           (sha1 ? "" : "<ChecksumType>sha256</ChecksumType>") + "<BlockMap>\n" + list +
           "</BlockMap></bmap>\n";
}

std::vector<BYTE> Bytes(const std::string& text) {
    return std::vector<BYTE>(text.begin(), text.end());
}

class BlockMapJob : public JobTest, public Scratch {
  protected:
    static JobOptions WithMap(const std::string& path, bool verify = true) {
        JobOptions options;
        options.blockMap = path;
        options.verify = verify;
        return options;
    }

    // The medium holds the image's bytes in the ranges and what it held before everywhere else.
    static void ExpectOnlyRangesWritten(const std::vector<BYTE>& before,
                                        const std::vector<BYTE>& image,
                                        const std::vector<Blocks>& ranges) {
        auto want = before;
        for (const Blocks& r : ranges) {
            std::uint64_t from = r.first * kBlock;
            std::uint64_t to = std::min<std::uint64_t>((r.last + 1) * kBlock, image.size());
            std::copy(image.begin() + from, image.begin() + to, want.begin() + from);
            // A partial last sector is padded with zeros on the medium.
            std::uint64_t sectorEnd = (to + 511) / 512 * 512;
            std::fill(want.begin() + to, want.begin() + sectorEnd, 0);
        }
        auto after = sim::DiskContents('E');
        ASSERT_EQ(after.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i)
            ASSERT_EQ(after[i], want[i]) << "byte " << i;
    }
};

}  // namespace

TEST_F(BlockMapJob, OnlyTheMappedRangesAreWrittenAndCheckedWhateverTheFormat) {
    // Ranges at the start, in the middle across a chunk boundary, and at the image's short end.
    const auto image = ImageBytes(300 * kBlock + 700, 3);
    const std::vector<Blocks> ranges = {{0, 1}, {100, 200}, {250, 250}, {290, 300}};
    const std::uint64_t mappedSectors = (2 + 101 + 1 + 10) * 8 + 2;
    struct Case {
        bool sha1;
        bool verify;
    } cases[] = {{false, true}, {true, true}, {false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "sha1 " << c.sha1 << ", verify " << c.verify);
        SetUp();
        sim::AddDrive(Medium(kMediumSectors));
        const auto before = sim::DiskContents('E');
        sim::AddFile("os.img", image);
        sim::AddFile("os.img.bmap", Bytes(MapOf(image, ranges, c.sha1)));
        WriteImage("os.img", 'E', Record, WithMap("os.img.bmap", c.verify));
        ExpectFinishedCleanly(mappedSectors);
        EXPECT_EQ(Reports().front().totalSectors, mappedSectors)
            << "progress counts what is written";
        ExpectOnlyRangesWritten(before, image, ranges);
        EXPECT_EQ(CheckPositions().empty(), !c.verify);
        ExpectReleased();
    }
}

TEST_F(BlockMapJob, ACompressedImageIsDecodedInOrderAndOnlyItsRangesWritten) {
    if (MissingTools({"xz", "gzip"}))
        GTEST_SKIP() << missing_;
    const auto image = ImageBytes(400 * kBlock, 5);
    const std::vector<Blocks> ranges = {{3, 40}, {200, 399}};
    WriteBytes(Path("a.img"), image);
    for (const char* file : {"a.img.xz", "a.img.gz"}) {
        SCOPED_TRACE(file);
        SetUp();
        sim::AddDrive(Medium(kMediumSectors));
        const auto before = sim::DiskContents('E');
        ASSERT_TRUE(Shell(std::string(file[6] == 'x' ? "xz" : "gzip") + " -c a.img > " + file));
        sim::AddFile("a.img.bmap", Bytes(MapOf(image, ranges)));
        WriteImage(Path(file), 'E', Record, WithMap("a.img.bmap"));
        ExpectFinishedCleanly((38 + 200) * 8);
        ExpectOnlyRangesWritten(before, image, ranges);
    }
}

TEST_F(BlockMapJob, ARangeThatDoesNotMatchItsChecksumFailsTheJob) {
    const auto image = ImageBytes(64 * kBlock, 7);
    const std::vector<Blocks> ranges = {{0, 3}, {10, 20}, {40, 63}};
    const std::string map = MapOf(image, ranges);
    // One byte changed after the map was made: in the second range, or in its last block.
    for (std::size_t at : {std::size_t{10 * kBlock}, std::size_t{21 * kBlock - 1}}) {
        SCOPED_TRACE(at);
        SetUp();
        sim::AddDrive(Medium(kMediumSectors));
        auto changed = image;
        changed[at] ^= 1;
        sim::AddFile("os.img", changed);
        sim::AddFile("os.img.bmap", Bytes(map));
        WriteImage("os.img", 'E', Record, WithMap("os.img.bmap"));
        ExpectFailedWith("The image does not match its block map (range 2)");
        ExpectReleased();
    }
}

TEST_F(BlockMapJob, AMapThatIsNotTheImagesOrDoesNotFitIsRefusedBeforeAnythingIsWritten) {
    const auto image = ImageBytes(64 * kBlock, 9);
    const auto bigImage = ImageBytes(kMediumSectors * 512 + kBlock, 9);
    const std::string damaged = MapOf(image, {{0, 3}}).substr(0, 200);
    struct Case {
        std::string map;
        std::vector<BYTE> image;
        std::string text;
        std::string cause;
    } cases[] = {
        {MapOf(ImageBytes(65 * kBlock, 9), {{0, 3}}), image, "The block map does not fit the image",
         "os.img.bmap is the map of an image of 266240 bytes; the image holds 262144 bytes"},
        {MapOf(bigImage, {{0, 3}}), bigImage,
         "The disk is too small.\nspace required: 2101248 Bytes\nspace available: 2097152 Bytes",
         ""},
        {damaged, image, "The block map os.img.bmap cannot be used: it is no well-formed XML", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SetUp();
        sim::AddDrive(Medium(kMediumSectors));
        const auto before = sim::DiskContents('E');
        sim::AddFile("os.img", c.image);
        sim::AddFile("os.img.bmap", Bytes(c.map));
        WriteImage("os.img", 'E', Record, WithMap("os.img.bmap"));
        auto reports = Reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports.back().error.rfind(c.text, 0), 0u) << reports.back().error;
        EXPECT_EQ(reports.back().cause, c.cause);
        EXPECT_TRUE(sim::DiskContents('E') == before);
        ExpectReleased();
    }
}

TEST_F(BlockMapJob, TheCheckNamesTheMediumsByteWhereTheFirstBadBlockOfTheRangesBegins) {
    // 1 + 2 + 9 MiB mapped: the check's second 8 MiB block starts 5 MiB into the third range.
    const auto image = sim::Pattern(40 << 20, 4);
    const std::vector<Blocks> ranges = {{0, 255}, {2560, 3071}, {7680, 9983}};
    struct Case {
        std::uint64_t dropsFrom;
        std::uint64_t reported;
    } cases[] = {
        {36ull << 20, 35ull << 20},
        {31ull << 20, 0},
        {(39ull << 20) - 512, 35ull << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dropsFrom);
        SetUp();
        sim::Drive d = Medium(64 * 2048);
        d.dropsWritesFrom = c.dropsFrom;
        sim::AddDrive(d);
        sim::AddFile("os.img", image);
        sim::AddFile("os.img.bmap", Bytes(MapOf(image, ranges)));
        WriteImage("os.img", 'E', Record, WithMap("os.img.bmap"));
        ExpectFailedWith("Verification failed at byte " + std::to_string(c.reported));
        ExpectReleased();
    }
}

TEST_F(BlockMapJob, AfterTheCapacityProbeTheRangesItsPushWroteAreNotWrittenAgain) {
    if (MissingTools({"xz", "zstd", "gzip"}))
        GTEST_SKIP() << missing_;
    // On 2 MiB the probe pushes its blocks out of a cache with the first 128 KiB (32 blocks):
    // the image's ranges there, the medium's own contents between them. A range runs across
    // that end. A compressed image keeps the start it decoded for the push, whether it records
    // its length or not (gzip).
    const auto image = ImageBytes(300 * kBlock + 700, 6);
    const std::vector<Blocks> ranges = {{0, 1}, {20, 40}, {100, 120}, {290, 300}};
    WriteBytes(Path("os.img"), image);
    struct Case {
        const char* file;
        const char* command;
    } cases[] = {
        {"os.img", "true"},
        {"os.img.xz", "xz -c os.img > os.img.xz"},
        {"os.img.zst", "zstd -q -c os.img > os.img.zst"},
        {"os.img.gz", "gzip -c os.img > os.img.gz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_TRUE(Shell(c.command));
        SetUp();
        sim::AddDrive(Medium(kMediumSectors));
        sim::AddFile("os.img.bmap", Bytes(MapOf(image, ranges)));
        sim::SetLogging(false);
        const auto before = sim::DiskContents('E');
        const auto writtenAtStart = CountWritesBelow(32 * kBlock);
        JobOptions options = WithMap("os.img.bmap");
        options.probe = true;
        WriteImage(Path(c.file), 'E', Record, options);
        auto reports = Reports();
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back().error, "");
        EXPECT_TRUE(reports.back().finished);
        EXPECT_EQ(*writtenAtStart, 32 * kBlock) << "the start is written by the probe only";
        sim::LoseUnflushedWrites();
        ExpectOnlyRangesWritten(before, image, ranges);
        ExpectReleased();
    }
}
