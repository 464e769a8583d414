#include "cli/JobRunner.h"

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <thread>

#include "cli/Console.h"
#include "cli/Progress.h"
#include "jobs/ChunkEngine.h"
#include "jobs/Jobs.h"
#include "text/FormatSize.h"

namespace {

using Clock = std::chrono::steady_clock;

// Shared with the job's thread through the callback. The callback only stores and wakes; the
// main thread does all the printing.
struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::shared_ptr<Brennwick::stProgressInfo> record;  // the job's own record
    std::shared_ptr<Brennwick::stProgressInfo> error;   // an error record
    Clock::time_point started;
    Clock::time_point ended;
    // The transfer's figures, kept when the check phase begins and the record starts over.
    bool checking = false;
    Clock::time_point checkStarted;
    // A write's probe phase comes first; the transfer's clock starts when it ends.
    bool probing = false;
    std::uint64_t transferBytes = 0;
    bool cancelWanted = false;
    bool jobReturned = false;
} g_shared;

void OnProgress(std::shared_ptr<Brennwick::stProgressInfo> info) {
    std::lock_guard<std::mutex> lock(g_shared.mutex);
    if (info->error) {
        g_shared.error = std::move(info);
    } else {
        if (!g_shared.record) {
            g_shared.record = info;
            g_shared.started = Clock::now();
            g_shared.probing = info->phase == Brennwick::PhaseProbe;
        }
        if (g_shared.probing && info->phase == Brennwick::PhaseTransfer) {
            g_shared.probing = false;
            g_shared.started = Clock::now();
        }
        // A cancel asked for before the job's first report reaches it with that report.
        if (g_shared.cancelWanted)
            info->cancel = true;
        if (!g_shared.checking && info->phase == Brennwick::PhaseCheck) {
            g_shared.checking = true;
            g_shared.checkStarted = Clock::now();
            g_shared.transferBytes = info->totalSectors * std::uint64_t{info->sectorSize};
        }
        if (info->finished)
            g_shared.ended = Clock::now();
    }
    g_shared.wake.notify_all();
}

const char* Verb(JobKind kind) {
    switch (kind) {
        case JobKind::Write:
            return "write";
        case JobKind::Backup:
            return "backup";
        case JobKind::Wipe:
            return "wipe";
        case JobKind::Probe:
            return "probe";
    }
    return "";
}

const char* PhaseName(JobKind kind, bool checking, bool probing) {
    return checking ? "check" : probing ? "probe" : Verb(kind);
}

// The probe's findings on standard output, the verdict on standard error.
int ProbeOutcome(const Brennwick::stProgressInfo& record) {
    jobsteps::ProbeFindings findings;
    findings.claimedBytes = record.claimedBytes;
    findings.realBytes = record.realBytes;
    std::printf("claimed\t%s\t%llu bytes\nreal\t%s\t%llu bytes\n",
                FormatSize(static_cast<std::int64_t>(findings.claimedBytes)).c_str(),
                static_cast<unsigned long long>(findings.claimedBytes),
                FormatSize(static_cast<std::int64_t>(findings.realBytes)).c_str(),
                static_cast<unsigned long long>(findings.realBytes));
    std::fflush(stdout);
    if (!findings.Genuine()) {
        std::fprintf(stderr, "%s\n", jobsteps::CounterfeitText(findings).c_str());
        return ExitFailed;
    }
    std::fprintf(stderr, "The medium holds what it claims.\n");
    return ExitFinished;
}

// What the job left on the medium, as a line of its own after a failure or a cancel.
void PrintMediumState(const Brennwick::stProgressInfo& record, MediumWork work) {
    std::string state = MediumStateText(record, work);
    if (state.empty())
        return;
    state[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(state[0])));
    std::fprintf(stderr, "%s\n", state.c_str());
}

ProgressSnapshot Snapshot(const Brennwick::stProgressInfo& record, Clock::time_point started,
                          Clock::time_point now) {
    ProgressSnapshot p;
    p.totalBytes = record.totalSectors * record.sectorSize;
    p.doneBytes = static_cast<std::uint64_t>(record.currentSector.load()) * record.sectorSize;
    p.seconds = std::chrono::duration<double>(now - started).count();
    p.startBytes = static_cast<std::uint64_t>(record.phaseStartSector.load()) * record.sectorSize;
    return p;
}

}  // namespace

