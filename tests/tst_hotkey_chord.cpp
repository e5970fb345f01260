/*
 * Pins down how written chords are parsed, printed and labelled, and how a fake hook matches them.
 * Each slot ending in _data fills a table and Qt Test runs its namesake once per row, so a new
 * case is usually just a new row. Failures are compared as whole user messages, so rewording one
 * in the parser breaks rows here. The last two tests take the fake hook through registering,
 * pressing and unhooking, and expect it to read and reject chords by the same rules as the parser.
 */
#include "errors.h"
#include "fake/fake_hotkey_hook.h"
#include "hotkey_chord.h"

#include <QtTest>
#include <thread>

using hotkey::Chord;

// Qt Test finds the tests through the meta-object: the private slots run in the order declared,
// while a slot ending in _data only feeds its namesake. A test moved out of that section would
// silently stop running.
class TstHotkeyChord : public QObject {
    Q_OBJECT

private slots:
    void valid_chords_data();
    void valid_chords();
    void invalid_chords_data();
    void invalid_chords();
    void every_named_key_round_trips();
    void labels_data();
    void labels();
    void fake_hook_calls_matching_chords_off_the_callers_thread();
    void fake_hook_rejects_like_the_real_one();
};

// The casts matter: Qt Test requires a value streamed into a row to have exactly the type of its
// column, apart from string literals, which it turns into QString.
void TstHotkeyChord::valid_chords_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<unsigned>("modifiers");
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("canonical");
    const unsigned cs = hotkey::MOD_CTRL | hotkey::MOD_SHIFT;
    QTest::newRow("default new") << "ctrl+shift+m" << cs << int(Qt::Key_M) << "ctrl+shift+m";
    QTest::newRow("default append") << "ctrl+shift+a" << cs << int(Qt::Key_A) << "ctrl+shift+a";
    QTest::newRow("mixed case") << "CTRL+Shift+M" << cs << int(Qt::Key_M) << "ctrl+shift+m";
    QTest::newRow("white space around names")
        << " ctrl + shift + m " << cs << int(Qt::Key_M) << "ctrl+shift+m";
    QTest::newRow("tab and newline around") << "\tctrl+shift+m\n" << cs << int(Qt::Key_M) << "ctrl+shift+m";
    // Names may come in any order; the canonical text has a fixed one: ctrl, shift, alt, super,
    // then the key.
    QTest::newRow("key before modifiers") << "m+shift+ctrl" << cs << int(Qt::Key_M) << "ctrl+shift+m";
    // A modifier named twice counts once, in the mask as well as in the canonical text.
    QTest::newRow("repeated modifier")
        << "ctrl+ctrl+m" << unsigned(hotkey::MOD_CTRL) << int(Qt::Key_M) << "ctrl+m";
    // Function keys need no modifier, so a mask of 0 is valid for them.
    QTest::newRow("function key alone") << "f13" << 0u << int(Qt::Key_F13) << "f13";
    QTest::newRow("f1") << "F1" << 0u << int(Qt::Key_F1) << "f1";
    QTest::newRow("f24") << "f24" << 0u << int(Qt::Key_F24) << "f24";
    QTest::newRow("shift with function key")
        << "shift+f5" << unsigned(hotkey::MOD_SHIFT) << int(Qt::Key_F5) << "shift+f5";
    QTest::newRow("pause alone") << "pause" << 0u << int(Qt::Key_Pause) << "pause";
    QTest::newRow("super space") << "super+space" << unsigned(hotkey::MOD_SUPER) << int(Qt::Key_Space)
                                 << "super+space";
    // win, meta and cmd all read as MOD_SUPER and are written back as super.
    QTest::newRow("win alias") << "win+space" << unsigned(hotkey::MOD_SUPER) << int(Qt::Key_Space)
                               << "super+space";
    QTest::newRow("meta alias") << "Meta+K" << unsigned(hotkey::MOD_SUPER) << int(Qt::Key_K) << "super+k";
    QTest::newRow("cmd alias") << "cmd+k" << unsigned(hotkey::MOD_SUPER) << int(Qt::Key_K) << "super+k";
    QTest::newRow("control alias") << "control+alt+delete" << unsigned(hotkey::MOD_CTRL | hotkey::MOD_ALT)
                                   << int(Qt::Key_Delete) << "ctrl+alt+delete";
    QTest::newRow("ctl alias") << "ctl+1" << unsigned(hotkey::MOD_CTRL) << int(Qt::Key_1) << "ctrl+1";
    QTest::newRow("option alias") << "option+f" << unsigned(hotkey::MOD_ALT) << int(Qt::Key_F) << "alt+f";
    QTest::newRow("all four modifiers")
        << "super+alt+shift+ctrl+0"
        << unsigned(hotkey::MOD_CTRL | hotkey::MOD_SHIFT | hotkey::MOD_ALT | hotkey::MOD_SUPER)
        << int(Qt::Key_0) << "ctrl+shift+alt+super+0";
    // The key is Qt::Key_Return, not the keypad's Qt::Key_Enter, although its canonical name is
    // enter.
    QTest::newRow("return is enter") << "ctrl+Return" << unsigned(hotkey::MOD_CTRL) << int(Qt::Key_Return)
                                     << "ctrl+enter";
    QTest::newRow("escape alias") << "alt+escape" << unsigned(hotkey::MOD_ALT) << int(Qt::Key_Escape)
                                  << "alt+esc";
    QTest::newRow("page down alias") << "ctrl+pgdn" << unsigned(hotkey::MOD_CTRL) << int(Qt::Key_PageDown)
                                     << "ctrl+pagedown";
    QTest::newRow("arrow") << "ctrl+alt+left" << unsigned(hotkey::MOD_CTRL | hotkey::MOD_ALT)
                           << int(Qt::Key_Left) << "ctrl+alt+left";
    QTest::newRow("punctuation name")
        << "ctrl+comma" << unsigned(hotkey::MOD_CTRL) << int(Qt::Key_Comma) << "ctrl+comma";
    QTest::newRow("punctuation character")
        << "ctrl+." << unsigned(hotkey::MOD_CTRL) << int(Qt::Key_Period) << "ctrl+period";
    // Punctuation can be given as the character itself, but is written back by name, so '-'
    // becomes minus.
    QTest::newRow("minus character") << "ctrl+alt+-" << unsigned(hotkey::MOD_CTRL | hotkey::MOD_ALT)
                                     << int(Qt::Key_Minus) << "ctrl+alt+minus";
    // Only plain Ctrl+V is refused (see invalid_chords_data()); one more modifier makes it a
    // different chord.
    QTest::newRow("ctrl shift v is not paste") << "ctrl+shift+v" << cs << int(Qt::Key_V) << "ctrl+shift+v";
}

