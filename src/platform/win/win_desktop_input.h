#pragma once

#include "platform/desktop_input.h"

#include <memory>
#include <mutex>
#include <vector>

class WinClipboardOwner;

// The desktop on Windows: the clipboard through an own owner window on a thread of its own (delayed
// rendering, so each fetch of the text is seen), the chord through SendInput, the keyboard state through
// GetAsyncKeyState and the focus as the foreground window. The owner window is made on first use.
class WinDesktopInput : public DesktopInput {
public:
    WinDesktopInput();
    ~WinDesktopInput() override;

    QString clipboard_text() override;
    void put_transient_clipboard_text(const QString& text) override;
    quint64 clipboard_fetches() override;
    bool wait_for_clipboard_fetch(quint64 seen, std::chrono::milliseconds timeout) override;
    bool restore_clipboard_text(const QString& text) override;
    bool wait_for_modifiers_released(std::chrono::milliseconds timeout) override;
    void send_paste_chord() override;
    bool keys_reach_focused_window() override;
    WindowHandle focused_window() override;
    std::optional<QRect> window_geometry(WindowHandle window) override;
    bool restore_focus(WindowHandle window, std::chrono::milliseconds timeout) override;
    bool hand_over_clipboard(std::chrono::milliseconds timeout) override;

private:
    WinClipboardOwner& _owner();

    std::mutex mutex_; // guards the creation of the owner
    std::unique_ptr<WinClipboardOwner> owner_;
};
