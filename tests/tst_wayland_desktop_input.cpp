// The desktop input on a headless Wayland desktop (sway, and KWin): real compositor, real clipboard
// (read with wl-paste, copied with wl-copy) and a separate Qt target window.
#include "contract/desktop_input_contract.h"
#include "errors.h"
#include "holder_processes.h"
#include "input_controller.h"
#include "paste_target_window.h"
#include "platform/wayland/wayland_desktop_input.h"
#include "scoped_env.h"
#include "test_waits.h"

#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <memory>
#include <optional>
#include <unistd.h>
#include <vector>

Q_DECLARE_METATYPE(WaylandProtocols)

using namespace std::chrono_literals;
using input_controller::type_at_cursor;

namespace {

constexpr std::chrono::milliseconds HAND_OVER_TIMEOUT = 2s;
const char* const HOLD_OPTION = "--hold-wayland-clipboard";

const QString DICTATION =
    QStringLiteral("안녕하세요 👋🏽 받아쓰기\n둘째 줄 🇰🇷 ❤️\n\n셋째 줄 끝");

// Runs wl-paste; its standard output, or nothing when it failed (no selection, no text). Qt's events
// are handled meanwhile: the clipboard may be this process's own, through Qt.
std::optional<QByteArray> _wl_paste(const QStringList& args) {
    QProcess p;
    p.start("wl-paste", args);
    if (!QTest::qWaitFor([&p] { return p.state() == QProcess::NotRunning; }, WAIT_MS) ||
        p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return std::nullopt;
    return p.readAllStandardOutput();
}

// The clipboard's text as another program reads it.
QString _clipboard_text() {
    return QString::fromUtf8(_wl_paste({"-n"}).value_or(QByteArray()));
}

QByteArrayList _clipboard_types() {
    return _wl_paste({"-l"}).value_or(QByteArray()).split('\n');
}

// The X display sway gives its own children (XWayland, started on first use).
QString _sway_x_display() {
    QTemporaryDir dir;
    const QString file = dir.filePath("display");
    QProcess swaymsg;
    swaymsg.start("swaymsg", {"exec", QStringLiteral("echo $DISPLAY > %1").arg(file)});
    swaymsg.waitForFinished(WAIT_MS);
    QFile f(file);
    if (!QTest::qWaitFor([&] { return f.size() > 0; }, WAIT_MS) || !f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll().trimmed());
}

} // namespace

class TstWaylandDesktopInput : public TstDesktopInputContract {
    Q_OBJECT

private slots:
    void cleanup();

    void paste_arrives_whole_and_clipboard_comes_back_data();
    void paste_arrives_whole_and_clipboard_comes_back();
    void earlier_text_held_by_this_process_comes_back_data();
    void earlier_text_held_by_this_process_comes_back();
    void newer_copy_is_not_overwritten();
    void held_modifiers_still_give_plain_paste_data();
    void held_modifiers_still_give_plain_paste();
    void without_keys_the_person_is_told_to_paste_data();
    void without_keys_the_person_is_told_to_paste();
    void detached_holder_keeps_the_restored_text_data();
    void detached_holder_keeps_the_restored_text();

protected:
    std::unique_ptr<PasteWindow> start_paste_window(const QStringList&) override {
        return std::make_unique<PasteTargetWindow>();
    }
    bool copy_text(const QString& text) override {
        _copy(text.toUtf8());
        return QTest::qWaitFor([&] { return _clipboard_text() == text; }, WAIT_MS);
    }
    bool copy_image() override;
    void check_clipboard_emptied() override;
    bool wait_for_key_focus(WindowHandle) override { return true; } // asked only where windows are told
    bool wait_window_gone(WindowHandle) override { return true; }   // gone with its process
    bool desktop_tells_windows() override { return false; }

private:
    // Copies `data` from a wl-copy process that serves it until someone else takes the clipboard.
    QProcess* _copy(const QByteArray& data, const QString& type = {});
    // Shows `own` and types a key into it, as the person clicking the program's popup: the compositor
    // takes the clipboard from a program's window only then.
    void _focus_after_a_key(QLineEdit& own);

