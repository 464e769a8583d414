// Steps the three jobs share.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/Disk.h"
#include "jobs/CapacityProbe.h"
#include "jobs/ChunkEngine.h"
#include "jobs/Jobs.h"
#include "jobs/ProgressInfo.h"

namespace jobsteps {

// Before the medium is opened: ends the job when `letter` no longer names the disk the user
// chose (`identity` from GetDiskIdentity; empty: no identity was taken), when another program
// holds the disk for raw access ("The medium is in use"), or, for a job that `writes` to it, when
// the medium is write-protected ("The medium is write-protected"): otherwise every write would
// fail on its own, after the volume was already taken off.
void CheckMediumBeforeOpening(char letter, const std::string& identity, bool writes = true);

// After the dismount: the disk may have been swapped while it was being unmounted.
void CheckStillTheChosenDisk(char letter, const std::string& identity);

// Locks and dismounts the medium's volume. A failed lock is reported and tolerated (the dismount
// decides); a failed dismount ends the job with "Failed to unmount the volume".
void LockAndDismount(Disk& medium);

// The medium's size in sectors, with its sectorSize set from the same geometry answer; a medium
// whose size cannot be had (a card pulled from a reader that stays listed), or that reports no
// sectors or sectors of 0 bytes, ends the job with "Failed to get the disk size" instead of a job
// that "finishes" having done nothing.
std::uint64_t RequireSectorCount(Disk& medium);

// The medium's physical drive opened a second time, for transfers that reach the device at once
// and alone (no read-ahead, no write-behind, no cache on the way): what the capacity probe reads
// back must be what the medium holds. Ends the job when it cannot be opened.
std::unique_ptr<RawDiskBase> OpenUnbuffered(Disk& medium);
// The same, or null (the cause reported) when it cannot be opened.
std::unique_ptr<RawDiskBase> TryOpenUnbuffered(Disk& medium);

// Whether the medium behind `letter` still answers: its disk is still there and its first
// sector reads, through a handle of its own. A medium that was unplugged, or that stopped
// answering, does not.
bool MediumAnswers(char letter, std::uint32_t sectorSize);

// The record of the start message: nothing moved yet, the clock of the first speed sample running.
std::shared_ptr<Brennwick::stProgressInfo> StartRecord(std::uint64_t totalSectors,
                                                       std::uint32_t sectorSize);

// End of the chunk that begins at `position`: a full chunk, or the rest up to `total`.
inline std::uint64_t ChunkEnd(std::uint64_t position, std::uint64_t total) {
    return total - position < ChunkSectors ? total : position + ChunkSectors;
}

// The catch-all of every job: hands the current exception to the callback as an error record that
// carries the medium's state from `state` (the job's record; may be null), or rethrows it when
// there is no callback. Call it only inside a catch block.
void ReportFailure(ProgressCallback callback, const Brennwick::stProgressInfo* state = nullptr);

// The records of a job, one per medium, in the order the media were named.
using JobRecords = std::vector<std::shared_ptr<Brennwick::stProgressInfo>>;

// Ends one medium of a job with the current exception: its record is marked failed and its error
// record reported (without a callback the failure is kept in the record for RunJobBody to
// throw). Call it only inside a catch block.
void FailMedium(ProgressCallback callback,
                const std::shared_ptr<Brennwick::stProgressInfo>& record);

// A medium a job writes, made ready: locked and dismounted, still the disk the user chose, its
// size known. Its devices are released (the volume unlocked) when it is destroyed.
struct OpenMedium {
    char letter = 0;
    std::shared_ptr<Brennwick::stProgressInfo> record;
    std::unique_ptr<Disk> disk;  // null: the medium failed and was left out
    std::uint64_t sectors = 0;
    std::unique_ptr<RawDiskBase> direct;    // unbuffered, for the capacity probe
    std::unique_ptr<RawDiskBase> readBack;  // unbuffered, for a check that trails the writing
};

// Refuses a job whose media name the same disk twice.
void RequireDistinctMedia(const std::vector<char>& letters);

// Checks every medium before anything is opened (the chosen disk, not in use): a medium that
// fails is failed on its own record and left out by OpenMediaForWriting; with one medium its
// failure is the job's (thrown).
void CheckMediaBeforeOpening(const std::vector<ChosenMedium>& media, const JobRecords& records,
                             ProgressCallback callback);

// Makes every medium ready for writing, one after the other: checked (the chosen disk, not in
// use), opened, locked and dismounted, checked again and sized. A medium for which any of that
// fails is failed on its own record (FailMedium) and left out; the others go on. With one medium
// its failure is the job's (thrown). Refuses (throws) media whose sectors differ in size.
std::vector<OpenMedium> OpenMediaForWriting(const std::vector<ChosenMedium>& media,
                                            const JobRecords& records, ProgressCallback callback);

// The engine's target for a medium made ready.
Target TargetOf(OpenMedium& medium);

// Runs the body of a job on one record per medium (`letters`, in order; the records' `letter`
// set). The body opens its devices itself, so that they are all released (the media unlocked, a
// part file removed) before the job's last words for the media that have had none yet (the
// engine reports a medium's own end, finished or failed, as it happens): when the body returns
// false (cancelled), a last report on each with `cancelled` set; when it throws, an error record
// for each, with its medium's state. Without a callback nothing is reported and a failure leaves
// the function as an exception.
void RunJobBody(ProgressCallback callback, const std::vector<char>& letters,
                const std::function<bool(const JobRecords&)>& body);

}  // namespace jobsteps
