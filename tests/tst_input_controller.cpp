/*
 * Checks typing by paste: the text goes onto the clipboard, Ctrl+V is sent, and the earlier
 * clipboard content is put back. The first tests use an in-memory desktop that logs its steps and
 * fails on demand. The others use a real X display, where xclip plays another program, xdotool the
 * person's fingers, and a separate process the window pasted into. The last ones follow the
 * restored text past the end of the program, when a clipboard manager or a detached holder process
 * has to serve it. Clipboard, key state and helper processes outlive a single test, so cleanup()
 * resets them after each one.
 */
#include "clipboard_manager_client.h"
#include "contract/desktop_input_contract.h"
#include "errors.h"
#include "fake/fake_desktop_input.h"
#include "holder_processes.h"
#include "input_controller.h"
#include "paste_target_window.h"
#include "platform/desktop_input.h"
#include "platform/x11/x11_desktop_input.h"
#include "test_waits.h"

#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>
#include <csignal>
#include <memory>
#include <optional>
#include <unistd.h>
#include <vector>

// Needed so that the two enums can be columns in the tables of the fake desktop tests.
Q_DECLARE_METATYPE(FakeDesktopInput::Failure)
Q_DECLARE_METATYPE(DesktopInput::KeyBarrier)

using namespace std::chrono_literals;
using input_controller::type_at_cursor;

namespace {

// What the program gives a clipboard manager at its exit.
constexpr std::chrono::milliseconds HAND_OVER_TIMEOUT = 2s;

// Holds what a paste is most likely to damage: characters outside the basic plane, a skin tone, a
// flag made of two code points, a variation selector and an empty line.
const QString DICTATION =
    QStringLiteral("안녕하세요 👋🏽 받아쓰기\n둘째 줄 🇰🇷 ❤️\n\n셋째 줄 끝");

// Takes one key event as reported by the paste target. A missing "modifiers" field gives an empty
// list, the same as no modifier held.
QStringList _modifiers(const QJsonObject& key_event) {
    QStringList names;
    for (const QJsonValue& v : key_event.value("modifiers").toArray())
        names << v.toString();
    return names;
}

// Runs xclip on the CLIPBOARD selection; its standard output, or nothing when it failed.
std::optional<QByteArray> _xclip_out(const QStringList& args) {
    // A separate process asks for the selection, so the result is what another program would paste
    // and not this process's own idea of the clipboard.
    QProcess p;
    p.start("xclip", QStringList{"-selection", "clipboard", "-o"} + args);
    // Covers a failed start, a time-out, a crash and an error exit. xclip exits with an error when
    // nobody owns the clipboard or the owner does not offer the requested type.
    if (!p.waitForFinished(WAIT_MS) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return std::nullopt;
    return p.readAllStandardOutput();
}

// A failed read and an empty clipboard both give an empty string. check_clipboard_emptied() calls
// _xclip_out() directly because it has to tell them apart.
QString _clipboard_text() {
    return QString::fromUtf8(_xclip_out({}).value_or(QByteArray()));
}

// TARGETS is the X convention for asking an owner which formats it offers; xclip prints one name
// per line.
QByteArrayList _clipboard_targets() {
    return _xclip_out({"-t", "TARGETS"}).value_or(QByteArray()).split('\n');
}

// A failed check in here returns only from this helper. The failure is recorded, but the calling
// test goes on.
void _xdotool(const QStringList& args) {
    QProcess p;
    p.start("xdotool", args);
    QVERIFY(p.waitForFinished(WAIT_MS));
    QCOMPARE(p.exitCode(), 0);
}

} // namespace

// The overrides tell the inherited contract how to copy, open a window and check the clipboard on
// X11. On top of them this class adds tests of its own.
class TstInputController : public TstDesktopInputContract {
    Q_OBJECT

private slots:
    void cleanup();

    void steps_run_in_order_and_take_at_least_100_ms();
    void failing_step_restores_before_raising_data();
    void failing_step_restores_before_raising();
    void window_that_would_drop_the_keys_gets_none_data();
    void window_that_would_drop_the_keys_gets_none();

