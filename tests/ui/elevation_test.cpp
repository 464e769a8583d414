// The pkexec argument vector and the display settings the elevated process takes from it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "ui/Elevation.h"

namespace {

// Checks both ends of handing display settings to a root process: ElevationArgv turns selected
// environment variables into --env=NAME=value arguments, and ApplyElevatedEnvironment takes such
// arguments out of argv again and sets the accepted ones. The first test reads its variables
// through EnvOf, a lookup over a map, while the second changes the test process's real environment
// and therefore clears it around each round.
auto EnvOf(std::map<std::string, std::string> vars) {
    // The closure owns the map, so the lookup stays valid after the caller's argument is gone.
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end())
            return std::nullopt;
        return it->second;
    };
}

}  // namespace

TEST(ElevationArgv, ProgramThenDisplaySettingsEachAsOneArgument) {
    struct Case {
        std::map<std::string, std::string> env;
        std::vector<std::string> argv;
    };
    // The space shows that the path stays one argument.
    const std::string self = "/opt/my tools/tessaroll";
    const Case cases[] = {
        {{}, {"/usr/bin/pkexec", self}},
        {{{"DISPLAY", ":0"}, {"XAUTHORITY", "/home/u/.Xauthority"}},
         {"/usr/bin/pkexec", self, "--env=DISPLAY=:0", "--env=XAUTHORITY=/home/u/.Xauthority"}},
        // A relative Wayland socket lives in the user's runtime directory.
        {{{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}},
         {"/usr/bin/pkexec", self, "--env=WAYLAND_DISPLAY=/run/user/1000/wayland-0"}},
        {{{"WAYLAND_DISPLAY", "wayland-0"}}, {"/usr/bin/pkexec", self}},
        // Values are never split or interpreted.
        {{{"DISPLAY", ":0; rm -rf /"}}, {"/usr/bin/pkexec", self, "--env=DISPLAY=:0; rm -rf /"}},
        // The demo medium of the run script stays a medium over there.
        {{{"TESSAROLL_LOOP_REMOVABLE", "/dev/loop3"}},
         {"/usr/bin/pkexec", self, "--env=TESSAROLL_LOOP_REMOVABLE=/dev/loop3"}},
        // Nothing else passes.
        {{{"LD_PRELOAD", "/tmp/x.so"}, {"HOME", "/nonexistent"}}, {"/usr/bin/pkexec", self}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ElevationArgv("/usr/bin/pkexec", self, EnvOf(c.env)), c.argv);
}

TEST(ApplyElevatedEnvironment, TakesOnlyPassedSettingsAndOnlyUnderPkexec) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the elevated side runs as root";
    for (bool underPkexec : {false, true}) {
        SCOPED_TRACE(underPkexec);
        // A DISPLAY inherited from the session would otherwise fail the round without pkexec.
        unsetenv("DISPLAY");
        unsetenv("LD_PRELOAD");
        if (underPkexec)
            setenv("PKEXEC_UID", "1000", 1);
        else
            unsetenv("PKEXEC_UID");
        // Strings held in an array give argv writable characters that outlive the call.
        std::string args[] = {"tessaroll", "--env=DISPLAY=:7", "--env=LD_PRELOAD=/tmp/x.so",
                              "-style", "fusion"};
        char* argv[] = {args[0].data(), args[1].data(), args[2].data(),
                        args[3].data(), args[4].data(), nullptr};
        const int argc = ApplyElevatedEnvironment(5, argv);

        // Both --env arguments go in either round, even when not applied: 5 - 2 = 3, so "-style"
        // moves from index 3 to 1.
        ASSERT_EQ(argc, 3);
        EXPECT_STREQ(argv[1], "-style");
        EXPECT_STREQ(argv[2], "fusion");
        // The terminating null moves up with the arguments.
        EXPECT_EQ(argv[3], nullptr);
        EXPECT_EQ(getenv("LD_PRELOAD"), nullptr);
        const char* display = getenv("DISPLAY");
        if (underPkexec)
            EXPECT_STREQ(display, ":7");
        else
            EXPECT_EQ(display, nullptr);
    }
    // Later tests in this process would otherwise inherit these values.
    unsetenv("PKEXEC_UID");
    unsetenv("DISPLAY");
}
