// Runs one job in the foreground of the command line: progress on standard error, Ctrl-C as the
// cancel request, the outcome as exit code.
#pragma once

#include <string>

enum class JobKind { Write, Backup, Wipe };

struct JobRequest {
    JobKind kind;
    char letter;
    std::string imagePath;  // write: source; backup: target
};

constexpr int ExitFinished = 0;
constexpr int ExitFailed = 1;
constexpr int ExitRefused = 2;
constexpr int ExitCancelled = 130;

int RunJob(const JobRequest& request);
