#include "cli/JobRunner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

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

volatile sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) {
    g_interrupted = 1;
    // A second Ctrl-C ends the program at once.
    signal(SIGINT, SIG_DFL);
}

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

// While a bar is drawn on the terminal, the device layer's diagnostics (standard output) would
// land in the middle of it: route standard output through a pipe and clear the bar line first.
class DiagnosticsAroundBar {
  public:
    explicit DiagnosticsAroundBar(std::mutex& screen) : screen_(screen) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        std::fflush(stdout);
        original_ = dup(STDOUT_FILENO);
        if (original_ < 0 || dup2(fds[1], STDOUT_FILENO) < 0) {
            close(fds[0]);
            close(fds[1]);
            if (original_ >= 0)
                close(original_);
            original_ = -1;
            return;
        }
        close(fds[1]);
        reader_ = fds[0];
        thread_ = std::thread([this] { Forward(); });
    }
    ~DiagnosticsAroundBar() {
        if (original_ < 0)
            return;
        std::fflush(stdout);
        dup2(original_, STDOUT_FILENO);  // drops the pipe's last writer: the thread sees the end
        thread_.join();
        close(reader_);
        close(original_);
    }
    bool barNeedsRedraw() { return redraw_.exchange(false); }

  private:
    void Forward() {
        char buffer[4096];
        ssize_t n;
        while ((n = read(reader_, buffer, sizeof buffer)) > 0) {
            std::lock_guard<std::mutex> lock(screen_);
            std::fputs("\r\033[K", stderr);
            std::fflush(stderr);
            for (ssize_t done = 0; done < n;) {
                ssize_t w = write(original_, buffer + done, static_cast<size_t>(n - done));
                if (w <= 0)
                    break;
                done += w;
            }
            redraw_ = true;
        }
    }

    std::mutex& screen_;
    int original_ = -1;
    int reader_ = -1;
    std::thread thread_;
    std::atomic<bool> redraw_{false};
};

int TerminalWidth() {
    winsize ws{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 80;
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

ProgressSnapshot Snapshot(const Brennwick::stProgressInfo& record, Clock::time_point started,
                          Clock::time_point now) {
    ProgressSnapshot p;
    p.totalBytes = record.totalSectors * record.sectorSize;
    p.doneBytes = static_cast<std::uint64_t>(record.currentSector.load()) * record.sectorSize;
    p.seconds = std::chrono::duration<double>(now - started).count();
    return p;
}

}  // namespace

int RunJob(const JobRequest& request) {
    const bool bar = isatty(STDERR_FILENO);
    std::mutex screen;
    std::unique_ptr<DiagnosticsAroundBar> diagnostics;
    if (bar && isatty(STDOUT_FILENO))
        diagnostics = std::make_unique<DiagnosticsAroundBar>(screen);

    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    sigaction(SIGINT, &action, &previous);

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
        if (g_interrupted && !g_shared.cancelWanted) {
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
            std::fprintf(stderr, "%sCancelling after the current chunk...\n",
                         bar ? "\r\033[K" : "");
        }
        auto now = Clock::now();
        bool redraw = diagnostics && diagnostics->barNeedsRedraw();
        if (record && !record->finished && (redraw || now - lastDrawn >= redrawEvery)) {
            lastDrawn = now;
            ProgressSnapshot p = Snapshot(*record, started, now);
            if (bar) {
                std::fprintf(stderr, "\r\033[K%s %s", PhaseName(request.kind, checking, probing),
                             ProgressBarLine(p, TerminalWidth() - 7).c_str());
            } else {
                std::fprintf(stderr, "%s: %s\n", PhaseName(request.kind, checking, probing),
                             ProgressLogLine(p).c_str());
            }
            std::fflush(stderr);
        }
    }
    worker.join();
    sigaction(SIGINT, &previous, nullptr);
    diagnostics.reset();
    if (bar)
        std::fputs("\r\033[K", stderr);

    std::lock_guard<std::mutex> lock(g_shared.mutex);
    if (g_shared.error) {
        try {
            std::rethrow_exception(g_shared.error->error);
        } catch (const jobsteps::JobFailure& e) {
            std::fprintf(stderr, "%s\n", e.what());
            // Found only once the job looked: the medium was busy or swapped. Nothing was
            // written, as with every other refusal.
            if (e.text() == "The medium is in use" || e.text() == "The medium has changed")
                return ExitRefused;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "The job failed with an unknown error\n");
        }
        return ExitFailed;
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
            std::fprintf(stderr, "%s: %s\ncheck: %s, verified\n", Verb(request.kind),
                         SummaryLine(moved).c_str(), SummaryLine(checked).c_str());
        } else {
            ProgressSnapshot p = Snapshot(*g_shared.record, g_shared.started, g_shared.ended);
            std::fprintf(stderr, "%s: %s (not verified)\n", Verb(request.kind),
                         SummaryLine(p).c_str());
        }
        return ExitFinished;
    }
    if (g_shared.cancelWanted) {
        std::fprintf(stderr, "Cancelled\n");
        return ExitCancelled;
    }
    std::fprintf(stderr, "The job ended without finishing\n");
    return ExitFailed;
}
