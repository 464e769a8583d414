/*
 * Posts job reports to the progress window, words what a stopped job left on its medium, and runs
 * jobs on detached threads. A launcher copies its arguments into a closure for Launch, which
 * counts the job in the shared JobsState until it returns; WaitForLaunchedJobs sleeps on that
 * count. Cancelling goes through a separate flag, so ending a session takes CancelAllJobs first
 * and the wait after it.
 */
#include "jobs/ProgressInfo.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "jobs/Jobs.h"

HWND g_hProgressWnd = nullptr;

void PostProgress(std::shared_ptr<Brennwick::stProgressInfo> info) {
    // A message carries only a pointer-sized value, so the shared_ptr itself goes on the heap;
    // that copy keeps the record alive until the receiver deletes it.
    auto* copy = new std::shared_ptr<Brennwick::stProgressInfo>(std::move(info));
    // When the window is gone nobody will ever delete the copy, so it is released here.
    if (!PostMessageW(g_hProgressWnd, WM_JOB_PROGRESS, 0, reinterpret_cast<LPARAM>(copy))) {
        delete copy;
    }
}

std::string MediumStateText(const Brennwick::stProgressInfo& record, MediumWork work) {
    if (work == MediumWork::None)
        return {};
    if (!record.mediumChanged)
        return "the medium was not changed";
    // Tested before the amounts below, which would otherwise speak of the first 0.0 MB; once
    // mediumDoneBytes is above zero, the amount is reported instead.
    if (record.probeBlocksLeft > 0 && record.mediumDoneBytes == 0) {
        const std::uint32_t left = record.probeBlocksLeft;
        return "the medium was changed: " + std::to_string(left) + " test block" +
               (left == 1 ? "" : "s") +
               " of the capacity probe could not be put back; it must be written again or wiped";
    }
    // Rounded down: never more than the medium holds.
    const std::uint64_t tenths = record.mediumDoneBytes.load() * 10 / (1024 * 1024);
    // One MB is 1024 * 1024 bytes here, and only amounts below 10 MB show a decimal: 1,572,864
    // bytes give 15 tenths and "1.5 MB", while 109 tenths give "10 MB".
    char amount[64];
    if (tenths < 100)
        std::snprintf(amount, sizeof amount, "%llu.%llu MB",
                      static_cast<unsigned long long>(tenths / 10),
                      static_cast<unsigned long long>(tenths % 10));
    else
        std::snprintf(amount, sizeof amount, "%llu MB",
                      static_cast<unsigned long long>(tenths / 10));
    if (work == MediumWork::Format)
        return "the medium was partly set up: what it held is cleared, and its new partition "
               "table and file system may be incomplete; it must be set up again or wiped";
    // A wipe that got to its set-up had wiped and checked the whole medium first.
    if (work == MediumWork::Wipe && record.phase == Brennwick::PhaseFormat)
        return "the medium was wiped, but its new partition table and file system may be "
               "incomplete; it must be set up again";
    if (work == MediumWork::Wipe)
        return std::string("the medium was partly overwritten: its first ") + amount +
               " were wiped, the rest may still hold its old data";
    return std::string("the medium was partly overwritten: it holds the first ") + amount +
           " of the image and must be written again or wiped";
}

namespace {

// Never destroyed: a detached job's thread may still be signalling the end of its job while the
// process exits and runs the destructors of its globals.
struct JobsState {
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
};
JobsState& Jobs() {
    static JobsState* const state = new JobsState;
    return *state;
}
std::atomic<bool> g_cancelAll{false};

// Starts `job` on a detached thread that counts as running until the job has returned, its
// clean-up included.
template <typename Job>
void Launch(Job job) {
    {
        // Counted before the thread exists, so a wait begun right after the launch cannot find
        // zero while the job has yet to start.
        std::lock_guard<std::mutex> lock(Jobs().mutex);
        ++Jobs().running;
    }
    auto run = [job = std::move(job)] {
        job();
        JobsState& jobs = Jobs();
        std::lock_guard<std::mutex> lock(jobs.mutex);
        --jobs.running;
        jobs.ended.notify_all();
    };
    try {
        std::thread(std::move(run)).detach();
    } catch (...) {
        // No thread will lower the count for this job, so it is taken back here; otherwise every
        // later wait would run into its timeout.
        std::lock_guard<std::mutex> lock(Jobs().mutex);
        --Jobs().running;
        throw;
    }
}

}  // namespace

void CancelAllJobs() {
    g_cancelAll = true;
}

bool AllJobsCancelled() {
    return g_cancelAll;
}

bool WaitForLaunchedJobs(std::chrono::milliseconds timeout) {
    JobsState& jobs = Jobs();
    std::unique_lock<std::mutex> lock(jobs.mutex);
    // The count is tested before sleeping, so with nothing running this returns true at once, and
    // a wake-up while other jobs still run goes back to waiting.
    return jobs.ended.wait_for(lock, timeout, [&jobs] { return jobs.running == 0; });
}

// `job` must not be empty or let an exception out: nothing on the detached thread catches it, and
// std::terminate would end the process.
void LaunchJobThread(std::function<void()> job) {
    Launch(std::move(job));
}

void StartWriteImage(const std::string& imagePath, char driveLetter, const JobOptions& options) {
    // Captured by value, because the job outlives this call and the references it was given.
    Launch([=] { WriteImage(imagePath, driveLetter, PostProgress, options); });
}

void StartBackupDisk(char driveLetter, const std::string& imagePath, const JobOptions& options) {
    Launch([=] { BackupDisk(driveLetter, imagePath, PostProgress, options); });
}

void StartWipeDisk(char driveLetter, const JobOptions& options) {
    Launch([=] { WipeDisk(driveLetter, PostProgress, options); });
}

void StartWriteImage(const std::string& imagePath, const std::vector<ChosenMedium>& media,
                     const JobOptions& options) {
    Launch([=] { WriteImage(imagePath, media, PostProgress, options); });
}

void StartWipeDisk(const std::vector<ChosenMedium>& media, const JobOptions& options) {
    Launch([=] { WipeDisk(media, PostProgress, options); });
}

void StartFormatDisk(const std::vector<ChosenMedium>& media, const JobOptions& options) {
    Launch([=] { FormatDisk(media, PostProgress, options); });
}
