#include "ui/TessarollApp.h"

#include <QGuiApplication>

#include "ui/DeviceMonitor.h"
#include "ui/MainDlg.h"

CTessarollApp::CTessarollApp() = default;
CTessarollApp::~CTessarollApp() = default;

BOOL CTessarollApp::InitInstance() {
    // Lets launchers match the window to tessaroll.desktop (icon, progress).
    QGuiApplication::setDesktopFileName(QStringLiteral("tessaroll"));

    CMainDlg dlg;
    // Device events reach the dialog on its own thread, as WM_DEVICECHANGE does.
    CDeviceMonitor monitor([&dlg](WPARAM eventType) { dlg.OnDeviceChange(eventType, 0); });
    dlg.exec();
    return FALSE;
}
