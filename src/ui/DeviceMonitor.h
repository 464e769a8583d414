// WM_DEVICECHANGE for Linux: listens to the kernel's block-device events (udev's "kernel"
// source, so it works without a udev daemon) on the thread that creates it, and hands each one on
// as the device-change event type Windows would send.
#pragma once

#include <QObject>
#include <functional>
#include <string_view>

#include "ui/WindowTypes.h"

class QSocketNotifier;
struct udev;
struct udev_monitor;

// The event type for a block-device uevent action: "add" → DBT_DEVICEARRIVAL, "remove" →
// DBT_DEVICEREMOVECOMPLETE, "change" (new medium, loop device bound or unbound) →
// DBT_DEVNODES_CHANGED; 0 for the actions that change nothing a medium list shows.
WPARAM DeviceChangeTypeFor(std::string_view action);

class CDeviceMonitor : public QObject {
    Q_OBJECT
  public:
    using Handler = std::function<void(WPARAM eventType)>;

    explicit CDeviceMonitor(Handler handler, QObject* parent = nullptr);
    ~CDeviceMonitor() override;

    // False when the kernel's events cannot be had; the program then runs without refreshes.
    bool IsListening() const { return m_notifier != nullptr; }

  private:
    void OnReadable();

    Handler m_handler;
    udev* m_udev = nullptr;
    udev_monitor* m_monitor = nullptr;
    QSocketNotifier* m_notifier = nullptr;
};