    void paste_arrives_whole_and_clipboard_comes_back_data();
    void paste_arrives_whole_and_clipboard_comes_back();
    void earlier_text_held_by_this_process_comes_back_data();
    void earlier_text_held_by_this_process_comes_back();
    void empty_text_touches_nothing();
    void newer_copy_is_not_overwritten();
    void held_modifiers_still_give_plain_paste_data();
    void held_modifiers_still_give_plain_paste();
    void restored_text_outlives_the_program_data();
    void restored_text_outlives_the_program();
    void without_a_manager_a_detached_holder_keeps_the_text_data();
    void without_a_manager_a_detached_holder_keeps_the_text();
    void holder_ends_with_its_x_server();

protected:
    std::unique_ptr<PasteWindow> start_paste_window(const QStringList&) override {
        return std::make_unique<PasteTargetWindow>();
    }
    bool copy_text(const QString& text) override {
        _copy_with_xclip(text.toUtf8());
        return true;
    }
    bool copy_image() override;
    void check_clipboard_emptied() override;
    bool wait_for_key_focus(WindowHandle) override { return true; } // the X focus is the focus
    bool wait_window_gone(WindowHandle) override { return true; }   // gone with its process

private:
    // Puts `data` on the clipboard from an xclip process that keeps serving it until someone else
    // takes the clipboard.
    QProcess* _copy_with_xclip(const QByteArray& data, const QString& type = {});
    void _start_busy_loops();

