/*
 * Writes the worker's answers as single JSON lines and reads them back, first into an Answer and
 * then into a progress record. ProgressLine and FailureLine take a record's figures and share
 * AddState for the medium's state. ParseAnswer checks the members it reads, mostly through small
 * typed readers that throw ProtocolError on a mismatch. Its result goes to ApplyProgress for a
 * progress answer and to ErrorRecordOf for a failure. A member added to a line therefore has to
 * follow this path through the parser into the record.
 */
#include "worker/Answers.h"

#include <chrono>
#include <exception>

#include <nlohmann/json.hpp>

#include "cli/Progress.h"
#include "jobs/JobFailure.h"

namespace worker {

namespace {

using nlohmann::json;

// A failure as the worker told it: the same texts and flags as the job's own.
class RelayedFailure : public jobsteps::JobFailure {
  public:
    RelayedFailure(const Answer& answer) : JobFailure(answer.text, answer.cause) {
        refused_ = answer.refused;
        mediumLost_ = answer.lost;
        counterfeit_ = answer.counterfeit;
    }
};

std::string Dump(const json& line) {
    // Texts name files and labels as they are: a byte that is no UTF-8 must not end the line.
    return line.dump(-1, ' ', false, json::error_handler_t::replace);
}

// ReadState is the counterpart and requires all seven members, so the two must change together:
// one missing here makes the other side refuse the whole line.
void AddState(json& line, const Brennwick::stProgressInfo& record) {
    line["touched"] = record.touched.load();
    line["mediumChanged"] = record.mediumChanged.load();
    line["mediumDoneBytes"] = record.mediumDoneBytes.load();
    line["probeBlocksLeft"] = record.probeBlocksLeft.load();
    line["misreadBlocks"] = record.misreadBlocks.load();
    line["claimedBytes"] = record.claimedBytes;
    line["realBytes"] = record.realBytes;
}

[[noreturn]] void Refuse(const std::string& why) {
    throw ProtocolError(why);
}

const json& Member(const json& line, const char* name) {
    const auto it = line.find(name);
    if (it == line.end())
        Refuse(std::string("the answer lacks ") + name);
    return *it;
}

// The JSON parser stores an integer without a minus sign as unsigned, so this test turns away -1,
// 1.5 and the string "5" alike. An integer too large for 64 bits is stored as a floating-point
// number and is refused too.
std::uint64_t Unsigned(const json& line, const char* name) {
    const json& value = Member(line, name);
    if (!value.is_number_unsigned())
        Refuse(std::string(name) + " is no count");
    return value.get<std::uint64_t>();
}

// The range is tested before the cast, which would otherwise turn 4294967296 into 0 without
// notice.
std::uint32_t Small(const json& line, const char* name) {
    const std::uint64_t value = Unsigned(line, name);
    if (value > UINT32_MAX)
        Refuse(std::string(name) + " is out of range");
    return static_cast<std::uint32_t>(value);
}

bool Flag(const json& line, const char* name) {
    const json& value = Member(line, name);
    if (!value.is_boolean())
        Refuse(std::string(name) + " is no true or false");
    return value.get<bool>();
}

// Unlike Flag and Unsigned, this takes an absent member as empty text. FailureLine depends on
// that, since it writes "cause" for a JobFailure alone. Where a text is required the caller has to
// notice the empty result, as MediumOf does by its length test.
std::string Text(const json& line, const char* name) {
    const auto it = line.find(name);
    if (it == line.end())
        return {};
    if (!it->is_string())
        Refuse(std::string(name) + " is no text");
    return it->get<std::string>();
}

char MediumOf(const json& line) {
    const std::string medium = Text(line, "medium");
    if (medium.size() != 1 || medium[0] < 'D' || medium[0] > 'Z')
        Refuse("the answer names no medium");
    return medium[0];
}

void ReadState(const json& line, Answer& answer) {
    answer.touched = Flag(line, "touched");
    answer.mediumChanged = Flag(line, "mediumChanged");
    answer.mediumDoneBytes = Unsigned(line, "mediumDoneBytes");
    answer.probeBlocksLeft = Small(line, "probeBlocksLeft");
    answer.misreadBlocks = Small(line, "misreadBlocks");
    answer.claimedBytes = Unsigned(line, "claimedBytes");
    answer.realBytes = Unsigned(line, "realBytes");
}

}  // namespace

// The transfer phase has no word of its own and takes the job's, so "write", "backup" and "wipe"
// all stand for it. ParseAnswer reverses this by reading a word it doesn't know as PhaseTransfer.
const char* PhaseWord(int phase, Job job) {
    switch (phase) {
        case Brennwick::PhaseProbe:
            return "probe";
        case Brennwick::PhaseCheck:
            return "check";
        case Brennwick::PhaseFormat:
            return "format";
        default:
            break;
    }
    return JobWord(job);
}

std::string ProgressLine(const Brennwick::stProgressInfo& record, Job job, char medium,
                         int recordId, double bytesPerSecond) {
    const std::uint64_t sectorSize = record.sectorSize;
    ProgressSnapshot snapshot;
    snapshot.totalBytes = record.totalSectors * sectorSize;
    // A negative sector counts as 0, because casting -1 to unsigned would give an enormous
    // position. Positions travel in bytes: sector 2048 of 512 bytes is sent as 1048576, and
    // ParseAnswer divides by the sector size sent along to get 2048 back.
    snapshot.doneBytes =
        static_cast<std::uint64_t>(std::max<std::int64_t>(record.currentSector, 0)) * sectorSize;
    snapshot.startBytes =
        static_cast<std::uint64_t>(std::max<std::int64_t>(record.phaseStartSector, 0)) * sectorSize;
    // The scripts' line, and what the window's record needs beside it.
    json line = json::parse(ProgressJson(medium, PhaseWord(record.phase, job), snapshot));
    // ParseAnswer also needs v, type, medium, done and total. None of them is added here, so they
    // have to come from ProgressJson.
    line["bytesPerSecond"] = bytesPerSecond;
    line["record"] = recordId;
    line["sectorSize"] = record.sectorSize;
    line["phaseStart"] = snapshot.startBytes;
    line["independentCheck"] = record.independentCheck.load();
    line["finished"] = record.finished.load();
    line["cancelled"] = record.cancelled.load();
    line["failed"] = record.failed.load();
    AddState(line, record);
    return Dump(line);
}

// The stored exception is rethrown to find out its type. JobFailure is caught before
// std::exception, because the general handler would keep the text but lose the cause and the three
// flags. The flags are declared outside the try block so that they can be written whichever
// handler ran.
std::string FailureLine(const Brennwick::stProgressInfo& errorRecord, char medium) {
    json line = {{"v", kProtocolVersion}, {"type", "failure"}, {"medium", std::string(1, medium)}};
    bool refused = false;
    bool lost = false;
    bool counterfeit = false;
    try {
        // Rethrowing a null exception pointer is undefined behaviour, so a record without an error
        // gets a fixed text instead.
        if (errorRecord.error)
            std::rethrow_exception(errorRecord.error);
        line["text"] = "The job ended without finishing";
    } catch (const jobsteps::JobFailure& failure) {
        line["text"] = failure.text();
        line["cause"] = failure.cause();
        refused = failure.refused();
        lost = failure.mediumLost();
        counterfeit = failure.counterfeit();
    } catch (const std::exception& e) {
        line["text"] = e.what();
    } catch (...) {
        line["text"] = "The job failed with an unknown error";
    }
    // Written even when false, because ParseAnswer refuses a failure line that lacks one of them.
    line["refused"] = refused;
    line["lost"] = lost;
    line["counterfeit"] = counterfeit;
    AddState(line, errorRecord);
    return Dump(line);
}

std::string DoneLine() {
    return json{{"v", kProtocolVersion}, {"type", "done"}}.dump();
}

// The reason can quote bytes of the refused line, hence Dump with its replacement of invalid
// UTF-8. DoneLine holds fixed ASCII words and can do with the plain dump.
std::string RejectedLine(const std::string& why) {
    return Dump(json{{"v", kProtocolVersion}, {"type", "rejected"}, {"text", why}});
}

// Length, syntax and version are settled before the type is read. "done" and "rejected" then
// return early, as they concern no medium and carry no state; their remaining fields keep the
// defaults of Answer.
Answer ParseAnswer(std::string_view text) {
    if (text.size() > kMaxLineBytes)
        Refuse("the answer is longer than " + std::to_string(kMaxLineBytes) + " bytes");
    // The last argument makes the parser return a discarded value on bad input rather than throw
    // its own exception, so callers get a ProtocolError here as well.
    const json line = json::parse(text.begin(), text.end(), nullptr, false);
    if (line.is_discarded() || !line.is_object())
        Refuse("the answer is no JSON object");
    const auto v = line.find("v");
    if (v == line.end() || !v->is_number_integer() || v->get<long long>() != kProtocolVersion)
        Refuse("the answer is not of protocol version " + std::to_string(kProtocolVersion));
    const std::string type = Text(line, "type");
    Answer answer;
    if (type == "done") {
        answer.type = Answer::Type::Done;
        return answer;
    }
    if (type == "rejected") {
        answer.type = Answer::Type::Rejected;
        answer.text = Text(line, "text");
        return answer;
    }
    if (type == "failure") {
        answer.type = Answer::Type::Failure;
        answer.medium = MediumOf(line);
        answer.text = Text(line, "text");
        answer.cause = Text(line, "cause");
        answer.refused = Flag(line, "refused");
        answer.lost = Flag(line, "lost");
        answer.counterfeit = Flag(line, "counterfeit");
        ReadState(line, answer);
        return answer;
    }
    if (type != "progress")
        Refuse("the answer's type is unknown");
    answer.type = Answer::Type::Progress;
    answer.medium = MediumOf(line);
    // The record number ends up in an int, so it is checked against INT32_MAX before the
    // conversion; 2147483648 is refused.
    const json& record = Member(line, "record");
    if (!record.is_number_unsigned() || record.get<std::uint64_t>() > INT32_MAX)
        Refuse("record is no record number");
    answer.record = record.get<int>();
    const std::string phase = Text(line, "phase");
    answer.phase = phase == "probe"    ? Brennwick::PhaseProbe
                   : phase == "check"  ? Brennwick::PhaseCheck
                   : phase == "format" ? Brennwick::PhaseFormat
                                       : Brennwick::PhaseTransfer;
    answer.sectorSize = Small(line, "sectorSize");
    const std::uint64_t done = Unsigned(line, "done");
    const std::uint64_t total = Unsigned(line, "total");
    const std::uint64_t start = Unsigned(line, "phaseStart");
    // A sector size of 0 would divide by zero. In that case the sector figures keep their default
    // of 0.
    if (answer.sectorSize != 0) {
        answer.currentSector = static_cast<std::int64_t>(done / answer.sectorSize);
        answer.totalSectors = total / answer.sectorSize;
        answer.phaseStartSector = static_cast<std::int64_t>(start / answer.sectorSize);
    }
    answer.independentCheck = Flag(line, "independentCheck");
    answer.finished = Flag(line, "finished");
    answer.cancelled = Flag(line, "cancelled");
    answer.failed = Flag(line, "failed");
    ReadState(line, answer);
    return answer;
}

// Copies the answer into a record that another thread may be reading. The figures are stored first
// and the two end flags last, so new members belong above those flags.
void ApplyProgress(const Answer& answer, Brennwick::stProgressInfo& record, bool first) {
    record.letter = answer.medium;
    if (first) {
        record.sectorSize = answer.sectorSize;
        record.lastSampleTime = std::chrono::system_clock::now();
        // The first speed sample is a pair: the present time and the sector where the phase began.
        record.lastSampleSector = answer.phaseStartSector;
    }
    // Written only when the probe's findings change, as the job writes them: before the report
    // that ends its phase.
    if (record.claimedBytes != answer.claimedBytes || record.realBytes != answer.realBytes) {
        // These two are read without load(), unlike the atomic members, so leaving out a store of
        // equal values avoids writing them while another thread reads.
        record.claimedBytes = answer.claimedBytes;
        record.realBytes = answer.realBytes;
    }
    record.totalSectors = answer.totalSectors;
    record.phaseStartSector = answer.phaseStartSector;
    record.independentCheck = answer.independentCheck;
    record.touched = answer.touched;
    record.mediumChanged = answer.mediumChanged;
    record.mediumDoneBytes = answer.mediumDoneBytes;
    record.probeBlocksLeft = answer.probeBlocksLeft;
    record.misreadBlocks = answer.misreadBlocks;
    record.failed = answer.failed;
    record.phase = answer.phase;
    record.currentSector = answer.currentSector;
    // Last: whoever reads the record sees the figures of its end with it.
    record.cancelled = answer.cancelled;
    record.finished = answer.finished;
}

// Builds a fresh record with the medium's state but no sector figures, since a failure line
// carries none.
std::shared_ptr<Brennwick::stProgressInfo> ErrorRecordOf(const Answer& answer) {
    auto record = std::make_shared<Brennwick::stProgressInfo>();
    record->letter = answer.medium;
    record->touched = answer.touched;
    record->mediumChanged = answer.mediumChanged;
    record->mediumDoneBytes = answer.mediumDoneBytes;
    record->probeBlocksLeft = answer.probeBlocksLeft;
    record->misreadBlocks = answer.misreadBlocks;
    record->claimedBytes = answer.claimedBytes;
    record->realBytes = answer.realBytes;
    // Set outright: the failure line has no "failed" member, its type says as much.
    record->failed = true;
    // A handler for jobsteps::JobFailure catches this derived type too, so a relayed failure can
    // be handled like one raised in the same process.
    record->error = std::make_exception_ptr(RelayedFailure(answer));
    return record;
}

}  // namespace worker
