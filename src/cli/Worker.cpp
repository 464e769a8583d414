#include "cli/Worker.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/Console.h"
#include "cli/JobRunner.h"
#include "device/DriveList.h"
#include "jobs/JobFailure.h"
#include "jobs/Jobs.h"
#include "platform/linux/pending_file.h"
#include "platform/platform_ext.h"
#include "worker/Answers.h"
#include "worker/Request.h"
#include "worker/Socket.h"

namespace {

using Clock = std::chrono::steady_clock;

// The socket to the window: standard input (and output) as pkexec hands them on; pkexec closes
// every other descriptor.
constexpr int kSocket = 0;
constexpr char kLoopOption[] = "--loop-removable=";
// A window draws a few times a second; each phase change and each end goes out at once.
constexpr auto kLineEvery = std::chrono::milliseconds(200);

// One record the job reports on, and what the window has been told of it.
struct Followed {
    std::shared_ptr<Brennwick::stProgressInfo> record;
    int id = 0;
    int phase = -1;
    Clock::time_point lastLine;
    Clock::time_point phaseStarted;
    std::uint64_t phaseFirstBytes = 0;
};

// Shared by the job's threads (through the callback) and the main thread, which reads the socket.
struct WorkerState {
    std::mutex mutex;
    std::condition_variable returned;
    bool jobReturned = false;
    worker::Job job = worker::Job::Write;
    std::map<char, char> windowLetter;  // our letter -> the window's
    std::vector<Followed> followed;
    bool cancelWanted = false;
    bool windowGone = false;
} g_state;

// Under g_state.mutex.
void CancelAll() {
    g_state.cancelWanted = true;
    for (Followed& f : g_state.followed)
        f.record->cancel = true;
}

// Under g_state.mutex: a window that has gone hears nothing more, and its job is cancelled.
void Send(const std::string& line) {
    if (g_state.windowGone)
        return;
    if (!worker::SendLine(kSocket, line)) {
        g_state.windowGone = true;
        CancelAll();
    }
}

char WindowLetter(char ours) {
    const auto it = g_state.windowLetter.find(ours);
    if (it != g_state.windowLetter.end())
        return it->second;
    // A record that names no medium belongs to a job with one.
    return g_state.windowLetter.size() == 1 ? g_state.windowLetter.begin()->second : ours;
}

void OnRecord(std::shared_ptr<Brennwick::stProgressInfo> info) {
    std::lock_guard<std::mutex> lock(g_state.mutex);
    const char medium = WindowLetter(info->letter);
    if (info->error) {
        Send(worker::FailureLine(*info, medium));
        return;
    }
    // A cancel asked for before the job's first report reaches it with that report.
    if (g_state.cancelWanted)
        info->cancel = true;
    Followed* followed = nullptr;
    for (Followed& f : g_state.followed) {
        if (f.record == info)
            followed = &f;
    }
    const auto now = Clock::now();
    const bool first = followed == nullptr;
    if (first) {
        Followed f;
        f.record = info;
        f.id = static_cast<int>(g_state.followed.size()) + 1;
        g_state.followed.push_back(f);
        followed = &g_state.followed.back();
    }
    const int phase = info->phase;
    const std::uint64_t done =
        static_cast<std::uint64_t>(std::max<std::int64_t>(info->currentSector, 0)) *
        info->sectorSize;
    const bool phaseChanged = phase != followed->phase;
    if (phaseChanged) {
        followed->phase = phase;
        followed->phaseStarted = now;
        followed->phaseFirstBytes = done;
    }
    const bool ends = info->finished || info->cancelled || info->failed;
    if (!first && !phaseChanged && !ends && now - followed->lastLine < kLineEvery)
        return;
    followed->lastLine = now;
    const double seconds = std::chrono::duration<double>(now - followed->phaseStarted).count();
    const double rate = seconds > 0 && done > followed->phaseFirstBytes
                            ? static_cast<double>(done - followed->phaseFirstBytes) / seconds
                            : 0.0;
    Send(worker::ProgressLine(*info, g_state.job, medium, followed->id, rate));
}

// The end of a medium the job never got: its line tells why.
void SendRefusal(char medium, const std::string& text, const std::string& cause) {
    Brennwick::stProgressInfo record;
    record.letter = medium;
    record.error = std::make_exception_ptr(jobsteps::JobRefusal(text, cause));
    std::lock_guard<std::mutex> lock(g_state.mutex);
    Send(worker::FailureLine(record, medium));
}

int Reject(const std::string& why) {
    std::fprintf(stderr, "tessaroll-cli worker: %s\n", why.c_str());
    std::lock_guard<std::mutex> lock(g_state.mutex);
    Send(worker::RejectedLine(why));
    return ExitRefused;
}

// Descriptors received with the request, closed when the worker ends.
struct Descriptors {
    std::vector<int> fds;
    ~Descriptors() {
        for (int fd : fds) {
            if (fd >= 0)
                close(fd);
        }
    }
};

std::string FdPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// Why the descriptor `fd` cannot be the file it is passed as, or "".
std::string DescriptorProblem(int fd, const char* what, bool writable) {
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0)
        return std::string("the descriptor for the ") + what + " did not arrive";
    if (!S_ISREG(st.st_mode))
        return std::string("the descriptor for the ") + what + " is no regular file";
    const int flags = fcntl(fd, F_GETFL);
    if (writable && (flags < 0 || (flags & O_ACCMODE) != O_RDWR))
        return std::string("the ") + what + " was not opened for reading and writing";
    return {};
}

