// What the worker answers the window, one JSON object per line: each medium's progress (the lines
// of `tessaroll-cli --progress=json`, with what the window's records need beside them), a
// medium's failure with its exact texts, the end of the job, or the refusal of a request. The
// window turns them back into the records a job in its own process would have posted.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "jobs/ProgressInfo.h"
#include "worker/Request.h"

namespace worker {

// The word for `phase` in the lines: "probe", "check", "format", or the job's own ("write",
// "backup", "wipe").
const char* PhaseWord(int phase, Job job);

// A progress line for `record` of the medium `medium`; `recordId` tells the job's records
// apart (a job reports on one record per medium, and on an error record of its own when a
// medium fails); `bytesPerSecond`: the speed in the phase so far.
std::string ProgressLine(const Brennwick::stProgressInfo& record, Job job, char medium,
                         int recordId, double bytesPerSecond);
// An error record's line: the failure's text and cause as the job gave them, whether it was a
// refusal, a lost medium or a counterfeit one, and the medium's state.
std::string FailureLine(const Brennwick::stProgressInfo& errorRecord, char medium);
// The job has returned: every medium has had its last line.
std::string DoneLine();
// The worker refuses the window's line (and ends): `why`.
std::string RejectedLine(const std::string& why);

struct Answer {
    enum class Type { Progress, Failure, Done, Rejected };
    Type type = Type::Done;
    char medium = 0;
    int record = 0;
    // Progress: the record's fields.
    int phase = Brennwick::PhaseTransfer;
    std::uint32_t sectorSize = 0;
    std::uint64_t totalSectors = 0;
    std::int64_t currentSector = 0;
    std::int64_t phaseStartSector = 0;
    bool independentCheck = true;
    bool finished = false;
    bool cancelled = false;
    bool failed = false;
    // Progress and failure: the medium's state.
    bool touched = false;
    bool mediumChanged = false;
    std::uint64_t mediumDoneBytes = 0;
    std::uint32_t probeBlocksLeft = 0;
    std::uint32_t misreadBlocks = 0;
    std::uint64_t claimedBytes = 0;
    std::uint64_t realBytes = 0;
    // Failure: the texts; Rejected: `text` says why.
    std::string text;
    std::string cause;
    bool refused = false;
    bool lost = false;
    bool counterfeit = false;
};

// One line from the worker; throws ProtocolError for anything else.
Answer ParseAnswer(std::string_view line);

// Brings a window-side record up to date with a progress answer. The sector size and the clock of
// the first speed sample are set only while `first` (before the record is first posted): after
// that the window's thread owns them.
void ApplyProgress(const Answer& answer, Brennwick::stProgressInfo& record, bool first);

// The error record for a failure answer: its error a jobsteps::JobFailure with the same what(),
// text(), cause() and flags as the worker's.
std::shared_ptr<Brennwick::stProgressInfo> ErrorRecordOf(const Answer& answer);

}  // namespace worker
