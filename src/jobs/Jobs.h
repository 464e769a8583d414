// The three imaging jobs and their launchers.
#pragma once

#include <string>

#include "jobs/ProgressInfo.h"

// Jobs. With a callback they never throw; failures arrive as an error record. With an empty
// callback they report nothing and a failure leaves the function as an exception.
void WriteImage(const std::string& imagePath, char driveLetter, ProgressCallback callback);
void BackupDisk(char driveLetter, const std::string& imagePath, ProgressCallback callback);
void WipeDisk(char driveLetter, ProgressCallback callback);

// Launchers: start the job on a detached thread with PostProgress and return at once. They throw
// std::system_error when the thread cannot be created.
void StartWriteImage(const std::string& imagePath, char driveLetter);
void StartBackupDisk(char driveLetter, const std::string& imagePath);
void StartWipeDisk(char driveLetter);
