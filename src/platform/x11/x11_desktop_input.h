#pragma once

#include "platform/desktop_input.h"
#include "platform/x11/x11_display.h"

#include <memory>
#include <mutex>
#include <vector>

class X11ClipboardOwner;

// The desktop on X11: the clipboard through an own owner thread, the chord through XTest, the keyboard
// state and the focus through a second connection of its own (never Qt's). Connects on first use, so a
// program without an X server starts and only its pastes fail.
class X11DesktopInput : public DesktopInput {
public:
    // `holder_program`: the program that keeps the clipboard after the end when no clipboard manager runs
    // (see x11_clipboard_holder); without one the clipboard ends with the program then.
    explicit X11DesktopInput(QString holder_program = QString());
    ~X11DesktopInput() override;

    QString clipboard_text() override;
    void put_transient_clipboard_text(const QString& text) override;
    quint64 clipboard_fetches() override;
    bool wait_for_clipboard_fetch(quint64 seen, std::chrono::milliseconds timeout) override;
    bool restore_clipboard_text(const QString& text) override;
    bool wait_for_modifiers_released(std::chrono::milliseconds timeout) override;
    void send_paste_chord() override;
    bool keys_reach_focused_window() override { return true; } // X has no such barrier
    WindowHandle focused_window() override;
    std::optional<QRect> window_geometry(WindowHandle window) override;
    bool restore_focus(WindowHandle window, std::chrono::milliseconds timeout) override;
    bool hand_over_clipboard(std::chrono::milliseconds timeout) override;

private:
    void _connect();
    X11ClipboardOwner& _owner();
    bool _convert(unsigned long target, QByteArray& data, unsigned long& type);
    bool _wait_event(int type, unsigned long atom, std::chrono::steady_clock::time_point deadline,
                     union _XEvent& event);
    std::vector<unsigned char> _held_modifier_keys(bool with_control);
    unsigned long _managed_window(unsigned long window);
    WindowHandle _focus();

    std::recursive_mutex mutex_; // one caller at a time on the connection
    x11::DisplayPtr display_;
    x11::Atoms atoms_{};
    unsigned long reader_ = 0; // the window clipboard replies are written to
    bool has_xtest_ = false;
    std::unique_ptr<X11ClipboardOwner> owner_;
    QString holder_program_;
};

// The X11 desktop's input, one per process.
DesktopInput& x11_desktop_input();

// Runs the X11 helper the command line names (the clipboard holder); nothing otherwise.
std::optional<int> run_x11_desktop_helper(int argc, char** argv);