void RunJob(const worker::Request& request, const std::vector<ChosenMedium>& media,
            const std::vector<int>& fds) {
    JobOptions options;
    options.verify = request.verify;
    options.diskIdentity = media.empty() ? std::string() : media[0].identity;
    switch (request.job) {
        case worker::Job::Write:
            options.probe = request.probe;
            options.imageName = request.name;
            if (request.blockMap)
                options.blockMap = FdPath(fds[1]);
            WriteImage(FdPath(fds[0]), media, OnRecord, options);
            break;
        case worker::Job::Backup:
            options.backupFile = FdPath(fds[0]);
            options.backupFileLimit = tessaroll::linux_platform::FileSizeLimitOf(fds[0]);
            BackupDisk(media[0].letter, request.name, OnRecord, options);
            break;
        case worker::Job::Wipe:
            options.format = request.format;
            options.fileSystem = request.fileSystem;
            options.label = request.label;
            WipeDisk(media, OnRecord, options);
            break;
        case worker::Job::Format:
            options.fileSystem = request.fileSystem;
            options.label = request.label;
            FormatDisk(media, OnRecord, options);
            break;
    }
}

}  // namespace

int RunWorker(int argc, char** argv) {
    // Only the window starts it, its socket as standard input: typed at a terminal, or with a
    // file or pipe there, nobody is at the other end.
    struct stat in {};
    if (isatty(kSocket) || fstat(kSocket, &in) != 0 || !S_ISSOCK(in.st_mode)) {
        std::fprintf(stderr,
                     "tessaroll-cli worker: runs for the window only, with its socket as standard "
                     "input; use write, backup or wipe instead\n");
        return ExitRefused;
    }
    std::string loops;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind(kLoopOption, 0) == 0) {
            loops = arg.substr(sizeof kLoopOption - 1);
            continue;
        }
        std::fprintf(stderr, "tessaroll-cli worker: unknown argument %s\n", arg.c_str());
        return ExitRefused;
    }
    // Nothing of the caller's environment steers a process that runs as root; the loop devices
    // the window's tests admit as media are named on the command line, as pkexec passes it.
    clearenv();
    if (!loops.empty())
        setenv("TESSAROLL_LOOP_REMOVABLE", loops.c_str(), 1);
    signal(SIGPIPE, SIG_IGN);
    // Answers go out on the socket only: whatever a library prints lands in the log instead.
    dup2(STDERR_FILENO, STDOUT_FILENO);

    if (!HasRawAccessRights())
        return Reject(NoRawAccessText());

    worker::LineReader reader(kSocket);
    std::string line;
    switch (reader.Next(&line, -1)) {
        case worker::LineReader::Result::Line:
            break;
        case worker::LineReader::Result::TooLong:
            return Reject("the request is longer than a request can be");
        default:
            return ExitRefused;  // the window went before it asked anything
    }
    worker::Request request;
    try {
        request = worker::ParseRequest(line);
    } catch (const worker::ProtocolError& e) {
        return Reject(e.what());
    }
    Descriptors passed;
    passed.fds = reader.TakeDescriptors();
    if (passed.fds.size() != worker::DescriptorCount(request))
        return Reject("the request came with " + std::to_string(passed.fds.size()) +
                      " descriptors; the job takes " +
                      std::to_string(worker::DescriptorCount(request)));
    const char* names[] = {"image", "block map"};
    for (std::size_t i = 0; i < passed.fds.size(); ++i) {
        const bool backup = request.job == worker::Job::Backup;
        const std::string problem =
            DescriptorProblem(passed.fds[i], backup ? "back-up file" : names[i], backup);
        if (!problem.empty())
            return Reject(problem);
    }

    // Each medium is the one the window listed: found by its identity among the media this
    // process lists (letters are each process's own), never by a name the request gives.
    std::vector<ChosenMedium> media;
    {
        const DriveList drives = GetDriveList();
        std::lock_guard<std::mutex> lock(g_state.mutex);
        g_state.job = request.job;
        for (const ChosenMedium& asked : request.media) {
            for (const auto& [letter, label] : *drives) {
                if (IsSameDisk(letter, asked.identity)) {
                    media.push_back({letter, asked.identity});
                    g_state.windowLetter[letter] = asked.letter;
                    break;
                }
            }
        }
    }
    for (const ChosenMedium& asked : request.media) {
        bool found = false;
        for (const auto& [ours, theirs] : g_state.windowLetter)
            found = found || theirs == asked.letter;
        if (!found)
            SendRefusal(asked.letter, "The medium has changed",
                        std::string(1, asked.letter) +
                            ": now names another disk than the one that was chosen; nothing was "
                            "written");
    }

    std::thread job;
    if (!media.empty()) {
        job = std::thread([&] {
            RunJob(request, media, passed.fds);
            std::lock_guard<std::mutex> lock(g_state.mutex);
            g_state.jobReturned = true;
            g_state.returned.notify_all();
        });
    } else {
        g_state.jobReturned = true;
    }

    // While the job runs the window may only cancel it; a closed socket (the window died) or
    // anything else cancels it too, and the medium is let go of as after any cancel.
    bool listening = true;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(g_state.mutex);
            if (!listening)
                g_state.returned.wait(lock, [] { return g_state.jobReturned; });
            if (g_state.jobReturned)
                break;
        }
        const worker::LineReader::Result result = reader.Next(&line, 100);
        if (result == worker::LineReader::Result::Timeout)
            continue;
        std::lock_guard<std::mutex> lock(g_state.mutex);
        if (result == worker::LineReader::Result::Line) {
            try {
                worker::ParseCancel(line);
            } catch (const worker::ProtocolError& e) {
                std::fprintf(stderr, "tessaroll-cli worker: %s\n", e.what());
                Send(worker::RejectedLine(e.what()));
                listening = false;
            }
        } else {
            listening = false;
        }
        CancelAll();
    }
    if (job.joinable())
        job.join();
    std::lock_guard<std::mutex> lock(g_state.mutex);
    Send(worker::DoneLine());
    return 0;
}
