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
// consumes the chord's key). The hooks of a process share one portal session bound to the union of their
// chords: the portal of Debian 12 takes shortcuts only when a session is created, so each change closes
// the session and opens another with the whole list, which is bound as well for newer portals. The
// session is the desktop's shortcut component "ondel"; each shortcut is named by its canonical chord, so a
// chord changed in the settings is a shortcut of its own, while the desktop's settings may rebind one.
// The portal's signals reach a thread of the session's own, which calls the callbacks.
// Registration is asynchronous: register_chord checks the text and returns at once; what the desktop
// refuses arrives later through the late failure handler, "unsupported" when it has no such portal.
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
