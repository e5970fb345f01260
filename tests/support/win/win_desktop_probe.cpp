#include "desktop_probe.h"

#include <QElapsedTimer>
#include <QtTest>

#include <windows.h>

namespace {

HWND hwnd(quint64 window) {
    return reinterpret_cast<HWND>(static_cast<quintptr>(window));
}

} // namespace

struct DesktopProbe::Native {};

DesktopProbe::DesktopProbe() : native_(std::make_unique<Native>()) {}

DesktopProbe::~DesktopProbe() = default;

bool DesktopProbe::is_open() const {
    return GetDesktopWindow() != nullptr;
}

quint64 DesktopProbe::focused_window() const {
    return static_cast<quint64>(reinterpret_cast<quintptr>(GetForegroundWindow()));
}

QPoint DesktopProbe::position(quint64 window) const {
    RECT rect{};
    GetWindowRect(hwnd(window), &rect);
    return QPoint(rect.left, rect.top);
}

void DesktopProbe::request_close(quint64 window) const {
    PostMessageW(hwnd(window), WM_SYSCOMMAND, SC_CLOSE, 0);
}

// Windows has no window manager to ask; a change of focus that a show or a click caused may still be on
// its way (under wine it comes back from the X server). Settled means: the foreground window stayed the
// same for 300 ms while this thread went on handling its messages.
bool DesktopProbe::sync_with_window_manager() {
    QElapsedTimer total;
    total.start();
    QElapsedTimer stable;
    stable.start();
    HWND last = GetForegroundWindow();
    while (total.elapsed() < 10000) {
        QTest::qWait(20);
        const HWND now = GetForegroundWindow();
        if (now != last) {
            last = now;
            stable.restart();
        } else if (stable.elapsed() >= 300) {
            return true;
        }
    }
    return false;
}

struct StrutPanel::Native {};

bool StrutPanel::is_supported() {
    return false;
}

StrutPanel::StrutPanel(Edge, int) : native_(std::make_unique<Native>()) {
    qFatal("StrutPanel: a panel with a strut is an X11 dock window; see StrutPanel::is_supported()");
}

StrutPanel::~StrutPanel() = default;
