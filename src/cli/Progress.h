// What the command line shows of a running job.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// One line of --progress=json, a JSON object on a line of its own:
// {"v":1,"type":"progress","medium":"E","phase":"write","done":123,"total":456,"bytesPerSecond":7.5e6}
// `phase` is "probe", "check", or the job's own word for moving its data ("write", "backup",
// "wipe", "clone"). A protocol version, `v`, leads every object.
std::string ProgressJson(char medium, const std::string& phase, const ProgressSnapshot& p);

// How a job ended for one medium, as the CLI tells it.
enum class MediumResult {
    Verified,     // finished, and its check proved it
    Unchecked,    // finished, not checked (--no-verify), or checked only through a cache
    Genuine,      // a probe found the medium holds what it claims
    Counterfeit,  // a probe found it holds less
    Failed,       // failed after something was written
    Refused,      // refused, or failed before anything was written
    Cancelled,
};

// The end of one medium on --progress=json:
// {"v":1,"type":"end","medium":"E","result":"failed","text":"…","state":"…","misreadBlocks":0}
std::string EndJson(char medium, MediumResult result, const std::string& text,
                    const std::string& state, std::uint32_t misreadBlocks);
// The same for a probe, with what the medium claims and what it was found to hold (bytes).
std::string ProbeEndJson(char medium, MediumResult result, const std::string& text,
                         std::uint64_t claimedBytes, std::uint64_t realBytes);

// The exit code of a job from how it ended on each of its media: 0 when every medium was
// verified (or, for probe, holds what it claims); otherwise 1 when any medium failed after it
// was written, or was found counterfeit; 2 when nothing was written anywhere. A cancel is told by
// the caller (130, 143, 129).
int ExitCodeOf(const std::vector<MediumResult>& results);
