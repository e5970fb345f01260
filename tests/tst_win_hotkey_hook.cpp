// The Windows global chord hook under wine on the headless desktop: xdotool sends real X key events to
// the test's own focused window (wine turns them into keyboard input the low-level hook sees, not marked
// as injected), and SendInput plays the program's own synthetic keys and those of other programs. The
// cases every hook shares are in contract/hotkey_hook_contract.cpp; the Windows ones follow.
#include "contract/hotkey_hook_contract.h"
#include "errors.h"
#include "hotkey_chord.h"
#include "platform/win/win_hotkey_hook.h"
#include "platform/win/win_injected_input.h"
#include "platform/win/win_virtual_keys.h"
#include "test_waits.h"
#include "win/win_paste_target_client.h"

#include <QFile>
#include <QKeyEvent>
#include <QRegularExpression>
#include <QWidget>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <windows.h>

namespace {

// The focused window: it records every key press it receives.
class KeyRecorder : public QWidget {
public:
    struct Press {
        int key;
        Qt::KeyboardModifiers modifiers;
    };

    int count(int key, Qt::KeyboardModifiers modifiers) const {
        int n = 0;
        for (const Press& p : presses_)
            n += p.key == key && p.modifiers == modifiers;
        return n;
    }
    int count(int key) const {
        int n = 0;
        for (const Press& p : presses_)
            n += p.key == key;
        return n;
    }
    bool wait_for(int key, Qt::KeyboardModifiers modifiers, int times = 1) const {
        return QTest::qWaitFor([&] { return count(key, modifiers) >= times; }, SLOW_WAIT_MS);
    }
    bool wait_for(int key) const {
        return QTest::qWaitFor([&] { return count(key) >= 1; }, SLOW_WAIT_MS);
    }
    // The letters a to z of the presses received, once a press of `last` has come.
    QString letters(QChar last) const {
        if (!wait_for(Qt::Key_A + (last.unicode() - 'a')))
            return QStringLiteral("<no %1>").arg(last);
        QString letters;
        for (const Press& p : presses_)
            if (p.key >= Qt::Key_A && p.key <= Qt::Key_Z)
                letters += QChar('a' + (p.key - Qt::Key_A));
        return letters;
    }
    void clear() { presses_.clear(); }

protected:
    void keyPressEvent(QKeyEvent* event) override { presses_.push_back({event->key(), event->modifiers()}); }

private:
    std::vector<Press> presses_;
};

// One argument of a Windows command line, quoted so that the program gets it back unchanged.
QString quoted(const QString& arg) {
    if (!arg.isEmpty() && !arg.contains(QRegularExpression(QStringLiteral("[\\s\"]"))))
        return arg;
    QString out = QStringLiteral("\"");
    int backslashes = 0;
    for (const QChar c : arg) {
        if (c == QLatin1Char('\\')) {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a quote follows them.
        out += QString(c == QLatin1Char('"') ? 2 * backslashes + 1 : backslashes, QLatin1Char('\\'));
        backslashes = 0;
        out += c;
    }
    out += QString(2 * backslashes, QLatin1Char('\\'));
    return out + QLatin1Char('"');
}

// Runs a Linux program (wine starts it as it is) and returns its exit status, -1 if it did not end.
// Wine hands out no process handle for a Linux program, so nothing here can wait for it to end (QProcess
// waits until its timeout): a shell around it writes the status to a file, which appears only then.
int run_linux_program(const QString& program, const QStringList& args) {
    static int serial = 0;
    const QString result =
        QStringLiteral("/tmp/ondel-tst-win-hotkey-hook-%1-%2").arg(GetCurrentProcessId()).arg(++serial);
    QFile file(QStringLiteral("Z:") + result); // wine's Z: drive is the Unix root
    file.remove();
    QStringList argv = {QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                        QStringLiteral("\"$0\" \"$@\"; echo $? >%1.tmp && mv %1.tmp %1").arg(result),
                        program};
    argv += args;
    QStringList command;
    for (const QString& arg : argv)
        command << quoted(arg);
    std::wstring command_line = command.join(QLatin1Char(' ')).toStdWString();
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info))
        return -1;
    for (HANDLE handle : {info.hProcess, info.hThread})
        if (handle)
            CloseHandle(handle);
    if (!QTest::qWaitFor([&] { return file.exists(); }, SLOW_WAIT_MS) || !file.open(QIODevice::ReadOnly))
        return -1;
    bool ok = false;
    const int status = file.readAll().trimmed().toInt(&ok);
    file.remove();
    return ok ? status : -1;
}

