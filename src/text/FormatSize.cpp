#include "text/FormatSize.h"

#include <cstdio>

std::string FormatSize(std::int64_t bytes) {
    static const char* const units[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
    double v = static_cast<double>(bytes);
    int i = 0;
    while (v > 1024.0 && i < 8) {
        v *= 1.0 / 1024;
        ++i;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.*f %s", i, v, units[i]);
    return text;
}
