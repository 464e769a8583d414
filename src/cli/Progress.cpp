/*
 * Turns progress snapshots and the results of media into a bar, a log line, a summary, JSON lines
 * and an exit code. Nothing here prints or keeps state: callers pass values in and get a string or
 * number back. The human-readable lines and the progress JSON share one rate calculation, so they
 * agree on speed, and the probe's end line is built from the ordinary end line.
 */
#include "cli/Progress.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace {

constexpr double MB = 1024.0 * 1024.0;

// Rounds down, so 999 of 1000 bytes is still 99; 100 appears only when all bytes are done or there
// were none to do, which also avoids dividing by zero.
int Percent(const ProgressSnapshot& p) {
    if (p.totalBytes == 0)
        return 100;
    return static_cast<int>(std::min<std::uint64_t>(100, p.doneBytes * 100 / p.totalBytes));
}

// Empty when no rate is known yet or nothing remains; the second test also keeps the unsigned
// subtraction below from wrapping.
std::string TimeLeft(const ProgressSnapshot& p) {
    double rate = MegabytesPerSecond(p) * MB;
    if (rate <= 0 || p.doneBytes >= p.totalBytes)
        return "";
    // Adding 0.5 rounds to the nearest second; 3725 seconds then reads "1:02:05 left", 65 seconds
    // "1:05 left".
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
    // Bytes up to startBytes don't count towards the rate: 300 MB done with 100 MB at the start,
    // in 10 s, gives 20 MB/s. The min keeps the difference at zero if startBytes is the larger.
    const std::uint64_t done = p.doneBytes - std::min(p.startBytes, p.doneBytes);
    return p.seconds > 0 ? static_cast<double>(done) / MB / p.seconds : 0.0;
}

std::string ProgressBarLine(const ProgressSnapshot& p, int width) {
    char tail[64];
    std::snprintf(tail, sizeof tail, " %3d%%  %.1f MB/s  %s", Percent(p), MegabytesPerSecond(p),
                  TimeLeft(p).c_str());
    std::string text = tail;
    // Without a time left the format ends in spaces, which would take width from the bar.
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    // The 2 is for the brackets. At width 40, a 27-character tail leaves 11 cells, of which 50%
    // fills 5.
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
    // The byte count includes startBytes but the rate does not, so the line names them to explain
    // the difference.
    const std::string before =
        p.startBytes > 0 ? " (" + std::to_string(p.startBytes) + " of them while writing)" : "";
    char text[160];
    std::snprintf(text, sizeof text, "%llu bytes%s in %.1f s, %.1f MB/s",
                  static_cast<unsigned long long>(p.doneBytes), before.c_str(), p.seconds,
                  MegabytesPerSecond(p));
    return text;
}

std::string ProgressJson(char medium, const std::string& phase, const ProgressSnapshot& p) {
    const nlohmann::json line = {
        {"v", 1},
        {"type", "progress"},
        {"medium", std::string(1, medium)},
        {"phase", phase},
        {"done", p.doneBytes},
        {"total", p.totalBytes},
        {"bytesPerSecond", MegabytesPerSecond(p) * MB},
    };
    return line.dump();
}

namespace {

const char* ResultWord(MediumResult result) {
    switch (result) {
        case MediumResult::Verified:
            return "verified";
        case MediumResult::Unchecked:
            return "finished";
        case MediumResult::Genuine:
            return "genuine";
        case MediumResult::Counterfeit:
            return "counterfeit";
        case MediumResult::Failed:
            return "failed";
        case MediumResult::Refused:
            return "refused";
        case MediumResult::Cancelled:
            return "cancelled";
    }
    // Reached only by a value outside the enumerators; the switch has no default.
    return "";
}

}  // namespace

std::string EndJson(char medium, MediumResult result, const std::string& text,
                    const std::string& state, std::uint32_t misreadBlocks) {
    nlohmann::json line = {
        {"v", 1},
        {"type", "end"},
        {"medium", std::string(1, medium)},
        {"result", ResultWord(result)},
        {"misreadBlocks", misreadBlocks},
    };
    if (!text.empty())
        line["text"] = text;
    if (!state.empty())
        line["state"] = state;
    // Texts name files and labels as they are: a byte that is no UTF-8 must not end the line.
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ProbeEndJson(char medium, MediumResult result, const std::string& text,
                         std::uint64_t claimedBytes, std::uint64_t realBytes) {
    // Parsing back is possible because EndJson replaces invalid UTF-8 and so returns valid JSON.
    nlohmann::json line = nlohmann::json::parse(EndJson(medium, result, text, {}, 0));
    line.erase("misreadBlocks");
    line["claimedBytes"] = claimedBytes;
    line["realBytes"] = realBytes;
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int ExitCodeOf(const std::vector<MediumResult>& results) {
    bool anyWritten = false;
    bool allWell = !results.empty();
    for (MediumResult result : results) {
        switch (result) {
            case MediumResult::Verified:
            case MediumResult::Unchecked:
            case MediumResult::Genuine:
                break;
            case MediumResult::Counterfeit:
            case MediumResult::Failed:
            case MediumResult::Cancelled:
                anyWritten = true;
                allWell = false;
                break;
            case MediumResult::Refused:
                allWell = false;
                break;
        }
    }
    // Failed, counterfeit or cancelled outranks refused: {Refused, Failed} gives 1, {Verified,
    // Refused} gives 2, as does an empty list.
    return allWell ? 0 : anyWritten ? 1 : 2;
}