    // The processes started for the current test, kept until cleanup() ends them. Each sits behind
    // a unique_ptr, so the raw pointer from _copy_with_xclip() stays valid when the vector grows.
    std::vector<std::unique_ptr<QProcess>> helpers_;
    // Keys pressed through xdotool. The X server keeps them down until someone releases them, so
    // they are noted here for cleanup().
    QStringList held_keys_;
};

// Qt Test calls this after each test function and each data row, failed ones included. It
// therefore works from the recorded state and does not assume that a test got as far as tidying
// up.
void TstInputController::cleanup() {
    for (const QString& key : held_keys_)
        QProcess::execute("xdotool", {"keyup", key});
    held_keys_.clear();
    // A holder left by a failed check would keep the clipboard for the next test.
    for (qint64 pid : holder_pids("--hold-clipboard"))
        ::kill(pid_t(pid), SIGTERM);
    for (auto& p : helpers_) {
        p->terminate();
        // Each process gets five seconds to end by itself and is then killed, so a stuck helper
        // cannot block the run.
        if (!p->waitForFinished(5000)) {
            p->kill();
            p->waitForFinished(5000);
        }
    }
    helpers_.clear();
}

// Returns before xclip owns the clipboard, so callers poll until the new content shows. The
// process belongs to helpers_; the pointer is for watching it and is valid until cleanup().
QProcess* TstInputController::_copy_with_xclip(const QByteArray& data, const QString& type) {
    // By default xclip moves itself to the background and the QProcess would lose track of it.
    // With -quiet it stays in the foreground, so its state tells whether it still owns the
    // clipboard.
    QStringList args{"-selection", "clipboard", "-quiet"};
    if (!type.isEmpty())
        args << "-t" << type;
    helpers_.push_back(std::make_unique<QProcess>());
    QProcess* p = helpers_.back().get();
    p->setProcessChannelMode(QProcess::MergedChannels);
    p->start("xclip", args);
    p->write(data);
    // xclip reads its input to the end before it takes the clipboard, so without this it would
    // never serve anything.
    p->closeWriteChannel();
    return p;
}

void TstInputController::_start_busy_loops() {
    // One per core, bounded in time even if this test is killed before its cleanup.
    for (int i = 0; i < 2; ++i) {
        helpers_.push_back(std::make_unique<QProcess>());
        // terminate() reaches `timeout`, which passes the signal on to the shell, so cleanup()
        // stops the loop long before the 120 seconds are over.
        helpers_.back()->start("timeout", {"120", "sh", "-c", "while :; do :; done"});
        QVERIFY(helpers_.back()->waitForStarted());
    }
}

// Offers a picture as image/png and not as text, which gives the contract a clipboard whose
// content cannot be read as a string.
bool TstInputController::copy_image() {
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray png;
    {
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (!image.save(&buffer, "PNG"))
            return false;
    }
    _copy_with_xclip(png, "image/png");
    // xclip needs a moment to take over. Returning earlier would let the test run against the
    // previous clipboard.
    return QTest::qWaitFor([] { return _clipboard_targets().contains("image/png"); }, WAIT_MS);
}

// Empty means that an owner answers with zero bytes. has_value() rules out a clipboard without any
// owner, where xclip fails.
void TstInputController::check_clipboard_emptied() {
    const std::optional<QByteArray> after = _xclip_out({});
    QVERIFY(after.has_value());
    QCOMPARE(*after, QByteArray());
    QVERIFY(!_clipboard_targets().contains("image/png"));
}

// ---- the steps, on an in-memory desktop ----

void TstInputController::steps_run_in_order_and_take_at_least_100_ms() {
    FakeDesktopInput desktop;
    desktop.clipboard = "PREV";
    QElapsedTimer timer;
    timer.start();
    type_at_cursor(DICTATION, desktop);
    // The minimum is checked on an in-memory desktop, so it does not depend on how slow a real
    // clipboard happens to be.
    QVERIFY2(timer.elapsed() >= 100, qPrintable(QString::number(timer.elapsed())));
    // The order carries the design. Reading comes before writing or the earlier content is lost,
    // the modifiers are waited for before the chord, and the fetch is awaited before restoring, or
    // the target would paste the old text.
    QCOMPARE(desktop.log, QStringList({"read", "write", "wait modifiers", "chord", "wait fetch", "restore"}));
    QCOMPARE(desktop.target_text, DICTATION);
    QCOMPARE(desktop.clipboard, QStringLiteral("PREV"));
    // The dictation is marked as secret, but the restored text is the user's own and must not keep
    // the mark.
    QVERIFY(!desktop.secret);
}

// The log column shows where restoring starts to matter: a failed read has changed nothing, so
// nothing is restored, while from the write on every failure is followed by a restore.
void TstInputController::failing_step_restores_before_raising_data() {
    QTest::addColumn<FakeDesktopInput::Failure>("failure");
    QTest::addColumn<QStringList>("log");
    QTest::addColumn<QString>("clipboard_after");
    QTest::addColumn<QString>("target_after");
    QTest::addColumn<QString>("failing");

    QTest::newRow("clipboard cannot be read: nothing changes")
        << FakeDesktopInput::Failure::read << QStringList{"read"} << "PREV"
        << ""
        << "read";
    QTest::newRow("clipboard cannot be written: earlier content stays")
        << FakeDesktopInput::Failure::write << QStringList{"read", "write", "restore"} << "PREV"
        << ""
        << "write";
    // No "wait fetch" appears, because without a chord no window will come to fetch the text.
    QTest::newRow("chord fails: restored before the error")
        << FakeDesktopInput::Failure::chord
        << QStringList{"read", "write", "wait modifiers", "chord", "restore"} << "PREV"
        << ""
        << "chord";
    // The paste had already reached the target when the restore failed, so the dictation is
    // expected in both places.
    QTest::newRow("restore fails: error, dictation stays on the clipboard")
        << FakeDesktopInput::Failure::restore
        << QStringList{"read", "write", "wait modifiers", "chord", "wait fetch", "restore"} << DICTATION
        << DICTATION << "restore";
}

void TstInputController::failing_step_restores_before_raising() {
    QFETCH(FakeDesktopInput::Failure, failure);
    QFETCH(QStringList, log);
    QFETCH(QString, clipboard_after);
    QFETCH(QString, target_after);
    QFETCH(QString, failing);

    FakeDesktopInput desktop;
    desktop.clipboard = "PREV";
    desktop.failure = failure;
    // The checks sit in the catch block and would be skipped if nothing was thrown; the flag turns
    // that case into a failure.
    bool raised = false;
    try {
        type_at_cursor(DICTATION, desktop);
    } catch (const UserError& e) {
        raised = true;
        // The state at the moment the error reaches the caller.
        QCOMPARE(desktop.log, log);
        QCOMPARE(desktop.clipboard, clipboard_after);
        QCOMPARE(desktop.target_text, target_after);
        // The message names the step that failed, so the original error must reach the caller and
        // not be hidden by the restore that follows it.
        QVERIFY(user_message(e).startsWith(QStringLiteral("가짜 실패: ") + failing));
    }
    QVERIFY(raised);
}

// Both barriers lead to the same steps and differ only in the message, which gives the reason and
// asks for a manual Ctrl+V.
void TstInputController::window_that_would_drop_the_keys_gets_none_data() {
    QTest::addColumn<DesktopInput::KeyBarrier>("barrier");
    QTest::addColumn<QString>("message");
    QTest::newRow("window of a program run as administrator")
        << DesktopInput::KeyBarrier::elevated_window
        << QStringLiteral("관리자 권한으로 실행 중인 창에는 자동으로 붙여넣을 수 없습니다. 텍스트가 "
                          "클립보드에 있으니 Ctrl+V로 직접 붙여넣어 주세요.");
    QTest::newRow("desktop that takes synthetic keys from no program")
        << DesktopInput::KeyBarrier::desktop
        << QStringLiteral("이 데스크톱에서는 자동으로 붙여넣을 수 없습니다. 텍스트가 클립보드에 있으니 "
                          "Ctrl+V로 직접 붙여넣어 주세요.");
}

// The chord would be dropped without a word: none is sent, the text stays on the clipboard for the
// person's own Ctrl+V, and they are told so.
void TstInputController::window_that_would_drop_the_keys_gets_none() {
    QFETCH(DesktopInput::KeyBarrier, barrier);
    QFETCH(QString, message);
    FakeDesktopInput desktop;
    desktop.clipboard = "PREV";
    desktop.keys_reach = false;
    desktop.barrier = barrier;
    QString said;
    try {
        type_at_cursor(DICTATION, desktop);
    } catch (const UserError& e) {
        said = user_message(e);
    }
    QCOMPARE(said, message);
    // A single write and nothing else: the dictation is meant to stay, so the earlier content is
    // neither read nor restored.
    QCOMPARE(desktop.log, QStringList{"write"});
    QCOMPARE(desktop.clipboard, DICTATION);
    QCOMPARE(desktop.target_text, QString());
}

// ---- on the headless desktop: real clipboard, XTest and a separate target process ----

void TstInputController::paste_arrives_whole_and_clipboard_comes_back_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("previous");
    QTest::addColumn<bool>("busy");

