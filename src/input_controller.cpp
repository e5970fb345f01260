#include "input_controller.h"

#include "errors.h"
#include "platform/desktop_input.h"

#include <algorithm>
#include <thread>

namespace input_controller {

namespace {

using Clock = std::chrono::steady_clock;

void _sleep_until(Clock::time_point when) {
    std::this_thread::sleep_until(when);
}

// Writes the text, sends the chord and waits until the target has taken the text. The calling thread
// just sleeps: the platform answers the target's clipboard request on a thread of its own, so nothing
// else of the program runs in between and no second paste can start inside this one.
void _paste(const QString& text, DesktopInput& desktop) {
    desktop.put_transient_clipboard_text(text);
    _sleep_until(Clock::now() + WAIT_BEFORE_CHORD);
    // The person may still hold the keys of their own chord; Ctrl+Shift+V is not a paste everywhere.
    desktop.wait_for_modifiers_released(MODIFIER_RELEASE_TIMEOUT);

    const quint64 seen = desktop.clipboard_fetches();
    desktop.send_paste_chord();
    const Clock::time_point chord_sent = Clock::now();
    // The target asks for the text only when it handles the chord, which may take long under load:
    // restoring earlier would paste the old text.
    if (desktop.wait_for_clipboard_fetch(seen, FETCH_TIMEOUT))
        _sleep_until(Clock::now() + FETCH_GRACE);
    _sleep_until(std::max(Clock::now(), chord_sent + WAIT_AFTER_CHORD));
}

} // namespace

void type_at_cursor(const QString& text) {
    type_at_cursor(text, platform_desktop_input());
}

void type_at_cursor(const QString& text, DesktopInput& desktop) {
    if (text.isEmpty())
        return;
    const QString previous = desktop.clipboard_text();
    try {
        _paste(text, desktop);
    } catch (...) {
        try {
            desktop.restore_clipboard_text(previous);
        } catch (...) {
            // The first failure is the one the user needs to hear about.
        }
        throw;
    }
    desktop.restore_clipboard_text(previous);
}

} // namespace input_controller
