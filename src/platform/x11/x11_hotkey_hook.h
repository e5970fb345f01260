#pragma once

#include "platform/hotkey_hook.h"

#include <memory>

// Global chords on X11 through the RECORD extension: the server copies every key event to a connection
// of the hook's own, read on a thread of its own, which decides when a chord fires. A passive grab of
// each chord (XGrabKey on the root window) keeps the chord's key from the focused window; the modifiers
// and every other key still reach it. A chord another program has grabbed cannot be registered. The
// thread runs while at least one chord is registered. Synthetic key events (XTest)
// are seen like real ones; the program's own Ctrl+V cannot fire, as ctrl+v is refused as a chord.
// Public operations belong to one thread (the GUI thread).
class X11HotkeyHook : public HotkeyHook {
public:
    X11HotkeyHook();
    ~X11HotkeyHook() override;
    X11HotkeyHook(const X11HotkeyHook&) = delete;
    X11HotkeyHook& operator=(const X11HotkeyHook&) = delete;

    void unhook_all() override;
    void register_chord(const QString& chord, std::function<void()> callback) override;

private:
    class Session;
    std::unique_ptr<Session> session_;
};

// The X11 desktop's hook, one per process.
HotkeyHook& x11_hotkey_hook();
