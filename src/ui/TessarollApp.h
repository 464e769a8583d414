// The application object: runs the main dialog; when it closes, the program ends.
#pragma once

#include "platform/win32.h"
#include "ui/MainDlgLogic.h"

class CMainDlg;

class CTessarollApp {
  public:
    CTessarollApp();
    virtual ~CTessarollApp();

    // Needs a QApplication. Returns FALSE: there is no application loop after the dialog.
    virtual BOOL InitInstance();

    // How the dialog runs its jobs.
    JobLauncher m_jobLauncher = LaunchJob;
};

extern CTessarollApp theApp;

// Shows the dialog and runs the application's events until it closes. The dialog is not modal:
// a job's failure box has no owner and must take input while the dialog stays usable, which no
// window could while the dialog held the whole application in a modal loop.
void RunMainDialog(CMainDlg& dlg);