    std::vector<std::unique_ptr<QProcess>> helpers_;
    std::unique_ptr<QProcess> keyboard_; // a keyboard of the desktop with keys held
    QStringList held_keys_;
};

void TstWaylandDesktopInput::cleanup() {
    // KWin would keep keys of a fake keyboard that goes away pressed.
    if (keyboard_) {
        for (const QString& key : held_keys_)
            keyboard_->write(("release " + key + "\n").toUtf8());
        keyboard_->write("quit\n");
        if (!keyboard_->waitForFinished(5000))
            keyboard_->kill();
        keyboard_.reset();
    }
    held_keys_.clear();
    // A holder left by a failed check would keep the clipboard for the next test.
    for (qint64 pid : holder_pids(HOLD_OPTION))
        ::kill(pid_t(pid), SIGTERM);
    for (auto& p : helpers_) {
        p->kill();
        p->waitForFinished(5000);
    }
    helpers_.clear();
}

QProcess* TstWaylandDesktopInput::_copy(const QByteArray& data, const QString& type) {
    QStringList args{"--foreground"};
    if (!type.isEmpty())
        args << "--type" << type;
    helpers_.push_back(std::make_unique<QProcess>());
    QProcess* p = helpers_.back().get();
    p->setProcessChannelMode(QProcess::ForwardedChannels);
    p->start("wl-copy", args);
    p->write(data);
    p->closeWriteChannel();
    return p;
}

bool TstWaylandDesktopInput::copy_image() {
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        return false;
    _copy(png, "image/png");
    return QTest::qWaitFor([] { return _clipboard_types().contains("image/png"); }, WAIT_MS);
}

void TstWaylandDesktopInput::check_clipboard_emptied() {
    const std::optional<QByteArray> after = _wl_paste({"-n"});
    QVERIFY(after.has_value());
    QCOMPARE(*after, QByteArray());
    QVERIFY(!_clipboard_types().contains("image/png"));
}

void TstWaylandDesktopInput::paste_arrives_whole_and_clipboard_comes_back_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("previous");
    QTest::addColumn<QString>("target_platform");

    const QString previous = QStringLiteral("이전에 복사한 글 ✂️ PREV");
    QTest::newRow("hangul, emoji and line breaks") << DICTATION << previous << "wayland";
    // More than a pipe holds at once: written while the reader takes it.
    QTest::newRow("large texts") << QStringLiteral("한국어 받아쓰기 🎤 ").repeated(20000)
                                 << QStringLiteral("가나다 abc 라마\n").repeated(20000) << "wayland";
    // Keys from the virtual keyboard reach XWayland's windows too; sway only starts XWayland here.
    if (qEnvironmentVariableIsSet("SWAYSOCK"))
        QTest::newRow("window of an X11 program") << DICTATION << previous << "xcb";
}

void TstWaylandDesktopInput::paste_arrives_whole_and_clipboard_comes_back() {
    QFETCH(QString, text);
    QFETCH(QString, previous);
    QFETCH(QString, target_platform);

    QProcess* copier = _copy(previous.toUtf8());
    QTRY_VERIFY_WITH_TIMEOUT(_clipboard_text() == previous, WAIT_MS);
    std::unique_ptr<PasteTarget> target;
    {
        std::optional<ScopedEnv> platform, display;
        if (target_platform == "xcb") {
            platform.emplace("QT_QPA_PLATFORM", target_platform);
            display.emplace("DISPLAY", _sway_x_display());
        }
        target = std::make_unique<PasteTarget>();
    }
    QVERIFY(target->wait_ready());

    QCOMPARE(paste(text), QString());

    QTRY_COMPARE_WITH_TIMEOUT(target->text().size(), text.size(), WAIT_MS);
    QVERIFY(target->text() == text);
    QCOMPARE(target->changes(), 1); // one paste, not one insertion per character
    const QList<QJsonObject> keys = target->keys();
    QCOMPARE(keys.size(), 1);
    QCOMPARE(keys[0].value("modifiers").toArray(), QJsonArray{"ctrl"});
    QCOMPARE(keys[0].value("hint").toString(), QStringLiteral("secret"));

    QVERIFY(_clipboard_text() == previous);
    QVERIFY(!_clipboard_types().contains("x-kde-passwordManagerHint")); // the user's text is no secret
    // It lost the clipboard to the paste and ended.
    QTRY_COMPARE_WITH_TIMEOUT(copier->state(), QProcess::NotRunning, WAIT_MS);
}

