#include "jobs/ProgressInfo.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "jobs/Jobs.h"

HWND g_hProgressWnd = nullptr;

void PostProgress(std::shared_ptr<Brennwick::stProgressInfo> info) {
    auto* copy = new std::shared_ptr<Brennwick::stProgressInfo>(std::move(info));
    // When the window is gone nobody will ever delete the copy, so it is released here.
    if (!PostMessageW(g_hProgressWnd, WM_JOB_PROGRESS, 0, reinterpret_cast<LPARAM>(copy))) {
        delete copy;
    }
}

namespace {

std::mutex g_jobsMutex;
std::condition_variable g_jobsEnded;
int g_jobsRunning = 0;
std::atomic<bool> g_cancelAll{false};

// Starts `job` on a detached thread that counts as running until the job has returned, its
// clean-up included.
template <typename Job>
void Launch(Job job) {
    {
        std::lock_guard<std::mutex> lock(g_jobsMutex);
        ++g_jobsRunning;
    }
    auto run = [job = std::move(job)] {
        job();
        std::lock_guard<std::mutex> lock(g_jobsMutex);
        --g_jobsRunning;
        g_jobsEnded.notify_all();
    };
    try {
        std::thread(std::move(run)).detach();
    } catch (...) {
        std::lock_guard<std::mutex> lock(g_jobsMutex);
        --g_jobsRunning;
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
    std::unique_lock<std::mutex> lock(g_jobsMutex);
    return g_jobsEnded.wait_for(lock, timeout, [] { return g_jobsRunning == 0; });
}

void StartWriteImage(const std::string& imagePath, char driveLetter, const JobOptions& options) {
    Launch([=] { WriteImage(imagePath, driveLetter, PostProgress, options); });
}

void StartBackupDisk(char driveLetter, const std::string& imagePath, const JobOptions& options) {
    Launch([=] { BackupDisk(driveLetter, imagePath, PostProgress, options); });
}

void StartWipeDisk(char driveLetter, const JobOptions& options) {
    Launch([=] { WipeDisk(driveLetter, PostProgress, options); });
}
