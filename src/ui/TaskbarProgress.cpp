/*
 * Turns progress values and states into property maps and broadcasts each map as a D-Bus signal,
 * to which no reply is expected. Two free functions build the maps without touching the bus; the
 * class adds the application URI and sends them. No progress is remembered between calls, so each
 * signal carries just what its own call supplied.
 */
#include "ui/TaskbarProgress.h"

#include <QDBusMessage>

namespace {
constexpr const char* kInterface = "com.canonical.Unity.LauncherEntry";
// Any object path will do; launchers match the entry by the URI in the signal.
constexpr const char* kObjectPath = "/com/korvandelis/tessaroll/launcherentry";
}  // namespace

QString LauncherAppUri() {
    return QStringLiteral("application://tessaroll.desktop");
}

QVariantMap LauncherProgressValue(ULONGLONG completed, ULONGLONG total) {
    double fraction = 0.0;
    // A total of 0 skips the division and leaves 0.0; otherwise 1 of 4 gives 0.25, and 5 of 4 is
    // capped at 1.0.
    if (total > 0)
        fraction =
            completed >= total ? 1.0 : static_cast<double>(completed) / static_cast<double>(total);
    return {{QStringLiteral("progress"), fraction}, {QStringLiteral("progress-visible"), true}};
}

QVariantMap LauncherProgressState(TBPFLAG state) {
    if (state == TBPF_NOPROGRESS)
        return {{QStringLiteral("progress-visible"), false}};
    if (state == TBPF_INDETERMINATE)
        return {{QStringLiteral("progress"), 0.0}, {QStringLiteral("progress-visible"), true}};
    // Other states make the bar visible without stating a fraction.
    return {{QStringLiteral("progress-visible"), true}};
}

CLauncherEntryTaskbar::CLauncherEntryTaskbar(QDBusConnection bus, QString appUri)
    : m_bus(std::move(bus)), m_appUri(std::move(appUri)) {}

void CLauncherEntryTaskbar::SetProgressValue(QWidget*, ULONGLONG completed, ULONGLONG total) {
    Send(LauncherProgressValue(completed, total));
}

void CLauncherEntryTaskbar::SetProgressState(QWidget*, TBPFLAG state) {
    Send(LauncherProgressState(state));
}

void CLauncherEntryTaskbar::Send(const QVariantMap& properties) {
    QDBusMessage signal =
        QDBusMessage::createSignal(QString::fromLatin1(kObjectPath),
                                   QString::fromLatin1(kInterface), QStringLiteral("Update"));
    signal << m_appUri << properties;
    m_bus.send(signal);
}