bool xdotool(const QStringList& args) {
    return run_linux_program(QStringLiteral("/usr/bin/xdotool"), args) == 0;
}

// SendInput of key presses (true) and releases (false), marked as the program's own or not.
using Keys = std::vector<std::pair<WORD, bool>>;

bool send_input(const Keys& keys, bool own) {
    std::vector<INPUT> inputs;
    for (const auto& [vk, down] : keys) {
        INPUT input{};
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = vk;
        input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
        input.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
        input.ki.dwExtraInfo = own ? ONDEL_INJECTED_INPUT : 0;
        inputs.push_back(input);
    }
    return SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT)) == inputs.size();
}

const Keys CTRL_SHIFT_M = {{VK_CONTROL, true}, {VK_SHIFT, true},  {'M', true},
                           {'M', false},       {VK_SHIFT, false}, {VK_CONTROL, false}};

} // namespace

Q_DECLARE_METATYPE(Keys)

class TstWinHotkeyHook : public TstHotkeyHookContract {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void chords_fire_on_their_keys_data();
    void chords_fire_on_their_keys();
    void own_synthetic_keys_do_not_fire_other_programs_do_data();
    void own_synthetic_keys_do_not_fire_other_programs_do();
    void synthetic_keys_of_another_program_fire_data();
    void synthetic_keys_of_another_program_fire();
    void own_synthetic_modifiers_are_not_held_data();
    void own_synthetic_modifiers_are_not_held();
    void unhook_all_waits_for_a_running_callback();
    void chords_leave_the_text_of_an_edit_control_alone_data();
    void chords_leave_the_text_of_an_edit_control_alone();
    void virtual_keys_data();
    void virtual_keys();
    void every_key_the_parser_yields_has_its_own_virtual_key();

protected:
    std::unique_ptr<HotkeyHook> make_hook() override { return std::make_unique<WinHotkeyHook>(); }
    bool xdotool(const QStringList& args) override { return ::xdotool(args); }
    bool press_marker() override { return ::xdotool({"key", "F9"}); }
    bool press_held_key_again() override { return send_input({{'M', true}, {'M', true}}, false); }
    bool show_focused_window() override { return true; } // the recorder, for the whole run
    QString focused_window_letters(QChar last) override { return window_->letters(last); }
    bool focused_window_got_ctrl_and_shift() override {
        return window_->count(Qt::Key_Control) > 0 && window_->count(Qt::Key_Shift) > 0;
    }
    // Wine takes the keys in only while this thread handles its events.
    bool modifiers_taken_in() override { return window_->wait_for(Qt::Key_Shift); }

private:
    std::unique_ptr<KeyRecorder> window_;
};

void TstWinHotkeyHook::initTestCase() {
    QVERIFY2(::xdotool({"version"}), "xdotool is missing; run scripts/setup");
    window_ = std::make_unique<KeyRecorder>();
    window_->resize(300, 200);
    window_->setFocusPolicy(Qt::StrongFocus);
    window_->show();
    window_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window_.get()));
    window_->setFocus();
}

void TstWinHotkeyHook::cleanupTestCase() {
    window_.reset();
}

// Every test starts with the focus on the recorder and nothing recorded.
void TstWinHotkeyHook::init() {
    if (!window_->isActiveWindow()) {
        window_->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window_.get()));
    }
    window_->clear();
}

// Leaves the keyboard as it was found, also after a failed check.
void TstWinHotkeyHook::cleanup() {
    ::xdotool({"keyup", "Control_L", "Control_R", "Shift_L", "Shift_R", "Alt_L", "m", "a", "F9"});
    send_input({{VK_LCONTROL, false}, {VK_LSHIFT, false}, {VK_LMENU, false}, {'M', false}, {'A', false}},
               true);
    QTest::qWait(50);
}