void TstWaylandDesktopInput::_focus_after_a_key(QLineEdit& own) {
    own.setWindowTitle("own window");
    own.show();
    own.activateWindow();
    QTRY_VERIFY_WITH_TIMEOUT(own.hasFocus() && own.isActiveWindow(), WAIT_MS);
    QCOMPARE(QProcess::execute(qEnvironmentVariable("ONDEL_WL_KEYS"), {"type x"}), 0);
    QTRY_COMPARE_WITH_TIMEOUT(own.text(), QStringLiteral("x"), WAIT_MS);
}

void TstWaylandDesktopInput::earlier_text_held_by_this_process_comes_back_data() {
    QTest::addColumn<bool>("copied_in_own_window");
    // The program serves the user's text itself after each paste: the next one reads it from there,
    // through the compositor, while the very thread that reads it waits.
    QTest::newRow("restored by the previous paste") << false;
    // Qt serves it, from the GUI thread that is pasting.
    QTest::newRow("copied in one of the program's own windows") << true;
}

void TstWaylandDesktopInput::earlier_text_held_by_this_process_comes_back() {
    QFETCH(bool, copied_in_own_window);
    const QString earlier = QStringLiteral("먼저 있던 글 📋");
    QLineEdit own;
    if (copied_in_own_window) {
        _focus_after_a_key(own);
        if (QTest::currentTestFailed())
            return;
        QGuiApplication::clipboard()->setText(earlier);
        QTRY_VERIFY_WITH_TIMEOUT(_clipboard_text() == earlier, WAIT_MS);
    } else {
        QVERIFY(copy_text(earlier));
    }
    PasteTarget target;
    QVERIFY(target.wait_ready());

    if (!copied_in_own_window)
        QCOMPARE(paste(QStringLiteral("첫째 ")), QString());
    QCOMPARE(paste(QStringLiteral("둘째")), QString());

    QTRY_COMPARE_WITH_TIMEOUT(
        target.text(), copied_in_own_window ? QStringLiteral("둘째") : QStringLiteral("첫째 둘째"), WAIT_MS);
    QCOMPARE(_clipboard_text(), earlier);
}

void TstWaylandDesktopInput::newer_copy_is_not_overwritten() {
    const QString newer = QStringLiteral("사용자가 새로 복사한 글");
    QVERIFY(copy_text(QStringLiteral("PREV")));
    // The target copies `newer` the moment it gets Ctrl+V, while the paste is still under way.
    PasteTarget target({"--copy-on-paste", newer});
    QVERIFY(target.wait_ready());

    QCOMPARE(paste(DICTATION), QString());

    QTRY_COMPARE_WITH_TIMEOUT(target.keys().size(), 1, WAIT_MS);
    QCOMPARE(_clipboard_text(), newer);
}

void TstWaylandDesktopInput::held_modifiers_still_give_plain_paste_data() {
    QTest::addColumn<QStringList>("held");
    QTest::newRow("ctrl and shift of the chord still held") << QStringList{"ctrl", "shift"};
    QTest::newRow("alt held") << QStringList{"alt"};
    QTest::newRow("super held") << QStringList{"super"};
}

// The person may still hold keys of their own chord when the paste comes.
void TstWaylandDesktopInput::held_modifiers_still_give_plain_paste() {
    QFETCH(QStringList, held);
    QVERIFY(copy_text(QStringLiteral("PREV")));
    PasteTarget target;
    QVERIFY(target.wait_ready());
    // The desktop's keyboard, holding the keys until the cleanup lets go of them.
    keyboard_ = std::make_unique<QProcess>();
    QProcess* keys = keyboard_.get();
    keys->start(qEnvironmentVariable("ONDEL_WL_KEYS"), {"-"});
    QByteArray said;
    for (const QString& key : held) {
        held_keys_ << key;
        keys->write(("press " + key + "\n").toUtf8());
        QTRY_VERIFY_WITH_TIMEOUT(
            (said += keys->readAllStandardError()).contains(("done: press " + key).toUtf8()), WAIT_MS);
    }

    QCOMPARE(paste(DICTATION), QString());

    QTRY_COMPARE_WITH_TIMEOUT(target.text(), DICTATION, WAIT_MS);
    const QList<QJsonObject> pressed = target.keys();
    QVERIFY(!pressed.isEmpty());
    QCOMPARE(pressed.last().value("modifiers").toArray(), QJsonArray{"ctrl"});
    QCOMPARE(_clipboard_text(), QStringLiteral("PREV"));
}

