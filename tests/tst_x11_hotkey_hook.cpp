// The X11 global chord hook against a real X server: keys come from xdotool and XTest, a separate
// process holds the focus and reports what it receives.
#include "errors.h"
#include "platform/x11/x11_hotkey_hook.h"

#include <QProcess>
#include <QtTest>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

constexpr std::chrono::seconds WAIT{30}; // bound for conditions; only a stuck test ever waits this long

// Counts the calls of one registered callback and remembers the thread they ran on.
class Counter {
public:
    std::function<void()> callback(const std::shared_ptr<Counter>& self) {
        return [self] { self->_hit(); };
    }
    int count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    std::thread::id thread() {
        std::lock_guard<std::mutex> lock(mutex_);
        return thread_;
    }
    bool wait_above(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, WAIT, [&] { return count_ > n; });
    }

private:
    void _hit() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++count_;
            thread_ = std::this_thread::get_id();
        }
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
    std::thread::id thread_;
};

std::shared_ptr<Counter> make_counter() {
    return std::make_shared<Counter>();
}

void register_counter(HotkeyHook& hook, const QString& chord, const std::shared_ptr<Counter>& counter) {
    hook.register_chord(chord, counter->callback(counter));
}

// A focused window in another process that prints the keys it receives (tests/support/key_probe.cpp).
class Probe {
public:
    Probe() {
        process_.setProgram(qEnvironmentVariable("ONDEL_BUILD_DIR") + "/tests/support/ondel_key_probe");
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start();
    }
    ~Probe() {
        process_.kill();
        process_.waitForFinished(10000);
    }
    bool wait_for(const QString& line, int times = 1) {
        QDeadlineTimer deadline(std::chrono::duration_cast<std::chrono::milliseconds>(WAIT).count());
        while (lines_.count(line) < times) {
            if (deadline.hasExpired() || process_.state() == QProcess::NotRunning)
                return false;
            process_.waitForReadyRead(100);
            while (process_.canReadLine())
                lines_ << QString::fromUtf8(process_.readLine()).trimmed();
        }
        return true;
    }
    int count(const QString& line) const { return lines_.count(line); }

private:
    QProcess process_;
    QStringList lines_;
};

bool xdotool(const QStringList& args) {
    QProcess p;
    p.start("xdotool", args);
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

} // namespace

class TstX11HotkeyHook : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void chord_fires_once_on_the_hook_thread_and_the_focused_window_gets_the_keys();
    void other_chords_do_not_fire_data();
    void other_chords_do_not_fire();
    void synthetic_paste_does_not_fire();
    void lock_keys_do_not_matter_data();
    void lock_keys_do_not_matter();
    void holding_the_chord_fires_once();
    void modifiers_held_before_registration_count();
    void same_chord_twice_calls_both();
    void unhook_all_stops_every_chord();
    void re_registering_replaces_the_chord();
    void rejected_chords_throw_a_clear_message_data();
    void rejected_chords_throw_a_clear_message();
    void no_display_is_a_clear_error();

private:
    void _key(KeySym sym, bool down);
    bool _sync(X11HotkeyHook& hook);
    unsigned _lock_state();
    void _set_locks(unsigned mask);

    std::unique_ptr<Display, DisplayCloser> display_;
};

void TstX11HotkeyHook::initTestCase() {
    QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"), "run under scripts/headless-desktop");
    display_.reset(XOpenDisplay(nullptr));
    QVERIFY(display_);
    int event = 0, error = 0, major = 0, minor = 0;
    QVERIFY(XTestQueryExtension(display_.get(), &event, &error, &major, &minor));
    QVERIFY2(xdotool({"version"}), "xdotool is missing; run scripts/setup");
}

// Leaves the keyboard as it was found, also after a failed check.
void TstX11HotkeyHook::cleanup() {
    for (KeySym sym : {XK_Control_L, XK_Shift_L, XK_Alt_L, XK_m, XK_v, XK_F9})
        _key(sym, false);
    _set_locks(0);
}

void TstX11HotkeyHook::_key(KeySym sym, bool down) {
    XTestFakeKeyEvent(display_.get(), XKeysymToKeycode(display_.get(), sym), down, CurrentTime);
    XSync(display_.get(), False);
}

// The hook reads one ordered stream of key events: once a marker chord pressed now has fired, every
// key sent before it has been seen.
const char* const MARKER = "f9";

bool TstX11HotkeyHook::_sync(X11HotkeyHook& hook) {
    auto marker = make_counter();
    register_counter(hook, MARKER, marker);
    _key(XK_F9, true);
    _key(XK_F9, false);
    return marker->wait_above(0);
}

unsigned TstX11HotkeyHook::_lock_state() {
    unsigned state = 0;
    XkbGetIndicatorState(display_.get(), XkbUseCoreKbd, &state);
    return state & 3; // bit 0 Caps Lock, bit 1 Num Lock
}