    const QString previous = QStringLiteral("이전에 복사한 글 ✂️ PREV");
    QTest::newRow("hangul, emoji and line breaks") << DICTATION << previous << false;
    QTest::newRow("same with both cores busy") << DICTATION << previous << true;
    // Both are larger than one X request allows at once: they travel in increments (INCR).
    QTest::newRow("large earlier text")
        << DICTATION << QStringLiteral("가나다 abc 라마\n").repeated(200000) << false;
    // 28 bytes of UTF-8 repeated 40,000 times make 1,120,000 bytes, this time for the text being
    // pasted and not for the one being restored.
    QTest::newRow("large dictation") << QStringLiteral("한국어 받아쓰기 🎤 ").repeated(40000) << previous
                                     << false;
}

void TstInputController::paste_arrives_whole_and_clipboard_comes_back() {
    QFETCH(QString, text);
    QFETCH(QString, previous);
    QFETCH(bool, busy);

    QProcess* xclip = _copy_with_xclip(previous.toUtf8());
    QTRY_COMPARE_WITH_TIMEOUT(_clipboard_text(), previous, WAIT_MS);
    PasteTarget target;
    // The window has to be ready before the paste; a chord sent earlier would go elsewhere.
    QVERIFY(target.wait_ready());
    if (busy)
        _start_busy_loops();

    type_at_cursor(text);

    // Comparing the lengths first makes the wait cheap, and the plain == afterwards keeps a text
    // of megabytes out of the failure output.
    QTRY_COMPARE_WITH_TIMEOUT(target.text().size(), text.size(), WAIT_MS);
    QVERIFY(target.text() == text);
    QCOMPARE(target.changes(), 1); // one paste, not one insertion per character
    const QList<QJsonObject> keys = target.keys();
    QCOMPARE(keys.size(), 1);
    QCOMPARE(_modifiers(keys[0]), QStringList{"ctrl"});
    // What the target saw in the clipboard's password manager hint at the moment of the paste.
    // "secret" asks clipboard managers not to keep the dictation in their history.
    QCOMPARE(keys[0].value("hint").toString(), QStringLiteral("secret"));

    // No waiting here: type_at_cursor() restores before it returns, so the earlier text must
    // already be in place.
    QVERIFY(_clipboard_text() == previous);
    QVERIFY(!_clipboard_targets().contains("x-kde-passwordManagerHint")); // the user's text is no secret
    // It lost the clipboard to the paste and ended.
    QTRY_COMPARE_WITH_TIMEOUT(xclip->state(), QProcess::NotRunning, WAIT_MS);
}

