// tessaroll: the window.
#include <pthread.h>
#include <signal.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "jobs/Jobs.h"
#include "ui/TessarollApp.h"
#include "ui/WorkerLauncher.h"

CTessarollApp theApp;

namespace {

// The end of the session (logout: SIGHUP or SIGTERM) cancels a running job as the Cancel button
// would, and the program ends once the job has cleaned up, with the code a shell gives the
// signal. Blocked here, before any thread exists, so that only the waiting thread receives them.
void HandleSessionEndSignals() {
    sigset_t endSignals;
    sigemptyset(&endSignals);
    sigaddset(&endSignals, SIGTERM);
    sigaddset(&endSignals, SIGHUP);
    if (pthread_sigmask(SIG_BLOCK, &endSignals, nullptr) != 0)
        return;
    std::thread([endSignals] {
        int signo = 0;
        if (sigwait(&endSignals, &signo) != 0)
            return;
        CancelAllJobs();
        WaitForLaunchedJobs(std::chrono::seconds(60));
        std::fflush(nullptr);
        std::_Exit(128 + signo);
    }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    // The window runs as whoever started it; on Linux only the worker that runs each job gets
    // root, through pkexec, unless the window has it already (started with sudo).
    HandleSessionEndSignals();
    theApp.m_jobLauncher = WindowJobLauncher();

    QApplication app(argc, argv);
    theApp.InitInstance();

    // A job thread may still be running (the dialog may be closed between Start and the job's
    // first report). Nothing waits for it: the process ends here, without running destructors
    // that the thread could still reach.
    std::fflush(nullptr);
    std::_Exit(EXIT_SUCCESS);
}
