/*
 * Runs one job on a worker thread while the calling thread shows its progress and then tells how
 * it ended for each medium. The job reports through OnProgress, which files the records under
 * g_shared.mutex and notes when phases begin. The loop in RunJob wakes at least every 100 ms,
 * passes an interrupt on as a cancel flag, copies the media's state and draws bars, log lines or
 * JSON from the copy. Once the worker is joined and the terminal is restored, EndOf turns each
 * medium's records into a result, from which come the printed ends and the exit code.
 */
#include "cli/JobRunner.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "cli/Console.h"
#include "cli/Progress.h"
#include "jobs/ChunkEngine.h"
#include "jobs/Jobs.h"
#include "text/FormatSize.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the command line follows of one medium. Written by the job's threads through the callback
// (which only stores and wakes), read by the main thread, which does all the printing.
struct MediumRun {
    char letter = 0;
    // Shared with the job, which goes on updating it, so a copy of this struct still sees live
    // figures. Null until the medium's first report.
    std::shared_ptr<Brennwick::stProgressInfo> record;  // the medium's own record
    // Kept apart from the record above, so that a failure does not replace the last progress
    // known.
    std::shared_ptr<Brennwick::stProgressInfo> error;   // its error record
    // The first report's time, moved to the start of the transfer when a probe phase came first.
    Clock::time_point started;
    Clock::time_point ended;
    // The transfer's figures, kept when the check phase begins and the record starts over.
    bool checking = false;
    Clock::time_point checkStarted;
    // A write's probe phase comes first; the transfer's clock starts when it ends.
    bool probing = false;
    std::uint64_t transferBytes = 0;
    // The set-up that ends a wipe, or the format job's only phase: the check's figures kept
    // when it begins, as the record starts over once more.
    bool formatting = false;
    Clock::time_point formatStarted;
    // Filled when a set-up follows a check. Without a check, the set-up's begin fills
    // transferBytes instead.
    std::uint64_t checkBytes = 0;
    std::uint64_t phaseBytes = 0;  // the phase's total at the last report before the set-up
    // --progress=json: when the medium's last line went out, and in which phase.
    Clock::time_point lastJson;
    int lastJsonPhase = -1;
};

// The mutex guards all the fields. The list of media is filled before the worker starts and keeps
// its size during the job, so a pointer from RunOf stays good.
struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<MediumRun> media;
    bool cancelWanted = false;
    bool jobReturned = false;
} g_shared;

// The caller must hold the mutex. Null when the letter matches none and there are several media to
// choose from.
MediumRun* RunOf(char letter) {
    for (MediumRun& run : g_shared.media) {
        if (run.letter == letter)
            return &run;
    }
    // A record that names no medium belongs to a job with one.
    return g_shared.media.size() == 1 ? &g_shared.media[0] : nullptr;
}

// Called on the job's threads. The phase flags below are set once and stay set, so each phase's
// start time is taken at its first report and later reports do not move it.
void OnProgress(std::shared_ptr<Brennwick::stProgressInfo> info) {
    std::lock_guard<std::mutex> lock(g_shared.mutex);
    MediumRun* run = RunOf(info->letter);
    if (run == nullptr)
        return;
    // An error record changes neither the times nor the phase flags.
    if (info->error) {
        run->error = std::move(info);
    } else {
        if (!run->record) {
            run->record = info;
            run->started = Clock::now();
            run->probing = info->phase == Brennwick::PhaseProbe;
        }
        if (run->probing && info->phase == Brennwick::PhaseTransfer) {
            run->probing = false;
            run->started = Clock::now();
        }
        // A cancel asked for before the job's first report reaches it with that report.
        if (g_shared.cancelWanted)
            info->cancel = true;
        // The transfer's size is taken from the total that the record carries at the first check
        // report.
        if (!run->checking && info->phase == Brennwick::PhaseCheck) {
            run->checking = true;
            run->checkStarted = Clock::now();
            run->transferBytes = info->totalSectors * std::uint64_t{info->sectorSize};
        }
        // The record may already carry the set-up's total, so the size comes from phaseBytes, the
        // last total before it. After a check with 1000 sectors of 512 bytes, checkBytes becomes
        // 512000; without a check, transferBytes does.
        if (!run->formatting && info->phase == Brennwick::PhaseFormat) {
            run->formatting = true;
            run->formatStarted = Clock::now();
            if (run->checking)
                run->checkBytes = run->phaseBytes;
            else
                run->transferBytes = run->phaseBytes;
        }
        // The set-up's own totals are left out, or a second format report would spoil the figure
        // kept for the phase before.
        if (info->phase != Brennwick::PhaseFormat)
            run->phaseBytes = info->totalSectors * std::uint64_t{info->sectorSize};
        if (info->finished)
            run->ended = Clock::now();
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
        case JobKind::Clone:
            return "clone";
        case JobKind::Format:
            return "format";
    }
    return "";
}