void TstWaylandDesktopInput::without_keys_the_person_is_told_to_paste_data() {
    QTest::addColumn<WaylandProtocols>("protocols");
    // GNOME: the text goes on the clipboard through the program's focused window.
    QTest::newRow("neither keys nor clipboard control") << WaylandProtocols{false, false, false};
    QTest::newRow("clipboard control without keys") << WaylandProtocols{true, false, false};
}

void TstWaylandDesktopInput::without_keys_the_person_is_told_to_paste() {
    QFETCH(WaylandProtocols, protocols);
    QVERIFY(copy_text(QStringLiteral("PREV")));
    // The program's popup, just clicked: the text goes on the clipboard through it.
    QLineEdit own;
    _focus_after_a_key(own);
    if (QTest::currentTestFailed())
        return;

    WaylandDesktopInput program(QString(), protocols);
    QVERIFY(!program.keys_reach_focused_window());
    QString message;
    try {
        type_at_cursor(DICTATION, program);
    } catch (const UserError& e) {
        message = user_message(e);
    }

    QCOMPARE(message, QStringLiteral("이 데스크톱에서는 자동으로 붙여넣을 수 없습니다. 텍스트가 클립보드에 "
                                     "있으니 Ctrl+V로 직접 붙여넣어 주세요."));
    QTRY_VERIFY_WITH_TIMEOUT(_clipboard_text() == DICTATION, WAIT_MS);
    QVERIFY(_clipboard_types().contains("x-kde-passwordManagerHint"));
    QCOMPARE(own.text(), QStringLiteral("x")); // no chord came
}

void TstWaylandDesktopInput::detached_holder_keeps_the_restored_text_data() {
    QTest::addColumn<QString>("previous");
    QTest::addColumn<bool>("copied_after");

    QTest::newRow("short text") << QStringLiteral("사용자의 글 ✂️👩‍💻\n둘째 줄 🇰🇷")
                                << false;
    QTest::newRow("large text") << QStringLiteral("가나다 abc 😀 라마\n").repeated(30000) << false;
    QTest::newRow("clipboard no longer the program's: no holder") << QStringLiteral("사용자의 글") << true;
}

void TstWaylandDesktopInput::detached_holder_keeps_the_restored_text() {
    QFETCH(QString, previous);
    QFETCH(bool, copied_after);
    QVERIFY(QFileInfo::exists(built_program()));
    QCOMPARE(holder_pids(HOLD_OPTION), QList<qint64>());
    QVERIFY(copy_text(previous));
    PasteTarget target;
    QVERIFY(target.wait_ready());
    const QString newer = QStringLiteral("나중에 복사한 글");

    bool result;
    {
        // The program's desktop, ended here as at the program's exit.
        WaylandDesktopInput program(built_program());
        type_at_cursor(DICTATION, program);
        QTRY_COMPARE_WITH_TIMEOUT(target.text(), DICTATION, WAIT_MS);
        QVERIFY(_clipboard_text() == previous); // restored: served by the program now
        if (copied_after)
            QVERIFY(copy_text(newer));
        result = program.hand_over_clipboard(HAND_OVER_TIMEOUT);
    }

    QCOMPARE(result, !copied_after);
    QVERIFY(_clipboard_text() == (copied_after ? newer : previous));
    const QList<qint64> holders = holder_pids(HOLD_OPTION);
    if (copied_after) {
        QCOMPARE(holders, QList<qint64>());
        return;
    }
    QCOMPARE(holders.size(), 1);
    const qint64 holder = holders.first();
    // Detached: not this process's child, in a session of its own, and no output pipe of ours open.
    QVERIFY(proc_stat_field(holder, 1).toLongLong() != getpid());
    QVERIFY(proc_stat_field(holder, 3).toLongLong() != getsid(0));
    for (int fd : {1, 2})
        QCOMPARE(QFileInfo(QStringLiteral("/proc/%1/fd/%2").arg(holder).arg(fd)).symLinkTarget(),
                 QStringLiteral("/dev/null"));

    // Another program takes the clipboard: the holder has nothing left to do and ends.
    QVERIFY(copy_text(newer));
    QTRY_COMPARE_WITH_TIMEOUT(holder_pids(HOLD_OPTION), QList<qint64>(), WAIT_MS);
}

QTEST_MAIN(TstWaylandDesktopInput)
#include "tst_wayland_desktop_input.moc"
