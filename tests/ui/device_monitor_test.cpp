// Kernel block-device actions as device-change event types.
#include <gtest/gtest.h>

#include "ui/DeviceMonitor.h"

// Three actions map to a type of their own. The others, real kernel actions such as bind among
// them, give 0, which stands for no event.
TEST(DeviceChangeType, AddRemoveAndChangeRefreshNothingElseDoes) {
    struct Case {
        const char* action;
        WPARAM type;
    };
    const Case cases[] = {
        {"add", DBT_DEVICEARRIVAL},
        {"remove", DBT_DEVICEREMOVECOMPLETE},
        {"change", DBT_DEVNODES_CHANGED},
        {"move", 0},
        {"online", 0},
        {"offline", 0},
        {"bind", 0},
        {"unbind", 0},
        {"", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DeviceChangeTypeFor(c.action), c.type) << c.action;
}
