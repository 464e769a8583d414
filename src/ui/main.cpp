// tessaroll: the window.
#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "ui/Elevation.h"
#include "ui/TessarollApp.h"

CTessarollApp theApp;

int main(int argc, char** argv) {
    if (NeedsElevation())
        return RunElevated();
    argc = ApplyElevatedEnvironment(argc, argv);

    QApplication app(argc, argv);
    theApp.InitInstance();

    // A job thread may still be running (the dialog may be closed between Start and the job's
    // first report). Nothing waits for it: the process ends here, without running destructors
    // that the thread could still reach.
    std::fflush(nullptr);
    std::_Exit(EXIT_SUCCESS);
}
