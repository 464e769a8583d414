// Steps the three jobs share.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "device/Disk.h"
#include "jobs/CapacityProbe.h"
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

// The quick probe of a write, on `engine`'s record: a medium that holds less than it claims ends
// the job before anything of the image is written. False when the user cancelled.
// `imageStart` (may be empty) gives the probe the image's start to push its blocks out of a
// cache with; `*writtenAhead` is then the sectors from 0 that hold it for good (0 otherwise).
class ChunkEngine;
bool ProbeBeforeWriting(ChunkEngine& engine, Disk& medium, std::uint64_t sectors,
                        CapacityProbe::ImageStart imageStart = {},
                        std::uint64_t* writtenAhead = nullptr);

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

// Runs the body of a job on `record`, the job's one record. The body opens its devices itself,
// so that they are all released (the medium unlocked, a part file removed) before the job's last
// word: when the body returns false (cancelled), a last report on `record` with `cancelled` set;
// when it throws, an error record with the medium's state (see ReportFailure).
void RunJobBody(ProgressCallback callback,
                const std::function<bool(const std::shared_ptr<Brennwick::stProgressInfo>&)>& body);

}  // namespace jobsteps
