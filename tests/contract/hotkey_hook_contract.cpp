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

void TstHotkeyHookContract::chord_fires_once_on_the_hook_thread_and_the_focused_window_gets_the_keys() {
    QVERIFY(show_focused_window());
    auto counter = make_counter();
    const auto hook = make_hook();
    register_counter(*hook, "ctrl+shift+m", counter);

    QVERIFY(xdotool({"key", "ctrl+shift+m"}));
    QVERIFY(sync(*hook));
    QCOMPARE(counter->count(), 1);
    QVERIFY(counter->thread() != std::this_thread::get_id());

    // Nothing was grabbed or swallowed: the focused window got the chord, and then the marker.
    check_focused_window_got_chord_then_marker();
}

void TstHotkeyHookContract::other_chords_do_not_fire_data() {
    QTest::addColumn<QString>("keys");
    QTest::newRow("ctrl only") << "ctrl+m";
    QTest::newRow("shift only") << "shift+m";
    QTest::newRow("other key") << "ctrl+shift+n";
    QTest::newRow("extra alt") << "ctrl+alt+shift+m";
    QTest::newRow("key alone") << "m";
    QTest::newRow("modifiers alone") << "ctrl+shift";
}

void TstHotkeyHookContract::other_chords_do_not_fire() {
    QFETCH(QString, keys);
    auto counter = make_counter();
    const auto hook = make_hook();
    register_counter(*hook, "ctrl+shift+m", counter);
    QVERIFY(xdotool({"key", keys}));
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
    // Held down, M repeats: the focused window sees it pressed again and again.
    QVERIFY(focused_window_got_chord(4));
    // Presses of a key that is already down, sent directly, are repeats as well.
    QVERIFY(press_held_key_again());
    QVERIFY(xdotool({"keyup", "ctrl+shift+m"}));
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
    hook->unhook_all(); // a second time is harmless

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
