// How the window runs its jobs on Linux: as root (started with sudo, an old habit) in its own
// process; as the user, in the privileged worker, `tessaroll-cli worker`, started through pkexec
// (polkit action com.korvandelis.tessaroll.worker). The window opens the user's files with the
// user's rights and hands them over as descriptors on a socket pair it made; the worker's answers
// come back as the records a job in this process would have posted, so the dialog's logic does
// not know the difference.
#pragma once

#include <string>

#include "ui/MainDlgLogic.h"

// LaunchJob when this process runs as root, else LaunchJobInWorker.
JobLauncher WindowJobLauncher();

// Opens the job's files as the user (the image to read; the back-up's part file, made beside its
// target and named only once the worker has finished and checked it), starts the worker through
// pkexec and follows it on a thread of its own. A file the user may not read or write, or rights
// that are refused, end the job with an error record before anything is touched.
void LaunchJobInWorker(const JobRequest& request);

// Why pkexec ended the worker before it answered anything, as the window says it: `status` is
// pkexec's exit status (126: the user dismissed the authentication; 127: not authorised, or no
// authentication agent, which its `errors` say), `command` the job as a command line to run with
// sudo instead. Empty when the status is none of pkexec's own.
std::string ElevationFailureText(int status, const std::string& errors, const std::string& command);

// The job as a command line of tessaroll-cli for a terminal: "sudo tessaroll-cli write
// '/home/me/os.img' /dev/sdb". `nodes` are the media's device nodes (or their letters).
std::string SudoCommand(const JobRequest& request, const std::vector<std::string>& nodes);