// The latest phase is asked first, because the flags stay set: a wipe in its set-up still has
// checking set. The returned text is a literal, so the caller need not keep it.
const char* PhaseName(JobKind kind, const MediumRun& run) {
    const bool probing = run.record && run.record->phase == Brennwick::PhaseProbe;
    return run.formatting ? "format" : run.checking ? "check" : probing ? "probe" : Verb(kind);
}

// Tells MediumStateText what kind of work may have been cut short. A backup falls to None, as the
// medium is its source.
MediumWork WorkOf(JobKind kind) {
    switch (kind) {
        case JobKind::Write:
        case JobKind::Clone:
            return MediumWork::Image;
        case JobKind::Wipe:
            return MediumWork::Wipe;
        case JobKind::Format:
            return MediumWork::Format;
        case JobKind::Probe:
            return MediumWork::Probe;
        default:
            return MediumWork::None;
    }
}

std::string Capitalised(std::string text) {
    // toupper is undefined for negative values, hence the cast to unsigned char first.
    if (!text.empty())
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}

// The time runs from the start given, so the caller must pass the start of the phase that the
// record is in now.
ProgressSnapshot Snapshot(const Brennwick::stProgressInfo& record, Clock::time_point started,
                          Clock::time_point now) {
    ProgressSnapshot p;
    p.totalBytes = record.totalSectors * record.sectorSize;
    p.doneBytes = static_cast<std::uint64_t>(record.currentSector.load()) * record.sectorSize;
    p.seconds = std::chrono::duration<double>(now - started).count();
    p.startBytes = static_cast<std::uint64_t>(record.phaseStartSector.load()) * record.sectorSize;
    return p;
}

// The record must be set. The flags are asked from the latest phase back, in the same order as in
// PhaseName.
ProgressSnapshot SnapshotOf(const MediumRun& run, Clock::time_point now) {
    return Snapshot(*run.record,
                    run.formatting ? run.formatStarted
                    : run.checking ? run.checkStarted
                                   : run.started,
                    now);
}

// How the job ended for one medium, and the words for it.
struct MediumEnd {
    MediumResult result = MediumResult::Refused;
    std::string text;   // the failure's or the finding's words; empty when it went well
    std::string state;  // what the medium was left as, after a failure or a cancel
    std::uint32_t misread = 0;
};

// Decides in a fixed order: an error, a finished record, a cancelled record, a cancel that was
// asked for, and last a job that just stopped. A medium that finished before a cancel therefore
// keeps its result. The caller holds the mutex, as cancelWanted is read here.
MediumEnd EndOf(const JobRequest& request, const MediumRun& run) {
    MediumEnd end;
    const MediumWork work = WorkOf(request.kind);
    if (run.error) {
        // Only a JobFailure can say that it refused. For other exceptions this stays false, and
        // whether the medium was touched decides alone.
        bool refused = false;
        try {
            std::rethrow_exception(run.error->error);
        } catch (const jobsteps::JobFailure& e) {
            end.text = e.what();
            refused = e.refused();
        } catch (const std::exception& e) {
            end.text = e.what();
        } catch (...) {
            end.text = "The job failed with an unknown error";
        }
        end.state = MediumStateText(*run.error, work);
        // One rule for the exit code: 2 while nothing was written, 1 once something was.
        end.result = refused || !run.error->touched ? MediumResult::Refused : MediumResult::Failed;
        return end;
    }
    if (run.record && run.record->finished) {
        end.misread = run.record->misreadBlocks;
        // A probe gives a verdict on the medium, so it ends here and does not reach the question
        // of a check.
        if (request.kind == JobKind::Probe) {
            jobsteps::ProbeFindings findings;
            findings.claimedBytes = run.record->claimedBytes;
            findings.realBytes = run.record->realBytes;
            if (findings.Genuine()) {
                end.result = MediumResult::Genuine;
            } else {
                end.result = MediumResult::Counterfeit;
                end.text = jobsteps::CounterfeitText(findings);
            }
            return end;
        }
        // The set-up reads back all it wrote, whatever --no-verify said of a wipe.
        if (request.kind == JobKind::Format) {
            end.result = MediumResult::Verified;
            return end;
        }
        // Verified needs both: a check phase that was seen to begin, and one that did not read
        // through the cache. A write without verification ends as Unchecked.
        end.result = run.checking && run.record->independentCheck ? MediumResult::Verified
                                                                  : MediumResult::Unchecked;
        return end;
    }
    if (run.record && run.record->cancelled) {
        end.result = MediumResult::Cancelled;
        end.state = MediumStateText(*run.record, work);
        return end;
    }
    // The cancel came but this medium's record does not show it, or there is no record at all.
    // Nothing is then said about the state it was left in.
    if (g_shared.cancelWanted) {
        end.result = MediumResult::Cancelled;
        return end;
    }
    end.text = "The job ended without finishing";
    end.result = MediumResult::Failed;
    return end;
}

