#include "ui/DeviceMonitor.h"

#include <libudev.h>

#include <QSocketNotifier>
#include <cstdio>

WPARAM DeviceChangeTypeFor(std::string_view action) {
    if (action == "add")
        return DBT_DEVICEARRIVAL;
    if (action == "remove")
        return DBT_DEVICEREMOVECOMPLETE;
    if (action == "change")
        return DBT_DEVNODES_CHANGED;
    return 0;
}

CDeviceMonitor::CDeviceMonitor(Handler handler, QObject* parent)
    : QObject(parent), m_handler(std::move(handler)) {
    m_udev = udev_new();
    if (m_udev == nullptr)
        return;
    // The kernel source, not "udev": containers and minimal systems often have no udev daemon,
    // and the kernel's event is all the refresh needs.
    m_monitor = udev_monitor_new_from_netlink(m_udev, "kernel");
    if (m_monitor == nullptr ||
        udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "block", nullptr) < 0 ||
        udev_monitor_enable_receiving(m_monitor) < 0) {
        std::fputs("Device changes cannot be watched; the medium list will not refresh\n", stderr);
        return;
    }
    m_notifier = new QSocketNotifier(udev_monitor_get_fd(m_monitor), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &CDeviceMonitor::OnReadable);
}

CDeviceMonitor::~CDeviceMonitor() {
    delete m_notifier;
    if (m_monitor != nullptr)
        udev_monitor_unref(m_monitor);
    if (m_udev != nullptr)
        udev_unref(m_udev);
}

void CDeviceMonitor::OnReadable() {
    // Several events may wait; the socket is non-blocking, so this stops when it is drained.
    while (udev_device* device = udev_monitor_receive_device(m_monitor)) {
        const char* action = udev_device_get_action(device);
        const WPARAM type = DeviceChangeTypeFor(action != nullptr ? action : "");
        udev_device_unref(device);
        if (type != 0)
            m_handler(type);
    }
}
