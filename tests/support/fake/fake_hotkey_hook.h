#pragma once

#include "hotkey_chord.h"
#include "platform/hotkey_hook.h"

#include <QStringList>
#include <vector>

// A hook for tests of the code above the platform layer: it accepts and rejects chord strings like the
// real one and lets the test "press" a chord, whose callbacks then run on a thread other than the
// caller's, as the real hook's do.
class FakeHotkeyHook : public HotkeyHook {
public:
    void unhook_all() override;
    void register_chord(const QString& chord, std::function<void()> callback) override;

    // Calls the callbacks registered for `chord` (any spelling of it) on a short-lived thread and waits
    // for them; returns how many ran.
    int press(const QString& chord);
    // The registered chords in their canonical spelling, in registration order.
    QStringList registered() const;

private:
    struct Registration {
        hotkey::Chord chord;
        std::function<void()> callback;
    };
    std::vector<Registration> registrations_;
};
