// Fixtures for the codec and device tests: an image with the mix of data a disk holds, and the
// standard tools to compress it, run in a directory of the test's own.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace codectest {

// `size` bytes in 64 KiB stretches of noise (incompressible), zeros and repeated text, different
// per seed, so that every codec has real work and the stretches cross every buffer boundary.
inline std::vector<std::uint8_t> ImageBytes(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t state = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        const std::size_t stretch = (i >> 16) % 3;
        state = state * 1664525u + 1013904223u;
        if (stretch == 0)
            bytes[i] = static_cast<std::uint8_t>(state >> 24);
        else if (stretch == 1)
            bytes[i] = 0;
        else
            bytes[i] = static_cast<std::uint8_t>("tessaroll image text "[i % 21] + seed);
    }
    return bytes;
}

inline void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline bool HaveTool(const std::string& tool) {
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// A directory of the test's own, removed afterwards; shell commands run inside it.
class Scratch {
  public:
    Scratch() {
        dir_ = std::filesystem::path(::testing::TempDir()) /
               ("tessaroll-codecs-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    ~Scratch() { std::filesystem::remove_all(dir_); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    // Runs `command` with bash in the directory; true when it exits 0.
    bool Shell(const std::string& command) const {
        const std::string line =
            "cd '" + dir_.string() + "' && { " + command + " ; } >/dev/null 2>&1";
        return std::system(("bash -c \"" + Escape(line) + "\"").c_str()) == 0;
    }

    // Whether one of the standard tools is missing; `missing_` then says which, for the skip.
    bool MissingTools(const std::vector<std::string>& tools) {
        for (const auto& tool : tools) {
            if (!HaveTool(tool)) {
                missing_ = tool + " is not installed; this test needs it to make its fixtures";
                return true;
            }
        }
        return false;
    }
    std::string missing_;

  private:
    static std::string Escape(const std::string& text) {
        std::string out;
        for (char c : text) {
            if (c == '"' || c == '\\' || c == '$' || c == '`')
                out += '\\';
            out += c;
        }
        return out;
    }

    std::filesystem::path dir_;
};

class ToolDir : public ::testing::Test, public Scratch {};

}  // namespace codectest
