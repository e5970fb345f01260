// A separate X client for the global-chord tests: a focused window that prints every key it receives,
// so a test can check that watching the keyboard took nothing away from the focused application.
// Prints "ready" once it holds the focus, then "press <keysym> <state>" and "release <keysym> <state>"
// (keysym at level 0, state in hex). Runs until killed.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cstdio>
#include <memory>

namespace {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

void print_key(const char* what, XKeyEvent& event) {
    const KeySym sym = XLookupKeysym(&event, 0);
    const char* name = XKeysymToString(sym);
    std::printf("%s %s 0x%x\n", what, name ? name : "NoSymbol", event.state);
    std::fflush(stdout);
}

} // namespace

int main() {
    std::unique_ptr<Display, DisplayCloser> owner(XOpenDisplay(nullptr));
    Display* display = owner.get();
    if (!display) {
        std::fprintf(stderr, "key_probe: no X display\n");
        return 1;
    }
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 200, 200, 320, 120, 0, 0,
                                              WhitePixel(display, DefaultScreen(display)));
    XStoreName(display, window, "key probe");
    XSelectInput(display, window, KeyPressMask | KeyReleaseMask | StructureNotifyMask | FocusChangeMask);
    XMapRaised(display, window);

    bool ready = false;
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        switch (event.type) {
        case MapNotify:
            XSetInputFocus(display, window, RevertToParent, CurrentTime);
            break;
        case FocusIn:
            if (!ready && event.xfocus.mode == NotifyNormal) {
                ready = true;
                std::printf("ready\n");
                std::fflush(stdout);
            }
            break;
        case FocusOut:
            if (event.xfocus.mode == NotifyNormal) {
                std::printf("focus-out\n");
                std::fflush(stdout);
            }
            break;
        case KeyPress:
            print_key("press", event.xkey);
            break;
        case KeyRelease:
            print_key("release", event.xkey);
            break;
        default:
            break;
        }
    }
}
