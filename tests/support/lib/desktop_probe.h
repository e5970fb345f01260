#pragma once

#include <QPoint>
#include <QtGlobal>
#include <memory>

// Probes of the desktop for the window tests, through the windowing system itself (Linux: Xlib on a
// connection of its own; Windows: the Win32 window functions), so that they see what the desktop sees,
// not what Qt believes. Windows are named by their native ids (QWidget::winId()).
class DesktopProbe {
public:
    DesktopProbe();
    ~DesktopProbe();
    DesktopProbe(const DesktopProbe&) = delete;
    DesktopProbe& operator=(const DesktopProbe&) = delete;

    bool is_open() const;

    // The top-level window that holds the keyboard focus.
    quint64 focused_window() const;
    // The window's top-left corner on the screen.
    QPoint position(quint64 window) const;
    // Asks the window to close as the desktop's own close command does (X11: _NET_CLOSE_WINDOW to the
    // window manager; Windows: the system menu's Close).
    void request_close(quint64 window) const;
    // Returns once the desktop has handled every request made before this call (X11: the window manager
    // answers a _NET_REQUEST_FRAME_EXTENTS in turn; Windows: the focus has stopped moving); false if it
    // did not settle in 10 s.
    bool sync_with_window_manager();

private:
    struct Native;
    std::unique_ptr<Native> native_;
};

// A dock window along one screen edge that reserves its band with _NET_WM_STRUT_PARTIAL, as a task
// bar does. It goes away with the object. Only an X11 desktop has such windows: see is_supported().
class StrutPanel {
public:
    enum class Edge { Top, Left };
    static bool is_supported();
    StrutPanel(Edge edge, int thickness);
    ~StrutPanel();
    StrutPanel(const StrutPanel&) = delete;
    StrutPanel& operator=(const StrutPanel&) = delete;

private:
    struct Native;
    std::unique_ptr<Native> native_;
};
