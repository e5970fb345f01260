/*
 * Keeps chords and callbacks in a list and runs the matching ones when a test presses a chord.
 * Registered and pressed chords both go through hotkey::parse_chord(), so they are compared in
 * parsed form.
 */
#include "fake/fake_hotkey_hook.h"

#include <thread>

void FakeHotkeyHook::unhook_all() {
    registrations_.clear();
}

void FakeHotkeyHook::register_chord(const QString& chord, std::function<void()> callback) {
    registrations_.push_back({hotkey::parse_chord(chord), std::move(callback)});
}

int FakeHotkeyHook::press(const QString& chord) {
    const hotkey::Chord pressed = hotkey::parse_chord(chord);
    int calls = 0;
    std::thread hook_thread([&] {
        for (const Registration& r : registrations_) {
            if (r.chord != pressed || !r.callback)
                continue;
            // Counted before the call, so a callback that throws is included.
            ++calls;
            try {
                r.callback();
            } catch (...) {
                // the real hook keeps running after a failing callback, so the fake does too
            }
        }
    });
    // Wait before reading the count. A callback that itself waits for the pressing thread would
    // hang here.
    hook_thread.join();
    return calls;
}

QStringList FakeHotkeyHook::registered() const {
    QStringList chords;
    for (const Registration& r : registrations_)
        chords << hotkey::to_string(r.chord);
    return chords;
}