// The virtual keys of the table are those wine's keyboard really sends, with either hand's modifiers.
void TstWinHotkeyHook::chords_fire_on_their_keys_data() {
    QTest::addColumn<QString>("chord");
    QTest::addColumn<QString>("keys");
    QTest::addColumn<int>("key"); // what the focused window would receive
    QTest::newRow("left modifiers") << "ctrl+shift+m"
                                    << "Control_L+Shift_L+m" << int(Qt::Key_M);
    QTest::newRow("right modifiers") << "ctrl+shift+m"
                                     << "Control_R+Shift_R+m" << int(Qt::Key_M);
    QTest::newRow("ctrl alt letter") << "ctrl+alt+x"
                                     << "ctrl+alt+x" << int(Qt::Key_X);
    QTest::newRow("right alt") << "ctrl+alt+x"
                               << "Control_R+Alt_R+x" << int(Qt::Key_X);
    QTest::newRow("digit") << "ctrl+alt+7"
                           << "ctrl+alt+7" << int(Qt::Key_7);
    QTest::newRow("function key alone") << "f12"
                                        << "F12" << int(Qt::Key_F12);
    QTest::newRow("function key with shift") << "shift+f5"
                                             << "shift+F5" << int(Qt::Key_F5);
    QTest::newRow("page down") << "ctrl+shift+pagedown"
                               << "ctrl+shift+Next" << int(Qt::Key_PageDown);
    QTest::newRow("space") << "ctrl+shift+space"
                           << "ctrl+shift+space" << int(Qt::Key_Space);
    QTest::newRow("return") << "ctrl+alt+return"
                            << "ctrl+alt+Return" << int(Qt::Key_Return);
    QTest::newRow("bracket left") << "ctrl+alt+bracketleft"
                                  << "ctrl+alt+bracketleft" << int(Qt::Key_BracketLeft);
    QTest::newRow("bracket right") << "ctrl+alt+]"
                                   << "ctrl+alt+bracketright" << int(Qt::Key_BracketRight);
    QTest::newRow("slash") << "ctrl+alt+slash"
                           << "ctrl+alt+slash" << int(Qt::Key_Slash);
    QTest::newRow("backslash") << "ctrl+alt+backslash"
                               << "ctrl+alt+backslash" << int(Qt::Key_Backslash);
    QTest::newRow("semicolon") << "ctrl+alt+semicolon"
                               << "ctrl+alt+semicolon" << int(Qt::Key_Semicolon);
    QTest::newRow("apostrophe") << "ctrl+alt+apostrophe"
                                << "ctrl+alt+apostrophe" << int(Qt::Key_Apostrophe);
    QTest::newRow("grave") << "ctrl+alt+grave"
                           << "ctrl+alt+grave" << int(Qt::Key_QuoteLeft);
    QTest::newRow("minus") << "ctrl+alt+minus"
                           << "ctrl+alt+minus" << int(Qt::Key_Minus);
    QTest::newRow("equal") << "ctrl+alt+equal"
                           << "ctrl+alt+equal" << int(Qt::Key_Equal);
    QTest::newRow("comma") << "ctrl+alt+comma"
                           << "ctrl+alt+comma" << int(Qt::Key_Comma);
    QTest::newRow("period") << "ctrl+alt+period"
                            << "ctrl+alt+period" << int(Qt::Key_Period);
}

void TstWinHotkeyHook::chords_fire_on_their_keys() {
    QFETCH(QString, chord);
    QFETCH(QString, keys);
    QFETCH(int, key);
    auto counter = make_counter();
    WinHotkeyHook hook;
    register_counter(hook, chord, counter);
    QVERIFY(::xdotool({"key", keys}));
    QVERIFY(counter->wait_above(0));
    QVERIFY(sync(hook));
    QCOMPARE(counter->count(), 1);
    // The key was consumed: the window got the keys before the closing Y but not the chord's.
    QVERIFY(::xdotool({"key", "y"}));
    QVERIFY(window_->wait_for(Qt::Key_Y));
    QCOMPARE(window_->count(key), 0);
}

