#include "jobs/JobSteps.h"

#include <stdexcept>

namespace jobsteps {

void LockAndDismount(Disk& medium) {
    DWORD returned = 0;
    if (!DeviceIoControl(medium.volumeHandle, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned,
                         nullptr)) {
        ReportLastError();
    }
    if (!DeviceIoControl(medium.volumeHandle, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0,
                         &returned, nullptr)) {
        ReportLastError();
        throw std::runtime_error("Failed to unmount the volume");
    }
}

std::shared_ptr<Brennwick::stProgressInfo> StartRecord(std::uint64_t totalSectors,
                                                       std::uint32_t sectorSize) {
    auto record = std::make_shared<Brennwick::stProgressInfo>();
    record->finished = false;
    record->sectorSize = sectorSize;
    record->totalSectors = totalSectors;
    record->currentSector = 0;
    record->lastSampleSector = 0;
    record->lastSampleTime = std::chrono::system_clock::now();
    record->cancel = false;
    return record;
}

void ReportFailure(ProgressCallback callback) {
    if (!callback)
        std::rethrow_exception(std::current_exception());
    auto failure = std::make_shared<Brennwick::stProgressInfo>();
    failure->error = std::current_exception();
    callback(failure);
}

}  // namespace jobsteps
