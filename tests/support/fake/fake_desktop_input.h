#pragma once

#include "platform/desktop_input.h"

#include <QStringList>
#include <functional>

// An in-memory desktop for tests of the paste logic where the real one cannot be made to fail on
// purpose: a clipboard, a focused target that pastes on Ctrl+V, and failures on request.
class FakeDesktopInput : public DesktopInput {
public:
    enum class Failure { none, read, write, chord, restore };

    QString clipboard;       // the clipboard's text
    bool holds_ours = false; // the content is the program's since its last write
    bool secret = false;     // the content is marked for clipboard managers
    QString target_text;     // what the focused window holds; Ctrl+V appends the clipboard text
    QStringList log;         // the operations in the order they ran
    Failure failure = Failure::none;
    bool target_fetches = true; // the focused window asks for the text when it gets Ctrl+V
    std::function<void()> on_chord;
    bool keys_reach = true; // false: the focused window runs with more rights and would drop the chord
    KeyBarrier barrier = KeyBarrier::elevated_window; // why keys_reach is false
    std::optional<QRect> target_geometry;             // where the focused window stands, when known

    // Someone else (the user) copies `text`.
    void copy_from_elsewhere(const QString& text);

    QString clipboard_text() override;
    void put_transient_clipboard_text(const QString& text) override;
    quint64 clipboard_fetches() override { return fetches_; }
    bool wait_for_clipboard_fetch(quint64 seen, std::chrono::milliseconds timeout) override;
    bool restore_clipboard_text(const QString& text) override;
    bool wait_for_modifiers_released(std::chrono::milliseconds timeout) override;
    void send_paste_chord() override;
    bool keys_reach_focused_window() override { return keys_reach; }
    KeyBarrier key_barrier() override { return barrier; }
    WindowHandle focused_window() override { return focus_; }
    std::optional<QRect> window_geometry(WindowHandle window) override {
        return window ? target_geometry : std::nullopt;
    }
    bool restore_focus(WindowHandle window, std::chrono::milliseconds timeout) override;
    bool hand_over_clipboard(std::chrono::milliseconds timeout) override;

private:
    void _fail_if(Failure step);

    quint64 fetches_ = 0;
    WindowHandle focus_ = 0;
};
