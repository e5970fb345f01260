#pragma once

#include <memory>

// Xlib's own declaration; its header defines macros (None, Bool, Status, ...) that clash with Qt, so
// it is included only by .cpp files, after their Qt headers.
typedef struct _XDisplay Display;

namespace x11 {

struct DisplayCloser {
    void operator()(Display* display) const;
};
// An own connection to the X server: closed once, on every path. Errors on it never end the process.
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Opens a connection to $DISPLAY whose protocol errors are recorded instead of ending the process.
// Empty when there is no X server.
DisplayPtr open_display();

// The atoms the clipboard and focus code speak, interned once per connection.
struct Atoms {
    unsigned long clipboard, targets, timestamp, multiple, incr, atom_pair;
    unsigned long utf8_string, text, string, text_plain, text_plain_utf8;
    unsigned long password_hint; // clipboard managers skip content offered with this target = "secret"
    unsigned long clipboard_manager, save_targets; // the clipboard manager's selection and its request
    unsigned long net_active_window, wm_state;
    unsigned long reply_property, time_property; // the program's own property names

    static Atoms intern(Display* display);
};

// An invisible input-only window of our own that reports changes of its properties: where selection
// replies and timestamps arrive. Returned as an X window id.
unsigned long create_property_window(Display* display);

// The code of the last protocol error on `display` since the previous call (0: none), after a round
// trip that makes every earlier request's error arrive.
int sync_and_take_error(Display* display);

} // namespace x11
