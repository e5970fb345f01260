#pragma once

// What every global chord hook (platform/hotkey_hook.h) promises, stated once and run against each
// implementation by a small per-OS rig: a test class of each OS derives from this one, makes its hook,
// sends keys the way that OS's desktop receives them and watches its own focused window. QtTest runs the
// cases here first, then the OS's own.

#include "platform/hotkey_hook.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// Key actions as xdotool takes them ({"keydown", "ctrl+shift+m"}), in order.
using KeyActions = QList<QStringList>;

// Counts the calls of one registered callback and remembers the thread they ran on.
class Counter {
public:
    std::function<void()> callback(const std::shared_ptr<Counter>& self) {
        return [self] { self->_hit(); };
    }
    int count();
    std::thread::id thread();
    // Waits for more than `n` calls. Keys may reach the hook only while this thread handles its events
    // (wine reads the X events there), so waiting keeps the event loop running.
    bool wait_above(int n);

private:
    void _hit();
    std::mutex mutex_;
    int count_ = 0;
    std::thread::id thread_;
};

std::shared_ptr<Counter> make_counter();
void register_counter(HotkeyHook& hook, const QString& chord, const std::shared_ptr<Counter>& counter);

class TstHotkeyHookContract : public QObject {
    Q_OBJECT

protected:
    // ---- the rig of one OS ----
    virtual std::unique_ptr<HotkeyHook> make_hook() = 0;
    // Keys from outside the program, as xdotool names them ("key ctrl+shift+m", "keydown ctrl+shift").
    virtual bool xdotool(const QStringList& args) = 0;
    // Presses and releases the marker key F9 (see sync()).
    virtual bool press_marker() = 0;
    // Presses M twice more, directly, while it is already held down (repeats, not new presses).
    virtual bool press_held_key_again() = 0;
    // Shows the focused window that receives the keys, with nothing received yet; false when it did not
    // come up.
    virtual bool show_focused_window() = 0;
    // Waits until the focused window has received a press of the letter `last`, then returns the letters
    // (a to z) it received presses of since it was shown, in order: what it would have typed. Keys reach
    // it in the order sent, so a letter missing before `last` was consumed on the way.
    virtual QString focused_window_letters(QChar last) = 0;
    // Whether the focused window received the presses of Ctrl and Shift.
    virtual bool focused_window_got_ctrl_and_shift() = 0;
    // Waits until modifiers pressed from outside have been taken in by this process.
    virtual bool modifiers_taken_in() = 0;

    // The hook reads one ordered stream of key events: once a marker chord pressed now has fired,
    // every key sent before it has been seen.
    bool sync(HotkeyHook& hook);

private slots:
    void chord_fires_once_on_the_hook_thread();
    void chord_key_does_not_reach_the_focused_window_data();
    void chord_key_does_not_reach_the_focused_window();
    void other_chords_do_not_fire_data();
    void other_chords_do_not_fire();
    void holding_the_chord_fires_once();
    void modifiers_held_before_registration_count();
    void same_chord_twice_calls_both();
    void unhook_all_stops_every_chord();
    void re_registering_replaces_the_chord();
    void rejected_chords_throw_a_clear_message_data();
    void rejected_chords_throw_a_clear_message();
};