void TstHotkeyChord::valid_chords() {
    QFETCH(QString, text);
    QFETCH(unsigned, modifiers);
    QFETCH(int, key);
    QFETCH(QString, canonical);
    const Chord chord = hotkey::parse_chord(text);
    QCOMPARE(chord.modifiers, modifiers);
    QCOMPARE(int(chord.key), key);
    QCOMPARE(hotkey::to_string(chord), canonical);
    // The canonical text must itself be readable and give an equal chord, so nothing is lost when
    // a chord is kept in that form.
    QCOMPARE(hotkey::parse_chord(canonical), chord);
}

// Messages quote the chord without its outer white space but in the case it was written: "
// ctrl+shift+foo " is quoted as 'ctrl+shift+foo', while 'Ctrl+V' keeps its capitals.
void TstHotkeyChord::invalid_chords_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message");
    QTest::newRow("empty") << ""
                           << "단축키가 비어 있습니다.";
    QTest::newRow("only white space") << "  \t "
                                      << "단축키가 비어 있습니다.";
    // An empty part beside a '+' is an error and is not skipped: 'ctrl++m' splits into 'ctrl', ''
    // and 'm'.
    QTest::newRow("trailing plus")
        << "ctrl+"
        << "단축키 'ctrl+'의 형식이 잘못되었습니다: '+' 앞뒤에 키 이름이 있어야 합니다.";
    QTest::newRow("leading plus")
        << "+m"
        << "단축키 '+m'의 형식이 잘못되었습니다: '+' 앞뒤에 키 이름이 있어야 합니다.";
    QTest::newRow("double plus") << "ctrl++m"
                                 << "단축키 'ctrl++m'의 형식이 잘못되었습니다: '+' 앞뒤에 키 이름이 있어야 "
                                    "합니다.";
    QTest::newRow("modifiers only") << "ctrl+shift"
                                    << "단축키 'ctrl+shift'에는 ctrl, shift, alt, super 말고 누를 키가 하나 "
                                       "있어야 합니다.";
    // The surplus keys are both named in the message, in the order written.
    QTest::newRow("two keys")
        << "ctrl+shift+m+n"
        << "단축키 'ctrl+shift+m+n'에는 ctrl, shift, alt, super 말고 키가 하나만 있어야 "
           "합니다: 'm', 'n'";
    QTest::newRow("unknown name") << " ctrl+shift+foo "
                                  << "단축키 'ctrl+shift+foo'의 'foo'은(는) 알 수 없는 키 이름입니다.";
    // f0 and f25 lie one step outside the accepted range; f1 and f24 are its ends in
    // valid_chords_data().
    QTest::newRow("f0") << "ctrl+f0"
                        << "단축키 'ctrl+f0'의 'f0'은(는) 알 수 없는 키 이름입니다.";
    QTest::newRow("f25") << "ctrl+f25"
                         << "단축키 'ctrl+f25'의 'f25'은(는) 알 수 없는 키 이름입니다.";
    QTest::newRow("Hangul letter") << "ctrl+ㅁ"
                                   << "단축키 'ctrl+ㅁ'의 'ㅁ'은(는) 알 수 없는 키 이름입니다.";
    QTest::newRow("plain letter would fire while typing")
        << "m"
        << "단축키 'm'은(는) 평소 입력과 겹칩니다: ctrl, alt, super 중 하나를 함께 쓰세요 (F1~F24는 단독으로 "
           "쓸 수 있습니다).";
    // Shift alone does not protect a letter, because Shift+M simply types a capital. Shift with a
    // function key types nothing, so shift+f5 is accepted.
    QTest::newRow("shift letter would fire while typing")
        << "shift+m"
        << "단축키 'shift+m'은(는) 평소 입력과 겹칩니다: ctrl, alt, super 중 하나를 함께 쓰세요 "
           "(F1~F24는 단독으로 쓸 수 있습니다).";
    QTest::newRow("plain space")
        << "space"
        << "단축키 'space'은(는) 평소 입력과 겹칩니다: ctrl, alt, super 중 하나를 함께 "
           "쓰세요 (F1~F24는 단독으로 쓸 수 있습니다).";
    QTest::newRow("paste chord") << "Ctrl+V"
                                 << "단축키 'Ctrl+V'은(는) 붙여넣기(Ctrl+V)와 겹쳐서 쓸 수 없습니다.";
}

