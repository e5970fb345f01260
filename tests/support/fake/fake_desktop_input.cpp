/*
 * Plays the clipboard, the paste chord and the focus in memory, so paste logic can run without a
 * desktop. Operations that can fail write their name to the log first, so the log also shows the
 * step that threw. A write marks the content as ours and resets the fetch count, a chord raises
 * it, and wait_for_clipboard_fetch() compares it with an earlier count without waiting.
 */
#include "fake/fake_desktop_input.h"

#include "errors.h"

void FakeDesktopInput::_fail_if(Failure step) {
    if (failure == step)
        throw UserError(QStringLiteral("가짜 실패: %1").arg(log.isEmpty() ? QString() : log.last()));
}

void FakeDesktopInput::copy_from_elsewhere(const QString& text) {
    clipboard = text;
    holds_ours = false;
    secret = false;
}

QString FakeDesktopInput::clipboard_text() {
    log << QStringLiteral("read");
    _fail_if(Failure::read);
    return clipboard;
}

void FakeDesktopInput::put_transient_clipboard_text(const QString& text) {
    log << QStringLiteral("write");
    _fail_if(Failure::write);
    clipboard = text;
    holds_ours = true;
    secret = true;
    fetches_ = 0;
}

bool FakeDesktopInput::wait_for_clipboard_fetch(quint64 seen, std::chrono::milliseconds) {
    log << QStringLiteral("wait fetch");
    return holds_ours && fetches_ > seen;
}

bool FakeDesktopInput::restore_clipboard_text(const QString& text) {
    log << QStringLiteral("restore");
    _fail_if(Failure::restore);
    // After copy_from_elsewhere() the content belongs to someone else and must not be overwritten.
    if (!holds_ours)
        return false;
    clipboard = text;
    secret = false;
    fetches_ = 0;
    return true;
}

bool FakeDesktopInput::wait_for_modifiers_released(std::chrono::milliseconds) {
    log << QStringLiteral("wait modifiers");
    return true;
}

void FakeDesktopInput::send_paste_chord() {
    log << QStringLiteral("chord");
    _fail_if(Failure::chord);
    // Runs before the target reads the clipboard, so a test can change the content in between.
    if (on_chord)
        on_chord();
    if (target_fetches) {
        target_text += clipboard;
        // Only reads of our own content count as fetches.
        if (holds_ours)
            ++fetches_;
    }
}

bool FakeDesktopInput::restore_focus(WindowHandle window, std::chrono::milliseconds) {
    log << QStringLiteral("focus");
    if (!window)
        return false;
    focus_ = window;
    return true;
}

bool FakeDesktopInput::hand_over_clipboard(std::chrono::milliseconds) {
    // Only recorded: the in-memory clipboard does not end with the program, so there is no one to hand
    // it to.
    log << QStringLiteral("hand over");
    return false;
}
