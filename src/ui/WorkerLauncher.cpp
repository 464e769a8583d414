/*
 * Runs a job in a separate worker process started through pkexec and turns the worker's answers
 * into the progress records that jobs post. LaunchJobInWorker opens the image, block map or
 * back-up file with the user's own rights, starts the worker and sends it the request and the open
 * descriptors over a socket pair. Follow then reads the answers on a job thread, posts them and
 * passes on a cancel. Both share the pending back-up file, which gets its final name only after
 * the worker reports the job finished. A file that cannot be opened, rights that are not granted
 * and a worker that dies early end in error records too.
 */
#include "ui/WorkerLauncher.h"

#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <system_error>

#include "device/ImageFiles.h"
#include "device/RawDisk.h"
#include "jobs/JobFailure.h"
#include "platform/platform_ext.h"
#include "text/Escape.h"
#include "ui/DialogTexts.h"
#include "worker/Answers.h"
#include "worker/Request.h"
#include "worker/Socket.h"

using Brennwick::stProgressInfo;
using jobsteps::JobFailure;
using jobsteps::JobRefusal;

namespace {

constexpr const char* kPkexec = "/usr/bin/pkexec";
// pkexec's own exit statuses: 126 when the password dialog was dismissed, 127 when the rights were
// not granted or could not be asked for.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecRefused = 127;
// How often the relay looks for a cancel while no answer comes.
constexpr int kPollMs = 100;

using RecordPtr = std::shared_ptr<stProgressInfo>;

// The worker beside this program: /usr/bin/tessaroll-cli for /usr/bin/tessaroll, the path the
// polkit action names.
std::string WorkerPath() {
    char path[PATH_MAX];
    // readlink() adds no terminating zero, so the string below is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return "/usr/bin/tessaroll-cli";
    std::string self(path, static_cast<std::size_t>(n));
    return self.substr(0, self.rfind('/') + 1) + "tessaroll-cli";
}

// Replaces the first occurrence only and returns the text unchanged when there is none. What is
// put in is not searched again.
std::string Replace(std::string text, const std::string& what, const std::string& with) {
    const std::size_t at = text.find(what);
    if (at != std::string::npos)
        text.replace(at, what.size(), with);
    return text;
}

// Makes one word fit for pasting into a shell. Words of harmless characters stay as they are;
// others go into single quotes, where a quote must be closed, escaped and reopened: it's becomes
// 'it'\''s'. An empty word becomes '' so that it still counts as an argument.
std::string ShellQuoted(const std::string& word) {
    const bool plain = !word.empty() && word.find_first_not_of(
                                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789/._-+:=@%,") == std::string::npos;
    if (plain)
        return word;
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Ends the job that never started on an error record of its own.
void PostFailure(char letter, std::exception_ptr error) {
    auto record = std::make_shared<stProgressInfo>();
    record->letter = letter;
    record->failed = true;
    record->error = std::move(error);
    PostProgress(record);
}

// The results are "." for a.img, "/" for /a.img and /home for /home/a.img.
std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Without a slash, npos + 1 wraps to 0 and the whole path is the name.
std::string BaseName(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// Opens the image (or its block map) as the user, for reading only; -1 with `why` set when the
// user may not read it or it is no file.
int OpenForReading(const std::string& path, std::string* why) {
    // Non-blocking: a FIFO given as the image must not hang the window on its open.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        // Saved first, since building the message may change errno.
        const int error = errno;
        *why = error == EACCES || error == EPERM
                   ? EscapeFileName(path) + " may not be read with your rights"
                   : EscapeFileName(path) + ": " + std::strerror(error);
        return -1;
    }
    struct stat st {};
    // The check is made on the open descriptor, not the path, so the file examined is the very one
    // handed to the worker. The path serves only to find a more exact reason for the message.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *why = ImageSourceProblem(path);
        if (why->empty())
            *why = EscapeFileName(path) + " is no ordinary file";
        return -1;
    }
    // The flag belongs to the open file itself, which the worker shares once it receives the
    // descriptor, so it is taken off again before the file is passed on.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// The part file a back-up goes into, made as the user beside its target; the window names it
// once the worker has finished and checked it, and drops it otherwise.
struct PendingBackup {
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::string target;
    ~PendingBackup() { Drop(); }
    void Drop() {
        // May be called repeatedly: the handle is reset, and later calls do nothing. After a
        // successful commit the handle is still set, so the same call closes it then too.
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }
};

// Opens the back-up's part file; -1 with `failure` set when it cannot be made.
int CreateBackupFile(const std::string& target, PendingBackup& pending,
                     std::exception_ptr* failure) {
    const char* text = "Failed to create the image file";
    // A back-up goes into a file, never onto a device.
    if (std::string problem = ImageTargetProblem(target); !problem.empty()) {
        *failure = std::make_exception_ptr(JobRefusal(text, problem));
        return -1;
    }
    // Clears what an earlier operation reported, so that the cause read below belongs to this one.
    ClearReportedError();
    pending.handle = CreatePendingFile(target.c_str());
    if (pending.handle == INVALID_HANDLE_VALUE) {
        // Read before the reporting calls, which could replace the last error.
        const DWORD error = GetLastError();
        ReportLastError();
        std::string cause = LastReportedError();
        if (error == ERROR_ACCESS_DENIED)
            cause = "the folder " + EscapeFileName(FolderOf(target)) +
                    " may not be written with your rights";
        else if (error == ERROR_BAD_FILE_TYPE)
            cause = EscapeFileName(target) + " is not an ordinary file";
        *failure = std::make_exception_ptr(JobRefusal(text, cause));
        return -1;
    }
    pending.target = target;
    // The worker gets a descriptor of its own on the pending file. The handle stays in this
    // process, where the file is later committed or dropped.
    const int fd = open(GetPendingFilePath(pending.handle).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *failure = std::make_exception_ptr(JobFailure(text, std::strerror(errno)));
        // Comes after the message is built, because closing the handle could change errno.
        pending.Drop();
    }
    return fd;
}

// All that Follow needs, copied into its thread. The descriptors and the process id are plain
// numbers that no destructor releases: Follow closes the descriptors and waits for the child,
// exactly once.
struct Relay {
    int socket = -1;
    int errors = -1;  // pkexec's and the worker's standard error
    pid_t child = -1;
    worker::Job job = worker::Job::Write;
    // The medium that carries errors which concern the job as a whole; 0 when the request names no
    // medium.
    char firstLetter = 0;
    std::string command;  // the job for sudo, should the rights not be had
    std::shared_ptr<PendingBackup> backup;
};

// Copies what pkexec and the worker say on standard error to ours, keeping the end of it.
void DrainErrors(int fd, std::string* kept) {
    char data[4096];
    for (;;) {
        // Ends at the end of the pipe, on an error, or, while the pipe is non-blocking, as soon as
        // it is empty.
        const ssize_t n = read(fd, data, sizeof data);
        if (n <= 0)
            return;
        if (write(STDERR_FILENO, data, static_cast<std::size_t>(n)) < 0) {
            // The window's own log is gone: the text is still kept.
        }
        kept->append(data, static_cast<std::size_t>(n));
        // Only the last 8192 bytes are kept: 8000 held plus 4096 new make 12096, and the first
        // 3904 go.
        if (kept->size() > 8192)
            kept->erase(0, kept->size() - 8192);
    }
}

// Relays answers until the socket yields no more lines, then collects the child and the rest of
// its error text. Only after that can it tell a job that ended properly from rights not granted or
// a worker that died.
void Follow(const Relay& relay) {
    worker::LineReader reader(relay.socket);
    // Keyed by the worker's record number. The same object is updated and posted again for each
    // further answer, so a cancel flag raised on it is seen here in the next round.
    std::map<int, RecordPtr> records;
    std::map<char, RecordPtr> lastOf;  // each medium's last record, for the state it was left in
    // Media that already have their final record; the loop at the end must not report them a
    // second time.
    std::set<char> ended;
    std::string errorText;
    bool answered = false;
    bool done = false;
    bool cancelSent = false;
    // Otherwise a silent worker would hold the relay in read() and no answers or cancels would
    // pass.
    fcntl(relay.errors, F_SETFL, fcntl(relay.errors, F_GETFL) | O_NONBLOCK);

    for (;;) {
        std::string line;
        const worker::LineReader::Result result = reader.Next(&line, kPollMs);
        // Emptied in every round, since a full pipe would stop the worker at its next error
        // message.
        DrainErrors(relay.errors, &errorText);
        if (!cancelSent) {
            // One cancelled record, or the general cancel, cancels the whole job. The line is sent
            // once, and reading goes on because the worker still has to say how each medium ended.
            bool cancel = AllJobsCancelled();
            for (const auto& [id, record] : records)
                cancel = cancel || record->cancel;
            if (cancel) {
                cancelSent = true;
                worker::SendLine(relay.socket, worker::CancelLine());
            }
        }
        // No line yet: go round again, so that a cancel is noticed within about 100 ms. Any result
        // other than a line or a timeout ends the relay.
        if (result == worker::LineReader::Result::Timeout)
            continue;
        if (result != worker::LineReader::Result::Line)
            break;
        worker::Answer answer;
        // A line that cannot be parsed is logged and skipped. It does not count as an answer, so a
        // worker that sends nothing else is treated below as one that never answered.
        try {
            answer = worker::ParseAnswer(line);
        } catch (const worker::ProtocolError& e) {
            std::fprintf(stderr, "tessaroll: the worker's line is refused: %s\n", e.what());
            continue;
        }
        answered = true;
        switch (answer.type) {
            case worker::Answer::Type::Done:
                // Leaves only the switch; reading continues until the socket ends.
                done = true;
                break;
            case worker::Answer::Type::Rejected:
                ended.insert(relay.firstLetter);
                PostFailure(relay.firstLetter, std::make_exception_ptr(JobRefusal(
                                                   "The worker refused the job", answer.text)));
                break;
            case worker::Answer::Type::Failure:
                if (relay.backup)
                    relay.backup->Drop();
                ended.insert(answer.medium);
                PostProgress(worker::ErrorRecordOf(answer));
                break;
            case worker::Answer::Type::Progress: {
                // An unknown number creates an empty entry here, which marks the answer as the
                // first for its record.
                RecordPtr& record = records[answer.record];
                const bool first = record == nullptr;
                if (first)
                    record = std::make_shared<stProgressInfo>();
                worker::ApplyProgress(answer, *record, first);
                lastOf[answer.medium] = record;
                if (answer.cancelled && relay.backup)
                    relay.backup->Drop();
                // The commit comes before the record is posted, so success is never announced
                // while the back-up still lacks its name.
                if (answer.finished && relay.backup) {
                    // The worker wrote and checked the back-up; it takes its name only now.
                    ClearReportedError();
                    if (!CommitPendingFile(relay.backup->handle)) {
                        const DWORD error = GetLastError();
                        ReportLastError();
                        // The finished answer is turned into a failure and posted as an error
                        // record. The break then skips the normal post, so the medium gets one
                        // end, not two.
                        answer.type = worker::Answer::Type::Failure;
                        answer.text = "Failed to write chunkdata";
                        answer.cause = error == ERROR_PATH_NOT_FOUND
                                           ? "the folder of " + relay.backup->target +
                                                 " was renamed or removed during the back-up"
                                           : LastReportedError();
                        answer.touched = true;
                        relay.backup->Drop();
                        ended.insert(answer.medium);
                        PostProgress(worker::ErrorRecordOf(answer));
                        break;
                    }
                }
                if (answer.finished || answer.cancelled || answer.failed)
                    ended.insert(answer.medium);
                PostProgress(record);
                break;
            }
        }
    }
    close(relay.socket);
    // The worker has let go of the socket: it has ended, or is about to.
    int status = 0;
    // A signal can interrupt the wait, which is then repeated; without it the ended child would
    // remain as a zombie.
    while (waitpid(relay.child, &status, 0) < 0 && errno == EINTR) {
    }
    // Blocking again, so that the last error text is read up to the end of the pipe and not merely
    // up to a moment of silence.
    fcntl(relay.errors, F_SETFL, fcntl(relay.errors, F_GETFL) & ~O_NONBLOCK);
    DrainErrors(relay.errors, &errorText);
    close(relay.errors);
    // Closes a back-up that was committed and gives up one that was not.
    if (relay.backup)
        relay.backup->Drop();
    if (done)
        return;
    if (!answered) {
        // A worker killed by a signal has no exit code; -1 matches neither of pkexec's two
        // statuses.
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // An empty text means that the rights were not the problem, and the plain exit code or
        // signal is reported instead.
        const std::string text = ElevationFailureText(code, errorText, relay.command);
        if (!text.empty()) {
            PostFailure(relay.firstLetter, std::make_exception_ptr(JobNotStarted(text)));
            return;
        }
        PostFailure(relay.firstLetter,
                    std::make_exception_ptr(JobRefusal(
                        "The worker ended without an answer",
                        WIFEXITED(status) ? "exit code " + std::to_string(code)
                                          : "signal " + std::to_string(WTERMSIG(status)))));
        return;
    }
    // The worker died under the job: each medium without its end ends as it was last told.
    for (const auto& [medium, record] : lastOf) {
        if (ended.count(medium) != 0)
            continue;
        // The last known state is carried over, so the final record still tells whether the medium
        // was touched and how far the job got. A medium that never sent progress is not in this
        // map and gets no record here.
        worker::Answer lost;
        lost.medium = medium;
        lost.text = "The worker ended before the job did";
        lost.touched = record->touched;
        lost.mediumChanged = record->mediumChanged;
        lost.mediumDoneBytes = record->mediumDoneBytes;
        lost.probeBlocksLeft = record->probeBlocksLeft;
        PostProgress(worker::ErrorRecordOf(lost));
    }
}

// Finds the device node of each medium for the command shown to the user, in the order of the
// request. A medium whose facts cannot be had appears as its letter, such as E:.
std::vector<std::string> NodesOf(const std::vector<ChosenMedium>& media) {
    std::vector<std::string> nodes;
    for (const ChosenMedium& m : media) {
        DiskFacts facts;
        nodes.push_back(GetDiskFacts(m.letter, &facts) && !facts.node.empty()
                            ? facts.node
                            : std::string(1, m.letter) + ":");
    }
    return nodes;
}

}  // namespace

// Builds the command that does the job from a terminal. The order of arguments depends on the job:
// write a.img /dev/sdb, but backup /dev/sdb a.img. The request's options, such as verifying, are
// not part of it.
std::string SudoCommand(const JobRequest& request, const std::vector<std::string>& nodes) {
    std::string media;
    for (const std::string& node : nodes)
        media += " " + ShellQuoted(node);
    std::string command = "sudo tessaroll-cli ";
    switch (request.mode) {
        case CMainDlgLogic::ModeWriteImage:
            return command + "write " + ShellQuoted(request.path) + media;
        case CMainDlgLogic::ModeBackup:
            return command + "backup" + media + " " + ShellQuoted(request.path);
        default:
            return command + (request.quick ? "format" : "wipe") + media;
    }
}

std::string ElevationFailureText(int status, const std::string& errors,
                                 const std::string& command) {
    // The message outranks the status: 126 together with it means that nobody could be asked, not
    // that somebody declined. Without it, 126 reads as dismissed, 127 as refused, and a status
    // such as 1 gives an empty text.
    const bool noAgent = errors.find("No authentication agent") != std::string::npos;
    if (status == kPkexecDismissed && !noAgent)
        return DlgText::kRightsDismissed;
    if (status == kPkexecRefused || noAgent) {
        if (noAgent)
            return Replace(DlgText::kRightsUnavailable, "{command}", command);
        return DlgText::kRightsRefused;
    }
    return {};
}

JobLauncher WindowJobLauncher() {
    // With root rights already held, the job runs inside this process and needs no worker.
    if (geteuid() == 0)
        return LaunchJob;
    return LaunchJobInWorker;
}

// Prepares everything on the caller's thread and returns once the relay thread is launched. Files
// that cannot be opened and a pkexec that cannot be started are posted as failures on the first
// medium, while a failing socketpair or pipe2 throws std::system_error.
void LaunchJobInWorker(const JobRequest& request) {
    const char firstLetter = request.media.empty() ? 0 : request.media[0].letter;
    const std::string command = SudoCommand(request, NodesOf(request.media));
    // Checked before any file is opened, so a job that cannot start leaves no part file behind,
    // even for a moment.
    if (access(kPkexec, X_OK) != 0) {
        PostFailure(firstLetter, std::make_exception_ptr(JobNotStarted(
                                     Replace(DlgText::kRightsUnavailable, "{command}", command))));
        return;
    }

    worker::Request asked;
    asked.media = request.media;
    asked.verify = request.options.verify;
    std::vector<int> fds;
    // Closed once they are on their way (the worker holds its own copies by then).
    struct Closer {
        // A reference, so descriptors added later are closed too, on every return and on an
        // exception.
        std::vector<int>& fds;
        ~Closer() {
            for (int fd : fds)
                close(fd);
        }
    } closer{fds};
    std::shared_ptr<PendingBackup> backup;
    switch (request.mode) {
        case CMainDlgLogic::ModeWriteImage: {
            asked.job = worker::Job::Write;
            asked.name = BaseName(request.path);
            asked.probe = request.options.probe;
            std::string why;
            const int image = OpenForReading(request.path, &why);
            if (image < 0) {
                PostFailure(firstLetter, std::make_exception_ptr(
                                             JobRefusal("Failed to open the image file", why)));
                return;
            }
            // The order matters to the receiver: the image comes first and the block map, if there
            // is one, second, announced by the blockMap flag.
            fds.push_back(image);
            if (!request.options.blockMap.empty()) {
                const int map = OpenForReading(request.options.blockMap, &why);
                if (map < 0) {
                    PostFailure(firstLetter, std::make_exception_ptr(
                                                 JobRefusal("Failed to read the block map", why)));
                    return;
                }
                fds.push_back(map);
                asked.blockMap = true;
            }
            break;
        }
        case CMainDlgLogic::ModeBackup: {
            asked.job = worker::Job::Backup;
            asked.name = BaseName(request.path);
            // Owned here until the relay gets its share; an early return or an exception destroys
            // it and thereby drops the file.
            backup = std::make_shared<PendingBackup>();
            std::exception_ptr failure;
            const int file = CreateBackupFile(request.path, *backup, &failure);
            if (file < 0) {
                PostFailure(firstLetter, failure);
                return;
            }
            fds.push_back(file);
            break;
        }
        default:
            // These jobs need no file, so the request goes out without descriptors.
            asked.job = request.quick ? worker::Job::Format : worker::Job::Wipe;
            asked.format = request.options.format;
            asked.fileSystem = request.options.fileSystem;
            asked.label = request.options.label;
            break;
    }

    int pair[2];
    // Close-on-exec keeps both ends out of other programs started meanwhile. The copies made by
    // dup2 for the worker do not carry the flag.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        throw std::system_error(errno, std::generic_category(), "socketpair");
    int errorPipe[2];
    if (pipe2(errorPipe, O_CLOEXEC) != 0) {
        // Saved because the two close() calls may change errno.
        const int error = errno;
        close(pair[0]);
        close(pair[1]);
        throw std::system_error(error, std::generic_category(), "pipe2");
    }
    // pkexec closes every descriptor above 2 and keeps only a few variables of its own: the
    // socket is the worker's standard input and output, and nothing else passes but the loop
    // devices a test admits as media.
    const std::string worker = WorkerPath();
    // Without its internal agent pkexec does not ask on a terminal the user may not see; it fails,
    // and ElevationFailureText recognises the message.
    std::vector<std::string> args = {kPkexec, "--disable-internal-agent", worker, "worker"};
    if (const char* loops = std::getenv("TESSAROLL_LOOP_REMOVABLE"); loops && *loops)
        args.push_back(std::string("--loop-removable=") + loops);
    // These pointers lead into the strings of args, which must not change or grow until the spawn
    // is over.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* envp[] = {path, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pair[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errorPipe[1], STDERR_FILENO);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, kPkexec, &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to give up its copies of the child's ends. While it held them, Follow would
    // see neither the end of the socket nor that of the error pipe, even with the worker gone.
    close(pair[1]);
    close(errorPipe[1]);
    // posix_spawn returns the error number itself, so errno is not consulted here.
    if (spawned != 0) {
        close(pair[0]);
        close(errorPipe[0]);
        PostFailure(firstLetter, std::make_exception_ptr(JobNotStarted(
                                     Replace(DlgText::kRightsUnavailable, "{command}", command))));
        return;
    }
    // Waits in the socket until the worker reads it; a worker that never starts never reads it.
    worker::SendLine(pair[0], worker::RequestLine(asked), fds);

    // From here on the socket, the error pipe and the child belong to Follow, and this function
    // must not close them. The descriptors in fds are still closed here on return.
    Relay relay;
    relay.socket = pair[0];
    relay.errors = errorPipe[0];
    relay.child = child;
    relay.job = asked.job;
    relay.firstLetter = firstLetter;
    relay.command = command;
    relay.backup = backup;
    // Captured by value, since the local relay is gone before the thread ends.
    LaunchJobThread([relay] { Follow(relay); });
}
