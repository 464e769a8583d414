// What the command line shows of a running job.
#pragma once

#include <cstdint>
#include <string>

struct ProgressSnapshot {
    std::uint64_t doneBytes = 0;
    std::uint64_t totalBytes = 0;
    double seconds = 0;  // since the job's start message
    // Of doneBytes, what was done before the phase began (a check that trailed the transfer):
    // the speed counts only what followed.
    std::uint64_t startBytes = 0;
};

// One terminal line: "[#####.....]  45%  512.3 MB/s  0:12 left" fitted to `width` columns.
std::string ProgressBarLine(const ProgressSnapshot& p, int width);

// A plain line for logs: "45% (460.8 MB of 1024.0 MB), 512.3 MB/s".
std::string ProgressLogLine(const ProgressSnapshot& p);

// The closing line: "1073741824 bytes in 2.1 s, 487.6 MB/s".
std::string SummaryLine(const ProgressSnapshot& p);

// MB/s with MB = 1024 * 1024 bytes, as the window shows speeds; 0 before any time has passed.
double MegabytesPerSecond(const ProgressSnapshot& p);
