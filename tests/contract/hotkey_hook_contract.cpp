#include "hotkey_hook_contract.h"

#include "errors.h"
#include "test_waits.h"

#include <QtTest>

int Counter::count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

std::thread::id Counter::thread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return thread_;
}

bool Counter::wait_above(int n) {
    return QTest::qWaitFor([&] { return count() > n; }, SLOW_WAIT_MS);
}

void Counter::_hit() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    thread_ = std::this_thread::get_id();
}

std::shared_ptr<Counter> make_counter() {
    return std::make_shared<Counter>();
}

void register_counter(HotkeyHook& hook, const QString& chord, const std::shared_ptr<Counter>& counter) {
    hook.register_chord(chord, counter->callback(counter));
}

bool TstHotkeyHookContract::sync(HotkeyHook& hook) {
    auto marker = make_counter();
    register_counter(hook, QStringLiteral("f9"), marker);
    return press_marker() && marker->wait_above(0);
}

void TstHotkeyHookContract::chord_fires_once_on_the_hook_thread() {
    auto counter = make_counter();
    const auto hook = make_hook();
    register_counter(*hook, "ctrl+shift+m", counter);

    QVERIFY(xdotool({"key", "ctrl+shift+m"}));
    QVERIFY(sync(*hook));
    QCOMPARE(counter->count(), 1);
    QVERIFY(counter->thread() != std::this_thread::get_id());
}

// Ctrl+M is a line break and Ctrl+A selects everything in most text fields: the chord's key must not
// reach the focused window, however the keys of the chord are let go. Letters typed before and after it
// arrive, and so do the modifiers.

void TstHotkeyHookContract::chord_key_does_not_reach_the_focused_window_data() {
    QTest::addColumn<KeyActions>("actions"); // xdotool commands, in order
    QTest::addColumn<int>("new_fired");
    QTest::addColumn<int>("append_fired");
    QTest::newRow("new, key released first")
        << KeyActions{{"keydown", "ctrl+shift+m"}, {"keyup", "m"}, {"keyup", "shift+ctrl"}} << 1 << 0;
    QTest::newRow("new, modifiers released first")
        << KeyActions{{"keydown", "ctrl+shift+m"}, {"keyup", "shift+ctrl"}, {"keyup", "m"}} << 1 << 0;
    QTest::newRow("new, shift then key then ctrl")
        << KeyActions{{"keydown", "ctrl+shift+m"}, {"keyup", "shift"}, {"keyup", "m"}, {"keyup", "ctrl"}} << 1
        << 0;
    QTest::newRow("append, key released first")
        << KeyActions{{"keydown", "ctrl+shift+a"}, {"keyup", "a"}, {"keyup", "shift+ctrl"}} << 0 << 1;
    QTest::newRow("append, modifiers released first")
        << KeyActions{{"keydown", "ctrl+shift+a"}, {"keyup", "ctrl+shift"}, {"keyup", "a"}} << 0 << 1;
    QTest::newRow("both, one after the other")
        << KeyActions{{"key", "ctrl+shift+m"}, {"key", "ctrl+shift+a"}} << 1 << 1;
}

void TstHotkeyHookContract::chord_key_does_not_reach_the_focused_window() {
    QFETCH(KeyActions, actions);
    QFETCH(int, new_fired);
    QFETCH(int, append_fired);
    QVERIFY(show_focused_window());
    auto new_counter = make_counter();
    auto append_counter = make_counter();
    const auto hook = make_hook();
    register_counter(*hook, "ctrl+shift+m", new_counter);
    register_counter(*hook, "ctrl+shift+a", append_counter);

    QVERIFY(xdotool({"key", "x"}));
    for (const QStringList& action : actions)
        QVERIFY2(xdotool(action), qPrintable(action.join(' ')));
    QVERIFY(xdotool({"key", "y"}));
    QCOMPARE(focused_window_letters('y'), QStringLiteral("xy"));
    QVERIFY(focused_window_got_ctrl_and_shift());
    QVERIFY(sync(*hook));
    QCOMPARE(new_counter->count(), new_fired);
    QCOMPARE(append_counter->count(), append_fired);
}

void TstHotkeyHookContract::other_chords_do_not_fire_data() {
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("letters"); // what the focused window gets, the closing y included
    QTest::newRow("ctrl only") << "ctrl+m"
                               << "my";
    QTest::newRow("shift only") << "shift+m"
                                << "my";
    QTest::newRow("other key") << "ctrl+shift+n"
                               << "ny";
    QTest::newRow("extra alt") << "ctrl+alt+shift+m"
                               << "my";
    QTest::newRow("key alone") << "m"
                               << "my";
    QTest::newRow("modifiers alone") << "ctrl+shift"
                                     << "y";
}

// Keys that are not the chord fire nothing and reach the focused window.
void TstHotkeyHookContract::other_chords_do_not_fire() {
    QFETCH(QString, keys);
    QFETCH(QString, letters);
    QVERIFY(show_focused_window());
    auto counter = make_counter();
    const auto hook = make_hook();
    register_counter(*hook, "ctrl+shift+m", counter);
    QVERIFY(xdotool({"key", keys}));
    QVERIFY(xdotool({"key", "y"}));
    QCOMPARE(focused_window_letters('y'), letters);
    QVERIFY(sync(*hook));
    QCOMPARE(counter->count(), 0);
}