void TstHotkeyChord::invalid_chords() {
    QFETCH(QString, text);
    QFETCH(QString, message);
    try {
        hotkey::parse_chord(text);
        // QFAIL ends the test when nothing was thrown. Only UserError is caught, so another type
        // of exception also counts as a failure.
        QFAIL("the chord was accepted");
    } catch (const UserError& e) {
        QCOMPARE(user_message(e), message);
    }
}

// Every name that to_string() writes is one that parse_chord() reads back to the same key.
void TstHotkeyChord::every_named_key_round_trips() {
    // Counts the keys that were checked. Without it, both loops would pass even if key_name()
    // returned an empty name for every key.
    int named = 0;
    // Qt numbers its non-printing keys, function keys included, in a block of their own, while
    // printing keys have their character codes. Hence two loops.
    for (int key = Qt::Key_Escape; key <= Qt::Key_Menu; ++key) {
        const QString name = hotkey::key_name(static_cast<Qt::Key>(key));
        if (name.isEmpty())
            continue;
        ++named;
        // Ctrl+Alt makes every key acceptable: a bare letter would be refused as ordinary typing,
        // and V with Ctrl alone as the paste chord.
        const Chord chord = hotkey::parse_chord(QStringLiteral("ctrl+alt+") + name);
        QCOMPARE(int(chord.key), key);
    }
    for (int key = Qt::Key_Space; key <= Qt::Key_QuoteLeft; ++key) {
        const QString name = hotkey::key_name(static_cast<Qt::Key>(key));
        if (name.isEmpty())
            continue;
        ++named;
        QCOMPARE(int(hotkey::parse_chord(QStringLiteral("ctrl+alt+") + name).key), key);
    }
    // Naming one more key inside the two ranges changes this total, so the number has to be
    // updated along with the key table.
    QCOMPARE(named, 90); // 26 letters, 10 digits, f1-f24 and 30 named keys
}

