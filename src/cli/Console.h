// What the command line needs from the system it runs on: whether a person sits at the input and
// the error output, the width of the screen, the interrupt key, and what a device path is.
// One implementation per system (ConsoleLinux.cpp, ConsoleWindows.cpp); the diagnostics' routes
// are shared (Diagnostics.cpp).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Whether the standard input is a terminal (console) someone can answer a question on.
bool InputIsInteractive();
// Whether standard error (or output) is a terminal, where a progress bar can be redrawn in place.
bool ErrorIsTerminal();
bool OutputIsTerminal();
// Whether this process may open media for raw access at all: root on Linux, an elevated
// (administrator) process on Windows. When not, NoRawAccessText() says what to do.
bool HasRawAccessRights();
const char* NoRawAccessText();

// What a Windows process's token says, as far as it could be asked (an unset answer could not be
// had). Raw access needs an elevated token, or one that holds the Administrators group enabled
// (without UAC there is no elevation to ask about). Where neither could be asked, the opens of the
// media will tell.
struct TokenRights {
    std::optional<bool> elevated;       // GetTokenInformation(TokenElevation)
    std::optional<bool> administrator;  // CheckTokenMembership(Administrators)
};
bool RawAccessAllowed(const TokenRights& rights);

// Columns of the terminal behind standard error; 80 when it cannot say.
int TerminalWidth();
// Moves to the start of the bar's line and clears it.
void ClearBarLine();
// Several bars, one per line, drawn over the `previous` lines drawn last (0: below what is there
// now); the cursor stays on the last. Returns the lines drawn. A console that cannot move the
// cursor up shows them side by side on one line.
int DrawBars(const std::vector<std::string>& lines, int previous);
// Clears the `lines` lines of bars drawn last and leaves the cursor where the first was.
void ClearBars(int lines);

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

// The device layer's diagnostics (standard output) while a job runs. A medium that refuses every
// write answers each chunk with the same line: a line that repeats the one before is held back
// and counted, and "(the same error N more times)" follows once another line comes or the job
// ends. While a bar is drawn on the terminal (`aroundBar`), the bar line is cleared before each
// piece is passed on, so that diagnostics do not land in the middle of it. Standard output goes
// through a pipe meanwhile; the screen mutex is held while it writes.
class DiagnosticsAroundBar {
  public:
    DiagnosticsAroundBar(std::mutex& screen, bool aroundBar);
    ~DiagnosticsAroundBar();
    DiagnosticsAroundBar(const DiagnosticsAroundBar&) = delete;
    DiagnosticsAroundBar& operator=(const DiagnosticsAroundBar&) = delete;
    // True once after a diagnostic went through: the bar must be drawn again.
    bool barNeedsRedraw();

    struct State;

  private:
    std::unique_ptr<State> state_;
};

// Folds repeated lines: Feed takes the bytes as they come and returns what to pass on now (whole
// lines only, a repeat of the line before held back and counted); Finish returns the rest.
class RepeatedLines {
  public:
    std::string Feed(const std::string& bytes);
    std::string Finish();

  private:
    std::string Repeats();
    std::string partial_;  // a line not ended yet
    std::string last_;     // the last line passed on, with its line end
    std::size_t repeats_ = 0;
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
