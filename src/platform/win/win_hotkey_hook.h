#pragma once

#include "platform/hotkey_hook.h"

#include <memory>

// Global chords on Windows through a low-level keyboard hook (WH_KEYBOARD_LL) installed on a thread of
// its own: the system shows that thread every key before the focused window gets it. The hook keeps a
// fired chord's key (press, repeats, release) from the focused window and passes every other key on,
// the modifiers included. The thread runs while at least one chord is registered. The program's own synthetic
// keys (marked with ONDEL_INJECTED_INPUT) are invisible to it; other programs' synthetic keys (on-screen
// keyboards) count like real ones. Public operations belong to one thread (the GUI thread).
class WinHotkeyHook : public HotkeyHook {
public:
    WinHotkeyHook();
    ~WinHotkeyHook() override;
    WinHotkeyHook(const WinHotkeyHook&) = delete;
    WinHotkeyHook& operator=(const WinHotkeyHook&) = delete;

    void unhook_all() override;
    void register_chord(const QString& chord, std::function<void()> callback) override;

private:
    class Session;
    std::unique_ptr<Session> session_;
};
