// The X11 global chord hook against a real X server: keys come from xdotool and XTest, a separate
// process holds the focus and reports what it receives. The cases every hook shares are in
// contract/hotkey_hook_contract.cpp; the X11 ones follow.
#include "contract/hotkey_hook_contract.h"
#include "errors.h"
#include "key_probe_client.h"
#include "platform/x11/x11_hotkey_hook.h"
#include "test_waits.h"

#include <QProcess>
#include <QtTest>
#include <memory>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

bool xdotool(const QStringList& args) {
    QProcess p;
    p.start("xdotool", args);
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

} // namespace

class TstX11HotkeyHook : public TstHotkeyHookContract {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void synthetic_paste_does_not_fire();
    void lock_keys_do_not_matter_data();
    void lock_keys_do_not_matter();
    void no_display_is_a_clear_error();
    void chord_held_by_another_program_is_refused();

protected:
    std::unique_ptr<HotkeyHook> make_hook() override { return std::make_unique<X11HotkeyHook>(); }
    bool xdotool(const QStringList& args) override { return ::xdotool(args); }
    bool press_marker() override;
    bool press_held_key_again() override;
    bool show_focused_window() override;
    QString focused_window_letters(QChar last) override { return probe_->letters(last); }
    bool focused_window_got_ctrl_and_shift() override {
        return probe_->got_press_of("Control_L") && probe_->got_press_of("Shift_L");
    }
    bool modifiers_taken_in() override { return true; } // XTest and the RECORD stream need no event loop

private:
    void _key(KeySym sym, bool down);
    unsigned _lock_state();
    void _set_locks(unsigned mask);

    std::unique_ptr<Display, DisplayCloser> display_;
    std::unique_ptr<KeyProbe> probe_;
};

void TstX11HotkeyHook::initTestCase() {
    QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"), "run under scripts/headless-desktop");
    display_.reset(XOpenDisplay(nullptr));
    QVERIFY(display_);
    int event = 0, error = 0, major = 0, minor = 0;
    QVERIFY(XTestQueryExtension(display_.get(), &event, &error, &major, &minor));
    QVERIFY2(::xdotool({"version"}), "xdotool is missing; run scripts/setup");
}

// Leaves the keyboard as it was found, also after a failed check.
void TstX11HotkeyHook::cleanup() {
    probe_.reset();
    for (KeySym sym : {XK_Control_L, XK_Shift_L, XK_Alt_L, XK_m, XK_a, XK_v, XK_F9})
        _key(sym, false);
    _set_locks(0);
}

void TstX11HotkeyHook::_key(KeySym sym, bool down) {
    XTestFakeKeyEvent(display_.get(), XKeysymToKeycode(display_.get(), sym), down, CurrentTime);
    XSync(display_.get(), False);
}

bool TstX11HotkeyHook::press_marker() {
    _key(XK_F9, true);
    _key(XK_F9, false);
    return true;
}

bool TstX11HotkeyHook::press_held_key_again() {
    _key(XK_m, true);
    _key(XK_m, true);
    return true;
}

bool TstX11HotkeyHook::show_focused_window() {
    probe_ = std::make_unique<KeyProbe>(QStringLiteral("ondel_key_probe"));
    return probe_->wait_for("ready");
}

unsigned TstX11HotkeyHook::_lock_state() {
    unsigned state = 0;
    XkbGetIndicatorState(display_.get(), XkbUseCoreKbd, &state);
    return state & 3; // bit 0 Caps Lock, bit 1 Num Lock
}

void TstX11HotkeyHook::_set_locks(unsigned mask) {
    const unsigned now = _lock_state();
    if ((now ^ mask) & 1)
        ::xdotool({"key", "Caps_Lock"});
    if ((now ^ mask) & 2)
        ::xdotool({"key", "Num_Lock"});
    QCOMPARE(_lock_state(), mask);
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
    QVERIFY(sync(hook));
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
    QVERIFY(show_focused_window());
    auto counter = make_counter();
    X11HotkeyHook hook;
    register_counter(hook, "ctrl+shift+m", counter);
    _set_locks(locks);
    QVERIFY(::xdotool({"key", "ctrl+shift+m"}));
    QVERIFY(::xdotool({"key", "y"}));
    // Consumed with the lock keys on as well.
    QCOMPARE(probe_->letters('y'), QStringLiteral("y"));
    QVERIFY(sync(hook));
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

// Another program's grab of the chord makes the registration fail with the reason; the other chords
// keep working, and the chord can be registered once that program let go.
void TstX11HotkeyHook::chord_held_by_another_program_is_refused() {
    Display* other = display_.get();
    const KeyCode m = XKeysymToKeycode(other, XK_m);
    XGrabKey(other, m, ControlMask | ShiftMask, DefaultRootWindow(other), False, GrabModeAsync,
             GrabModeAsync);
    XSync(other, False);

    auto counter = make_counter();
    X11HotkeyHook hook;
    register_counter(hook, "ctrl+shift+a", counter);
    QString message;
    try {
        register_counter(hook, " ctrl+shift+m", counter);
    } catch (const UserError& e) {
        message = user_message(e);
    }
    XUngrabKey(other, m, ControlMask | ShiftMask, DefaultRootWindow(other));
    XSync(other, False);
    QCOMPARE(message,
             QStringLiteral("다른 프로그램이 단축키 'ctrl+shift+m'을(를) 쓰고 있어 등록할 수 없습니다."));

    QVERIFY(::xdotool({"key", "ctrl+shift+m"}));
    QVERIFY(::xdotool({"key", "ctrl+shift+a"}));
    QVERIFY(sync(hook));
    QCOMPARE(counter->count(), 1);

    register_counter(hook, "ctrl+shift+m", counter);
    QVERIFY(::xdotool({"key", "ctrl+shift+m"}));
    QVERIFY(sync(hook));
    QCOMPARE(counter->count(), 2);
}

QTEST_GUILESS_MAIN(TstX11HotkeyHook)
#include "tst_x11_hotkey_hook.moc"