int RunJob(const JobRequest& request) {
    const bool bar = ErrorIsTerminal();
    std::mutex screen;
    auto diagnostics = std::make_unique<DiagnosticsAroundBar>(screen, bar && OutputIsTerminal());

    auto interrupts = std::make_unique<InterruptWatch>();

    std::thread worker([&request] {
        JobOptions options;
        options.verify = request.verify;
        options.diskIdentity = request.identity;
        options.blockMap = request.blockMap;
        options.probe = request.probe;
        switch (request.kind) {
            case JobKind::Write:
                WriteImage(request.imagePath, request.letter, OnProgress, options);
                break;
            case JobKind::Backup:
                BackupDisk(request.letter, request.imagePath, OnProgress, options);
                break;
            case JobKind::Wipe:
                WipeDisk(request.letter, OnProgress, options);
                break;
            case JobKind::Probe:
                ProbeDisk(request.letter, OnProgress, options);
                break;
        }
        std::lock_guard<std::mutex> lock(g_shared.mutex);
        g_shared.jobReturned = true;
        g_shared.wake.notify_all();
    });

    const auto redrawEvery = bar ? std::chrono::milliseconds(250) : std::chrono::milliseconds(5000);
    // A bar shows at once; a log gets its first line only once there is progress to tell.
    auto lastDrawn = bar ? Clock::now() - redrawEvery : Clock::now();
    bool cancelAnnounced = false;
    for (;;) {
        std::unique_lock<std::mutex> lock(g_shared.mutex);
        g_shared.wake.wait_for(lock, std::chrono::milliseconds(100));
        if (InterruptWatch::Interrupted() && !g_shared.cancelWanted) {
            g_shared.cancelWanted = true;
            if (g_shared.record)
                g_shared.record->cancel = true;
        }
        bool returned = g_shared.jobReturned;
        bool cancelWanted = g_shared.cancelWanted;
        auto record = g_shared.record;
        bool checking = g_shared.checking;
        bool probing = record && record->phase == Brennwick::PhaseProbe;
        auto started = checking ? g_shared.checkStarted : g_shared.started;
        lock.unlock();
        if (returned)
            break;

        std::lock_guard<std::mutex> screenLock(screen);
        if (cancelWanted && !cancelAnnounced) {
            cancelAnnounced = true;
            if (bar)
                ClearBarLine();
            std::fprintf(stderr, "Cancelling after the current chunk...\n");
        }
        auto now = Clock::now();
        bool redraw = diagnostics && diagnostics->barNeedsRedraw();
        if (record && !record->finished && (redraw || now - lastDrawn >= redrawEvery)) {
            lastDrawn = now;
            ProgressSnapshot p = Snapshot(*record, started, now);
            if (bar) {
                ClearBarLine();
                std::fprintf(stderr, "%s %s", PhaseName(request.kind, checking, probing),
                             ProgressBarLine(p, TerminalWidth() - 7).c_str());
            } else {
                std::fprintf(stderr, "%s: %s\n", PhaseName(request.kind, checking, probing),
                             ProgressLogLine(p).c_str());
            }
            std::fflush(stderr);
        }
    }
    worker.join();
    interrupts.reset();
    diagnostics.reset();
    if (bar)
        ClearBarLine();

    std::lock_guard<std::mutex> lock(g_shared.mutex);
    const MediumWork work = request.kind == JobKind::Write  ? MediumWork::Image
                            : request.kind == JobKind::Wipe ? MediumWork::Wipe
                                                            : MediumWork::None;
    if (g_shared.error) {
        bool refused = false;
        try {
            std::rethrow_exception(g_shared.error->error);
        } catch (const jobsteps::JobFailure& e) {
            std::fprintf(stderr, "%s\n", e.what());
            // Found only once the job looked (the medium busy, claimed or swapped, the file no
            // file): nothing was touched, as with every refusal the command line finds itself.
            refused = e.refused();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "The job failed with an unknown error\n");
        }
        PrintMediumState(*g_shared.error, work);
        // One rule for the exit code: 2 while nothing was written, 1 once something was.
        return refused || !g_shared.error->touched ? ExitRefused : ExitFailed;
    }
    if (g_shared.record && g_shared.record->finished) {
        if (request.kind == JobKind::Probe)
            return ProbeOutcome(*g_shared.record);
        if (g_shared.checking) {
            ProgressSnapshot moved;
            moved.doneBytes = moved.totalBytes = g_shared.transferBytes;
            moved.seconds =
                std::chrono::duration<double>(g_shared.checkStarted - g_shared.started).count();
            ProgressSnapshot checked =
                Snapshot(*g_shared.record, g_shared.checkStarted, g_shared.ended);
            // A check that could read only the cache must not claim to have proved anything.
            const char* outcome = g_shared.record->independentCheck
                                      ? "verified"
                                      : "compared, but through the system's cache, which could "
                                        "not be emptied: the check was not independent";
            std::fprintf(stderr, "%s: %s\ncheck: %s, %s\n", Verb(request.kind),
                         SummaryLine(moved).c_str(), SummaryLine(checked).c_str(), outcome);
        } else {
            ProgressSnapshot p = Snapshot(*g_shared.record, g_shared.started, g_shared.ended);
            std::fprintf(stderr, "%s: %s (not verified)\n", Verb(request.kind),
                         SummaryLine(p).c_str());
        }
        return ExitFinished;
    }
    if (g_shared.cancelWanted) {
        std::fprintf(stderr, "Cancelled\n");
        if (g_shared.record)
            PrintMediumState(*g_shared.record, work);
        return InterruptWatch::Interrupted() ? InterruptWatch::ExitCode() : ExitCancelled;
    }
    std::fprintf(stderr, "The job ended without finishing\n");
    return ExitFailed;
}
