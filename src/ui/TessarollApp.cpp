#include "ui/TessarollApp.h"

#include <QApplication>
#include <QEventLoop>
#include <QLocale>
#include <clocale>

#include "ui/DeviceMonitor.h"
#include "ui/MainDlg.h"
#include "ui/UiServices.h"

CTessarollApp::CTessarollApp() = default;
CTessarollApp::~CTessarollApp() = default;

void RunMainDialog(CMainDlg& dlg) {
    // Only the dialog's end ends the program: a box closing while the dialog is hidden for a
    // moment (or not yet shown) must not.
    const bool quitOnLastWindow = QGuiApplication::quitOnLastWindowClosed();
    QGuiApplication::setQuitOnLastWindowClosed(false);
    QEventLoop loop;
    QObject::connect(&dlg, &QDialog::finished, &loop, &QEventLoop::quit);
    dlg.setWindowModality(Qt::NonModal);
    dlg.show();
    loop.exec();
    QGuiApplication::setQuitOnLastWindowClosed(quitOnLastWindow);
}

BOOL CTessarollApp::InitInstance() {
    // Lets launchers match the window to tessaroll.desktop (icon, progress).
    QGuiApplication::setDesktopFileName(QStringLiteral("tessaroll"));
    // The window is German; Qt's own dialogs and buttons should be too, dates in the file
    // dialogs included.
    InstallGermanQtTranslations();
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // QApplication takes the session's C locale, and in a German session printf would write
    // sizes and speeds with a decimal comma; they read "7.451 GB" and "10.0 MB/s" everywhere.
    std::setlocale(LC_NUMERIC, "C");

    CMainDlg dlg(nullptr, nullptr, m_jobLauncher);
    // Device events reach the dialog on its own thread, as WM_DEVICECHANGE does.
    CDeviceMonitor monitor([&dlg](WPARAM eventType) { dlg.OnDeviceChange(eventType, 0); });
    RunMainDialog(dlg);
    return FALSE;
}
