#include <gtest/gtest.h>

#include "device/BlockMapFile.h"
#include "sim/sim_fixture.h"

using blockmap::BlockMapError;
using blockmap::Checksum;
using blockmap::ParseBlockMap;

namespace {

const std::string kSha1Abc = "a9993e364706816aba3e25717850c26c9cd0d89d";
const std::string kSha256Abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// A map of an image of 10 blocks of 4096 bytes, the last one 100 bytes short.
std::string Map20(const std::string& ranges, const std::string& mapped = "4",
                  const std::string& type = "sha256") {
    return "<?xml version=\"1.0\" ?>\n<!-- comment -->\n<bmap version=\"2.0\">\n"
           "  <ImageSize> 40860 </ImageSize>\n  <BlockSize> 4096 </BlockSize>\n"
           "  <BlocksCount> 10 </BlocksCount>\n  <MappedBlocksCount> " +
           mapped + " </MappedBlocksCount>\n  <ChecksumType> " + type +
           " </ChecksumType>\n  <BlockMap>\n" + ranges + "  </BlockMap>\n</bmap>\n";
}

std::string Range20(const std::string& blocks, const std::string& digest = kSha256Abc) {
    return "    <Range chksum=\"" + digest + "\"> " + blocks + " </Range>\n";
}

// Writes the map's own checksum into its <fileElement>, as bmaptool does: over the text with the
// value as zeros.
std::string WithFileDigest(std::string text, const std::string& element, Checksum kind) {
    const std::size_t length = kind == Checksum::Sha1 ? 40 : 64;
    const std::string zeros(length, '0');
    const std::string tag = "<" + element + "> ";
    text.insert(text.find("<BlockMap>"), tag + zeros + " </" + element + ">\n  ");
    blockmap::RangeHasher hasher(kind);
    hasher.Add(text.data(), text.size());
    text.replace(text.find(tag) + tag.size(), length, hasher.Finish());
    return text;
}

}  // namespace

TEST(BlockMapTest, ReadsFormat2WithSha256) {
    std::string text = WithFileDigest(Map20(Range20("0-1") + Range20("5") + Range20("9")),
                                      "BmapFileChecksum", Checksum::Sha256);
    blockmap::BlockMap map = ParseBlockMap(text, "os.img.bmap");
    EXPECT_EQ(map.version, "2.0");
    EXPECT_EQ(map.imageSize, 40860u);
    EXPECT_EQ(map.blockSize, 4096u);
    EXPECT_EQ(map.blocksCount, 10u);
    EXPECT_EQ(map.checksum, Checksum::Sha256);
    ASSERT_EQ(map.ranges.size(), 3u);
    EXPECT_EQ(map.ranges[0].first, 0u);
    EXPECT_EQ(map.ranges[0].last, 1u);
    EXPECT_EQ(map.ranges[1].first, 5u);
    EXPECT_EQ(map.ranges[1].last, 5u);
    EXPECT_EQ(map.Digest(2), kSha256Abc);
    // The last block ends with the image.
    EXPECT_EQ(map.MappedBytes(), 3u * 4096 + 4096 - 100);
}

TEST(BlockMapTest, ReadsFormat1WithSha1AndRangesWithoutChecksum) {
    for (const char* version : {"1.2", "1.4"}) {
        SCOPED_TRACE(version);
        std::string text = std::string("<?xml version=\"1.0\" ?>\n<bmap version=\"") + version +
                           "\">\n<ImageSize>8192</ImageSize><BlockSize>4096</BlockSize>"
                           "<BlocksCount>2</BlocksCount><MappedBlocksCount>2</MappedBlocksCount>"
                           "<BlockMap><Range sha1=\"" +
                           kSha1Abc + "\">0</Range><Range>1</Range></BlockMap></bmap>\n";
        text = WithFileDigest(text, "BmapFileSHA1", Checksum::Sha1);
        blockmap::BlockMap map = ParseBlockMap(text, "a.bmap");
        EXPECT_EQ(map.checksum, Checksum::Sha1);
        ASSERT_EQ(map.ranges.size(), 2u);
        EXPECT_EQ(map.Digest(0), kSha1Abc);
        EXPECT_EQ(map.Digest(1), "");
        EXPECT_EQ(map.MappedBytes(), 8192u);
    }
}

