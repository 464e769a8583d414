// The application object: runs the main dialog modally; when it closes, the program ends.
#pragma once

#include "platform/win32.h"

class CTessarollApp {
  public:
    CTessarollApp();
    virtual ~CTessarollApp();

    // Needs a QApplication. Returns FALSE: there is no application loop after the dialog.
    virtual BOOL InitInstance();
};

extern CTessarollApp theApp;
