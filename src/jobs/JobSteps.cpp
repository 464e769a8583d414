/*
 * Holds the steps a job goes through around its actual transfer: checking that a medium is still
 * the chosen one, opening, locking and sizing it, telling a lost medium from a damaged one, and
 * reporting how each medium ended. Control starts in RunJobBody, which makes one record per letter
 * and hands them to the job's body; the opening steps then pair media and records by index. A
 * medium that fails among several is marked on its record and its disk pointer is left null, so
 * later steps skip it. The catch-all steps work on the exception in flight.
 */
#include "jobs/JobSteps.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "jobs/ChunkEngine.h"
#include "platform/platform_ext.h"
#include "text/Escape.h"

namespace jobsteps {

namespace {

// Serves both the check before opening and the one after the dismount. An empty identity passes
// without any comparison.
void RequireSameDisk(char letter, const std::string& identity) {
    if (!identity.empty() && !IsSameDisk(letter, identity)) {
        throw JobRefusal("The medium has changed",
                         std::string(1, letter) +
                             ": now names another disk than the one that was chosen; nothing "
                             "was written");
    }
}

// A handle to the drive that bypasses the system's cache in both directions. Sector ranges are
// half-open: with 512-byte sectors, first 8 and end 16 move 4096 bytes at byte offset 4096. The
// object owns its handle and closes it when destroyed.
class UnbufferedDrive : public RawDiskBase {
  public:
    UnbufferedDrive(const std::string& path, DWORD sectorBytes) {
        HANDLE opened = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_NO_BUFFERING | FILE_FLAG_WRITE_THROUGH, nullptr);
        // A failed open is stored as null, not as INVALID_HANDLE_VALUE, so that IsOpen and the
        // destructor need to test for one value only. The error is reported here, at once, for the
        // opener to pick up as the cause.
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
    // The drive is not asked for its size here, so 0 says nothing about the medium's capacity.
    std::uint64_t GetSectorCount() override { return 0; }
    bool IsOpen() override { return handle != nullptr; }

    // Unbuffered transfers need buffers aligned to the sector (Windows refuses others): they go
    // through an aligned buffer of the drive's own.
    std::unique_ptr<BYTE[]> ReadSectors(std::uint64_t first, std::uint64_t end) override {
        const DWORD bytes = static_cast<DWORD>((end - first) * sectorSize);
        BYTE* aligned = Aligned(bytes);
        DWORD read = 0;
        if (!Position(first) || !ReadFile(handle, aligned, bytes, &read, nullptr)) {
            ReportLastError();
            return nullptr;
        }
        // A read that succeeds but comes back short sets no error of its own, so one is set to
        // give the failure a cause. Part of a range is never handed out: 512 bytes read of 4096
        // asked is a failure.
        if (read < bytes) {
            SetLastError(ERROR_HANDLE_EOF);
            ReportLastError();
            return nullptr;
        }
        // The caller gets its own copy, because the aligned buffer is overwritten by the next
        // transfer.
        std::unique_ptr<BYTE[]> out(new BYTE[bytes]);
        std::memcpy(out.get(), aligned, bytes);
        lastYield_ = end - first;
        return out;
    }

    bool WriteSectors(const BYTE* buffer, std::uint64_t first, std::uint64_t end) override {
        const DWORD bytes = static_cast<DWORD>((end - first) * sectorSize);
        BYTE* aligned = Aligned(bytes);
        std::memcpy(aligned, buffer, bytes);
        DWORD written = 0;
        if (!Position(first) || !WriteFile(handle, aligned, bytes, &written, nullptr)) {
            ReportLastError();
            return false;
        }
        return true;
    }

  private:
    // Returns the first 4096-byte boundary inside the scratch buffer, which is kept 4096 bytes
    // larger than the transfer to leave room for the shift. An address 16 past a boundary moves on
    // by 4080; one already on a boundary gives 4096 % 4096 and stays. The pointer holds only until
    // the next call, since a larger request may move the buffer.
    BYTE* Aligned(std::size_t bytes) {
        constexpr std::size_t alignment = 4096;
        if (scratch_.size() < bytes + alignment)
            scratch_.resize(bytes + alignment);
        auto at = reinterpret_cast<std::uintptr_t>(scratch_.data());
        return scratch_.data() + (alignment - at % alignment) % alignment;
    }

