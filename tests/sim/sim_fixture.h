// Common set-up for tests on the simulated platform.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/sim_platform.h"

class SimTest : public ::testing::Test {
  protected:
    void SetUp() override { sim::Reset(); }
    void TearDown() override { sim::Reset(); }

    // The calls of one kind, in order.
    static std::vector<sim::Call> CallsOf(sim::Op op) {
        std::vector<sim::Call> out;
        for (const auto& c : sim::Calls()) {
            if (c.op == op)
                out.push_back(c);
        }
        return out;
    }

    static std::vector<DWORD> RequestCodes() {
        std::vector<DWORD> out;
        for (const auto& c : CallsOf(sim::Op::IoControl))
            out.push_back(c.code);
        return out;
    }
};

// Counts the lines a piece of code wrote to standard output.
inline int LineCount(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}
