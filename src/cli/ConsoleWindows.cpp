#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "cli/Console.h"
#include "platform/platform_ext.h"
#include "text/Escape.h"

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

namespace {

TokenRights QueryTokenRights() {
    TokenRights rights;
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        TOKEN_ELEVATION elevation{};
        DWORD size = 0;
        if (GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size))
            rights.elevated = elevation.TokenIsElevated != 0;
        CloseHandle(token);
    }
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    if (AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0,
                                 0, 0, 0, 0, &administrators)) {
        BOOL member = FALSE;
        // Under UAC an administrator's unelevated token holds the group for denying only: no.
        if (CheckTokenMembership(nullptr, administrators, &member))
            rights.administrator = member != FALSE;
        FreeSid(administrators);
    }
    return rights;
}

}  // namespace

bool HasRawAccessRights() {
    // The program has no manifest asking for elevation: a console tool must not open a second,
    // elevated console. It asks to be started elevated instead.
    return RawAccessAllowed(QueryTokenRights());
}

const char* NoRawAccessText() {
    return "Raw access to media needs administrator rights: run it from an administrator prompt "
           "(\"Run as administrator\")";
}

void ClearBarLine() {
    // Consoles before Windows 10 know no escape sequences: overwrite the line with blanks.
    std::fprintf(stderr, "\r%*s\r", TerminalWidth() - 1, "");
}

int DrawBars(const std::vector<std::string>& lines, int) {
    // Without escape sequences the cursor cannot go up: the bars share one line, as far as it
    // reaches.
    std::string all;
    for (const std::string& line : lines)
        all += (all.empty() ? "" : " | ") + line;
    const std::size_t width = static_cast<std::size_t>(std::max(TerminalWidth() - 1, 10));
    if (all.size() > width)
        all.resize(width);
    ClearBarLine();
    std::fputs(all.c_str(), stderr);
    return 1;
}

void ClearBars(int) {
    ClearBarLine();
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

bool LooksLikeDevicePath(const std::string& text) {
    return text.rfind("\\\\.\\", 0) == 0 || text.rfind("//./", 0) == 0;
}

std::string UnlistedDevicePathProblem(const std::string& path) {
    if (GetPathKind(path) == PathKind::Missing)
        return EscapeFileName(path) + ": no such device";
    return EscapeFileName(path) +
           " is not the disk of a listed medium; give the medium's drive letter or its disk "
           "(\\\\.\\PhysicalDriveN), as 'list' shows them";
}