// The program's own synthetic keys (its Ctrl+V) are marked, never fire and always pass; an on-screen
// keyboard's are not marked and count like real ones, so the chord's key is consumed.
void TstWinHotkeyHook::own_synthetic_keys_do_not_fire_other_programs_do_data() {
    QTest::addColumn<bool>("own");
    QTest::addColumn<int>("fired");
    QTest::newRow("own") << true << 0;
    QTest::newRow("another program's") << false << 1;
}

void TstWinHotkeyHook::own_synthetic_keys_do_not_fire_other_programs_do() {
    QFETCH(bool, own);
    QFETCH(int, fired);
    auto counter = make_counter();
    WinHotkeyHook hook;
    register_counter(hook, "ctrl+shift+m", counter);
    QVERIFY(send_input(CTRL_SHIFT_M, own));
    QVERIFY(sync(hook));
    QCOMPARE(counter->count(), fired);
    QVERIFY(send_input({{'Y', true}, {'Y', false}}, own));
    QVERIFY(window_->wait_for(Qt::Key_Y));
    QCOMPARE(window_->count(Qt::Key_M, Qt::ControlModifier | Qt::ShiftModifier), 1 - fired);
}

// Keys as an on-screen keyboard or a macro tool sends them, including those no X keyboard here has.
void TstWinHotkeyHook::synthetic_keys_of_another_program_fire_data() {
    QTest::addColumn<QString>("chord");
    QTest::addColumn<Keys>("keys");
    QTest::newRow("generic modifiers") << "ctrl+shift+m" << CTRL_SHIFT_M;
    QTest::newRow("right ctrl, left shift")
        << "ctrl+shift+m" << Keys{{VK_RCONTROL, true}, {VK_LSHIFT, true},  {'M', true},
                                  {'M', false},        {VK_LSHIFT, false}, {VK_RCONTROL, false}};
    QTest::newRow("super") << "super+f5"
                           << Keys{{VK_LWIN, true}, {VK_F5, true}, {VK_F5, false}, {VK_LWIN, false}};
    QTest::newRow("f13 alone") << "f13" << Keys{{VK_F13, true}, {VK_F13, false}};
    QTest::newRow("f24 with alt")
        << "alt+f24" << Keys{{VK_LMENU, true}, {VK_F24, true}, {VK_F24, false}, {VK_LMENU, false}};
    QTest::newRow("print screen") << "print" << Keys{{VK_SNAPSHOT, true}, {VK_SNAPSHOT, false}};
    // With Ctrl held the Pause key sends Break.
    QTest::newRow("ctrl+pause") << "ctrl+pause"
                                << Keys{{VK_LCONTROL, true},
                                        {VK_CANCEL, true},
                                        {VK_CANCEL, false},
                                        {VK_LCONTROL, false}};
}

void TstWinHotkeyHook::synthetic_keys_of_another_program_fire() {
    QFETCH(QString, chord);
    QFETCH(Keys, keys);
    auto counter = make_counter();
    WinHotkeyHook hook;
    register_counter(hook, chord, counter);
    QVERIFY(send_input(keys, false));
    QVERIFY(sync(hook));
    QCOMPARE(counter->count(), 1);
}

// A Ctrl the program holds down for its paste is not held for the hook: the user's Alt+M still fires
// alt+m. Another program's Ctrl does count, and then Alt+M is Ctrl+Alt+M.
void TstWinHotkeyHook::own_synthetic_modifiers_are_not_held_data() {
    QTest::addColumn<bool>("own");
    QTest::addColumn<int>("fired");
    QTest::newRow("own ctrl") << true << 1;
    QTest::newRow("another program's ctrl") << false << 0;
}

void TstWinHotkeyHook::own_synthetic_modifiers_are_not_held() {
    QFETCH(bool, own);
    QFETCH(int, fired);
    auto counter = make_counter();
    WinHotkeyHook hook;
    register_counter(hook, "alt+m", counter);
    QVERIFY(send_input({{VK_LCONTROL, true}}, own));
    QVERIFY(::xdotool({"key", "alt+m"}));
    QVERIFY(send_input({{VK_LCONTROL, false}}, own));
    QVERIFY(sync(hook));
    QCOMPARE(counter->count(), fired);
}

