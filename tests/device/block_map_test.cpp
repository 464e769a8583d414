/*
 * Builds small block maps as text and checks what the parser makes of them: the fields of an
 * accepted map, or the reason given in the BlockMapError of a refused one. Map20 and Range20
 * assemble a format 2.0 map, and WithFileDigest then adds the map's own checksum, so it has to run
 * after other changes unless a mismatch is wanted. Later tests feed the same text in small pieces,
 * try the range hasher alone, and look up and read maps through simulated files.
 */
#include <gtest/gtest.h>

#include "device/BlockMapFile.h"
#include "sim/sim_fixture.h"

using blockmap::BlockMapError;
using blockmap::Checksum;
using blockmap::ParseBlockMap;

namespace {

// SHA-1 and SHA-256 of the three bytes "abc". The hasher test relies on these exact values; the
// map tests only need digests of the right length, 40 and 64 hex digits, since no image data is
// read there.
const std::string kSha1Abc = "a9993e364706816aba3e25717850c26c9cd0d89d";
const std::string kSha256Abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// A map of an image of 10 blocks of 4096 bytes, the last one 100 bytes short.
std::string Map20(const std::string& ranges, const std::string& mapped = "4",
                  const std::string& type = "sha256") {
    // 10 * 4096 is 40960, so 40860 bytes still need 10 blocks. The default of 4 mapped blocks has
    // to equal the blocks in the ranges passed in: "0-1" and "5-6" make 4. A test with another sum
    // must pass its own count, or the map can be refused for that instead.
    return "<?xml version=\"1.0\" ?>\n<!-- comment -->\n<bmap version=\"2.0\">\n"
           "  <ImageSize> 40860 </ImageSize>\n  <BlockSize> 4096 </BlockSize>\n"
           "  <BlocksCount> 10 </BlocksCount>\n  <MappedBlocksCount> " +
           mapped + " </MappedBlocksCount>\n  <ChecksumType> " + type +
           " </ChecksumType>\n  <BlockMap>\n" + ranges + "  </BlockMap>\n</bmap>\n";
}

// One number stands for a range of one block, "5", and two for first and last, both included:
// "0-1" is two blocks.
std::string Range20(const std::string& blocks, const std::string& digest = kSha256Abc) {
    return "    <Range chksum=\"" + digest + "\"> " + blocks + " </Range>\n";
}

// Writes the map's own checksum into its <fileElement>, as bmaptool does: over the text with the
// value as zeros.
std::string WithFileDigest(std::string text, const std::string& element, Checksum kind) {
    const std::size_t length = kind == Checksum::Sha1 ? 40 : 64;
    const std::string zeros(length, '0');
    const std::string tag = "<" + element + "> ";
    // The zeros have to be in the text before it is hashed, and the digest that replaces them has
    // the same length, so no other byte moves. The trailing space in the tag makes the digest
    // start exactly where the zeros did.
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
    // "0-1", "5" and "9" hold 2 + 1 + 1 blocks, the 4 that Map20 declares by default. A range
    // given as one number comes back with first equal to last.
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
        // This form has no ChecksumType element: the kind expected below is SHA-1, and each range
        // carries its digest in a sha1 attribute. The elements also stand without spaces around
        // their values, unlike in Map20.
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
        // The range without a checksum still counts as mapped: two blocks of 4096 bytes.
        EXPECT_EQ(map.MappedBytes(), 8192u);
    }
}

TEST(BlockMapTest, DamagedOrForeignMapsAreRefusedWithWhatIsWrong) {
    const std::string good = Map20(Range20("0-1") + Range20("5-6"));
    std::string edited = WithFileDigest(good, "BmapFileChecksum", Checksum::Sha256);
    // "6-7" is as long as "5-6", holds as many blocks, and stays in order and inside the image.
    // Only the map's own checksum can show the change.
    edited.replace(edited.find("5-6"), 3, "6-7");
    // The range cases keep to 4 blocks where they can, so that the count does not hide the fault
    // meant: "0-2" with "2" adds up to 4 but names block 2 twice. An image size of 90000 would
    // need 22 blocks, not 10. Offsets found in the good map also fit Map20(""), because the two
    // texts are equal up to the ranges.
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
            // rfind with position 0 can match only at the start, so this checks the prefix; the
            // reason may stand anywhere after it.
            EXPECT_EQ(std::string(e.what()).rfind("The block map os.img.bmap cannot be used: ", 0),
                      0u);
            EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
        }
    }
}

