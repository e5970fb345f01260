#pragma once

#include <QRect>
#include <QString>
#include <QtGlobal>
#include <chrono>
#include <optional>

// A native top-level or focus window of the desktop; 0 means none.
using WindowHandle = quint64;

// What pasting needs from the desktop: the clipboard (owned by the program while it pastes), the Ctrl+V
// chord and the keyboard focus. X11: an own clipboard owner thread plus XTest; Windows: the Win32
// clipboard plus SendInput. Every call may be made from the GUI thread; clipboard requests of other
// programs are answered while it waits. Failures are UserError with the text the user sees.
class DesktopInput {
public:
    virtual ~DesktopInput() = default;

    // The clipboard's current content as text; empty when it holds no text (an image, nothing).
    // Throws when the clipboard cannot be read (its owner does not answer).
    virtual QString clipboard_text() = 0;

    // Makes `text` the whole clipboard content, marked as transient and secret so that clipboard
    // managers do not keep it in their history.
    virtual void put_transient_clipboard_text(const QString& text) = 0;

    // How many times other programs have fetched the text of the current clipboard content.
    virtual quint64 clipboard_fetches() = 0;

    // Waits until the current content has been fetched more than `seen` times. False when `timeout`
    // passed first or when the clipboard no longer holds the program's content.
    virtual bool wait_for_clipboard_fetch(quint64 seen, std::chrono::milliseconds timeout) = 0;

    // Puts `text` back as the clipboard content unless someone else has put something on the clipboard
    // since put_transient_clipboard_text(); false when it left the newer content alone.
    virtual bool restore_clipboard_text(const QString& text) = 0;

    // Waits until Shift, Alt, Super and AltGr are no longer held. False when `timeout` passed first.
    virtual bool wait_for_modifiers_released(std::chrono::milliseconds timeout) = 0;

    // Sends a plain Ctrl+V (press Ctrl, press V, release V, release Ctrl) to the focused window.
    // Modifiers still held are lifted around the chord and put back after it.
    virtual void send_paste_chord() = 0;

    // False when the system would drop the program's synthetic keys to the focused window without a word
    // (Windows: that window's program runs as administrator and this one does not; a Wayland desktop
    // that lets no program send keys). Never throws.
    virtual bool keys_reach_focused_window() = 0;

    // What stops the keys when keys_reach_focused_window() is false, for what the person is told.
    enum class KeyBarrier {
        elevated_window, // the focused window's program has more rights
        desktop,         // the desktop takes synthetic keys from no program
    };
    virtual KeyBarrier key_barrier() { return KeyBarrier::elevated_window; }

    // The window that has the keyboard focus now; 0 when there is none or it cannot be learned.
    virtual WindowHandle focused_window() = 0;

    // The rectangle of `window`'s top-level window on the desktop, in the desktop's own (device) pixels;
    // nothing when the window is gone or its place cannot be learned. Never throws.
    virtual std::optional<QRect> window_geometry(WindowHandle window) = 0;

    // Gives the keyboard focus back to `window` and waits until it has it. False when the window is gone
    // or did not get the focus within `timeout`.
    virtual bool restore_focus(WindowHandle window, std::chrono::milliseconds timeout) = 0;

    // Called before the program ends: content the program still serves on the clipboard (the user's
    // restored text) would vanish with it, so a running clipboard manager is asked to take it over, and
    // its requests are answered until it confirms or `timeout` passes. Where the platform needs it and
    // the manager did not take it, a detached helper process of the program takes it over instead.
    // Returns at once when the program does not own the clipboard. True when a manager or the helper
    // took the content. Never throws.
    virtual bool hand_over_clipboard(std::chrono::milliseconds timeout) = 0;
};

// The implementation of the platform the program runs on (one per process).
DesktopInput& platform_desktop_input();

// When the command line makes this process one of the platform's helpers (the clipboard holder on X11),
// runs it and returns its exit code; nothing otherwise. Called first thing in main().
std::optional<int> run_desktop_helper(int argc, char** argv);
