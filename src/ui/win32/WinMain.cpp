// tessaroll.exe: the common controls, COM for the shell's file dialogs and the taskbar, and the
// one dialog; the program ends when the dialog closes, without waiting for a job's thread.

// <windows.h> comes first: the other system headers build on it.
#include <windows.h>

#include <commctrl.h>
#include <objbase.h>

#include "ui/win32/Win32MainDlg.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    INITCOMMONCONTROLSEX controls = {};
    controls.dwSize = sizeof(controls);
    controls.dwICC = ICC_WIN95_CLASSES;
    InitCommonControlsEx(&controls);
    // Without COM the file dialogs lose the shell's views and the taskbar has no progress.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    int result = 0;
    {
        CWin32MainDlg dialog(instance);
        result = dialog.Run();
    }
    if (SUCCEEDED(com))
        CoUninitialize();
    return result;
}