TEST(BlockMapTest, AMapWithoutRangesIsRefused) {
    // The mapped count is "0" here, in agreement with the empty list, so the refusal comes from
    // the lack of ranges and not from a wrong count. The 24 characters replaced are the opening
    // tag, the line break, two spaces and the closing tag.
    for (const std::string& text :
         {Map20("", "0"), Map20("  <!-- none -->\n", "0"),
          std::string(Map20("", "0"))
              .replace(Map20("", "0").find("<BlockMap>\n  </BlockMap>"), 24, "<BlockMap/>"),
          WithFileDigest(Map20("", "0"), "BmapFileChecksum", Checksum::Sha256)}) {
        SCOPED_TRACE(text);
        try {
            ParseBlockMap(text, "os.img.bmap");
            ADD_FAILURE() << "accepted";
        } catch (const BlockMapError& e) {
            // The whole message is compared, because this refusal is worded differently from the
            // "cannot be used" ones.
            EXPECT_STREQ(e.what(), "The block map lists no data: os.img.bmap");
        }
    }
}

// Each of these would cost the reader memory or time that grows with the map (a DOCTYPE's
// entities expand, libxml2 compares each attribute of a tag with every other one and keeps every
// name it meets, a tag or text is held whole); a map is refused at the first of them.
TEST(BlockMapTest, WhatWouldCostTheReaderMemoryOrTimeIsRefused) {
    std::string laughs = "<!DOCTYPE bmap [<!ENTITY a \"aaaaaaaaaa\">";
    for (char e = 'b'; e <= 'j'; ++e)
        laughs += std::string("<!ENTITY ") + e + " \"" + std::string(10, '&') + "\">";
    // Names a0 to a16 make 17 attributes, one over the limit of 16. They differ because a repeated
    // attribute would already be malformed XML.
    std::string attributes = "<Range";
    for (int i = 0; i < 17; ++i)
        attributes += " a" + std::to_string(i) + "=\"\"";
    // Forty empty siblings with different names: none is large or nested, so only the number of
    // distinct names can be objected to.
    std::string names;
    for (int i = 0; i < 40; ++i)
        names += "<x" + std::to_string(i) + "/>";
    const std::string good = Map20(Range20("0-1") + Range20("5-6"));
    const std::string blockMap = "  <BlockMap>\n";
    // Works on a fresh copy of the good map each time, so the cases do not add up. The insertion
    // lands among the header elements, just ahead of the BlockMap line.
    auto before = [&](const std::string& what) {
        return std::string(good).insert(good.find(blockMap), what);
    };
    // 70000 characters exceed 64 KiB, which is 65536, once as spaces after a valid range and once
    // inside a comment. The last case closes and reopens BlockMap between two valid ranges, so the
    // XML stays well formed.
    struct Case {
        std::string text;
        std::string why;
    } cases[] = {
        {laughs + "]>" + good.substr(good.find("<bmap")), "it holds a document type"},
        {before("<![CDATA[ x ]]>"), "a CDATA section"},
        {Map20(attributes + ">0-1</Range>" + Range20("5-6")), "more than 16 attributes"},
        {Map20(Range20("0-1" + std::string(70000, ' ')) + Range20("5-6")),
         "more than 64 KiB in one tag, comment or text"},
        {before("<!--" + std::string(70000, '-') + "-->"), "more than 64 KiB"},
        {before(names), "more names of elements and attributes than any block map"},
        {before("<a xmlns:m=\"urn:x\"/>"), "declares XML namespaces"},
        {before("<a><b><c><d>1</d></c></b></a>"), "its elements nest deeper than a block map's"},
        {Map20(Range20("0-1") + "</BlockMap><BlockMap>" + Range20("5-6")),
         "more than one <BlockMap>"},
    };
    for (const Case& c : cases) {
        // Some of these texts run past 70000 characters; the first 300 are enough to tell the
        // cases apart in a failure message.
        SCOPED_TRACE(c.text.substr(0, 300));
        try {
            ParseBlockMap(c.text, "os.img.bmap");
            ADD_FAILURE() << "accepted";
        } catch (const BlockMapError& e) {
            EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
        }
    }
}