void TstHotkeyHookContract::holding_the_chord_fires_once() {
    QVERIFY(show_focused_window());
    auto counter = make_counter();
    const auto hook = make_hook();
    register_counter(*hook, "ctrl+shift+m", counter);

    QVERIFY(xdotool({"keydown", "ctrl+shift+m"}));
    QVERIFY(counter->wait_above(0));
    // Presses of a key that is already down are repeats, as auto-repeat sends them: they neither fire
    // nor reach the focused window.
    QVERIFY(press_held_key_again());
    QVERIFY(xdotool({"keyup", "ctrl+shift+m"}));
    QVERIFY(xdotool({"key", "y"}));
    QCOMPARE(focused_window_letters('y'), QStringLiteral("y"));
    QVERIFY(sync(*hook));
    QCOMPARE(counter->count(), 1);

    // Released and pressed again, it fires again.
    QVERIFY(xdotool({"key", "ctrl+shift+m"}));
    QVERIFY(counter->wait_above(1));
    QVERIFY(sync(*hook));
    QCOMPARE(counter->count(), 2);
}

// Ctrl and Shift already held when the chord is registered still count once M comes.
void TstHotkeyHookContract::modifiers_held_before_registration_count() {
    QVERIFY(xdotool({"keydown", "ctrl+shift"}));
    QVERIFY(modifiers_taken_in());
    auto counter = make_counter();
    const auto hook = make_hook();
    register_counter(*hook, "ctrl+shift+m", counter);
    QVERIFY(xdotool({"key", "m"}));
    QVERIFY(counter->wait_above(0));
    QVERIFY(xdotool({"keyup", "ctrl+shift"}));
    QVERIFY(sync(*hook));
    QCOMPARE(counter->count(), 1);
}

// Both settings may name the same chord: one press calls both callbacks.
void TstHotkeyHookContract::same_chord_twice_calls_both() {
    auto first = make_counter();
    auto second = make_counter();
    const auto hook = make_hook();
    register_counter(*hook, "ctrl+shift+m", first);
    register_counter(*hook, "CTRL + SHIFT + M", second);
    QVERIFY(xdotool({"key", "ctrl+shift+m"}));
    QVERIFY(sync(*hook));
    QCOMPARE(first->count(), 1);
    QCOMPARE(second->count(), 1);
}

void TstHotkeyHookContract::unhook_all_stops_every_chord() {
    auto counter = make_counter();
    const auto hook = make_hook();
    register_counter(*hook, "ctrl+shift+m", counter);
    register_counter(*hook, "ctrl+shift+a", counter);
    QVERIFY(xdotool({"key", "ctrl+shift+m"}));
    QVERIFY(counter->wait_above(0));

    hook->unhook_all();
    QCOMPARE(counter.use_count(), 1L); // the hook let go of both callbacks

    // Another hook sees the same keys and tells when the presses have gone by.
    const auto observer = make_hook();
    QVERIFY(xdotool({"key", "ctrl+shift+m"}));
    QVERIFY(xdotool({"key", "ctrl+shift+a"}));
    QVERIFY(sync(*observer));
    QCOMPARE(counter->count(), 1);
    hook->unhook_all();     // a second time is harmless
    observer->unhook_all(); // its marker chord would be another program's grab for the hook below

    // Registering after unhook_all starts watching again.
    register_counter(*hook, "ctrl+shift+m", counter);
    QVERIFY(xdotool({"key", "ctrl+shift+m"}));
    QVERIFY(sync(*hook));
    QCOMPARE(counter->count(), 2);
}

void TstHotkeyHookContract::re_registering_replaces_the_chord() {
    auto old_counter = make_counter();
    auto new_counter = make_counter();
    const auto hook = make_hook();
    register_counter(*hook, "ctrl+shift+m", old_counter);
    QVERIFY(xdotool({"key", "ctrl+shift+m"}));
    QVERIFY(old_counter->wait_above(0));

    hook->unhook_all();
    register_counter(*hook, "ctrl+alt+k", new_counter);
    QVERIFY(xdotool({"key", "ctrl+shift+m"}));
    QVERIFY(sync(*hook));
    QCOMPARE(old_counter->count(), 1);
    QCOMPARE(new_counter->count(), 0);

    QVERIFY(xdotool({"key", "ctrl+alt+k"}));
    QVERIFY(sync(*hook));
    QCOMPARE(new_counter->count(), 1);
    QCOMPARE(old_counter->count(), 1);
}

void TstHotkeyHookContract::rejected_chords_throw_a_clear_message_data() {
    QTest::addColumn<QString>("chord");
    QTest::addColumn<QString>("message");
    QTest::newRow("empty") << ""
                           << "단축키가 비어 있습니다.";
    QTest::newRow("modifiers only") << "ctrl+shift"
                                    << "단축키 'ctrl+shift'에는 ctrl, shift, alt, super 말고 누를 키가 하나 "
                                       "있어야 합니다.";
    QTest::newRow("unknown key") << "ctrl+shift+mm"
                                 << "단축키 'ctrl+shift+mm'의 'mm'은(는) 알 수 없는 키 이름입니다.";
    QTest::newRow("paste chord") << "ctrl+v"
                                 << "단축키 'ctrl+v'은(는) 붙여넣기(Ctrl+V)와 겹쳐서 쓸 수 없습니다.";
}

void TstHotkeyHookContract::rejected_chords_throw_a_clear_message() {
    QFETCH(QString, chord);
    QFETCH(QString, message);
    auto counter = make_counter();
    const auto hook = make_hook();
    register_counter(*hook, "ctrl+shift+m", counter);
    try {
        register_counter(*hook, chord, counter);
        QFAIL("the chord was accepted");
    } catch (const UserError& e) {
        QCOMPARE(user_message(e), message);
    }
    // The registration made before the rejected one still works.
    QVERIFY(xdotool({"key", "ctrl+shift+m"}));
    QVERIFY(sync(*hook));
    QCOMPARE(counter->count(), 1);
}
