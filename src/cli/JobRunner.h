// Runs one job in the foreground of the command line: progress on standard error, Ctrl-C as the
// cancel request, the outcome as exit code.
#pragma once

#include <string>

enum class JobKind { Write, Backup, Wipe, Probe };

struct JobRequest {
    JobKind kind = JobKind::Write;
    char letter = 0;
    std::string imagePath;  // write: source; backup: target
    bool verify = true;     // read the target back after the job and compare
    bool probe = true;      // write: probe the medium's capacity first
    std::string identity;   // the disk the user named (GetDiskIdentity); checked by the job too
    std::string blockMap;   // write: the image's block map, or empty
};

constexpr int ExitFinished = 0;
constexpr int ExitFailed = 1;  // also: a probed medium holds less than it claims
constexpr int ExitRefused = 2;
constexpr int ExitCancelled = 130;

int RunJob(const JobRequest& request);
