// `tessaroll-cli worker`: the privileged part of the window. The window, which runs as the user,
// starts it through pkexec with its end of a socket pair as standard input and output; it reads
// one request (the job, the media with the identities the window saw, the options, and the
// user's files as descriptors), runs the job and answers with the job's progress and end (see
// src/worker). It opens no file by name and takes nothing from its environment.
#pragma once

// `args`: what follows "worker" on the command line. Returns the exit code: 0 once the job has
// answered its end, 2 for a request refused.
int RunWorker(int argc, char** argv);
