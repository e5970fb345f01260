#pragma once

#include <QString>
#include <chrono>

class DesktopInput;

// Puts a finished text at the text cursor of the focused application: through the clipboard and a
// synthetic Ctrl+V, so any Unicode text arrives whole, then the user's clipboard text is put back.
namespace input_controller {

using std::chrono::milliseconds;

// Minimum wait between writing the clipboard and sending the chord.
constexpr milliseconds WAIT_BEFORE_CHORD{50};
// Minimum wait between the chord and the restore.
constexpr milliseconds WAIT_AFTER_CHORD{50};
// After the target fetched the text: a little longer, for a second format it may ask for.
constexpr milliseconds FETCH_GRACE{15};
// A target that ignores the chord never fetches; the clipboard is restored after this long at most.
constexpr milliseconds FETCH_TIMEOUT{1000};
// How long a still-held Shift/Alt/Super is waited for before it is lifted around the chord.
constexpr milliseconds MODIFIER_RELEASE_TIMEOUT{1000};

// Pastes `text` into the window that has the keyboard focus and restores the clipboard's earlier text
// (an empty text when it held none). An empty `text` touches nothing. Blocks the calling thread for at
// least 100 ms; other programs' clipboard requests are served meanwhile. Throws UserError; a failure
// after the clipboard was written is raised only after the earlier text was put back. When the focused
// window would not receive the chord (it runs as administrator, or the desktop takes no synthetic keys),
// no key is sent: the text is left on the clipboard and the UserError tells the person to paste it
// themselves.
void type_at_cursor(const QString& text);
void type_at_cursor(const QString& text, DesktopInput& desktop);

} // namespace input_controller
