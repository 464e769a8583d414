// The three imaging jobs and their launchers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "jobs/ProgressInfo.h"

// How a job is run beyond what the design's jobs take.
struct JobOptions {
    // Read the target back after the flush and compare it with what was moved.
    bool verify = true;
    // GetDiskIdentity of the medium when the user chose it; when set, a letter that names
    // another disk by the time the job opens it ends the job before anything is touched.
    std::string diskIdentity;
    // Write job: a bmaptool block map of the image. Only its ranges are written (and checked);
    // the rest of the medium keeps what it holds. Empty: the whole image is written.
    std::string blockMap;
    // Before writing: a quick capacity probe, and a medium that holds less than it claims fails
    // the job before the image is written.
    bool probe = false;
    // Wipe: after the wipe and its check, lay out a new partition table and an empty file system
    // on the medium, as FormatDisk does; false leaves the wipe's pattern only.
    bool format = true;
    // Wipe and format: the file system, "fat32" or "exfat" (empty: the medium's size decides, as
    // SD cards ship: FAT up to 32 GiB, exFAT above), and the volume label (UTF-8; empty: none).
    std::string fileSystem;
    std::string label;
    // Write: the name that decides how the image is read (see OpenImageFile) and that texts show,
    // when the image's path carries none (a descriptor's /proc/self/fd/N). Empty: the path's.
    std::string imageName;
    // Back-up: a file the caller has made already (a descriptor's /proc/self/fd/N), and the
    // largest file its file system holds. The job writes and checks the back-up there and leaves
    // naming it to the caller; the image path is then only the name the back-up will get, which
    // decides its format. Empty: the job makes its own part file beside the image path.
    std::string backupFile;
    std::uint64_t backupFileLimit = UINT64_MAX;
};

// A medium as the user chose it: its drive letter, and GetDiskIdentity when it was chosen (empty:
// none was taken). A letter that names another disk by the time the job opens it ends the job
// for that medium before anything is touched.
struct ChosenMedium {
    char letter = 0;
    std::string identity;
};

// Jobs. With a callback they never throw; failures arrive as an error record. With an empty
// callback they report nothing and a failure leaves the function as an exception.
//
// A job with several media reports on one record per medium (its `letter` says which): the
// image is read and decoded once and written to all of them; a medium that fails is dropped with
// its own error record while the others go on. Before anything is written every medium is
// checked, locked, dismounted (and, for a write, probed); the same disk named twice, or a medium
// that holds the image file, refuses the whole job.
void WriteImage(const std::string& imagePath, const std::vector<ChosenMedium>& media,
                ProgressCallback callback, const JobOptions& options = {});
void WipeDisk(const std::vector<ChosenMedium>& media, ProgressCallback callback,
              const JobOptions& options = {});
void ProbeDisk(const std::vector<ChosenMedium>& media, ProgressCallback callback,
               const JobOptions& options = {});
// The quick set-up: on each medium, clears the signatures of what it held (its first and last MiB,
// the ends of every partition its old table named), lays out a new partition table with one
// partition and an empty file system (options.fileSystem, options.label), and reads all of that
// back. Seconds, whatever the medium's size. A file system the medium cannot hold, or a label it
// cannot take, refuses the job before anything is written.
void FormatDisk(const std::vector<ChosenMedium>& media, ProgressCallback callback,
                const JobOptions& options = {});

// Copies the whole `source` medium onto each of `targets`, reading it once; each target is
// checked against what was read from the source. The source is only read. A target smaller than
// the source is refused, unless what does not fit lies beyond the source's last partition (it is
// then left out).
void CloneDisk(const ChosenMedium& source, const std::vector<ChosenMedium>& targets,
               ProgressCallback callback, const JobOptions& options = {});

// The same with one medium, named by letter (options.diskIdentity its identity).
void WriteImage(const std::string& imagePath, char driveLetter, ProgressCallback callback,
                const JobOptions& options = {});
void BackupDisk(char driveLetter, const std::string& imagePath, ProgressCallback callback,
                const JobOptions& options = {});
void WipeDisk(char driveLetter, ProgressCallback callback, const JobOptions& options = {});
// Finds the capacity the medium really holds and leaves it as it was. The finished record
// carries claimedBytes and realBytes; a counterfeit medium is a finding, not a failure.
void ProbeDisk(char driveLetter, ProgressCallback callback, const JobOptions& options = {});

// Launchers: start the job on a detached thread with PostProgress and return at once. They throw
// std::system_error when the thread cannot be created.
void StartWriteImage(const std::string& imagePath, char driveLetter,
                     const JobOptions& options = {});
void StartBackupDisk(char driveLetter, const std::string& imagePath,
                     const JobOptions& options = {});
void StartWipeDisk(char driveLetter, const JobOptions& options = {});
void StartWriteImage(const std::string& imagePath, const std::vector<ChosenMedium>& media,
                     const JobOptions& options = {});
void StartWipeDisk(const std::vector<ChosenMedium>& media, const JobOptions& options = {});
void StartFormatDisk(const std::vector<ChosenMedium>& media, const JobOptions& options = {});

// Runs `job` on a detached thread that counts as a launched job (WaitForLaunchedJobs waits for
// it): for a launcher whose job runs elsewhere and is followed from here.
void LaunchJobThread(std::function<void()> job);

// For the end of the session: every job, running or still to start, stops at its next chunk as
// if its cancel had been pressed, and cleans up (an unfinished back-up is removed).
void CancelAllJobs();
bool AllJobsCancelled();
// Waits until every job the launchers started has returned; false when `timeout` passed first.
bool WaitForLaunchedJobs(std::chrono::milliseconds timeout);
