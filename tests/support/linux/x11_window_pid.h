/*
 * Asks the X server which process a window claims to belong to, through a property that clients
 * set themselves.
 */
#pragma once

#include <QtGlobal>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <memory>

// The process that made an X window, as its _NET_WM_PID property says; -1 without one.
inline qint64 x11_window_pid(Display* display, Window window) {
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                           &after, &data) != Success ||
        !data)
        return -1;
    std::unique_ptr<unsigned char, int (*)(void*)> owned(data, XFree);
    // Xlib hands out 32-bit items as unsigned long, hence the cast; an empty property or another
    // format counts as no process id.
    return items == 1 && format == 32 ? static_cast<qint64>(*reinterpret_cast<unsigned long*>(data)) : -1;
}
