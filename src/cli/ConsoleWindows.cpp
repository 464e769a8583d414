#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "cli/Console.h"
#include "platform/platform_ext.h"

namespace {

// A console, as opposed to a file, a pipe or NUL (which _isatty also calls a character device).
bool IsConsole(DWORD which) {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(which), &mode) != FALSE;
}

}  // namespace

bool InputIsInteractive() {
    return IsConsole(STD_INPUT_HANDLE);
}

bool ErrorIsTerminal() {
    return IsConsole(STD_ERROR_HANDLE);
}

bool OutputIsTerminal() {
    return IsConsole(STD_OUTPUT_HANDLE);
}

int TerminalWidth() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
        int width = info.srWindow.Right - info.srWindow.Left + 1;
        if (width > 0)
            return width;
    }
    return 80;
}

bool HasRawAccessRights() {
    return true;
}

void ClearBarLine() {
    // Consoles before Windows 10 know no escape sequences: overwrite the line with blanks.
    std::fprintf(stderr, "\r%*s\r", TerminalWidth() - 1, "");
}

namespace {

std::atomic<bool> g_interrupted{false};

BOOL WINAPI OnConsoleControl(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT)
        return FALSE;
    // A second Ctrl-C goes to the next handler: the system's, which ends the program.
    return g_interrupted.exchange(true) ? FALSE : TRUE;
}

}  // namespace

InterruptWatch::InterruptWatch() {
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

InterruptWatch::~InterruptWatch() {
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
}

bool InterruptWatch::Interrupted() {
    return g_interrupted;
}

int InterruptWatch::ExitCode() {
    return 130;
}

struct DiagnosticsAroundBar::State {
    explicit State(std::mutex& screen) : screen(screen) {}
    void Forward() {
        char buffer[4096];
        int n;
        while ((n = _read(reader, buffer, sizeof buffer)) > 0) {
            std::lock_guard<std::mutex> lock(screen);
            ClearBarLine();
            std::fflush(stderr);
            for (int done = 0; done < n;) {
                int w = _write(original, buffer + done, static_cast<unsigned>(n - done));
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
    if (_pipe(fds, 4096, _O_BINARY | _O_NOINHERIT) != 0)
        return;
    std::fflush(stdout);
    int original = _dup(1);
    if (original < 0 || _dup2(fds[1], 1) < 0) {
        _close(fds[0]);
        _close(fds[1]);
        if (original >= 0)
            _close(original);
        return;
    }
    _close(fds[1]);
    state_ = std::make_unique<State>(screen);
    state_->original = original;
    state_->reader = fds[0];
    state_->thread = std::thread([s = state_.get()] { s->Forward(); });
}

DiagnosticsAroundBar::~DiagnosticsAroundBar() {
    if (!state_)
        return;
    std::fflush(stdout);
    _dup2(state_->original, 1);  // drops the pipe's last writer: the thread sees the end
    state_->thread.join();
    _close(state_->reader);
    _close(state_->original);
}

bool DiagnosticsAroundBar::barNeedsRedraw() {
    return state_ && state_->redraw.exchange(false);
}

bool LooksLikeDevicePath(const std::string& text) {
    return text.rfind("\\\\.\\", 0) == 0 || text.rfind("//./", 0) == 0;
}

std::string UnlistedDevicePathProblem(const std::string& path) {
    if (GetPathKind(path) == PathKind::Missing)
        return path + ": no such device";
    return path +
           " is not the disk of a listed medium; give the medium's drive letter or its disk "
           "(\\\\.\\PhysicalDriveN), as 'list' shows them";
}
