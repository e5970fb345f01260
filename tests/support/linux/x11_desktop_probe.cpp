/*
 * Looks at and acts on an X11 desktop from outside the program under test, over X connections of
 * its own. DesktopProbe asks the server for focus and positions and sends the window manager
 * messages through the root window. StrutPanel puts up a dock window that reserves a band along a
 * screen edge for as long as it lives. Each object holds its connection in its Native, and
 * requests that others must notice are pushed out with XSync.
 */
#include "desktop_probe.h"

#include <QThread>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

// False creates an atom that does not exist yet, so the name need not have been used before.
Atom atom(Display* display, const char* name) {
    return XInternAtom(display, name, False);
}

using DisplayPtr = std::unique_ptr<Display, int (*)(Display*)>;

} // namespace

// The display is null when no X server can be reached; callers check is_open() first, since the
// other methods use it unchecked. probe_window stays 0 until the first sync_with_window_manager().
struct DesktopProbe::Native {
    DisplayPtr display{XOpenDisplay(nullptr), &XCloseDisplay};
    Window probe_window = 0;
};

DesktopProbe::DesktopProbe() : native_(std::make_unique<Native>()) {}

DesktopProbe::~DesktopProbe() = default;

bool DesktopProbe::is_open() const {
    return native_->display != nullptr;
}

// The server may also report None (0) or PointerRoot (1), which are no real windows.
quint64 DesktopProbe::focused_window() const {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(native_->display.get(), &focus, &revert);
    return focus;
}

QPoint DesktopProbe::position(quint64 window) const {
    Display* display = native_->display.get();
    int x = 0;
    int y = 0;
    Window child = 0;
    // Translating the window's own corner (0, 0) to the root gives its place on the screen,
    // whatever frame windows lie in between.
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    return QPoint(x, y);
}

// Asks the window manager to close the window, so the program sees an ordinary close request and
// may still refuse it.
void DesktopProbe::request_close(quint64 window) const {
    Display* display = native_->display.get();
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = atom(display, "_NET_CLOSE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 2; // a request from a pager or tool, as a task bar's close entry sends
    // Such requests go to the root window with these two masks, which is how the window manager
    // gets to see them.
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
    XSync(display, False);
}

// Asks the window manager for the frame extents of a window that is never mapped and waits for the
// answer. As it works through its events in order, the answer shows that it has got past those
// that reached it earlier.
bool DesktopProbe::sync_with_window_manager() {
    Display* display = native_->display.get();
    const Atom extents = atom(display, "_NET_FRAME_EXTENTS");
    Window& probe = native_->probe_window;
    if (!probe)
        probe = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    // Removes the answer of an earlier call, which would otherwise end the wait at once.
    XDeleteProperty(display, probe, extents);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = probe;
    event.xclient.message_type = atom(display, "_NET_REQUEST_FRAME_EXTENTS");
    event.xclient.format = 32;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
    XSync(display, False);
    // Up to 2000 looks 5 ms apart, so about ten seconds; the values do not matter, only that the
    // property exists.
    for (int i = 0; i < 2000; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(display, probe, extents, 0, 4, False, AnyPropertyType, &type, &format, &count,
                           &after, &data);
        if (data)
            XFree(data);
        if (type != None)
            return true;
        QThread::msleep(5);
    }
    return false;
}

struct StrutPanel::Native {
    DisplayPtr display{XOpenDisplay(nullptr), &XCloseDisplay};
    Window window = 0;
};

bool StrutPanel::is_supported() {
    return true;
}

// Any edge but Top is treated as the left one. Without a display the window stays 0 and the
// destructor has nothing to remove.
StrutPanel::StrutPanel(Edge edge, int thickness) : native_(std::make_unique<Native>()) {
    Display* display = native_->display.get();
    if (!display)
        return;
    const int screen_width = DisplayWidth(display, DefaultScreen(display));
    const int screen_height = DisplayHeight(display, DefaultScreen(display));
    const bool top = edge == Edge::Top;
    const int width = top ? screen_width : thickness;
    const int height = top ? thickness : screen_height;
    const Window window =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, width, height, 0, 0, 0x445566);
    native_->window = window;

    const Atom dock = atom(display, "_NET_WM_WINDOW_TYPE_DOCK");
    XChangeProperty(display, window, atom(display, "_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&dock), 1);
    // left, right, top, bottom, then the start and end of each band along its edge.
    long strut[12] = {};
    // Xlib takes 32-bit properties as an array of long, whatever the size of a long. A top panel
    // 40 high on a 1920 wide screen sets strut[2] = 40 and strut[9] = 1919, with the start in
    // strut[8] left at 0.
    if (top) {
        strut[2] = thickness;
        strut[9] = screen_width - 1;
    } else {
        strut[0] = thickness;
        strut[5] = screen_height - 1;
    }
    XChangeProperty(display, window, atom(display, "_NET_WM_STRUT_PARTIAL"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(strut), 12);
    // The older property holds just the first four values, for window managers that do not know
    // the partial one.
    XChangeProperty(display, window, atom(display, "_NET_WM_STRUT"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(strut), 4);
    // Mapped last, so the window manager finds the type and the struts when it first handles the
    // window.
    XMapWindow(display, window);
    XSync(display, False);
}

StrutPanel::~StrutPanel() {
    if (native_->display && native_->window) {
        XDestroyWindow(native_->display.get(), native_->window);
        XSync(native_->display.get(), False);
    }
}
