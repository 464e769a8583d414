// The size text of the medium list.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "text/FormatSize.h"

// A unit is left only above 1024 of it, after rounding has no say: 1'048'576 bytes are exactly
// 1024 kB and stay there, one byte more becomes 1.00 MB. The decimals grow with the unit, from
// none for bytes to six for EB.
TEST(FormatSize, BinaryStepsDecimalNamesOneMoreDecimalPerUnit) {
    struct Case {
        std::int64_t bytes;
        const char* text;
    };
    const Case cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1024 B"},  // exactly 1024 stays in its unit
        {1025, "1.0 kB"},
        {1'048'575, "1024.0 kB"},
        {1'048'576, "1024.0 kB"},
        {1'048'577, "1.00 MB"},
        {1'073'741'824, "1024.00 MB"},
        {8'000'000'000, "7.451 GB"},
        {1'000'204'886'016, "931.513 GB"},
        {std::numeric_limits<std::int64_t>::max(), "8.000000 EB"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatSize(c.bytes), c.text) << c.bytes;
}

// The unit is chosen as above, but from kB on two decimals are fixed: 8'000'000'000 / 1024^3 =
// 7.4506 gives 7.45.
TEST(FormatSize, RoundedHasTwoDecimalsInTheSameUnits) {
    struct Case {
        std::int64_t bytes;
        const char* text;
    };
    const Case cases[] = {
        {1023, "1023 B"},
        {1025, "1.00 kB"},
        {8'000'000'000, "7.45 GB"},
        {2'000'398'934'016, "1.82 TB"},  // a "2 TB" disk
        {500'107'862'016, "465.76 GB"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatSizeRounded(c.bytes), c.text) << c.bytes;
}
