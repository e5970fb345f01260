#pragma once

#include <functional>

class QObject;

// when_tray_host_ready for Wayland: watches the session bus for a StatusNotifierItem host.
void wayland_when_tray_host_ready(QObject* context, std::function<void()> ready);
