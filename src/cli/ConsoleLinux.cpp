#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "cli/Console.h"

bool InputIsInteractive() {
    return isatty(STDIN_FILENO);
}

bool ErrorIsTerminal() {
    return isatty(STDERR_FILENO);
}

bool OutputIsTerminal() {
    return isatty(STDOUT_FILENO);
}

int TerminalWidth() {
    winsize ws{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 80;
}

bool HasRawAccessRights() {
    return geteuid() == 0;
}

void ClearBarLine() {
    std::fputs("\r\033[K", stderr);
}

namespace {

// A logout (SIGHUP) or a service manager's stop (SIGTERM) must not leave a half-written part
// file or a claimed medium behind any more than Ctrl-C does.
constexpr int kWatched[] = {SIGINT, SIGTERM, SIGHUP};
volatile sig_atomic_t g_interrupted = 0;
struct sigaction g_previous[3]{};

void OnInterrupt(int sig) {
    if (g_interrupted == 0)
        g_interrupted = sig;
    // A second one ends the program at once.
    signal(sig, SIG_DFL);
}

}  // namespace

InterruptWatch::InterruptWatch() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < 3; ++i)
        sigaction(kWatched[i], &action, &g_previous[i]);
}

InterruptWatch::~InterruptWatch() {
    for (int i = 0; i < 3; ++i)
        sigaction(kWatched[i], &g_previous[i], nullptr);
}

bool InterruptWatch::Interrupted() {
    return g_interrupted != 0;
}

int InterruptWatch::ExitCode() {
    return g_interrupted != 0 ? 128 + g_interrupted : 130;
}

struct DiagnosticsAroundBar::State {
    explicit State(std::mutex& screen) : screen(screen) {}
    void Forward() {
        char buffer[4096];
        ssize_t n;
        while ((n = read(reader, buffer, sizeof buffer)) > 0) {
            std::lock_guard<std::mutex> lock(screen);
            ClearBarLine();
            std::fflush(stderr);
            for (ssize_t done = 0; done < n;) {
                ssize_t w = write(original, buffer + done, static_cast<size_t>(n - done));
                if (w <= 0)
                    break;
                done += w;
            }
            redraw = true;
        }
    }

    std::mutex& screen;
    int original = -1;
    int reader = -1;
    std::thread thread;
    std::atomic<bool> redraw{false};
};

DiagnosticsAroundBar::DiagnosticsAroundBar(std::mutex& screen) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    std::fflush(stdout);
    int original = dup(STDOUT_FILENO);
    if (original < 0 || dup2(fds[1], STDOUT_FILENO) < 0) {
        close(fds[0]);
        close(fds[1]);
        if (original >= 0)
            close(original);
        return;
    }
    close(fds[1]);
    state_ = std::make_unique<State>(screen);
    state_->original = original;
    state_->reader = fds[0];
    state_->thread = std::thread([s = state_.get()] { s->Forward(); });
}

DiagnosticsAroundBar::~DiagnosticsAroundBar() {
    if (!state_)
        return;
    std::fflush(stdout);
    dup2(state_->original, STDOUT_FILENO);  // drops the pipe's last writer: the thread sees the end
    state_->thread.join();
    close(state_->reader);
    close(state_->original);
}

bool DiagnosticsAroundBar::barNeedsRedraw() {
    return state_ && state_->redraw.exchange(false);
}

bool LooksLikeDevicePath(const std::string& text) {
    return !text.empty() && text[0] == '/';
}

std::string UnlistedDevicePathProblem(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return path + ": no such device";
    if (!S_ISBLK(st.st_mode))
        return path + " is not a block device";
    return path +
           " is not a whole disk (a partition or a device without a drive letter); give the "
           "medium's disk itself, as 'list' shows it";
}
