// The seed of a test's random data: printed so a failure can be repeated with
// TESSAROLL_TEST_SEED=<seed>.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

inline std::uint32_t TestSeed() {
    const char* fixed = std::getenv("TESSAROLL_TEST_SEED");
    const std::uint32_t seed = fixed != nullptr
                                   ? static_cast<std::uint32_t>(std::strtoul(fixed, nullptr, 10))
                                   : std::random_device{}();
    std::printf("random seed %u (set TESSAROLL_TEST_SEED to repeat)\n", seed);
    return seed;
}
