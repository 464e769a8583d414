// The largest block maps, read from real files, each in a process of its own so that its peak
// memory and CPU time are its own: what is accepted stays below 64 MiB, what is refused is refused
// within seconds.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "device/BlockMapFile.h"
#include "peak_memory.h"

namespace {

constexpr long kBoundKiB = 64 * 1024;
constexpr double kFewSeconds = 10;
const std::string kDigest(64, 'a');

// A format 2.0 map of `ranges` one-block ranges, each a block apart ("0", "2", "4", ...: the
// most ranges an image of its size can have), with SHA-256 checksums and its own checksum. Each
// range line is padded with spaces to `lineBytes`.
void WriteMap(const std::string& path, std::size_t ranges, std::size_t lineBytes = 0) {
    const std::uint64_t blocks = 2 * std::uint64_t{ranges};
    std::string head = "<?xml version=\"1.0\" ?>\n<bmap version=\"2.0\">\n    <ImageSize> " +
                       std::to_string(blocks * 4096) +
                       " </ImageSize>\n    <BlockSize> 4096 </BlockSize>\n    <BlocksCount> " +
                       std::to_string(blocks) + " </BlocksCount>\n    <MappedBlocksCount> " +
                       std::to_string(ranges) +
                       " </MappedBlocksCount>\n    <ChecksumType> sha256 </ChecksumType>\n"
                       "    <BmapFileChecksum> ";
    const std::size_t digestAt = head.size();
    head += std::string(64, '0') + " </BmapFileChecksum>\n    <BlockMap>\n";
    blockmap::RangeHasher hasher(blockmap::Checksum::Sha256);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    auto put = [&](const std::string& text) {
        hasher.Add(text.data(), text.size());
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    };
    put(head);
    std::string chunk;
    for (std::size_t i = 0; i < ranges; ++i) {
        std::string line =
            "        <Range chksum=\"" + kDigest + "\"> " + std::to_string(2 * i) + " </Range>";
        if (line.size() + 1 < lineBytes)
            line.append(lineBytes - line.size() - 1, ' ');
        chunk += line + "\n";
        if (chunk.size() > (std::size_t{1} << 20)) {
            put(chunk);
            chunk.clear();
        }
    }
    put(chunk + "    </BlockMap>\n</bmap>\n");
    out.seekp(static_cast<std::streamoff>(digestAt));
    out << hasher.Finish();
}

// The map file as a stream of unknown length, as a pipe or a growing file would be.
class StreamSource : public blockmap::MapSource {
  public:
    explicit StreamSource(const std::string& path) : in_(path, std::ios::binary) {}
    void Rewind() override {
        in_.clear();
        in_.seekg(0);
    }
    std::size_t Read(char* data, std::size_t length) override {
        in_.read(data, static_cast<std::streamsize>(length));
        return static_cast<std::size_t>(in_.gcount());
    }

  private:
    std::ifstream in_;
};

class BlockMapMemory : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!peakmemory::kMeasurable)
            GTEST_SKIP() << "a sanitizer's memory is no measure of the program's";
        dir_ = std::filesystem::path(::testing::TempDir()) /
               ("tessaroll-bmap-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    static peakmemory::Measured Read(const std::function<blockmap::BlockMap()>& read) {
        peakmemory::Measured m = peakmemory::MeasureInChild([&] {
            blockmap::BlockMap map = read();
            return std::to_string(map.ranges.size()) + " ranges, the last " +
                   map.Digest(map.ranges.size() - 1);
        });
        EXPECT_TRUE(m.finished);
        std::printf("%s: peak +%ld KiB, %.2f s of CPU\n", m.result.c_str(), m.growthKiB,
                    m.cpuSeconds);
        EXPECT_LT(m.growthKiB, kBoundKiB);
        EXPECT_LT(m.cpuSeconds, kFewSeconds);
        return m;
    }

    std::filesystem::path dir_;
};

TEST_F(BlockMapMemory, TheLargestMapIsReadWithinTheBound) {
    WriteMap(Path("largest.bmap"), blockmap::kMostRanges);
    peakmemory::Measured m = Read([&] { return blockmap::ReadBlockMap(Path("largest.bmap")); });
    EXPECT_FALSE(m.threw);
    EXPECT_EQ(m.result, std::to_string(blockmap::kMostRanges) + " ranges, the last " + kDigest);
}

TEST_F(BlockMapMemory, OneRangeMoreIsRefusedWithinTheBound) {
    WriteMap(Path("more.bmap"), blockmap::kMostRanges + 1);
    peakmemory::Measured m = Read([&] { return blockmap::ReadBlockMap(Path("more.bmap")); });
    EXPECT_TRUE(m.threw);
    EXPECT_NE(m.result.find("cannot be used: it lists more than 1048576 ranges"),
              std::string::npos);
}

// A well-formed map of 1 GiB: its ranges spread out over lines of 1 KiB.
TEST_F(BlockMapMemory, AGigabyteMapIsRefusedWithinSeconds) {
    WriteMap(Path("huge.bmap"), std::size_t{1} << 20, 1024);
    ASSERT_GE(std::filesystem::file_size(Path("huge.bmap")), std::uintmax_t{1} << 30);
    // A file says its size: refused before it is read.
    peakmemory::Measured m = Read([&] { return blockmap::ReadBlockMap(Path("huge.bmap")); });
    EXPECT_TRUE(m.threw);
    EXPECT_NE(m.result.find("cannot be used: it is larger than any block map (more than 256 MiB)"),
              std::string::npos);
    EXPECT_LT(m.cpuSeconds, 1.0);
    // A stream is counted as it is read.
    m = Read([&] {
        StreamSource source(Path("huge.bmap"));
        return blockmap::ParseBlockMap(source, "huge.bmap");
    });
    EXPECT_TRUE(m.threw);
    EXPECT_NE(m.result.find("cannot be used: it is larger than any block map (more than 256 MiB)"),
              std::string::npos);
}

}  // namespace
