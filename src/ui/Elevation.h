// Raw access to media needs root. Started without it, the program starts itself again through
// pkexec (polkit action com.korvandelis.tessaroll.run, shipped in resources/); where that cannot
// be done or is refused, it says that administrator rights are needed and ends.
//
// TESSAROLL_NO_ELEVATE=1 skips all of this (tests, screenshots, trying the window out without
// rights: medium discovery then finds nothing it may open).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

// The German text shown when the rights cannot be had.
extern const char* const kAdminRightsNeeded;

// Whether this process must be started again with root rights.
bool NeedsElevation();

// The argument vector for pkexec: the program itself, then the settings that pkexec would drop
// (the display's, and TESSAROLL_LOOP_REMOVABLE), each as "--env=NAME=VALUE". `getenv` reads the
// caller's environment.
std::vector<std::string> ElevationArgv(
    const std::string& pkexec, const std::string& self,
    const std::function<std::optional<std::string>(const char*)>& getenv);

// In the process that pkexec started: applies and removes the "--env=" arguments that
// ElevationArgv added, accepting only the variables it passes. Returns the new argc.
int ApplyElevatedEnvironment(int argc, char** argv);

// Runs the program again through pkexec and waits for it. Returns the exit code to end with.
int RunElevated();
