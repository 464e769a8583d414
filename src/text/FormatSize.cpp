/*
 * Both functions share one loop that scales the byte count as a double, and differ only in the
 * decimals they ask for.
 */
#include "text/FormatSize.h"

#include <cstdio>

namespace {

// Formats `bytes` in its unit, with `decimals(unit index)` decimals.
template <typename Decimals>
std::string Format(std::int64_t bytes, Decimals decimals) {
    static const char* const units[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
    double v = static_cast<double>(bytes);
    int i = 0;
    // Exactly 1024 stays "1024 B", while 1536 becomes 1.5 with index 1; negative counts are never
    // scaled.
    while (v > 1024.0 && i < 8) {
        v *= 1.0 / 1024;
        ++i;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.*f %s", decimals(i), v, units[i]);
    return text;
}

}  // namespace

std::string FormatSize(std::int64_t bytes) {
    return Format(bytes, [](int unit) { return unit; });
}

std::string FormatSizeRounded(std::int64_t bytes) {
    return Format(bytes, [](int unit) { return unit == 0 ? 0 : 2; });
}