void TstInputController::earlier_text_held_by_this_process_comes_back_data() {
    QTest::addColumn<bool>("copied_in_own_window");
    // The program holds the clipboard itself after each paste: the next dictation reads it from there.
    QTest::newRow("restored by the previous paste") << false;
    // A text copied in one of the program's windows is served by the very thread that is pasting.
    QTest::newRow("copied in one of the program's own windows") << true;
}

void TstInputController::earlier_text_held_by_this_process_comes_back() {
    QFETCH(bool, copied_in_own_window);
    const QString earlier = QStringLiteral("먼저 있던 글 📋");
    PasteTarget target;
    QVERIFY(target.wait_ready());
    if (copied_in_own_window) {
        QGuiApplication::clipboard()->setText(earlier);
    } else {
        _copy_with_xclip(earlier.toUtf8());
        QTRY_COMPARE_WITH_TIMEOUT(_clipboard_text(), earlier, WAIT_MS);
        type_at_cursor(QStringLiteral("첫째 "));
        QTRY_COMPARE_WITH_TIMEOUT(_clipboard_text(), earlier, WAIT_MS);
    }

    type_at_cursor(QStringLiteral("둘째"));

    // Only the xclip branch pasted something before, so only there does the target already hold
    // "첫째 " in front of the new text.
    const QString expected = copied_in_own_window ? QStringLiteral("둘째") : QStringLiteral("첫째 둘째");
    QTRY_COMPARE_WITH_TIMEOUT(target.text(), expected, WAIT_MS);
    QCOMPARE(_clipboard_text(), earlier);
}

// Taking the clipboard and putting the same text back would look identical when read. The test
// therefore watches the owner: xclip ends as soon as it loses the clipboard.
void TstInputController::empty_text_touches_nothing() {
    QProcess* xclip = _copy_with_xclip("그대로");
    QTRY_COMPARE_WITH_TIMEOUT(_clipboard_text(), QStringLiteral("그대로"), WAIT_MS);
    PasteTarget target;
    QVERIFY(target.wait_ready());

    type_at_cursor(QString());

    QCOMPARE(xclip->state(), QProcess::Running); // still the clipboard's owner
    QCOMPARE(_clipboard_text(), QStringLiteral("그대로"));
    // A real paste afterwards is the first key the target sees: the empty text sent none.
    type_at_cursor(QStringLiteral("하나"));
    QTRY_COMPARE_WITH_TIMEOUT(target.text(), QStringLiteral("하나"), WAIT_MS);
    QCOMPARE(target.keys().size(), 1);
}

void TstInputController::newer_copy_is_not_overwritten() {
    const QString newer = QStringLiteral("사용자가 새로 복사한 글");
    _copy_with_xclip("PREV");
    QTRY_COMPARE_WITH_TIMEOUT(_clipboard_text(), QStringLiteral("PREV"), WAIT_MS);
    // The target copies `newer` the moment it gets Ctrl+V, while the paste is still under way.
    PasteTarget target({"--copy-on-paste", newer});
    QVERIFY(target.wait_ready());

    type_at_cursor(DICTATION);

    QTRY_COMPARE_WITH_TIMEOUT(target.keys().size(), 1, WAIT_MS);
    // A blind restore would leave "PREV" here. The program has to notice that it no longer owns
    // the clipboard and leave the newer copy alone.
    QCOMPARE(_clipboard_text(), newer);
}

void TstInputController::held_modifiers_still_give_plain_paste_data() {
    QTest::addColumn<QStringList>("held");
    QTest::addColumn<bool>("released_midway");

    // The likely case in practice: the hotkey that ends a dictation is itself a chord such as
    // Ctrl+Shift+M, and the fingers may still be on it.
    QTest::newRow("ctrl and shift of the chord still held") << QStringList{"ctrl", "shift"} << false;
    QTest::newRow("alt held") << QStringList{"alt"} << false;
    QTest::newRow("super held") << QStringList{"super"} << false;
    QTest::newRow("shift let go during the wait") << QStringList{"shift"} << true;
}