TEST(BlockMapTest, DamagedOrForeignMapsAreRefusedWithWhatIsWrong) {
    const std::string good = Map20(Range20("0-1") + Range20("5-6"));
    std::string edited = WithFileDigest(good, "BmapFileChecksum", Checksum::Sha256);
    edited.replace(edited.find("5-6"), 3, "6-7");
    struct Case {
        std::string text;
        std::string why;
    } cases[] = {
        {good.substr(0, good.size() / 2), "it is no well-formed XML"},
        {"", "it is no well-formed XML"},
        {"<html><body/></html>", "it has no <bmap> element"},
        {Map20("").replace(good.find("2.0"), 3, "3.0"), "its format 3.0 is not known"},
        {Map20(Range20("0-1") + Range20("5-6"), "4", "md5"), "its checksum type 'md5'"},
        {Map20(Range20("0-1") + Range20("5-6"), "x"), "its <MappedBlocksCount> is no number"},
        {Map20(Range20("0-1") + Range20("5-6"), "5"), "its ranges hold 4 blocks, not the 5"},
        {Map20(Range20("0-1") + Range20("9-10")), "lies beyond the image's 10 blocks"},
        {Map20(Range20("0-2") + Range20("2")), "overlap or are out of order at block 2"},
        {Map20(Range20("5-6") + Range20("0-1")), "overlap or are out of order at block 0"},
        {Map20(Range20("2-1") + Range20("5-7")), "'2-1' is no range of blocks"},
        {Map20(Range20("0-1", kSha1Abc) + Range20("5-6")), "the checksum of its range '0-1'"},
        {edited, "it does not match its own checksum"},
        {std::string(good).replace(good.find("<ImageSize> 40860"), 17, "<ImageSize> 90000"),
         "its block count does not match its image size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            ParseBlockMap(c.text, "os.img.bmap");
            ADD_FAILURE() << "accepted";
        } catch (const BlockMapError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("The block map os.img.bmap cannot be used: ", 0),
                      0u);
            EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
        }
    }
}

TEST(BlockMapTest, HasherStartsEachRangeAfresh) {
    for (auto [kind, expected] :
         {std::pair{Checksum::Sha1, kSha1Abc}, {Checksum::Sha256, kSha256Abc}}) {
        blockmap::RangeHasher hasher(kind);
        hasher.Add("a", 1);
        hasher.Add("bc", 2);
        EXPECT_EQ(hasher.Finish(), expected);
        hasher.Add("abc", 3);
        EXPECT_EQ(hasher.Finish(), expected);
    }
}

class BlockMapFileTest : public SimTest {};

TEST_F(BlockMapFileTest, TheMapBesideTheImageIsFoundByEitherName) {
    struct Case {
        std::vector<std::string> files;
        std::string image;
        std::string found;
    } cases[] = {
        {{"os.img", "os.img.bmap"}, "os.img", "os.img.bmap"},
        {{"os.img.xz", "os.img.bmap"}, "os.img.xz", "os.img.bmap"},
        {{"os.img.zst", "os.img.zst.bmap", "os.img.bmap"}, "os.img.zst", "os.img.zst.bmap"},
        {{"os.img.gz", "os.bmap"}, "os.img.gz", ""},
        {{"os.img", "os.bmap"}, "os.img", ""},
        {{"os.iso.bz2", "os.iso.bmap"}, "os.iso.bz2", "os.iso.bmap"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        sim::Reset();
        for (const std::string& f : c.files)
            sim::AddFile(f, {1});
        EXPECT_EQ(blockmap::FindBlockMapBeside(c.image), c.found);
    }
}

TEST_F(BlockMapFileTest, ReadsTheFileAndNamesItWhenItCannot) {
    std::string text = Map20(Range20("0-1") + Range20("5-6"));
    sim::AddFile("os.img.bmap", std::vector<BYTE>(text.begin(), text.end()));
    EXPECT_EQ(blockmap::ReadBlockMap("os.img.bmap").ranges.size(), 2u);
    EXPECT_THROW(
        {
            try {
                blockmap::ReadBlockMap("missing.bmap");
            } catch (const BlockMapError& e) {
                EXPECT_NE(std::string(e.what()).find("missing.bmap"), std::string::npos);
                throw;
            }
        },
        BlockMapError);
}
