// Taskbar progress on Linux: the launcher-entry signal that docks, Plasma's task manager and other
// launchers read (interface com.canonical.Unity.LauncherEntry, signal Update(app_uri, properties)).
#pragma once

#include <QDBusConnection>
#include <QString>
#include <QVariantMap>

#include "ui/WindowTypes.h"

// "application://tessaroll.desktop": the entry the launcher matches against the desktop file.
QString LauncherAppUri();

// The properties of one Update signal. The launcher has no indeterminate state; a started job
// shows an empty bar until its first value arrives.
QVariantMap LauncherProgressValue(ULONGLONG completed, ULONGLONG total);
QVariantMap LauncherProgressState(TBPFLAG state);

class CLauncherEntryTaskbar final : public ITaskbarList3 {
  public:
    CLauncherEntryTaskbar(QDBusConnection bus, QString appUri);

    void SetProgressValue(QWidget* window, ULONGLONG completed, ULONGLONG total) override;
    void SetProgressState(QWidget* window, TBPFLAG state) override;

  private:
    void Send(const QVariantMap& properties);

    QDBusConnection m_bus;
    QString m_appUri;
};