// A V that arrives with Shift, Alt or Super also down is a different chord to the target and might
// not paste. The target must therefore see Ctrl alone, whatever is physically held.
void TstInputController::held_modifiers_still_give_plain_paste() {
    QFETCH(QStringList, held);
    QFETCH(bool, released_midway);

    _copy_with_xclip("PREV");
    QTRY_COMPARE_WITH_TIMEOUT(_clipboard_text(), QStringLiteral("PREV"), WAIT_MS);
    PasteTarget target;
    QVERIFY(target.wait_ready());
    for (const QString& key : held) {
        _xdotool({"keydown", key});
        // Noted right after the press, so that cleanup() releases the key even if a later check
        // ends the test.
        held_keys_ << key;
    }
    if (released_midway) {
        // The person lets go while the paste waits.
        helpers_.push_back(std::make_unique<QProcess>());
        // type_at_cursor() blocks this thread, so the release has to come from a process of its
        // own, 0.3 seconds later.
        helpers_.back()->start("sh", {"-c", "sleep 0.3; xdotool keyup " + held.join(' ')});
    }

    type_at_cursor(DICTATION);

    QTRY_COMPARE_WITH_TIMEOUT(target.text(), DICTATION, WAIT_MS);
    const QList<QJsonObject> keys = target.keys();
    QVERIFY(!keys.isEmpty());
    // Only the last key event is examined, since the target may also have recorded others around
    // the held modifiers.
    QCOMPARE(_modifiers(keys.last()), QStringList{"ctrl"});
    QCOMPARE(_clipboard_text(), QStringLiteral("PREV"));
    // Keys still held are held again after the chord.
    if (!released_midway)
        QVERIFY(!platform_desktop_input().wait_for_modifiers_released(0ms));
}

// Each row sets up a situation and names three results: whether the hand-over succeeds, whether it
// uses up its time limit, and what the clipboard holds once the program's desktop is gone.
void TstInputController::restored_text_outlives_the_program_data() {
    QTest::addColumn<bool>("manager");
    QTest::addColumn<QStringList>("manager_args");
    QTest::addColumn<QString>("previous");
    QTest::addColumn<bool>("copied_after");
    QTest::addColumn<bool>("handed_over");
    QTest::addColumn<bool>("waits_out");
    QTest::addColumn<QString>("after");

    const QString previous = QStringLiteral("사용자의 글 ✂️👩‍💻\n둘째 줄 🇰🇷");
    // Larger than one X request allows at once: the manager gets it in increments (INCR).
    const QString large = QStringLiteral("가나다 abc 😀 라마\n").repeated(30000);
    const QString newer = QStringLiteral("나중에 복사한 글");
    QTest::newRow("manager takes it over, one target at a time")
        << true << QStringList() << previous << false << true << false << previous;
    QTest::newRow("manager takes it over through MULTIPLE")
        << true << QStringList{"--multiple"} << previous << false << true << false << previous;
    // 26 bytes of UTF-8 repeated 30,000 times make 780,000 bytes.
    QTest::newRow("large text, one target at a time")
        << true << QStringList() << large << false << true << false << large;
    QTest::newRow("large text through MULTIPLE")
        << true << QStringList{"--multiple"} << large << false << true << false << large;
    // This desktop is created without the path of a program, so it has no holder to fall back on.
    // Reading an ownerless clipboard fails, which _clipboard_text() reports as an empty string.
    QTest::newRow("no manager: returns at once, the text ends with the program")
        << false << QStringList() << previous << false << false << false << QString();
    QTest::newRow("manager never answers: gives up after the time-out")
        << true << QStringList{"--silent"} << previous << false << false << true << QString();
    // Someone else owns the clipboard by then, so there is nothing to hand over: the result is
    // false, at once, and the newer text stays.
    QTest::newRow("clipboard no longer the program's: nothing asked of the manager")
        << true << QStringList() << previous << true << false << false << newer;
}