std::string MisreadText(std::uint32_t blocks) {
    return "the reader, hub or cable misread " + std::to_string(blocks) +
           (blocks == 1 ? " block" : " blocks") + " once; read again, " +
           (blocks == 1 ? "it was" : "they were") + " right";
}

// The probe's findings on standard output, the verdict on standard error.
void PrintProbeFindings(const Brennwick::stProgressInfo& record) {
    std::printf("claimed\t%s\t%llu bytes\nreal\t%s\t%llu bytes\n",
                FormatSize(static_cast<std::int64_t>(record.claimedBytes)).c_str(),
                static_cast<unsigned long long>(record.claimedBytes),
                FormatSize(static_cast<std::int64_t>(record.realBytes)).c_str(),
                static_cast<unsigned long long>(record.realBytes));
    // Standard output may be buffered. Flushing puts the findings before the verdict that the
    // caller prints on standard error.
    std::fflush(stdout);
}

// The end of a job with one medium, as it has always been told.
void PrintOneEnd(const JobRequest& request, const MediumRun& run, const MediumEnd& end) {
    switch (end.result) {
        case MediumResult::Genuine:
            PrintProbeFindings(*run.record);
            std::fprintf(stderr, "The medium holds what it claims.\n");
            return;
        case MediumResult::Counterfeit:
            PrintProbeFindings(*run.record);
            std::fprintf(stderr, "%s\n", end.text.c_str());
            return;
        case MediumResult::Failed:
        case MediumResult::Refused:
            std::fprintf(stderr, "%s\n", end.text.c_str());
            if (!end.state.empty())
                std::fprintf(stderr, "%s\n", Capitalised(end.state).c_str());
            return;
        case MediumResult::Cancelled:
            std::fprintf(stderr, "Cancelled\n");
            if (!end.state.empty())
                std::fprintf(stderr, "%s\n", Capitalised(end.state).c_str());
            return;
        case MediumResult::Verified:
        case MediumResult::Unchecked:
            break;
    }
    const char* verb = Verb(request.kind);
    // The set-up is this job's only phase, so its time is that of the whole job and there is no
    // transfer to sum up.
    if (request.kind == JobKind::Format) {
        const double seconds = std::chrono::duration<double>(run.ended - run.started).count();
        std::fprintf(stderr, "format: %s, written and read back in %.1f s\n",
                     run.record->setUp.c_str(), seconds);
        return;
    }
    // A wipe's set-up ends its check (or its transfer) and has its own line.
    const Clock::time_point phaseEnded = run.formatting ? run.formatStarted : run.ended;
    if (run.checking) {
        ProgressSnapshot moved;
        moved.doneBytes = moved.totalBytes = run.transferBytes;
        moved.seconds = std::chrono::duration<double>(run.checkStarted - run.started).count();
        ProgressSnapshot checked = Snapshot(*run.record, run.checkStarted, run.ended);
        // The record now holds the set-up's figures, so the check's summary is built from the
        // bytes and times kept when the set-up began.
        if (run.formatting) {
            checked = ProgressSnapshot();
            checked.doneBytes = checked.totalBytes = run.checkBytes;
            checked.seconds = std::chrono::duration<double>(phaseEnded - run.checkStarted).count();
        }
        // A check that could read only the cache must not claim to have proved anything.
        const char* outcome = run.record->independentCheck
                                  ? "verified"
                                  : "compared, but through the system's cache, which could "
                                    "not be emptied: the check was not independent";
        std::fprintf(stderr, "%s: %s\ncheck: %s, %s\n", verb, SummaryLine(moved).c_str(),
                     SummaryLine(checked).c_str(), outcome);
    } else {
        ProgressSnapshot p = Snapshot(*run.record, run.started, run.ended);
        // As for the check above: after a set-up the transfer's figures come from what was kept,
        // not from the record.
        if (run.formatting) {
            p = ProgressSnapshot();
            p.doneBytes = p.totalBytes = run.transferBytes;
            p.seconds = std::chrono::duration<double>(phaseEnded - run.started).count();
        }
        std::fprintf(stderr, "%s: %s (not verified)\n", verb, SummaryLine(p).c_str());
    }
    if (run.formatting) {
        const double seconds = std::chrono::duration<double>(run.ended - run.formatStarted).count();
        std::fprintf(stderr, "format: %s, written and read back in %.1f s\n",
                     run.record->setUp.c_str(), seconds);
    }
    if (end.misread > 0)
        std::fprintf(stderr, "Warning: %s\n", MisreadText(end.misread).c_str());
}

