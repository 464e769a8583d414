#include "jobs/ProgressInfo.h"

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

void StartWriteImage(const std::string& imagePath, char driveLetter, const JobOptions& options) {
    std::thread(WriteImage, imagePath, driveLetter, PostProgress, options).detach();
}

void StartBackupDisk(char driveLetter, const std::string& imagePath, const JobOptions& options) {
    std::thread(BackupDisk, driveLetter, imagePath, PostProgress, options).detach();
}

void StartWipeDisk(char driveLetter, const JobOptions& options) {
    std::thread(WipeDisk, driveLetter, PostProgress, options).detach();
}