void TstInputController::restored_text_outlives_the_program() {
    QFETCH(bool, manager);
    QFETCH(QStringList, manager_args);
    QFETCH(QString, previous);
    QFETCH(bool, copied_after);
    QFETCH(bool, handed_over);
    QFETCH(bool, waits_out);
    QFETCH(QString, after);

    // A manager left running would take over the text and make the rows without one pass or fail
    // for the wrong reason.
    QVERIFY2(!ClipboardManager::running(), "the test desktop must start without a clipboard manager");
    std::unique_ptr<ClipboardManager> clipboard_manager;
    if (manager) {
        clipboard_manager = std::make_unique<ClipboardManager>(manager_args);
        QVERIFY(clipboard_manager->wait_ready());
    }
    _copy_with_xclip(previous.toUtf8());
    QTRY_VERIFY_WITH_TIMEOUT(_clipboard_text() == previous, WAIT_MS);
    PasteTarget target;
    QVERIFY(target.wait_ready());

    bool result;
    qint64 elapsed;
    {
        // A desktop of its own, ended here as at the program's exit.
        X11DesktopInput program;
        type_at_cursor(DICTATION, program);
        QTRY_COMPARE_WITH_TIMEOUT(target.text(), DICTATION, WAIT_MS);
        QVERIFY(_clipboard_text() == previous); // restored: served by the program now
        if (copied_after) {
            _copy_with_xclip(after.toUtf8());
            QTRY_COMPARE_WITH_TIMEOUT(_clipboard_text(), after, WAIT_MS);
        }
        QElapsedTimer timer;
        // Only the hand-over itself is timed; the paste and the polling before it would blur the
        // limits checked below.
        timer.start();
        result = program.hand_over_clipboard(HAND_OVER_TIMEOUT);
        elapsed = timer.elapsed();
    }

    QCOMPARE(result, handed_over);
    const qint64 timeout_ms = HAND_OVER_TIMEOUT.count();
    // With the limit of 2 s, a silent manager must keep the call busy for 2000 to 4999 ms; in the
    // other rows it has to return in under 2000 ms.
    if (waits_out) {
        // It kept serving until the time-out, and no longer than that and a few round trips.
        QVERIFY2(elapsed >= timeout_ms && elapsed < timeout_ms + 3000, qPrintable(QString::number(elapsed)));
    } else {
        QVERIFY2(elapsed < timeout_ms, qPrintable(QString::number(elapsed)));
    }
    // Read after the program's desktop was destroyed, so the text must now come from another
    // owner, or be absent.
    QVERIFY(_clipboard_text() == after);
    if (clipboard_manager) {
        const QStringList reports = clipboard_manager->reports();
        // value(0) gives an empty string when there is no report, which is exactly what is
        // expected if the manager was never asked.
        QCOMPARE(reports.value(0), copied_after ? QString() : QStringLiteral("request"));
        // The report after the request lists what the manager received; UTF8_STRING is the target
        // that carries the text without loss.
        if (handed_over)
            QVERIFY2(reports.value(1).contains(" UTF8_STRING="), qPrintable(reports.join('|')));
    }
}

void TstInputController::without_a_manager_a_detached_holder_keeps_the_text_data() {
    QTest::addColumn<QString>("previous");
    QTest::newRow("short text") << QStringLiteral("사용자의 글 ✂️👩‍💻\n둘째 줄 🇰🇷");
    // Larger than one X request allows at once: the holder hands it out in increments (INCR).
    QTest::newRow("large text") << QStringLiteral("가나다 abc 😀 라마\n").repeated(30000);
}

