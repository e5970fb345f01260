#pragma once

#include <QString>
#include <functional>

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
};

// The hook of the desktop the program runs on (X11: the RECORD extension and a grab of each chord). It stops
// its thread when everything is unhooked, and at the latest when the process exits.
HotkeyHook& platform_hotkey_hook();