// A label is built from the parsed chord and not from the text, so aliases, order and case are
// already settled: "win+option+f9" becomes "Alt+Super+F9".
void TstHotkeyChord::labels_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("label");
    QTest::newRow("default new") << "ctrl+shift+m"
                                 << "Ctrl+Shift+M";
    QTest::newRow("default append") << "ctrl+shift+a"
                                    << "Ctrl+Shift+A";
    QTest::newRow("order and case") << " Shift + CTRL + z "
                                    << "Ctrl+Shift+Z";
    QTest::newRow("aliases") << "win+option+f9"
                             << "Alt+Super+F9";
    QTest::newRow("function key alone") << "f13"
                                        << "F13";
    // The capital in the middle shows that a label is more than the canonical name "pagedown" with
    // its first letter raised.
    QTest::newRow("two-word key") << "ctrl+pgdn"
                                  << "Ctrl+PageDown";
    QTest::newRow("named key") << "super+space"
                               << "Super+Space";
    QTest::newRow("digit") << "alt+1"
                           << "Alt+1";
    QTest::newRow("punctuation") << "ctrl+alt+,"
                                 << "Ctrl+Alt+Comma";
    // Text that does not parse is returned trimmed, without an exception, so a bad setting can
    // still be shown.
    QTest::newRow("invalid shown as written") << " ctrl+shift+banana "
                                              << "ctrl+shift+banana";
}

void TstHotkeyChord::labels() {
    QFETCH(QString, text);
    QFETCH(QString, label);
    QCOMPARE(hotkey::label_of(text), label);
}

// The callbacks run on another thread, yet their results are read here without a lock right after
// press(). The test therefore relies on press() returning only once the callbacks are done.
void TstHotkeyChord::fake_hook_calls_matching_chords_off_the_callers_thread() {
    FakeHotkeyHook hook;
    std::vector<std::thread::id> new_calls;
    int append_calls = 0;
    hook.register_chord("ctrl+shift+m", [&] { new_calls.push_back(std::this_thread::get_id()); });
    hook.register_chord(" Ctrl+Shift+A ", [&] { ++append_calls; });
    // The hook lists chords in canonical form and in the order they were registered.
    QCOMPARE(hook.registered(), QStringList({"ctrl+shift+m", "ctrl+shift+a"}));

    // press() returns how many callbacks it ran. It compares chords and not their spelling, so
    // this text still finds "ctrl+shift+m".
    QCOMPARE(hook.press("shift+ctrl+M"), 1);
    QCOMPARE(new_calls.size(), size_t(1));
    QVERIFY(new_calls.front() != std::this_thread::get_id());
    QCOMPARE(append_calls, 0);
    // The modifiers must match exactly: without Shift no callback runs.
    QCOMPARE(hook.press("ctrl+m"), 0);

    hook.unhook_all();
    QVERIFY(hook.registered().isEmpty());
    QCOMPARE(hook.press("ctrl+shift+m"), 0);
    QCOMPARE(new_calls.size(), size_t(1));
}

void TstHotkeyChord::fake_hook_rejects_like_the_real_one() {
    FakeHotkeyHook hook;
    QVERIFY_EXCEPTION_THROWN(hook.register_chord("", [] {}), UserError);
    QVERIFY_EXCEPTION_THROWN(hook.register_chord("ctrl+shift+m+n", [] {}), UserError);
    // A rejected chord must leave no entry behind.
    QVERIFY(hook.registered().isEmpty());
}

// The .moc file is included because the Q_OBJECT class is defined in this source file; without it
// the meta-object code would be missing at link time.
QTEST_GUILESS_MAIN(TstHotkeyChord)
#include "tst_hotkey_chord.moc"
