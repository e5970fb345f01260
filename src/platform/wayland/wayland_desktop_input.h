#pragma once

#include "platform/desktop_input.h"
#include "platform/wayland/wayland_connection.h"

#include <QString>
#include <memory>
#include <optional>

class WaylandClipboard;
class WaylandKeyboard;

// The desktop on Wayland, on a connection of its own (never Qt's) with a thread that answers other
// programs' clipboard requests while the GUI thread waits: the clipboard through data-control, Ctrl+V
// through a virtual keyboard (wlroots) or fake input (KWin). Keys from these reach XWayland's windows
// too. Connects when made, so that the keyboard exists well before the first paste.
//
// A desktop without those protocols (GNOME) lets no program send keys or own the clipboard unfocused:
// the text then goes on the clipboard through Qt, which the compositor accepts only from a focused
// window of the program that has just had a click or a key (the popup), and the person pastes it.
//
// Wayland tells a client neither which window has the focus nor where other windows are, and lets no
// client move the focus: focused_window() is 0, window_geometry() nothing, restore_focus() false.
class WaylandDesktopInput : public DesktopInput {
public:
    // `holder_program`: the program that keeps the clipboard after the end (see hand_over_clipboard);
    // `allowed`: the protocols it may use, all of them outside tests.
    explicit WaylandDesktopInput(QString holder_program = QString(), WaylandProtocols allowed = {});
    ~WaylandDesktopInput() override;

    QString clipboard_text() override;
    void put_transient_clipboard_text(const QString& text) override;
    quint64 clipboard_fetches() override;
    bool wait_for_clipboard_fetch(quint64 seen, std::chrono::milliseconds timeout) override;
    bool restore_clipboard_text(const QString& text) override;
    bool wait_for_modifiers_released(std::chrono::milliseconds timeout) override;
    void send_paste_chord() override;
    bool keys_reach_focused_window() override;
    KeyBarrier key_barrier() override { return KeyBarrier::desktop; }
    WindowHandle focused_window() override { return 0; }
    std::optional<QRect> window_geometry(WindowHandle) override { return std::nullopt; }
    bool restore_focus(WindowHandle, std::chrono::milliseconds) override { return false; }
    // Wayland has no hand-over to clipboard managers (they copy each new content themselves): a detached
    // helper process of the program takes the text over and serves it until someone else copies.
    bool hand_over_clipboard(std::chrono::milliseconds timeout) override;

private:
    WaylandClipboard& _clipboard();

    QString holder_program_;
    std::unique_ptr<WaylandConnection> connection_;
    std::unique_ptr<WaylandClipboard> clipboard_; // none without data-control
    std::unique_ptr<WaylandKeyboard> keyboard_;   // none without a way to send keys
};

// The Wayland desktop's input, one per process.
DesktopInput& wayland_desktop_input();

// Runs the Wayland helper the command line names (the clipboard holder); nothing otherwise.
std::optional<int> run_wayland_desktop_helper(int argc, char** argv);