// A callback already running when unhook_all is called has finished when it returns.
void TstWinHotkeyHook::unhook_all_waits_for_a_running_callback() {
    std::atomic<bool> entered{false};
    std::atomic<bool> left{false};
    WinHotkeyHook hook;
    hook.register_chord("ctrl+shift+m", [&] {
        entered = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        left = true;
    });
    // Another thread sends the keys: SendInput returns only once the hook has seen them.
    std::thread sender([] { send_input(CTRL_SHIFT_M, false); });
    const bool callback_ran = QTest::qWaitFor([&] { return entered.load(); }, SLOW_WAIT_MS);
    hook.unhook_all();
    const bool finished = left;
    sender.join();
    QVERIFY(callback_ran);
    QVERIFY(finished);
}

// A Win32 EDIT control in another program, as the person dictates into: Ctrl+M would break its line
// and Ctrl+A select all of it, so that the next key replaced the text.

void TstWinHotkeyHook::chords_leave_the_text_of_an_edit_control_alone_data() {
    QTest::addColumn<KeyActions>("actions"); // xdotool commands, in order
    QTest::addColumn<int>("new_fired");
    QTest::addColumn<int>("append_fired");
    QTest::newRow("new") << KeyActions{{"key", "ctrl+shift+m"}} << 1 << 0;
    QTest::newRow("new, modifiers released first")
        << KeyActions{{"keydown", "ctrl+shift+m"}, {"keyup", "shift+ctrl"}, {"keyup", "m"}} << 1 << 0;
    QTest::newRow("append") << KeyActions{{"key", "ctrl+shift+a"}} << 0 << 1;
    QTest::newRow("append, modifiers released first")
        << KeyActions{{"keydown", "ctrl+shift+a"}, {"keyup", "shift+ctrl"}, {"keyup", "a"}} << 0 << 1;
}

void TstWinHotkeyHook::chords_leave_the_text_of_an_edit_control_alone() {
    QFETCH(KeyActions, actions);
    QFETCH(int, new_fired);
    QFETCH(int, append_fired);
    auto new_counter = make_counter();
    auto append_counter = make_counter();
    WinHotkeyHook hook;
    register_counter(hook, "ctrl+shift+m", new_counter);
    register_counter(hook, "ctrl+shift+a", append_counter);
    WinPasteTarget target({"--text", "Keep this line."});
    QVERIFY(target.wait_ready());

    for (const QStringList& action : actions)
        QVERIFY2(::xdotool(action), qPrintable(action.join(' ')));
    QVERIFY(::xdotool({"key", "x"}));
    QVERIFY(QTest::qWaitFor([&] { return target.text().endsWith(QLatin1Char('x')); }, SLOW_WAIT_MS));
    QCOMPARE(target.text(), QStringLiteral("Keep this line.x"));
    QVERIFY(sync(hook));
    QCOMPARE(new_counter->count(), new_fired);
    QCOMPARE(append_counter->count(), append_fired);
}