    // Splits the byte offset into the two 32-bit halves SetFilePointer takes. Sector 10,000,000 of
    // 512 bytes lies at 5,120,000,000, which gives a high part of 1 and a low part of 825,032,704.
    bool Position(std::uint64_t first) {
        const std::uint64_t offset = first * sectorSize;
        LONG high = static_cast<LONG>(offset >> 32);
        SetLastError(ERROR_SUCCESS);  // the low part may look like the failure value
        return SetFilePointer(handle, static_cast<LONG>(offset & 0xFFFFFFFFu), &high, FILE_BEGIN) !=
                   INVALID_SET_FILE_POINTER ||
               GetLastError() == ERROR_SUCCESS;
    }

    std::vector<BYTE> scratch_;
};

}  // namespace

// Earlier errors are cleared first, so that a cause found after a null result belongs to this
// attempt.
std::unique_ptr<RawDiskBase> TryOpenUnbuffered(Disk& medium) {
    ClearReportedError();
    int number = GetDeviceNumber(medium.letter);
    if (number < 0)
        return nullptr;
    // The path the medium's own sectors went through (the volume where that is the whole disk).
    auto drive = std::make_unique<UnbufferedDrive>(GetPhysicalDrivePath(medium.letter, number),
                                                   medium.sectorSize);
    if (!drive->IsOpen())
        return nullptr;
    return drive;
}

std::unique_ptr<RawDiskBase> OpenUnbuffered(Disk& medium) {
    std::unique_ptr<RawDiskBase> drive = TryOpenUnbuffered(medium);
    // The cause is the one TryOpenUnbuffered left behind, so nothing may clear the reported error
    // in between.
    if (!drive)
        throw JobFailure("Failed to open the medium for the capacity probe", LastReportedError());
    return drive;
}

bool MediumAnswers(char letter, std::uint32_t sectorSize) {
    // Asked quietly: the failure that made the job ask has been told already.
    const int number = GetDeviceNumber(letter);
    if (number < 0)
        return false;
    HANDLE drive = CreateFileA(GetPhysicalDrivePath(letter, number).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_NO_BUFFERING, nullptr);
    if (drive == INVALID_HANDLE_VALUE)
        return false;
    // 4 KiB from the start is whole sectors on any medium, and enough to tell one that answers
    // from one that is gone. A medium that answers with a data error (a bad sector, a checksum)
    // is there; one that is not ready, gone, or fails as a device is not.
    const DWORD bytes = std::max<DWORD>(4096, sectorSize);
    // The extra 4096 bytes let the start be moved up to a sector-aligned address, which an
    // unbuffered read needs.
    std::vector<BYTE> buffer(bytes + 4096);
    BYTE* aligned =
        buffer.data() + (4096 - reinterpret_cast<std::uintptr_t>(buffer.data()) % 4096) % 4096;
    DWORD read = 0;
    LONG high = 0;
    SetLastError(ERROR_SUCCESS);
    const bool ok = SetFilePointer(drive, 0, &high, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
                    ReadFile(drive, aligned, bytes, &read, nullptr);
    // The error is taken before CloseHandle, which could replace it.
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    CloseHandle(drive);
    switch (error) {
        case ERROR_NOT_READY:
        case ERROR_DEV_NOT_EXIST:
        case ERROR_IO_DEVICE:
        case ERROR_GEN_FAILURE:
        case ERROR_NO_MEDIA_IN_DRIVE:
        case ERROR_FILE_NOT_FOUND:
        case ERROR_INVALID_HANDLE:
            return false;
        // Success lands here too, as does any error not listed above: a medium counts as lost only
        // on a listed code, or when its number or handle could not be had.
        default:
            return true;
    }
}

void CheckMediumBeforeOpening(char letter, const std::string& identity, bool writes) {
    // The identity comes first, so that the findings below are about the chosen disk and not about
    // one that took over its letter.
    RequireSameDisk(letter, identity);
    std::string who;
    if (IsMediumInUse(letter, &who))
        throw JobRefusal("The medium is in use", EscapeControls(who));
    DiskFacts facts;
    // Only a positive answer refuses the job; when the disk's facts cannot be had, the medium
    // passes this check.
    if (writes && GetDiskFacts(letter, &facts) && facts.readOnly)
        throw JobRefusal("The medium is write-protected");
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
    // Drops what a failed lock reported, so that the cause given below is the dismount's own.
    ClearReportedError();
    if (!DeviceIoControl(medium.volumeHandle, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0,
                         &returned, nullptr)) {
        // Saved before reporting, because later calls may change the thread's last error and the
        // choice between refusal and failure rests on it.
        const DWORD error = GetLastError();
        ReportLastError();
        // Another job or program holds the medium: nothing was touched, as with every refusal.
        if (error == ERROR_BUSY || error == ERROR_SHARING_VIOLATION)
            throw JobRefusal("Failed to unmount the volume", LastReportedError());
        throw JobFailure("Failed to unmount the volume", LastReportedError());
    }
}

std::uint64_t RequireSectorCount(Disk& medium) {
    // One answer for both figures: a sector size from an earlier query that failed (0) or from
    // another medium would size the chunks and the check wrongly.
    // Where a driver has no geometry query (wine's raw drives), the length or the last readable
    // sector stands in, as one answer too.
    ClearReportedError();
    std::uint64_t bytes = 0;
    DWORD sectorSize = 0;
    if (!medium.QuerySize(&bytes, &sectorSize)) {
        std::string cause = LastReportedError();
        throw JobFailure("Failed to get the disk size",
                         cause.empty() ? "the medium reports no sectors" : cause);
    }
    if (sectorSize == 0)
        throw JobFailure("Failed to get the disk size", "the medium reports a sector size of 0");
    // Whole sectors only, a remainder is dropped: 1,000,000 bytes at 4096 each give 244 sectors.
    // Fewer bytes than one sector give 0, which fails below.
    const std::uint64_t sectors = bytes / sectorSize;
    if (sectors == 0)
        throw JobFailure("Failed to get the disk size", "the medium reports no sectors");
    // Set only once both figures have passed, so a failure leaves the medium's earlier value in
    // place.
    medium.sectorSize = sectorSize;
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

void ReportFailure(ProgressCallback callback, const Brennwick::stProgressInfo* state) {
    if (!callback)
        std::rethrow_exception(std::current_exception());
    // The error goes out on a fresh record, so the job's own record is not changed by the report.
    // Fields not copied here keep their defaults, and with a null state that is all of them but
    // the error.
    auto failure = std::make_shared<Brennwick::stProgressInfo>();
    failure->error = std::current_exception();
    if (state != nullptr) {
        failure->letter = state->letter;
        failure->touched = state->touched.load();
        failure->mediumChanged = state->mediumChanged.load();
        failure->mediumDoneBytes = state->mediumDoneBytes.load();
        failure->probeBlocksLeft = state->probeBlocksLeft.load();
        failure->phase = state->phase.load();
    }
    callback(failure);
}

void FailMedium(ProgressCallback callback,
                const std::shared_ptr<Brennwick::stProgressInfo>& record) {
    // Marked before anything is reported: OpenMediaForWriting passes over a failed record, and
    // RunJobBody gives it no second ending.
    record->failed = true;
    if (!callback) {
        record->error = std::current_exception();
        return;
    }
    ReportFailure(callback, record.get());
}

void RequireDistinctMedia(const std::vector<char>& letters) {
    for (std::size_t i = 0; i < letters.size(); ++i) {
        for (std::size_t j = i + 1; j < letters.size(); ++j) {
            if (letters[i] == letters[j])
                throw JobRefusal("The same medium was named twice",
                                 std::string(1, letters[i]) + ": is written once or not at all");
        }
    }
}

void CheckMediaBeforeOpening(const std::vector<ChosenMedium>& media, const JobRecords& records,
                             ProgressCallback callback) {
    // Records are matched to media by index, so there must be one for each medium, in the same
    // order.
    for (std::size_t i = 0; i < media.size(); ++i) {
        try {
            CheckMediumBeforeOpening(media[i].letter, media[i].identity);
        } catch (...) {
            if (media.size() == 1)
                throw;
            FailMedium(callback, records[i]);
        }
    }
}

std::vector<OpenMedium> OpenMediaForWriting(const std::vector<ChosenMedium>& media,
                                            const JobRecords& records, ProgressCallback callback) {
    // Sized up front, so that an index means the same medium here, in the media and in the
    // records, even where one has failed.
    std::vector<OpenMedium> opened(media.size());
    for (std::size_t i = 0; i < media.size(); ++i) {
        OpenMedium& m = opened[i];
        m.letter = media[i].letter;
        m.record = records[i];
        if (m.record->failed)
            continue;
        try {
            CheckMediumBeforeOpening(m.letter, media[i].identity);
            m.disk = std::make_unique<Disk>(m.letter, true);
            LockAndDismount(*m.disk);
            CheckStillTheChosenDisk(m.letter, media[i].identity);
            m.sectors = RequireSectorCount(*m.disk);
        } catch (...) {
            if (media.size() == 1)
                throw;
            // Released before the failure is reported, so the volume is no longer held when the
            // callback hears of it.
            m.disk.reset();
            FailMedium(callback, m.record);
        }
    }
    std::uint32_t sectorSize = 0;
    for (const OpenMedium& m : opened) {
        if (!m.disk)
            continue;
        // Each medium is compared with the last open one before it, which is enough because the
        // first difference throws. The cause lists them all, as in "E: 512 bytes, F: 4096 bytes".
        // This refuses the whole job, and the disks already opened are released as the vector is
        // destroyed.
        if (sectorSize != 0 && m.disk->sectorSize != sectorSize) {
            std::string sizes;
            for (const OpenMedium& n : opened) {
                if (n.disk)
                    sizes += std::string(sizes.empty() ? "" : ", ") + n.letter + ": " +
                             std::to_string(n.disk->sectorSize) + " bytes";
            }
            throw JobRefusal("The media have sectors of different sizes",
                             sizes + "; write them one size at a time");
        }
        sectorSize = m.disk->sectorSize;
    }
    return opened;
}

// Needs a medium whose disk is not null. The target only borrows the device, so the medium must
// outlive its use; the answers function holds copies of the letter and sector size and does not
// depend on the medium.
Target TargetOf(OpenMedium& medium) {
    Target target;
    target.record = medium.record;
    target.device = medium.disk.get();
    target.capacity = medium.sectors;
    target.isMedium = true;
    const char letter = medium.letter;
    const std::uint32_t sectorSize = medium.disk->sectorSize;
    target.answers = [letter, sectorSize] { return MediumAnswers(letter, sectorSize); };
    return target;
}

void RunJobBody(ProgressCallback callback, const std::vector<char>& letters,
                const std::function<bool(const JobRecords&)>& body) {
    JobRecords records;
    for (char letter : letters) {
        records.push_back(StartRecord(0, 0));
        records.back()->letter = letter;
    }
    // A record is open while it has had no ending. Finished and failed ones are left out of the
    // last reports below, so no medium is ended twice.
    auto open = [](const std::shared_ptr<Brennwick::stProgressInfo>& record) {
        return !record->finished && !record->failed;
    };
    bool completed = false;
    try {
        completed = body(records);
    } catch (...) {
        if (!callback)
            throw;
        // Still inside the catch block, as ReportFailure needs: each open medium receives the same
        // exception, with the state of its own record.
        for (const auto& record : records) {
            if (open(record))
                ReportFailure(callback, record.get());
        }
        return;
    }
    // Only the first failed medium in the order of the letters is thrown; errors kept on later
    // records go no further. A cancelled body simply returns here, with no sign to the caller.
    if (!callback) {
        // A medium's failure that the engine could not report: the job's own, thrown.
        for (const auto& record : records) {
            if (record->failed && record->error)
                std::rethrow_exception(record->error);
        }
        return;
    }
    if (completed)
        return;
    for (const auto& record : records) {
        if (open(record)) {
            record->cancelled = true;
            callback(record);
        }
    }
}

}  // namespace jobsteps
