#include "jobs/JobSteps.h"

#include <cstdio>
#include <stdexcept>

#include "jobs/ChunkEngine.h"
#include "platform/platform_ext.h"

namespace jobsteps {

namespace {

void RequireSameDisk(char letter, const std::string& identity) {
    if (!identity.empty() && !IsSameDisk(letter, identity)) {
        throw JobFailure("The medium has changed",
                         std::string(1, letter) +
                             ": now names another disk than the one that was chosen; nothing "
                             "was written");
    }
}

class UnbufferedDrive : public RawDiskBase {
  public:
    UnbufferedDrive(int number, DWORD sectorBytes) {
        char path[32];
        std::snprintf(path, sizeof path, "\\\\.\\PhysicalDrive%d", number);
        HANDLE opened = CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_NO_BUFFERING | FILE_FLAG_WRITE_THROUGH, nullptr);
        if (opened == INVALID_HANDLE_VALUE) {
            ReportLastError();
            opened = nullptr;
        }
        handle = opened;
        sectorSize = sectorBytes;
    }
    ~UnbufferedDrive() override {
        if (handle != nullptr)
            CloseHandle(handle);
    }
    std::uint64_t GetSectorCount() override { return 0; }
    bool IsOpen() override { return handle != nullptr; }
};

}  // namespace

std::unique_ptr<RawDiskBase> OpenUnbuffered(Disk& medium) {
    ClearReportedError();
    int number = GetDeviceNumber(medium.letter);
    auto drive = std::make_unique<UnbufferedDrive>(number, medium.sectorSize);
    if (number < 0 || !drive->IsOpen())
        throw JobFailure("Failed to open the medium for the capacity probe", LastReportedError());
    return drive;
}

bool ProbeBeforeWriting(ChunkEngine& engine, Disk& medium, std::uint64_t sectors) {
    std::unique_ptr<RawDiskBase> direct = OpenUnbuffered(medium);
    ProbeFindings findings;
    if (!engine.Probe(*direct, sectors, ProbeDepth::Quick, &findings))
        return false;
    if (!findings.Genuine())
        throw JobFailure(CounterfeitText(findings));
    return true;
}

void CheckMediumBeforeOpening(char letter, const std::string& identity) {
    RequireSameDisk(letter, identity);
    std::string who;
    if (IsMediumInUse(letter, &who))
        throw JobFailure("The medium is in use", who);
}

void CheckStillTheChosenDisk(char letter, const std::string& identity) {
    RequireSameDisk(letter, identity);
}

void LockAndDismount(Disk& medium) {
    DWORD returned = 0;
    if (!DeviceIoControl(medium.volumeHandle, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned,
                         nullptr)) {
        ReportLastError();
    }
    ClearReportedError();
    if (!DeviceIoControl(medium.volumeHandle, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0,
                         &returned, nullptr)) {
        ReportLastError();
        throw JobFailure("Failed to unmount the volume", LastReportedError());
    }
}

std::uint64_t RequireSectorCount(Disk& medium) {
    ClearReportedError();
    std::uint64_t sectors = medium.GetSectorCount();
    if (sectors == 0) {
        std::string cause = LastReportedError();
        throw JobFailure("Failed to get the disk size",
                         cause.empty() ? "the medium reports no sectors" : cause);
    }
    return sectors;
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