void TstX11HotkeyHook::_set_locks(unsigned mask) {
    const unsigned now = _lock_state();
    if ((now ^ mask) & 1)
        xdotool({"key", "Caps_Lock"});
    if ((now ^ mask) & 2)
        xdotool({"key", "Num_Lock"});
    QCOMPARE(_lock_state(), mask);
}

void TstX11HotkeyHook::chord_fires_once_on_the_hook_thread_and_the_focused_window_gets_the_keys() {
    Probe probe;
    QVERIFY(probe.wait_for("ready"));
    auto counter = make_counter();
    X11HotkeyHook hook;
    register_counter(hook, "ctrl+shift+m", counter);

    QVERIFY(xdotool({"key", "ctrl+shift+m"}));
    QVERIFY(_sync(hook));
    QCOMPARE(counter->count(), 1);
    QVERIFY(counter->thread() != std::this_thread::get_id());

    // Nothing was grabbed: the focused window got the chord with Ctrl and Shift held (state 0x5).
    QVERIFY(probe.wait_for("press m 0x5"));
    QVERIFY(probe.wait_for("press F9 0x0"));
    QCOMPARE(probe.count("focus-out"), 0);
}

void TstX11HotkeyHook::other_chords_do_not_fire_data() {
    QTest::addColumn<QString>("keys");
    QTest::newRow("ctrl only") << "ctrl+m";
    QTest::newRow("shift only") << "shift+m";
    QTest::newRow("other key") << "ctrl+shift+n";
    QTest::newRow("extra modifier") << "ctrl+alt+shift+m";
    QTest::newRow("key alone") << "m";
    QTest::newRow("modifiers alone") << "ctrl+shift";
}

void TstX11HotkeyHook::other_chords_do_not_fire() {
    QFETCH(QString, keys);
    auto counter = make_counter();
    X11HotkeyHook hook;
    register_counter(hook, "ctrl+shift+m", counter);
    QVERIFY(xdotool({"key", keys}));
    QVERIFY(_sync(hook));
    QCOMPARE(counter->count(), 0);
}

// The program pastes with a synthetic Ctrl+V, which the hook sees like any other key.
void TstX11HotkeyHook::synthetic_paste_does_not_fire() {
    auto counter = make_counter();
    X11HotkeyHook hook;
    register_counter(hook, "ctrl+shift+m", counter);
    register_counter(hook, "ctrl+shift+v", counter);
    _key(XK_Control_L, true);
    _key(XK_v, true);
    _key(XK_v, false);
    _key(XK_Control_L, false);
    QVERIFY(_sync(hook));
    QCOMPARE(counter->count(), 0);
}

void TstX11HotkeyHook::lock_keys_do_not_matter_data() {
    QTest::addColumn<unsigned>("locks");
    QTest::newRow("caps lock") << 1u;
    QTest::newRow("num lock") << 2u;
    QTest::newRow("caps lock and num lock") << 3u;
}

void TstX11HotkeyHook::lock_keys_do_not_matter() {
    QFETCH(unsigned, locks);
    auto counter = make_counter();
    X11HotkeyHook hook;
    register_counter(hook, "ctrl+shift+m", counter);
    _set_locks(locks);
    QVERIFY(xdotool({"key", "ctrl+shift+m"}));
    QVERIFY(_sync(hook));
    QCOMPARE(counter->count(), 1);
}

void TstX11HotkeyHook::holding_the_chord_fires_once() {
    Probe probe;
    QVERIFY(probe.wait_for("ready"));
    auto counter = make_counter();
    X11HotkeyHook hook;
    register_counter(hook, "ctrl+shift+m", counter);

    QVERIFY(xdotool({"keydown", "ctrl+shift+m"}));
    QVERIFY(counter->wait_above(0));
    // Held down, M repeats: the focused window sees it pressed again and again.
    QVERIFY(probe.wait_for("press m 0x5", 4));
    // Presses of a key that is already down, sent directly, are repeats as well.
    _key(XK_m, true);
    _key(XK_m, true);
    QVERIFY(xdotool({"keyup", "ctrl+shift+m"}));
    QVERIFY(_sync(hook));
    QCOMPARE(counter->count(), 1);

    // Released and pressed again, it fires again.
    QVERIFY(xdotool({"key", "ctrl+shift+m"}));
    QVERIFY(counter->wait_above(1));
    QVERIFY(_sync(hook));
    QCOMPARE(counter->count(), 2);
}

