/*
 * Restarts the program as root through pkexec and carries a few settings across, since pkexec
 * gives its target a nearly empty environment. The first process packs them into arguments with
 * ElevationArgv, then blocks in RunElevated until the second one ends and passes on its exit code.
 * The second process has to run ApplyElevatedEnvironment before it creates a QApplication, because
 * Qt reads the display variables at that point.
 */
#include "ui/Elevation.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ui/UiServices.h"

extern char** environ;

const char* const kAdminRightsNeeded =
    "Tessaroll benötigt Administratorrechte, um Datenträger zu lesen und zu beschreiben.\n"
    "Bitte starten Sie das Programm mit Administratorrechten.";

namespace {

constexpr const char* kPkexec = "/usr/bin/pkexec";
constexpr const char* kEnvPrefix = "--env=";
// What the window needs to reach the user's display, and which loop devices may stand in for
// removable media (the demo medium of scripts/run.sh); nothing else may pass.
constexpr std::array<const char*, 4> kPassedVariables = {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY",
                                                         "TESSAROLL_LOOP_REMOVABLE"};

// pkexec's answers for "the user dismissed the dialog" and "not authorised".
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecRefused = 127;

// An empty variable counts as unset. ElevationArgv relies on this, as it calls front() on the
// Wayland value.
std::optional<std::string> ProcessEnv(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::string(value);
}

// readlink writes no terminating null, so the string is built from the returned length. An empty
// result means failure, which RunElevated tests for.
std::string SelfPath() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return {};
    return std::string(path, static_cast<std::size_t>(n));
}

bool IsPassedVariable(const std::string& name) {
    for (const char* allowed : kPassedVariables) {
        if (name == allowed)
            return true;
    }
    return false;
}

// stderr comes first, so the text is written even with no display. Constructing QApplication
// without one would abort the process, hence the early return. No other QApplication may exist at
// this point.
void ExplainAndFail() {
    std::fprintf(stderr, "%s\n", kAdminRightsNeeded);
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr &&
        std::getenv("QT_QPA_PLATFORM") == nullptr)
        return;
    int argc = 1;
    char name[] = "tessaroll";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    QMessageBox::critical(nullptr, AppTitle(), QString::fromUtf8(kAdminRightsNeeded));
}

}  // namespace

bool NeedsElevation() {
    if (geteuid() == 0)
        return false;
    const char* skip = std::getenv("TESSAROLL_NO_ELEVATE");
    return skip == nullptr || std::strcmp(skip, "1") != 0;
}

std::vector<std::string> ElevationArgv(
    const std::string& pkexec, const std::string& self,
    const std::function<std::optional<std::string>(const char*)>& getenv) {
    // The program path precedes the settings, so pkexec hands them to the program instead of
    // parsing them as its own options.
    std::vector<std::string> argv = {pkexec, self};
    if (auto display = getenv("DISPLAY"))
        argv.push_back(kEnvPrefix + std::string("DISPLAY=") + *display);
    std::optional<std::string> xauthority = getenv("XAUTHORITY");
    if (!xauthority) {
        // Without XAUTHORITY the X library looks in $HOME, which is root's home over there.
        if (auto home = getenv("HOME"); home && access((*home + "/.Xauthority").c_str(), R_OK) == 0)
            xauthority = *home + "/.Xauthority";
    }
    if (xauthority)
        argv.push_back(kEnvPrefix + std::string("XAUTHORITY=") + *xauthority);
    if (auto wayland = getenv("WAYLAND_DISPLAY")) {
        // Root has another runtime directory; an absolute socket path needs none.
        std::string socket = *wayland;
        // With XDG_RUNTIME_DIR=/run/user/1000, "wayland-0" becomes "/run/user/1000/wayland-0". If
        // that variable is unset, the name stays relative and is not passed.
        if (socket.front() != '/') {
            if (auto runtime = getenv("XDG_RUNTIME_DIR"))
                socket = *runtime + "/" + socket;
        }
        if (socket.front() == '/')
            argv.push_back(kEnvPrefix + std::string("WAYLAND_DISPLAY=") + socket);
    }
    if (auto loops = getenv("TESSAROLL_LOOP_REMOVABLE"))
        argv.push_back(kEnvPrefix + std::string("TESSAROLL_LOOP_REMOVABLE=") + *loops);
    return argv;
}

int ApplyElevatedEnvironment(int argc, char** argv) {
    // When this is false, the "--env=" arguments are still removed from argv but change nothing.
    const bool fromPkexec = geteuid() == 0 && std::getenv("PKEXEC_UID") != nullptr;
    const std::size_t prefixLength = std::strlen(kEnvPrefix);
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.compare(0, prefixLength, kEnvPrefix) != 0) {
            argv[kept++] = argv[i];
            continue;
        }
        // In "--env=DISPLAY=:0" the prefix takes 6 characters and this finds index 13, giving the
        // name "DISPLAY" and the value ":0". Later equals signs stay in the value.
        const std::size_t equals = arg.find('=', prefixLength);
        if (!fromPkexec || equals == std::string::npos)
            continue;
        const std::string name = arg.substr(prefixLength, equals - prefixLength);
        if (IsPassedVariable(name))
            setenv(name.c_str(), arg.c_str() + equals + 1, 1);
    }
    argv[kept] = nullptr;
    // Qt looks for X first; a Wayland-only session must be named.
    if (fromPkexec && std::getenv("DISPLAY") == nullptr &&
        std::getenv("WAYLAND_DISPLAY") != nullptr && std::getenv("QT_QPA_PLATFORM") == nullptr)
        setenv("QT_QPA_PLATFORM", "wayland", 1);
    return kept;
}

int RunElevated() {
    const std::string self = SelfPath();
    if (self.empty() || access(kPkexec, X_OK) != 0) {
        ExplainAndFail();
        return EXIT_FAILURE;
    }
    std::vector<std::string> args = ElevationArgv(kPkexec, self, ProcessEnv);
    // These pointers refer into the strings of args, which must stay unchanged until the spawn.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t child = 0;
    if (posix_spawn(&child, kPkexec, nullptr, nullptr, argv.data(), environ) != 0) {
        ExplainAndFail();
        return EXIT_FAILURE;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        // EINTR only means that a signal interrupted the wait, so the loop waits again.
        if (errno != EINTR) {
            ExplainAndFail();
            return EXIT_FAILURE;
        }
    }
    // A child killed by a signal has no exit code to pass on.
    if (!WIFEXITED(status))
        return EXIT_FAILURE;
    const int code = WEXITSTATUS(status);
    // The elevated program must not end with these two codes itself, or its exit would be taken
    // for a refusal.
    if (code == kPkexecDismissed || code == kPkexecRefused) {
        ExplainAndFail();
        return EXIT_FAILURE;
    }
    return code;
}