// bmaptool writes the image's sizes and the checksum type before the ranges; a map that has
// them after its ranges is read all the same, its ranges checked once they are known.
TEST(BlockMapTest, SizesAndChecksumTypeAfterTheRangesAreCheckedAllTheSame) {
    // Cuts everything from ImageSize up to the BlockMap line and puts it back just before the
    // closing bmap tag. The version stays in front, being an attribute of bmap itself. The
    // insertion point is looked up after the erase, since erasing shifts it.
    auto reordered = [](std::string text) {
        const std::size_t from = text.find("  <ImageSize>");
        const std::size_t to = text.find("  <BlockMap>");
        const std::string header = text.substr(from, to - from);
        text.erase(from, to - from);
        return text.insert(text.find("</bmap>"), header);
    };
    blockmap::BlockMap map =
        ParseBlockMap(reordered(Map20(Range20("0-1") + Range20("5-6"))), "os.img.bmap");
    ASSERT_EQ(map.ranges.size(), 2u);
    EXPECT_EQ(map.checksum, Checksum::Sha256);
    EXPECT_EQ(map.Digest(1), kSha256Abc);
    // The error has to name the first range at fault: "9-10" rather than "11", though both lie
    // outside blocks 0 to 9. Whether a digest has the right length depends on the type: 40 digits
    // are wrong under sha256, 64 under sha1, so the last two cases can be judged only once the
    // type is read.
    struct Case {
        std::string ranges;
        std::string type;
        std::string why;
    } cases[] = {
        {Range20("0-1") + Range20("9-10") + Range20("11"), "sha256",
         "its range '9-10' lies beyond the image's 10 blocks"},
        {Range20("0-1") + Range20("5-6", kSha1Abc), "sha256",
         "the checksum of its range '5-6' is damaged"},
        {Range20("0-1", kSha1Abc) + Range20("5-6"), "sha1",
         "the checksum of its range '5-6' is damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ranges);
        try {
            ParseBlockMap(reordered(Map20(c.ranges, "4", c.type)), "os.img.bmap");
            ADD_FAILURE() << "accepted";
        } catch (const BlockMapError& e) {
            EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
        }
    }
}

// A map comes in whatever pieces its file gives: the map's own checksum, a comment's end or a
// quoted value cut between two of them reads as it does whole.
TEST(BlockMapTest, AMapReadInPiecesOfAnySizeIsTheSameMap) {
    // Hands out at most piece_ bytes a call, however many are asked for, and 0 once the text is
    // used up. Rewind starts again from the first byte.
    class Pieces : public blockmap::MapSource {
      public:
        Pieces(const std::string& text, std::size_t piece) : text_(text), piece_(piece) {}
        void Rewind() override { at_ = 0; }
        std::size_t Read(char* data, std::size_t length) override {
            const std::size_t n = std::min({length, piece_, text_.size() - at_});
            text_.copy(data, n, at_);
            at_ += n;
            return n;
        }

      private:
        // A reference, not a copy: the text must outlive the source and stay unchanged while it is
        // read.
        const std::string& text_;
        const std::size_t piece_;
        std::size_t at_ = 0;
    };
    std::string text = Map20("    <!-- a -> b - c -->\n" + Range20("0-1") + Range20("5-6"));
    // Both additions hold characters that could be taken for an end: "->" and a lone dash inside
    // the comment, and ">" inside a quoted value. They go in before the checksum is computed, so
    // it covers them.
    text.replace(text.find("version=\"2.0\""), 13, "version=\"2.0\" note='a > b'");
    text = WithFileDigest(text, "BmapFileChecksum", Checksum::Sha256);
    std::string edited = text;
    edited.replace(edited.find("5-6"), 3, "6-7");
    // With pieces of 1 byte every token is cut; 4096 is more than the whole map, which can then
    // arrive at once.
    for (std::size_t piece : {1, 2, 3, 7, 64, 4096}) {
        SCOPED_TRACE(piece);
        Pieces whole(text, piece);
        blockmap::BlockMap map = blockmap::ParseBlockMap(whole, "os.img.bmap");
        ASSERT_EQ(map.ranges.size(), 2u);
        EXPECT_EQ(map.ranges[1].last, 6u);
        // The edited map must fail at each piece size too, which shows that the checksum is really
        // compared however the text is split.
        Pieces damaged(edited, piece);
        EXPECT_THROW(blockmap::ParseBlockMap(damaged, "os.img.bmap"), BlockMapError);
    }
}

TEST(BlockMapTest, HasherStartsEachRangeAfresh) {
    for (auto [kind, expected] :
         {std::pair{Checksum::Sha1, kSha1Abc}, {Checksum::Sha256, kSha256Abc}}) {
        blockmap::RangeHasher hasher(kind);
        hasher.Add("a", 1);
        hasher.Add("bc", 2);
        EXPECT_EQ(hasher.Finish(), expected);
        // The same hasher is used again after Finish. Had the first three bytes stayed in its
        // state, this would give the digest of "abcabc".
        hasher.Add("abc", 3);
        EXPECT_EQ(hasher.Finish(), expected);
    }
}

// A fixture class of its own, because GoogleTest does not allow TEST and TEST_F under one suite
// name, and BlockMapTest uses plain TEST.
class BlockMapFileTest : public SimTest {};

TEST_F(BlockMapFileTest, TheMapBesideTheImageIsFoundByEitherName) {
    // The image's full name plus ".bmap" wins over the name without its compression suffix, as the
    // os.img.zst case with both files shows. Only the compression suffix is dropped: "os.bmap" is
    // not taken for os.img or os.img.gz.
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
        // Clears the files of the case before; otherwise the os.img.gz case, which expects
        // nothing, would still have os.img.bmap beside it.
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
    // The inner catch checks that the message names the file and then throws again, so that
    // EXPECT_THROW can check the type. Without the rethrow the statement would end normally and
    // the expectation would fail.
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
