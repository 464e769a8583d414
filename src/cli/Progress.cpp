#include "cli/Progress.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

constexpr double MB = 1024.0 * 1024.0;

int Percent(const ProgressSnapshot& p) {
    if (p.totalBytes == 0)
        return 100;
    return static_cast<int>(std::min<std::uint64_t>(100, p.doneBytes * 100 / p.totalBytes));
}

std::string TimeLeft(const ProgressSnapshot& p) {
    double rate = MegabytesPerSecond(p) * MB;
    if (rate <= 0 || p.doneBytes >= p.totalBytes)
        return "";
    auto seconds = static_cast<long long>((p.totalBytes - p.doneBytes) / rate + 0.5);
    char text[32];
    if (seconds >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld left", seconds / 3600,
                      seconds / 60 % 60, seconds % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld left", seconds / 60, seconds % 60);
    }
    return text;
}

}  // namespace

double MegabytesPerSecond(const ProgressSnapshot& p) {
    const std::uint64_t done = p.doneBytes - std::min(p.startBytes, p.doneBytes);
    return p.seconds > 0 ? static_cast<double>(done) / MB / p.seconds : 0.0;
}

std::string ProgressBarLine(const ProgressSnapshot& p, int width) {
    char tail[64];
    std::snprintf(tail, sizeof tail, " %3d%%  %.1f MB/s  %s", Percent(p), MegabytesPerSecond(p),
                  TimeLeft(p).c_str());
    std::string text = tail;
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    int barWidth = std::min(width - static_cast<int>(text.size()) - 2, 50);
    if (barWidth < 5)
        return text.substr(text.find_first_not_of(' '));
    int filled = static_cast<int>(static_cast<long long>(barWidth) * Percent(p) / 100);
    return "[" + std::string(filled, '#') + std::string(barWidth - filled, '.') + "]" + text;
}

std::string ProgressLogLine(const ProgressSnapshot& p) {
    char text[128];
    std::snprintf(text, sizeof text, "%d%% (%.1f MB of %.1f MB), %.1f MB/s", Percent(p),
                  p.doneBytes / MB, p.totalBytes / MB, MegabytesPerSecond(p));
    return text;
}

std::string SummaryLine(const ProgressSnapshot& p) {
    const std::string before =
        p.startBytes > 0 ? " (" + std::to_string(p.startBytes) + " of them while writing)" : "";
    char text[160];
    std::snprintf(text, sizeof text, "%llu bytes%s in %.1f s, %.1f MB/s",
                  static_cast<unsigned long long>(p.doneBytes), before.c_str(), p.seconds,
                  MegabytesPerSecond(p));
    return text;
}
