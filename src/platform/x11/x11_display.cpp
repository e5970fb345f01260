/*
 * Opens connections to the X server and keeps the last error of each in a map shared under one
 * mutex, so that a failed request is noted instead of ending the process. open_display registers a
 * connection, the error handler fills its entry, sync_and_take_error reads and clears it, and
 * DisplayCloser removes it. Atoms and the window for property replies are created on such a
 * connection.
 */
#include "platform/x11/x11_display.h"

#include <map>
#include <mutex>

#include <X11/Xlib.h>

namespace x11 {

namespace {

std::mutex errors_mutex;
std::map<Display*, int> last_errors; // the program's own connections and their last error
XErrorHandler previous_handler = nullptr;

// Xlib's default handler ends the process, e.g. for a requestor window that went away before its
// clipboard reply. Errors on the program's own connections are recorded; others go where they went.
int _record_error(Display* display, XErrorEvent* event) {
    {
        // The inner block releases the lock before the error is passed on, so foreign handler code
        // never runs under it.
        std::lock_guard<std::mutex> lock(errors_mutex);
        auto it = last_errors.find(display);
        if (it != last_errors.end()) {
            // A later error overwrites an earlier one that nobody has taken yet.
            it->second = event->error_code;
            return 0;
        }
    }
    return previous_handler ? previous_handler(display, event) : 0;
}

} // namespace

void DisplayCloser::operator()(Display* display) const {
    // Closing still processes outstanding errors, so the entry must exist until then, and the
    // mutex must be free because the handler locks it.
    XCloseDisplay(display);
    std::lock_guard<std::mutex> lock(errors_mutex);
    last_errors.erase(display);
}

DisplayPtr open_display() {
    static std::once_flag once;
    // Installing the handler twice would make it its own predecessor, and a foreign error would
    // recurse without end.
    std::call_once(once, [] {
        XInitThreads();
        previous_handler = XSetErrorHandler(_record_error);
    });
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return {};
    std::lock_guard<std::mutex> lock(errors_mutex);
    last_errors[display] = 0;
    return DisplayPtr(display);
}

Atoms Atoms::intern(Display* display) {
    const char* names[] = {"CLIPBOARD",
                           "TARGETS",
                           "TIMESTAMP",
                           "MULTIPLE",
                           "INCR",
                           "ATOM_PAIR",
                           "UTF8_STRING",
                           "TEXT",
                           "STRING",
                           "text/plain",
                           "text/plain;charset=utf-8",
                           "x-kde-passwordManagerHint",
                           "CLIPBOARD_MANAGER",
                           "SAVE_TARGETS",
                           "_NET_ACTIVE_WINDOW",
                           "WM_STATE",
                           "_ONDEL_SELECTION",
                           "_ONDEL_TIME"};
    constexpr int count = sizeof(names) / sizeof(names[0]);
    Atom atoms[count];
    // False creates names the server does not know yet, so a missing one does not come back as
    // None.
    XInternAtoms(display, const_cast<char**>(names), count, False, atoms);
    Atoms a{};
    // Same order as the names: index 4, "INCR", fills a.incr. The assertion below compares only
    // the lengths, not the order.
    unsigned long* fields[] = {&a.clipboard,
                               &a.targets,
                               &a.timestamp,
                               &a.multiple,
                               &a.incr,
                               &a.atom_pair,
                               &a.utf8_string,
                               &a.text,
                               &a.string,
                               &a.text_plain,
                               &a.text_plain_utf8,
                               &a.password_hint,
                               &a.clipboard_manager,
                               &a.save_targets,
                               &a.net_active_window,
                               &a.wm_state,
                               &a.reply_property,
                               &a.time_property};
    static_assert(sizeof(fields) / sizeof(fields[0]) == count, "one field per name");
    for (int i = 0; i < count; ++i)
        *fields[i] = atoms[i];
    return a;
}

int sync_and_take_error(Display* display) {
    // Waits until the server has processed every earlier request, so their errors are recorded by
    // now. Must precede the lock, which the handler takes on this same thread.
    XSync(display, False);
    std::lock_guard<std::mutex> lock(errors_mutex);
    auto it = last_errors.find(display);
    if (it == last_errors.end())
        return 0;
    const int code = it->second;
    // After an error 3, this call returns 3 and the next returns 0 unless something failed in
    // between.
    it->second = 0;
    return code;
}

unsigned long create_property_window(Display* display) {
    XSetWindowAttributes attributes{};
    // Without this mask no PropertyNotify arrives, and incremental clipboard transfers wait for
    // those.
    attributes.event_mask = PropertyChangeMask;
    return XCreateWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                         CopyFromParent, CWEventMask, &attributes);
}

} // namespace x11
