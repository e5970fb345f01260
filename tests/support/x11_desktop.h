#pragma once

#include <QPoint>
#include <QtGlobal>
#include <memory>

typedef struct _XDisplay Display;

// Xlib probes of the headless desktop for the window tests, on a connection of their own so that they
// see what the X server and the window manager see, not what Qt believes.
class X11Desktop {
public:
    X11Desktop(); // connects to $DISPLAY
    bool is_open() const { return display_ != nullptr; }

    // The window that holds the keyboard focus.
    quint64 focused_window() const;
    // The window's top-left corner on the screen.
    QPoint position(quint64 window) const;
    // Asks the window manager to close the window, as its own close command does (_NET_CLOSE_WINDOW).
    void request_close(quint64 window) const;
    // Returns once the window manager has handled every request that reached the X server before this
    // call (it answers a _NET_REQUEST_FRAME_EXTENTS in turn); false if it did not answer in 10 s.
    bool sync_with_window_manager();

private:
    std::unique_ptr<Display, int (*)(Display*)> display_;
    unsigned long probe_window_ = 0;
};

// A dock window along one screen edge that reserves its band with _NET_WM_STRUT_PARTIAL, as a task
// bar does. It goes away with the object.
class StrutPanel {
public:
    enum class Edge { Top, Left };
    StrutPanel(Edge edge, int thickness);
    ~StrutPanel();
    StrutPanel(const StrutPanel&) = delete;
    StrutPanel& operator=(const StrutPanel&) = delete;

private:
    std::unique_ptr<Display, int (*)(Display*)> display_;
    unsigned long window_ = 0;
};