// Ctrl and Shift already held when the chord is registered still count once M comes.
void TstX11HotkeyHook::modifiers_held_before_registration_count() {
    QVERIFY(xdotool({"keydown", "ctrl+shift"}));
    auto counter = make_counter();
    X11HotkeyHook hook;
    register_counter(hook, "ctrl+shift+m", counter);
    QVERIFY(xdotool({"key", "m"}));
    QVERIFY(counter->wait_above(0));
    QVERIFY(xdotool({"keyup", "ctrl+shift"}));
    QVERIFY(_sync(hook));
    QCOMPARE(counter->count(), 1);
}

// Both settings may name the same chord: one press calls both callbacks.
void TstX11HotkeyHook::same_chord_twice_calls_both() {
    auto first = make_counter();
    auto second = make_counter();
    X11HotkeyHook hook;
    register_counter(hook, "ctrl+shift+m", first);
    register_counter(hook, "CTRL + SHIFT + M", second);
    QVERIFY(xdotool({"key", "ctrl+shift+m"}));
    QVERIFY(_sync(hook));
    QCOMPARE(first->count(), 1);
    QCOMPARE(second->count(), 1);
}

void TstX11HotkeyHook::unhook_all_stops_every_chord() {
    auto counter = make_counter();
    X11HotkeyHook hook;
    register_counter(hook, "ctrl+shift+m", counter);
    register_counter(hook, "ctrl+shift+a", counter);
    QVERIFY(xdotool({"key", "ctrl+shift+m"}));
    QVERIFY(counter->wait_above(0));

    hook.unhook_all();
    QCOMPARE(counter.use_count(), 1L); // the hook let go of both callbacks

    // Another hook watches the same key stream and tells when the presses have gone by.
    X11HotkeyHook observer;
    QVERIFY(xdotool({"key", "ctrl+shift+m"}));
    QVERIFY(xdotool({"key", "ctrl+shift+a"}));
    QVERIFY(_sync(observer));
    QCOMPARE(counter->count(), 1);
    hook.unhook_all(); // a second time is harmless
}

void TstX11HotkeyHook::re_registering_replaces_the_chord() {
    auto old_counter = make_counter();
    auto new_counter = make_counter();
    X11HotkeyHook hook;
    register_counter(hook, "ctrl+shift+m", old_counter);
    QVERIFY(xdotool({"key", "ctrl+shift+m"}));
    QVERIFY(old_counter->wait_above(0));

    hook.unhook_all();
    register_counter(hook, "ctrl+alt+k", new_counter);
    QVERIFY(xdotool({"key", "ctrl+shift+m"}));
    QVERIFY(_sync(hook));
    QCOMPARE(old_counter->count(), 1);
    QCOMPARE(new_counter->count(), 0);

    QVERIFY(xdotool({"key", "ctrl+alt+k"}));
    QVERIFY(_sync(hook));
    QCOMPARE(new_counter->count(), 1);
    QCOMPARE(old_counter->count(), 1);
}

void TstX11HotkeyHook::rejected_chords_throw_a_clear_message_data() {
    QTest::addColumn<QString>("chord");
    QTest::addColumn<QString>("message");
    QTest::newRow("empty") << ""
                           << "단축키가 비어 있습니다.";
    QTest::newRow("modifiers only") << "ctrl+shift"
                                    << "단축키 'ctrl+shift'에는 ctrl, shift, alt, super 말고 누를 키가 하나 "
                                       "있어야 합니다.";
    QTest::newRow("paste chord") << "ctrl+v"
                                 << "단축키 'ctrl+v'은(는) 붙여넣기(Ctrl+V)와 겹쳐서 쓸 수 없습니다.";
}

void TstX11HotkeyHook::rejected_chords_throw_a_clear_message() {
    QFETCH(QString, chord);
    QFETCH(QString, message);
    auto counter = make_counter();
    X11HotkeyHook hook;
    register_counter(hook, "ctrl+shift+m", counter);
    try {
        register_counter(hook, chord, counter);
        QFAIL("the chord was accepted");
    } catch (const UserError& e) {
        QCOMPARE(user_message(e), message);
    }
    // The registration made before the rejected one still works.
    QVERIFY(xdotool({"key", "ctrl+shift+m"}));
    QVERIFY(_sync(hook));
    QCOMPARE(counter->count(), 1);
}

void TstX11HotkeyHook::no_display_is_a_clear_error() {
    const QByteArray saved = qgetenv("DISPLAY");
    qputenv("DISPLAY", ":4999"); // no server listens there
    X11HotkeyHook hook;
    QString message;
    try {
        hook.register_chord("ctrl+shift+m", [] {});
    } catch (const UserError& e) {
        message = user_message(e);
    }
    qputenv("DISPLAY", saved);
    QCOMPARE(message, QStringLiteral("X 디스플레이에 연결할 수 없어 단축키를 등록할 수 없습니다."));
    hook.unhook_all();
}

QTEST_GUILESS_MAIN(TstX11HotkeyHook)
#include "tst_x11_hotkey_hook.moc"
