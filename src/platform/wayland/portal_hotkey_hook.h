#pragma once

#include "hotkey_chord.h"
#include "platform/hotkey_hook.h"

#include <QObject>
#include <QString>
#include <functional>

// The chord as the desktop portal takes a preferred trigger (the XDG shortcuts notation): the modifiers
// CTRL, SHIFT, ALT and LOGO in upper case, then the key's XKB keysym name ("CTRL+SHIFT+m", "LOGO+space").
QString portal_trigger(const hotkey::Chord& chord);

// Global chords through the desktop portal's GlobalShortcuts interface (KDE Plasma; the desktop itself
// consumes the chord's key). Each chord of the process has a portal session of its own, shared by the
// hooks that register it; Debian 12's portal takes the shortcut when the session is created, newer ones
// when it is bound afterwards. The portal's signals reach a thread of the sessions' own, which calls the
// callbacks. Registration is asynchronous: register_chord checks the text and returns at once; what the
// desktop refuses arrives later through the late failure handler, "unsupported" when it has no such
// portal (sway, GNOME 43).
class PortalHotkeyHook : public HotkeyHook {
public:
    PortalHotkeyHook();
    ~PortalHotkeyHook() override;
    PortalHotkeyHook(const PortalHotkeyHook&) = delete;
    PortalHotkeyHook& operator=(const PortalHotkeyHook&) = delete;

    void unhook_all() override;
    void register_chord(const QString& chord, std::function<void()> callback) override;
    void set_late_failure_handler(std::function<void(const LateChordFailure&)> handler) override;

    // Whether the desktop has answered for every registration and removal made so far in this process
    // (the tests wait for it before they press keys).
    static bool settled();

private:
    friend class PortalSession;
    // Called by the session thread: hands a failure over to the GUI thread.
    void _report(const LateChordFailure& failure, int generation);

    // Lives on the GUI thread: the failures queued to it end with the hook.
    QObject context_;
    std::function<void(const LateChordFailure&)> failure_handler_;
    // Counts unhook_all calls: a failure of an older registration is dropped.
    int generation_ = 0;
};
