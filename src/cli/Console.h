// What the command line needs from the system it runs on: whether a person sits at the input and
// the error output, the width of the screen, the interrupt key, and what a device path is.
// One implementation per system (ConsoleLinux.cpp, ConsoleWindows.cpp); the diagnostics' routes
// are shared (Diagnostics.cpp).
#pragma once

#include <memory>
#include <mutex>
#include <string>

// Whether the standard input is a terminal (console) someone can answer a question on.
bool InputIsInteractive();
// Whether standard error (or output) is a terminal, where a progress bar can be redrawn in place.
bool ErrorIsTerminal();
bool OutputIsTerminal();
// Whether this process may open media for raw access at all (root on Linux). On Windows the
// elevated prompt decides, and a refused open says so itself.
bool HasRawAccessRights();

// Columns of the terminal behind standard error; 80 when it cannot say.
int TerminalWidth();
// Moves to the start of the bar's line and clears it.
void ClearBarLine();

// Ctrl-C (or SIGTERM, SIGHUP) while a job runs: the first one only sets the flag that Interrupted()
// reads; a second one ends the program at once. Watching stops when the object goes.
class InterruptWatch {
  public:
    InterruptWatch();
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;
    static bool Interrupted();
    // The shell's code for the signal that asked to cancel (130 for Ctrl-C, 143 for SIGTERM, 129
    // for SIGHUP); 130 when none did.
    static int ExitCode();
};

// While a bar is drawn on the terminal, the device layer's diagnostics (standard output) would
// land in the middle of it: standard output goes through a pipe, and the bar line is cleared
// before each piece is passed on. The screen mutex is held while it writes.
class DiagnosticsAroundBar {
  public:
    explicit DiagnosticsAroundBar(std::mutex& screen);
    ~DiagnosticsAroundBar();
    DiagnosticsAroundBar(const DiagnosticsAroundBar&) = delete;
    DiagnosticsAroundBar& operator=(const DiagnosticsAroundBar&) = delete;
    // True once after a diagnostic went through: the bar must be drawn again.
    bool barNeedsRedraw();

    struct State;

  private:
    std::unique_ptr<State> state_;
};

// A document printed on standard output (list --json) must not have diagnostics in it: while
// this object lives, what the device layer prints goes to standard error instead.
class DiagnosticsToStderr {
  public:
    DiagnosticsToStderr();
    ~DiagnosticsToStderr();
    DiagnosticsToStderr(const DiagnosticsToStderr&) = delete;
    DiagnosticsToStderr& operator=(const DiagnosticsToStderr&) = delete;

  private:
    int saved_ = -1;
};

// Whether MEDIUM is written as a device path ("/dev/sdb", "\\.\PhysicalDrive1") rather than a
// drive letter.
bool LooksLikeDevicePath(const std::string& text);
// Why a device path that names no listed medium cannot be used ("no such device", "not a whole
// disk", ...).
std::string UnlistedDevicePathProblem(const std::string& path);
