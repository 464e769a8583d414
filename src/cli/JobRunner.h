// Runs one job in the foreground of the command line: progress on standard error (or as JSON lines
// on standard output), Ctrl-C as the cancel request, the outcome as exit code.
#pragma once

#include <string>
#include <vector>

#include "jobs/Jobs.h"

enum class JobKind { Write, Backup, Wipe, Probe, Clone, Format };

struct JobRequest {
    JobKind kind = JobKind::Write;
    // The media the job writes (write, wipe, clone), probes, or backs up (backup: one), each with
    // the identity it had when it was named; the job checks it again before touching it.
    std::vector<ChosenMedium> media;
    ChosenMedium source;    // clone: the medium copied
    std::string imagePath;  // write: source; backup: target
    bool verify = true;     // read the targets back after the job and compare
    bool probe = true;      // write: probe each medium's capacity first
    std::string blockMap;   // write: the image's block map, or empty
    // Wipe: lay out a partition table and file system after the wipe. Wipe and format: the file
    // system ("fat32", "exfat"; empty: by the medium's size) and the volume label.
    bool format = true;
    std::string fileSystem;
    std::string label;
    // Progress as one JSON object per line on standard output, for scripts and provisioning
    // tools, instead of a bar or log lines on standard error.
    bool jsonProgress = false;
};

constexpr int ExitFinished = 0;
constexpr int ExitFailed = 1;  // also: a probed medium holds less than it claims
constexpr int ExitRefused = 2;
constexpr int ExitCancelled = 130;

int RunJob(const JobRequest& request);
