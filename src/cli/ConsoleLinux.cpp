/*
 * Answers the command line's questions about the terminal, the user's rights and device paths with
 * POSIX calls, and draws progress bars with escape sequences on standard error. The bar functions
 * keep no state: the caller passes back the line count that DrawBars returned, and the cursor must
 * still be on the last bar. The interrupt watch installs one handler for three signals, which
 * leaves the first signal's number in a global that Interrupted and ExitCode read.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "cli/Console.h"
#include "text/Escape.h"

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
    // A terminal may answer the call and still report 0 columns, so that case falls back to 80
    // too.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 80;
}

bool HasRawAccessRights() {
    return geteuid() == 0;
}

const char* NoRawAccessText() {
    return "Raw access to media needs root: run tessaroll-cli with sudo (or as root)";
}

void ClearBarLine() {
    std::fputs("\r\033[K", stderr);
}

int DrawBars(const std::vector<std::string>& lines, int previous) {
    // The cursor rests on the last bar, so three bars need two lines up. With 0 or 1 there is no
    // move, because terminals take a count of 0 as 1.
    if (previous > 1)
        std::fprintf(stderr, "\033[%dA", previous - 1);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::fprintf(stderr, "\r\033[K%s", lines[i].c_str());
        if (i + 1 < lines.size())
            std::fputc('\n', stderr);
    }
    return static_cast<int>(lines.size());
}

void ClearBars(int lines) {
    if (lines > 1)
        std::fprintf(stderr, "\033[%dA", lines - 1);
    // Everything from the first bar's line down.
    std::fputs("\r\033[J", stderr);
}

namespace {

// A logout (SIGHUP) or a service manager's stop (SIGTERM) must not leave a half-written part
// file or a claimed medium behind any more than Ctrl-C does.
constexpr int kWatched[] = {SIGINT, SIGTERM, SIGHUP};
volatile sig_atomic_t g_interrupted = 0;
struct sigaction g_previous[3]{};

// Runs as a signal handler, so it does no more than set the flag and call signal(), both allowed
// there. The first signal's number is kept for ExitCode.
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
    // Puts back the handlers saved by the constructor. The flag is left as it is, so Interrupted
    // and ExitCode still answer after the watch has gone.
    for (int i = 0; i < 3; ++i)
        sigaction(kWatched[i], &g_previous[i], nullptr);
}

bool InterruptWatch::Interrupted() {
    return g_interrupted != 0;
}

int InterruptWatch::ExitCode() {
    return g_interrupted != 0 ? 128 + g_interrupted : 130;
}

bool LooksLikeDevicePath(const std::string& text) {
    return !text.empty() && text[0] == '/';
}

std::string UnlistedDevicePathProblem(const std::string& path) {
    const std::string name = EscapeFileName(path);
    struct stat st;
    // stat follows symbolic links, so a link is judged by its target. The name was escaped before
    // this call, so that nothing comes between it and the reading of errno.
    if (::stat(path.c_str(), &st) != 0)
        return name + (errno == ENAMETOOLONG ? ": the name is too long" : ": no such device");
    if (!S_ISBLK(st.st_mode))
        return name + " is not a block device";
    return name +
           " is not a whole disk (a partition or a device without a drive letter); give the "
           "medium's disk itself, as 'list' shows it";
}