// Same situation as the row without a manager above, but the desktop is given the built program,
// which it can start as a process that outlives it.
void TstInputController::without_a_manager_a_detached_holder_keeps_the_text() {
    QFETCH(QString, previous);
    QVERIFY2(!ClipboardManager::running(), "the test desktop must start without a clipboard manager");
    QVERIFY(QFileInfo::exists(built_program()));
    // No holder may be left from before, or the count of one further down would prove nothing.
    QCOMPARE(holder_pids("--hold-clipboard"), QList<qint64>());
    _copy_with_xclip(previous.toUtf8());
    QTRY_VERIFY_WITH_TIMEOUT(_clipboard_text() == previous, WAIT_MS);
    PasteTarget target;
    QVERIFY(target.wait_ready());

    bool result;
    {
        // The program's desktop, ended here as at the program's exit.
        X11DesktopInput program(built_program());
        type_at_cursor(DICTATION, program);
        QTRY_COMPARE_WITH_TIMEOUT(target.text(), DICTATION, WAIT_MS);
        QVERIFY(_clipboard_text() == previous); // restored: served by the program now
        // With no manager to ask, true means that the holder has taken over the text.
        result = program.hand_over_clipboard(HAND_OVER_TIMEOUT);
    }
    QVERIFY(result);
    QVERIFY(_clipboard_text() == previous);
    // The holder has to offer the text under its proper type too, so that other programs can ask
    // for it as UTF-8.
    QVERIFY(_clipboard_targets().contains("UTF8_STRING"));

    const QList<qint64> holders = holder_pids("--hold-clipboard");
    QCOMPARE(holders.size(), 1);
    const qint64 holder = holders.first();
    // Detached: not this process's child, in a session of its own, and no output pipe of ours open.
    QVERIFY(proc_stat_field(holder, 1).toLongLong() != getpid());
    // After the process name, /proc lists state, parent, group and session. Counted from 0 that
    // makes 1 the parent and 3 the session. In a session of its own the holder is not ended along
    // with the program's.
    QVERIFY(proc_stat_field(holder, 3).toLongLong() != getsid(0));
    // If the holder kept an inherited pipe open, whoever reads the program's output would not see
    // its end until the holder was gone too.
    for (int fd : {1, 2})
        QCOMPARE(QFileInfo(QStringLiteral("/proc/%1/fd/%2").arg(holder).arg(fd)).symLinkTarget(),
                 QStringLiteral("/dev/null"));

    // Another program takes the clipboard: the holder has nothing left to do and ends.
    _copy_with_xclip("나중에 복사한 글");
    QTRY_COMPARE_WITH_TIMEOUT(_clipboard_text(), QStringLiteral("나중에 복사한 글"), WAIT_MS);
    QTRY_COMPARE_WITH_TIMEOUT(holder_pids("--hold-clipboard"), QList<qint64>(), WAIT_MS);
}

// Starts the holder directly and not through a hand-over, because both it and the X server must be
// under this test's control.
void TstInputController::holder_ends_with_its_x_server() {
    // An X server of this test's own, to be ended under the holder.
    QProcess server;
    // -displayfd makes Xvfb choose a free display number and write it to the given descriptor,
    // here standard output, once it accepts connections. The line read below is therefore also the
    // signal that the server is ready.
    server.start("Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "320x200x24"});
    QVERIFY(server.waitForStarted(WAIT_MS));
    QTRY_VERIFY_WITH_TIMEOUT(server.canReadLine(), WAIT_MS);
    const QString display = QStringLiteral(":") + QString::fromLatin1(server.readLine().trimmed());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Set only for the child processes; this process stays on the display it started with.
    env.insert("DISPLAY", display);

    QProcess holder;
    holder.setProcessEnvironment(env);
    holder.start(built_program(), {"--hold-clipboard"});
    QVERIFY(holder.waitForStarted(WAIT_MS));
    holder.write("지켜진 글");
    // The end of the input marks the end of the text to hold.
    holder.closeWriteChannel();
    // _xclip_out() would ask the display of this process, so the test server needs a variant with
    // its own environment. A failed read gives an empty array, and the polling below tries again.
    const auto served = [&env] {
        QProcess xclip;
        xclip.setProcessEnvironment(env);
        xclip.start("xclip", {"-selection", "clipboard", "-o"});
        return xclip.waitForFinished(WAIT_MS) && xclip.exitCode() == 0 ? xclip.readAllStandardOutput()
                                                                       : QByteArray();
    };
    QTRY_COMPARE_WITH_TIMEOUT(QString::fromUtf8(served()), QStringLiteral("지켜진 글"), WAIT_MS);
    // The holder must still be alive while its server is, or its end below would not be due to the
    // server.
    QCOMPARE(holder.state(), QProcess::Running);

    server.terminate();
    QVERIFY(server.waitForFinished(WAIT_MS));
    // Only the end itself is checked and not the exit code, since losing the X connection may well
    // count as an error for the client.
    QVERIFY(holder.waitForFinished(WAIT_MS));
}

// Unlike a guiless main, this creates a GUI application, which QGuiApplication::clipboard() and
// the X11 connection of the tests need.
QTEST_MAIN(TstInputController)
#include "tst_input_controller.moc"