// The codes are those Windows documents for each key, written out rather than taken from <windows.h>.
void TstWinHotkeyHook::virtual_keys_data() {
    QTest::addColumn<QString>("chord");
    QTest::addColumn<unsigned>("vk");
    QTest::newRow("a") << "ctrl+a" << 0x41u;
    QTest::newRow("m") << "ctrl+m" << 0x4Du;
    QTest::newRow("z") << "ctrl+z" << 0x5Au;
    QTest::newRow("0") << "ctrl+0" << 0x30u;
    QTest::newRow("9") << "ctrl+9" << 0x39u;
    QTest::newRow("f1") << "f1" << 0x70u;
    QTest::newRow("f12") << "f12" << 0x7Bu;
    QTest::newRow("f13") << "f13" << 0x7Cu;
    QTest::newRow("f19") << "f19" << 0x82u;
    QTest::newRow("f24") << "f24" << 0x87u;
    QTest::newRow("space") << "ctrl+space" << 0x20u;
    QTest::newRow("return") << "ctrl+return" << 0x0Du;
    QTest::newRow("enter") << "ctrl+enter" << 0x0Du;
    QTest::newRow("tab") << "ctrl+tab" << 0x09u;
    QTest::newRow("escape") << "ctrl+esc" << 0x1Bu;
    QTest::newRow("backspace") << "ctrl+backspace" << 0x08u;
    QTest::newRow("delete") << "ctrl+delete" << 0x2Eu;
    QTest::newRow("insert") << "ctrl+insert" << 0x2Du;
    QTest::newRow("home") << "ctrl+home" << 0x24u;
    QTest::newRow("end") << "ctrl+end" << 0x23u;
    QTest::newRow("page up") << "ctrl+pageup" << 0x21u;
    QTest::newRow("page down") << "ctrl+pgdn" << 0x22u;
    QTest::newRow("left") << "ctrl+left" << 0x25u;
    QTest::newRow("up") << "ctrl+up" << 0x26u;
    QTest::newRow("right") << "ctrl+right" << 0x27u;
    QTest::newRow("down") << "ctrl+down" << 0x28u;
    QTest::newRow("print") << "print" << 0x2Cu;
    QTest::newRow("pause") << "pause" << 0x13u;
    QTest::newRow("scroll lock") << "scrolllock" << 0x91u;
    QTest::newRow("menu") << "ctrl+menu" << 0x5Du;
    QTest::newRow("apps") << "ctrl+apps" << 0x5Du;
    QTest::newRow("minus") << "ctrl+minus" << 0xBDu;     // VK_OEM_MINUS
    QTest::newRow("equal") << "ctrl+=" << 0xBBu;         // VK_OEM_PLUS
    QTest::newRow("comma") << "ctrl+comma" << 0xBCu;     // VK_OEM_COMMA
    QTest::newRow("period") << "ctrl+." << 0xBEu;        // VK_OEM_PERIOD
    QTest::newRow("slash") << "ctrl+/" << 0xBFu;         // VK_OEM_2
    QTest::newRow("backslash") << "ctrl+\\" << 0xDCu;    // VK_OEM_5
    QTest::newRow("semicolon") << "ctrl+;" << 0xBAu;     // VK_OEM_1
    QTest::newRow("apostrophe") << "ctrl+'" << 0xDEu;    // VK_OEM_7
    QTest::newRow("grave") << "ctrl+`" << 0xC0u;         // VK_OEM_3
    QTest::newRow("bracket left") << "ctrl+[" << 0xDBu;  // VK_OEM_4
    QTest::newRow("bracket right") << "ctrl+]" << 0xDDu; // VK_OEM_6
}

void TstWinHotkeyHook::virtual_keys() {
    QFETCH(QString, chord);
    QFETCH(unsigned, vk);
    QCOMPARE(virtual_key_of(hotkey::parse_chord(chord).key), vk);
}

// A key added to the parser later must get a code of its own here too, or its chords would never fire
// (or fire on another key).
void TstWinHotkeyHook::every_key_the_parser_yields_has_its_own_virtual_key() {
    std::vector<std::pair<int, int>> ranges = {{0x20, 0x7f}, {Qt::Key_Escape, Qt::Key_Escape + 0xff}};
    QHash<unsigned, QString> seen;
    int keys = 0;
    for (const auto& [first, last] : ranges)
        for (int k = first; k <= last; ++k) {
            const auto key = static_cast<Qt::Key>(k);
            const QString name = hotkey::key_name(key);
            if (name.isEmpty())
                continue;
            ++keys;
            const unsigned vk = virtual_key_of(key);
            QVERIFY2(vk != 0, qPrintable(name));
            QVERIFY2(!seen.contains(vk), qPrintable(name + " and " + seen.value(vk)));
            seen.insert(vk, name);
        }
    QCOMPARE(keys, 26 + 10 + 24 + 30);
    QCOMPARE(virtual_key_of(Qt::Key_unknown), 0u);
    QCOMPARE(virtual_key_of(Qt::Key_Plus), 0u);
}

QTEST_MAIN(TstWinHotkeyHook)
#include "tst_win_hotkey_hook.moc"
