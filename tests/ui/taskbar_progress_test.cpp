// What the launcher entry is told for each taskbar call.
#include <gtest/gtest.h>

#include "ui/TaskbarProgress.h"

TEST(LauncherEntry, ValuesBecomeFractionsAndStatesVisibility) {
    // One row pairs the properties a call produces with what they must hold.
    struct Case {
        QVariantMap properties;
        double progress;  // < 0: not sent
        bool visible;
    };
    // 50 of 200 is 0.25. A total of 0 must give 0.0, and 300 of 200 is held at 1.0 instead of 1.5.
    // The 6'000'000'000 total does not fit in 32 bits.
    const Case cases[] = {
        {LauncherProgressValue(50, 200), 0.25, true},
        {LauncherProgressValue(0, 0), 0.0, true},
        {LauncherProgressValue(300, 200), 1.0, true},
        {LauncherProgressValue(3'000'000'000ull, 6'000'000'000ull), 0.5, true},
        {LauncherProgressState(TBPF_INDETERMINATE), 0.0, true},
        {LauncherProgressState(TBPF_NOPROGRESS), -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.progress);
        EXPECT_EQ(c.properties.value(QStringLiteral("progress-visible")).toBool(), c.visible);
        // The key must be absent, not merely zero.
        if (c.progress < 0) {
            EXPECT_FALSE(c.properties.contains(QStringLiteral("progress")));
        } else {
            EXPECT_DOUBLE_EQ(c.properties.value(QStringLiteral("progress")).toDouble(), c.progress);
        }
    }
    EXPECT_EQ(LauncherAppUri(), QStringLiteral("application://tessaroll.desktop"));
}
