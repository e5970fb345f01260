#pragma once

#include <QString>
#include <functional>

// A registration the desktop turned down after register_chord had returned: some desktops answer later.
struct LateChordFailure {
    QString chord;   // as it was registered
    QString message; // Korean, for the user
    // The desktop lets no program register chords at all: every chord fails alike, and the user has to
    // bind them in the desktop's own settings instead.
    bool unsupported = false;
};

// The desktop's global key chords. When a chord fires, its key (press, repeats and release) does not
// reach the focused application, which would otherwise act on it too (Ctrl+M breaks the line, Ctrl+A
// selects everything); the modifiers and every other key reach it as usual. Registration and removal belong
// to the GUI thread; callbacks run on a thread of the hook and must only post work elsewhere (a queued call):
// they must not touch widgets and must not call back into the hook.
class HotkeyHook {
public:
    virtual ~HotkeyHook() = default;

    // Removes every registration. When it returns no callback runs any more, and none will.
    virtual void unhook_all() = 0;

    // From now on calls `callback` once each time `chord` (e.g. "ctrl+shift+m", see hotkey::parse_chord)
    // is pressed anywhere on the desktop; holding the chord does not repeat it. The same chord may be
    // registered more than once: each press then calls every callback. Throws UserError with a Korean
    // message when the chord cannot be registered (empty or malformed string, no desktop to watch,
    // another program holds the chord).
    virtual void register_chord(const QString& chord, std::function<void()> callback) = 0;

    // Who hears of late failures, on the GUI thread; a failure of a registration that unhook_all has
    // removed since is dropped. The hooks that decide within register_chord never call it.
    virtual void set_late_failure_handler(std::function<void(const LateChordFailure&)> handler) {
        (void)handler;
    }
};

// The hook of the desktop the program runs on (X11: the RECORD extension and a grab of each chord; Wayland:
// the desktop portal's global shortcuts, where the desktop has them). Its thread ends at the latest with
// the process; the X11 one's already when everything is unhooked.
HotkeyHook& platform_hotkey_hook();
