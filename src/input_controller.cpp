#include "input_controller.h"

#include "errors.h"
#include "platform/desktop_input.h"

#include <algorithm>
#include <thread>

namespace input_controller {

namespace {

using Clock = std::chrono::steady_clock;

const char* const KEYS_BLOCKED =
    "관리자 권한으로 실행 중인 창에는 자동으로 붙여넣을 수 없습니다. 텍스트가 클립보드에 "
    "있으니 Ctrl+V로 직접 붙여넣어 주세요.";
const char* const DESKTOP_TAKES_NO_KEYS =
    "이 데스크톱에서는 자동으로 붙여넣을 수 없습니다. 텍스트가 클립보드에 있으니 Ctrl+V로 직접 "
    "붙여넣어 주세요.";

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
    // The system would drop the chord without a word: the text stays on the clipboard for the person's
    // own Ctrl+V instead of their earlier text coming back.
    if (!desktop.keys_reach_focused_window()) {
        desktop.put_transient_clipboard_text(text);
        throw UserError(desktop.key_barrier() == DesktopInput::KeyBarrier::desktop ? DESKTOP_TAKES_NO_KEYS
                                                                                   : KEYS_BLOCKED);
    }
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