// The end of one of several media: one line, the medium first.
void PrintMediumEnd(const JobRequest& request, const MediumRun& run, const MediumEnd& end) {
    std::string line = std::string(1, run.letter) + ": ";
    switch (end.result) {
        case MediumResult::Verified:
            line += request.kind == JobKind::Format ? "set up" : "verified";
            break;
        case MediumResult::Unchecked:
            // Unchecked has two causes, told apart by whether a check phase ran at all.
            line += run.checking ? "compared through the system's cache only (not independent)"
                                 : "written (not verified)";
            break;
        case MediumResult::Genuine:
            line += "holds what it claims (" +
                    FormatSize(static_cast<std::int64_t>(run.record->claimedBytes)) + ")";
            break;
        case MediumResult::Counterfeit:
            line += "counterfeit: " + end.text;
            break;
        case MediumResult::Failed:
        case MediumResult::Refused:
            line += "failed: " + end.text;
            break;
        case MediumResult::Cancelled:
            line += "cancelled";
            break;
    }
    if (run.formatting && run.record && run.record->finished)
        line += std::string(request.kind == JobKind::Format ? "" : ", then set up") + " as " +
                run.record->setUp;
    // A failure's text may run over lines ("The disk is too small.\nspace required: ..."): the
    // medium's line stays one.
    std::replace(line.begin(), line.end(), '\n', ' ');
    if (!end.state.empty())
        line += "; " + end.state;
    if (end.misread > 0)
        line += " (" + MisreadText(end.misread) + ")";
    std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

// Returns the process's exit code. The request must outlive the call's worker thread, which reads
// it by reference, and it does, as the worker is joined before the return.
int RunJob(const JobRequest& request) {
    const bool json = request.jsonProgress;
    const bool bar = !json && ErrorIsTerminal();
    const std::size_t count = request.media.size();
    {
        // The media must be listed before the worker starts, as OnProgress drops reports it cannot
        // place.
        std::lock_guard<std::mutex> lock(g_shared.mutex);
        g_shared.media.clear();
        for (const ChosenMedium& m : request.media) {
            MediumRun run;
            run.letter = m.letter;
            g_shared.media.push_back(run);
        }
    }
    // Shared with the thread that forwards diagnostics, so that a diagnostic and a bar are not
    // written at the same time. Declared before that object, so it outlives it.
    std::mutex screen;
    // JSON goes to standard output as a document of lines: the device layer's diagnostics must
    // not land in it.
    std::unique_ptr<DiagnosticsToStderr> diagnosticsAside;
    std::unique_ptr<DiagnosticsAroundBar> diagnostics;
    if (json)
        diagnosticsAside = std::make_unique<DiagnosticsToStderr>();
    else
        diagnostics = std::make_unique<DiagnosticsAroundBar>(screen, bar && OutputIsTerminal());

    // Set up before the worker starts, so that an interrupt during the job's first steps is
    // already turned into a cancel.
    auto interrupts = std::make_unique<InterruptWatch>();

    // The job's failures are expected as error records through OnProgress, not as exceptions: one
    // that left this function would end the program.
    std::thread worker([&request] {
        JobOptions options;
        options.verify = request.verify;
        options.blockMap = request.blockMap;
        options.probe = request.probe;
        options.format = request.format;
        options.fileSystem = request.fileSystem;
        options.label = request.label;
        if (!request.media.empty())
            options.diskIdentity = request.media[0].identity;
        switch (request.kind) {
            case JobKind::Write:
                WriteImage(request.imagePath, request.media, OnProgress, options);
                break;
            case JobKind::Backup:
                BackupDisk(request.media[0].letter, request.imagePath, OnProgress, options);
                break;
            case JobKind::Wipe:
                WipeDisk(request.media, OnProgress, options);
                break;
            case JobKind::Probe:
                ProbeDisk(request.media, OnProgress, options);
                break;
            case JobKind::Clone:
                CloneDisk(request.source, request.media, OnProgress, options);
                break;
            case JobKind::Format:
                FormatDisk(request.media, OnProgress, options);
                break;
        }
        // Set under the mutex after the job function has returned, whatever the outcome. It is
        // what ends the loop below.
        std::lock_guard<std::mutex> lock(g_shared.mutex);
        g_shared.jobReturned = true;
        g_shared.wake.notify_all();
    });

    const auto redrawEvery = bar    ? std::chrono::milliseconds(250)
                             : json ? std::chrono::milliseconds(1000)
                                    : std::chrono::milliseconds(5000);
    // A bar shows at once; a log gets its first line only once there is progress to tell.
    auto lastDrawn = bar ? Clock::now() - redrawEvery : Clock::now();
    bool cancelAnnounced = false;
    int barLines = 0;  // lines of bars drawn last, the cursor on the last of them
    for (;;) {
        std::unique_lock<std::mutex> lock(g_shared.mutex);
        // The timeout is needed because the interrupt handler cannot notify; it sets a flag that
        // must be polled. Waking early does no harm, as everything is looked at again below.
        g_shared.wake.wait_for(lock, std::chrono::milliseconds(100));
        if (InterruptWatch::Interrupted() && !g_shared.cancelWanted) {
            g_shared.cancelWanted = true;
            // Media that have not reported yet have no record to mark. OnProgress marks theirs
            // when the first report comes.
            for (MediumRun& run : g_shared.media) {
                if (run.record)
                    run.record->cancel = true;
            }
        }
        const bool returned = g_shared.jobReturned;
        const bool cancelWanted = g_shared.cancelWanted;
        // The copy holds times and flags as they are now, but shares the records, whose figures go
        // on moving while the lines are drawn.
        std::vector<MediumRun> runs = g_shared.media;
        // Released before the screen mutex is taken. The JSON branch takes this mutex while
        // holding the screen's, so the opposite order could deadlock, and the job's callbacks
        // would wait for the terminal.
        lock.unlock();
        if (returned)
            break;

        std::lock_guard<std::mutex> screenLock(screen);
        if (cancelWanted && !cancelAnnounced) {
            cancelAnnounced = true;
            if (bar) {
                // With one medium barLines stays 0, and ClearBars then clears from the cursor's
                // own line down.
                ClearBars(barLines);
                barLines = 0;
            }
            std::fprintf(stderr, "Cancelling after the current chunk...\n");
        }
        const auto now = Clock::now();
        if (json) {
            // A line per medium each second, and at once when its phase changes.
            for (MediumRun& run : runs) {
                if (!run.record || run.record->finished || run.error || run.record->failed)
                    continue;
                const int phase = run.record->phase;
                MediumRun* shared = nullptr;
                {
                    // The time and phase of the last line are stored in the shared entry, because
                    // the copy in runs is thrown away after this pass.
                    std::lock_guard<std::mutex> relock(g_shared.mutex);
                    shared = RunOf(run.letter);
                    if (phase == shared->lastJsonPhase && now - shared->lastJson < redrawEvery)
                        continue;
                    shared->lastJson = now;
                    shared->lastJsonPhase = phase;
                }
                std::printf("%s\n", ProgressJson(run.letter, PhaseName(request.kind, run),
                                                 SnapshotOf(run, now))
                                        .c_str());
            }
            std::fflush(stdout);
            continue;
        }
        // Asking also clears the mark, so the answer must be used in this pass.
        const bool redraw = diagnostics && diagnostics->barNeedsRedraw();
        if (redraw)
            barLines = 0;  // the diagnostics moved the bars up and out of the way
        if (!redraw && now - lastDrawn < redrawEvery)
            continue;
        lastDrawn = now;
        if (bar && count == 1) {
            const MediumRun& run = runs[0];
            if (!run.record || run.record->finished)
                continue;
            ClearBarLine();
            // The seven columns taken off are for the longest phase names, "backup" and "format",
            // and the blank after them. An 80-column terminal leaves 73 for the bar.
            std::fprintf(stderr, "%s %s", PhaseName(request.kind, run),
                         ProgressBarLine(SnapshotOf(run, now), TerminalWidth() - 7).c_str());
        } else if (bar) {
            // One bar per medium, each line drawn anew in place.
            std::vector<std::string> lines;
            for (const MediumRun& run : runs) {
                // The letter, colon and blank take three columns more than the single bar's
                // prefix, hence 10 off the width below: 70 of 80.
                std::string line = std::string(1, run.letter) + ": ";
                // Failure is asked before the record is looked at, as a medium can fail before its
                // first report and would otherwise show as waiting.
                if (run.error || (run.record && run.record->failed))
                    line += "failed";
                else if (!run.record)
                    line += "waiting";
                else if (run.record->finished)
                    line += "done";
                else
                    line += std::string(PhaseName(request.kind, run)) + " " +
                            ProgressBarLine(SnapshotOf(run, now), TerminalWidth() - 10);
                lines.push_back(line);
            }
            // The count goes back in at the next drawing, to find the first bar again.
            barLines = DrawBars(lines, barLines);
        } else {
            // Without a terminal, each medium at work gets a line of its own, and those that ended
            // or have not begun are left out.
            for (const MediumRun& run : runs) {
                if (!run.record || run.record->finished || run.error || run.record->failed)
                    continue;
                std::fprintf(stderr, "%s%s: %s\n",
                             count == 1 ? "" : (std::string(1, run.letter) + ": ").c_str(),
                             PhaseName(request.kind, run),
                             ProgressLogLine(SnapshotOf(run, now)).c_str());
            }
        }
        std::fflush(stderr);
    }
    // From here on no callback comes. The order of the steps below matters: the diagnostics must
    // be through and standard output restored before the ends are printed.
    worker.join();
    // Ctrl-C ends the program in its usual way again. The flag it left can still be read for the
    // exit code.
    interrupts.reset();
    // Waits for the forwarding thread, which may need the screen mutex. The loop is left before
    // that mutex is taken, so it is free here.
    diagnostics.reset();
    diagnosticsAside.reset();
    if (bar)
        ClearBars(barLines);

    std::lock_guard<std::mutex> lock(g_shared.mutex);
    std::vector<MediumResult> results;
    bool cancelled = false;
    for (const MediumRun& run : g_shared.media) {
        // Every medium is judged by itself, so one may be verified while another failed; the
        // results are gathered for the exit code.
        const MediumEnd end = EndOf(request, run);
        results.push_back(end.result);
        cancelled = cancelled || end.result == MediumResult::Cancelled;
        const bool probed =
            end.result == MediumResult::Genuine || end.result == MediumResult::Counterfeit;
        if (json && probed) {
            // The findings are the end's own fields here, not lines of text beside it.
            std::printf("%s\n", ProbeEndJson(run.letter, end.result, end.text,
                                             run.record->claimedBytes, run.record->realBytes)
                                    .c_str());
            // The findings went out as JSON just above, so standard error gets the verdict without
            // PrintProbeFindings.
            if (count == 1)
                std::fprintf(
                    stderr, "%s\n",
                    end.text.empty() ? "The medium holds what it claims." : end.text.c_str());
            else
                PrintMediumEnd(request, run, end);
            continue;
        }
        if (count == 1)
            PrintOneEnd(request, run, end);
        else
            PrintMediumEnd(request, run, end);
        if (json) {
            std::printf("%s\n",
                        EndJson(run.letter, end.result, end.text, end.state, end.misread).c_str());
        }
    }
    std::fflush(stdout);
    // One cancelled medium is enough to decide the code, even if others went well: after Ctrl-C
    // with one verified and one cancelled, it is 130. A cancel without a signal gives
    // ExitCancelled.
    if (cancelled)
        return InterruptWatch::Interrupted() ? InterruptWatch::ExitCode() : ExitCancelled;
    return ExitCodeOf(results);
}
