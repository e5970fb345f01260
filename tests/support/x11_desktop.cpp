/*
 * Talks to the X server and the window manager directly through Xlib. Focus and position are plain
 * queries, while closing a window and synchronising send client messages to the root window, where
 * the window manager listens. Synchronising asks for a property on a private window and polls
 * until it appears. The strut panel opens a connection of its own and creates a dock window that
 * lives as long as the object.
 */
#include "x11_desktop.h"

#include <QThread>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

Atom atom(Display* display, const char* name) {
    return XInternAtom(display, name, False);
}

} // namespace

// Without a reachable X server the pointer is null, which is_open() reports; the other methods
// need an open display.
X11Desktop::X11Desktop() : display_(XOpenDisplay(nullptr), &XCloseDisplay) {}

quint64 X11Desktop::focused_window() const {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_.get(), &focus, &revert);
    return focus;
}

QPoint X11Desktop::position(quint64 window) const {
    int x = 0;
    int y = 0;
    Window child = 0;
    // Translates the window's own origin into root coordinates, which stays right when the window
    // manager has put the window inside a frame.
    XTranslateCoordinates(display_.get(), window, DefaultRootWindow(display_.get()), 0, 0, &x, &y, &child);
    return QPoint(x, y);
}

void X11Desktop::request_close(quint64 window) const {
    Display* display = display_.get();
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = atom(display, "_NET_CLOSE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 2; // a request from a pager or tool, as a task bar's close entry sends
    // The event mask sends the message to clients that watch the root window's children, the
    // window manager among them, not to the target window.
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
    XSync(display, False);
}

bool X11Desktop::sync_with_window_manager() {
    Display* display = display_.get();
    const Atom extents = atom(display, "_NET_FRAME_EXTENTS");
    // Made once, kept for later calls and never mapped, so it does not disturb the desktop.
    if (!probe_window_)
        probe_window_ = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    // Removes the answer to an earlier call; otherwise the loop below would take it for the answer
    // to this one.
    XDeleteProperty(display, probe_window_, extents);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = probe_window_;
    event.xclient.message_type = atom(display, "_NET_REQUEST_FRAME_EXTENTS");
    event.xclient.format = 32;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
    // This only makes sure that the X server has the request; the window manager's answer is what
    // the loop waits for.
    XSync(display, False);
    // 2000 rounds with a pause of 5 ms make up the limit of about 10 s.
    for (int i = 0; i < 2000; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(display, probe_window_, extents, 0, 4, False, AnyPropertyType, &type, &format,
                           &count, &after, &data);
        if (data)
            XFree(data);
        // A type of None means the property does not exist yet.
        if (type != None)
            return true;
        QThread::msleep(5);
    }
    return false;
}

StrutPanel::StrutPanel(Edge edge, int thickness) : display_(XOpenDisplay(nullptr), &XCloseDisplay) {
    Display* display = display_.get();
    if (!display)
        return;
    const int screen_width = DisplayWidth(display, DefaultScreen(display));
    const int screen_height = DisplayHeight(display, DefaultScreen(display));
    const bool top = edge == Edge::Top;
    const int width = top ? screen_width : thickness;
    const int height = top ? thickness : screen_height;
    window_ = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, width, height, 0, 0, 0x445566);

    const Atom dock = atom(display, "_NET_WM_WINDOW_TYPE_DOCK");
    XChangeProperty(display, window_, atom(display, "_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&dock), 1);
    // left, right, top, bottom, then the start and end of each band along its edge.
    long strut[12] = {};
    // Xlib takes format 32 data as an array of long, also where long has 64 bits. A top panel 30
    // thick on a screen 1920 wide sets [2] to 30 and its band [8] to [9] to 0 and 1919.
    if (top) {
        strut[2] = thickness;
        strut[9] = screen_width - 1;
    } else {
        strut[0] = thickness;
        strut[5] = screen_height - 1;
    }
    XChangeProperty(display, window_, atom(display, "_NET_WM_STRUT_PARTIAL"), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(strut), 12);
    // The older property holds only the four widths, which are the first four entries of the same
    // array.
    XChangeProperty(display, window_, atom(display, "_NET_WM_STRUT"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(strut), 4);
    // Mapped last, so the window manager finds the type and the struts already set when it first
    // handles the window.
    XMapWindow(display, window_);
    XSync(display, False);
}

StrutPanel::~StrutPanel() {
    // window_ stays 0 when the display could not be opened. The window is destroyed here, while
    // the connection is still open.
    if (display_ && window_) {
        XDestroyWindow(display_.get(), window_);
        XSync(display_.get(), False);
    }
}
