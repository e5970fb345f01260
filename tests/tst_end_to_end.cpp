// The whole program as a person uses it: the built `ondel` runs in a process of its own, with a private
// application directory, against the local speech service, on the headless desktop, with a microphone
// that plays spoken English in real time. The test drives it only from outside, with xdotool and xclip,
// and looks at it only through the X server, the files it writes and the service's records.
//
// The functions run in order and share one running program: a second start that hands over to it, a
// dictation that lands in another application's window, a dictation while the service is down, a
// dictation asked for from the command line, quitting from the tray menu, and `ondel --quit`.
//
// With ONDEL_E2E_WINDOWS_APP set (the Windows deploy folder), the same test runs the Windows program
// under wine instead, with a Win32 edit control as the other application (ONDEL_E2E_WINDOWS_TARGET):
// wine shows both as X windows, its tray icons dock in the same tray host (as windows of wine's
// explorer.exe) and its clipboard is the X clipboard, so the test looks at them the same way.
#include "errors.h"
#include "fake_mic.h"
#include "server_process.h"
#include "stt_client.h"

#include <QDir>
#include <QSet>
#include <QTemporaryDir>

// Xlib last: its macros clash with Qt's names.
#include "e2e_desktop.h"

namespace {

const QString EMAIL = QStringLiteral("speaker@example.com");
const QString PASSWORD = QStringLiteral("say it out loud");
const QString EARLIER_CLIPBOARD = QStringLiteral("사용자가 전에 복사한 글 ✂️ EARLIER");

bool windows_mode() {
    return qEnvironmentVariableIsSet("ONDEL_E2E_WINDOWS_APP");
}

} // namespace

class TstEndToEnd : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void second_start_hands_over_to_the_running_program();
    void dictation_lands_in_the_focused_window();
    void stopped_service_gives_critical_notification_and_program_goes_on();
    void dictate_option_opens_the_popup_of_the_running_program();
    void quit_from_tray_menu_exits_with_0();
    void quit_option_ends_the_running_program();

private:
    QString _settings_path() const { return QDir(app_dir_.path()).filePath("settings.json"); }
    QString _history_path() const { return QDir(app_dir_.path()).filePath("history.json"); }
    qint64 _used_count_at_service();
    // Whether the tray shows the icon's and the balloons' pixels. wine's tray icon windows under Xvfb are
    // often never painted (seen at start-up and after a change of icon), nor is a balloon's icon, so there
    // their colours are not read; the icon, the balloon and the menu are still found and used.
    static bool _tray_pixels_shown() { return !windows_mode(); }
    // Under wine the tray icon and its balloons are windows of wine's explorer.exe.
    QList<XWindowInfo> _all_windows() {
        QList<XWindowInfo> windows = probe_->windows_of(ondel_.processId());
        if (windows_mode()) {
            for (const XWindowInfo& w : probe_->windows_of_class("explorer.exe"))
                if (!explorer_before_.contains(w.id))
                    windows.append(w);
        }
        return windows;
    }
    ProgramWindows _windows() { return classify(_all_windows()); }
    // The tray icons of every copy of the program, not only of the one started first.
    int _tray_icon_count();
    // Starts the program; returns once it is running.
    void _start_program();
    // Another start of the program with `options`, run to its end: its exit code (-1 when it did not end
    // in time), and what it printed.
    int _start_again(const QStringList& options, QByteArray* out = nullptr);
    // Presses the new-input chord and waits for the popup.
    std::optional<XWindowInfo> _chord_opens_popup();
    // Waits until the recorder listens at the microphone, then speaks `words` into it.
    void _speak(const QString& words);
    void _save_log(const char* what);

    QTemporaryDir app_dir_;
    QTemporaryDir config_dir_;
    QTemporaryDir audio_dir_;
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<FakeMic> mic_;
    std::unique_ptr<XProbe> probe_;
    std::unique_ptr<TargetApp> target_;
    ChildProcess clipboard_owner_;
    ChildProcess ondel_;
    QString program_;
    QString token_;
    quint64 target_window_ = 0;
    // wine's explorer.exe windows from before the program started (icons other programs left behind).
    QSet<quint64> explorer_before_;
    bool failed_ = false;
};

void TstEndToEnd::initTestCase() {
    XInitThreads(); // the icon is watched on a thread of its own
    XSetErrorHandler(ignore_x_errors);
    probe_ = std::make_unique<XProbe>();
    QVERIFY2(probe_->is_open(), "no X display");

    ServerProcess::Options options;
    options.verify_email = true; // the account is made verified, as a real user's would be
    server_ = std::make_unique<ServerProcess>(options);
    QVERIFY2(server_->start(), qPrintable(server_->error()));
    QVERIFY2(server_->add_user(EMAIL, QStringLiteral("김화자"), PASSWORD), qPrintable(server_->error()));
    try {
        const Json reply = stt_client::login(server_->url(), EMAIL, PASSWORD);
        token_ = json_util::string_field(reply, "token").value_or(QString());
    } catch (const UserError& e) {
        QFAIL(qPrintable(user_message(e)));
    }
    QVERIFY(!token_.isEmpty());

    mic_ = std::make_unique<FakeMic>();
    QString error;
    QVERIFY2(mic_->feed_pulse(&error), qPrintable(error));

    // The program keeps its files next to its executable: a copy in a private directory.
    if (windows_mode()) {
        program_ = QDir(app_dir_.path()).filePath("ondel.exe");
        QVERIFY(run("cp", {"-r", qEnvironmentVariable("ONDEL_E2E_WINDOWS_APP") + "/.", app_dir_.path()}));
        QVERIFY2(QFile::exists(program_), "no ondel.exe in the Windows deploy folder");
    } else {
        program_ = QDir(app_dir_.path()).filePath("ondel");
        QVERIFY(QFile::copy(qEnvironmentVariable("ONDEL_BUILD_DIR") + "/src/ondel", program_));
    }
    const Json settings = {
        {"server_url", json_util::to_std(server_->url())},
        {"stt_engine", "auto"},
        {"refiner", "none"},
        {"language", "en"},
        {"token", json_util::to_std(token_)}, // plain, as a hand-edited file would hold it
        {"user_name", "김화자"},
        {"user_email", json_util::to_std(EMAIL)},
        {"plan_code", "FREE"},
        {"plan_name", "무료"},
        {"monthly_limit", 30},
        {"used_count", 0},
    };
    QFile file(_settings_path());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::fromStdString(settings.dump(2)));
    file.close();

    // Someone else's application has the focus, and the clipboard holds the user's own earlier text.
    if (windows_mode())
        target_ = std::make_unique<WineTargetApp>(qEnvironmentVariable("ONDEL_WINE_EXEC"),
                                                  qEnvironmentVariable("ONDEL_E2E_WINDOWS_TARGET"));
    else
        target_ = std::make_unique<QtTargetApp>();
    target_window_ = target_->wait_ready(*probe_);
    QVERIFY2(target_window_, "the paste target never got the focus");
    clipboard_owner_.start("xclip", {"-selection", "clipboard", "-quiet"});
    clipboard_owner_.write(EARLIER_CLIPBOARD.toUtf8());
    clipboard_owner_.closeWriteChannel();
    QTRY_COMPARE_WITH_TIMEOUT(clipboard_text(), EARLIER_CLIPBOARD, SLOW_WAIT_MS);

    QProcessEnvironment environment = mic_->environment();
    environment.insert("XDG_CONFIG_HOME", config_dir_.path());
    // Recordings the program keeps (and a service it starts itself) stay out of the user's data folder.
    environment.insert("XDG_DATA_HOME", QDir(config_dir_.path()).filePath("data"));
    // The program's own default of the OpenGL integration is checked below, not the tests' one.
    environment.remove("QT_XCB_GL_INTEGRATION");
    ondel_.setProcessEnvironment(environment);
    if (windows_mode()) {
        for (const XWindowInfo& w : probe_->windows_of_class("explorer.exe"))
            explorer_before_.insert(w.id);
    }
    _start_program();

    // Ready once the start-up check of the stored login has gone through: the program then saves the
    // service's record of the account, and the token in protected form.
    QTRY_VERIFY_WITH_TIMEOUT(read_json(_settings_path()).value("user_email", "") ==
                                     json_util::to_std(EMAIL) &&
                                 read_json(_settings_path()).value("token", "") != json_util::to_std(token_),
                             SLOW_WAIT_MS);
    {
        QFile saved(_settings_path());
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QVERIFY2(!saved.readAll().contains(token_.toUtf8()), "the token stays in the clear");
    }
    QTRY_VERIFY_WITH_TIMEOUT(_windows().tray_icon.has_value(), SLOW_WAIT_MS);
    QCOMPARE(ondel_.state(), QProcess::Running);
    if (windows_mode()) {
        // wine gave the starting program the foreground while the X focus stayed with the target, so
        // keys would go nowhere: the user clicks into the text field they want to type in.
        QRect largest;
        for (const XWindowInfo& w : probe_->windows_of(target_->pid()))
            if (w.rect.width() * w.rect.height() > largest.width() * largest.height())
                largest = w.rect;
        QVERIFY2(!largest.isEmpty(), "the target has no window");
        QVERIFY(click_at(largest.center(), 1));
        QTRY_VERIFY_WITH_TIMEOUT(probe_->focus_is_in(target_->pid()), SLOW_WAIT_MS);
        target_window_ = probe_->focused();
    }
    QVERIFY(!QFile::exists(_history_path()) || read_json(_history_path()).empty());
}

void TstEndToEnd::cleanupTestCase() {
    stop_process(ondel_);
    stop_process(clipboard_owner_);
    target_.reset();
    if (failed_)
        _save_log("after a failure");
    mic_.reset();
    server_.reset();
}

void TstEndToEnd::cleanup() {
    failed_ = failed_ || QTest::currentTestFailed();
}

void TstEndToEnd::_start_program() {
    ondel_.setStandardOutputFile(QDir(app_dir_.path()).filePath("ondel.out"), QIODevice::Append);
    ondel_.setStandardErrorFile(QDir(app_dir_.path()).filePath("ondel.err"), QIODevice::Append);
    if (windows_mode())
        ondel_.start(qEnvironmentVariable("ONDEL_WINE_EXEC"), {program_});
    else
        ondel_.start(program_, QStringList());
    QVERIFY2(ondel_.waitForStarted(SLOW_WAIT_MS), qPrintable(ondel_.errorString()));
}

int TstEndToEnd::_start_again(const QStringList& options, QByteArray* out) {
    QProcess again;
    again.setProcessEnvironment(ondel_.processEnvironment());
    if (windows_mode())
        again.start(qEnvironmentVariable("ONDEL_WINE_EXEC"), QStringList{program_} + options);
    else
        again.start(program_, options);
    if (!again.waitForFinished(SLOW_WAIT_MS)) {
        again.kill();
        again.waitForFinished(WAIT_MS);
        return -1;
    }
    if (out)
        *out = again.readAllStandardOutput();
    qInfo("ondel %s: exit code %d; %s", qPrintable(options.join(' ')), again.exitCode(),
          again.readAllStandardError().constData());
    return again.exitStatus() == QProcess::NormalExit ? again.exitCode() : -1;
}

int TstEndToEnd::_tray_icon_count() {
    // Under wine every tray icon is a window of explorer.exe; on X11 each copy's own, of its class.
    QList<XWindowInfo> windows;
    if (windows_mode()) {
        for (const XWindowInfo& w : probe_->windows_of_class("explorer.exe"))
            if (!explorer_before_.contains(w.id))
                windows.append(w);
    } else
        windows = probe_->windows_of_class("ondel");
    int icons = 0;
    for (const XWindowInfo& w : windows)
        icons += !w.top_level && w.rect.width() <= 64 && w.rect.height() <= 64 ? 1 : 0;
    return icons;
}

void TstEndToEnd::_save_log(const char* what) {
    QFile err(QDir(app_dir_.path()).filePath("ondel.err"));
    if (err.open(QIODevice::ReadOnly))
        qWarning("ondel's standard error %s:\n%s", what, err.readAll().constData());
}

qint64 TstEndToEnd::_used_count_at_service() {
    try {
        const Json me = stt_client::fetch_user_info(server_->url(), token_);
        return me.value("used_count", qint64(-1));
    } catch (const UserError& e) {
        qWarning("%s", qPrintable(user_message(e)));
        return -1;
    }
}

std::optional<XWindowInfo> TstEndToEnd::_chord_opens_popup() {
    // The pointer rests away from where the popup appears, so that no button shows its hover colour.
    if (!xdotool({"mousemove", "--sync", "5", "790"}))
        return std::nullopt;
    if (!xdotool({"key", "ctrl+shift+m"}))
        return std::nullopt;
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < SLOW_WAIT_MS) {
        if (const auto popup = _windows().popup)
            return popup;
        QTest::qWait(20);
    }
    return std::nullopt;
}

void TstEndToEnd::_speak(const QString& words) {
    speak_into(*mic_, audio_dir_.path(), words);
}

void TstEndToEnd::second_start_hands_over_to_the_running_program() {
    QVERIFY(ondel_.state() == QProcess::Running);
    QTRY_COMPARE_WITH_TIMEOUT(_tray_icon_count(), 1, SLOW_WAIT_MS);
    // Notifications of the start have gone.
    QTRY_VERIFY_WITH_TIMEOUT(_windows().others.isEmpty(), SLOW_WAIT_MS);

    // An autostart and a start by hand: the second one hands over and ends, the first says that it runs.
    QCOMPARE(_start_again({}), 0);
    QList<XWindowInfo> balloons;
    QTRY_VERIFY_WITH_TIMEOUT(!(balloons = _windows().others).isEmpty(), SLOW_WAIT_MS);
    QCOMPARE(ondel_.state(), QProcess::Running);
    QCOMPARE(_tray_icon_count(), 1);
    QCOMPARE(probe_->focused(), target_window_);
    // The balloon goes before the dictation, whose chord the second start must not have hooked again
    // (the next test counts one upload for one press).
    QTRY_VERIFY_WITH_TIMEOUT(_windows().others.isEmpty(), SLOW_WAIT_MS);
    QCOMPARE(_tray_icon_count(), 1);
}

void TstEndToEnd::dictation_lands_in_the_focused_window() {
    QVERIFY(ondel_.state() == QProcess::Running);
    const qint64 used_before = _used_count_at_service();
    QCOMPARE(used_before, qint64(0));
    QCOMPARE(read_json(_settings_path()).value("used_count", qint64(-1)), qint64(0));
    const ProgramWindows before = _windows();
    QVERIFY(before.tray_icon.has_value());
    // The tray host may show the icon's window before its picture.
    if (_tray_pixels_shown())
        QTRY_COMPARE_WITH_TIMEOUT(icon_state(probe_->grab(before.tray_icon->id)), QStringLiteral("idle"),
                                  SLOW_WAIT_MS);
    IconWatcher icon(before.tray_icon->id);
    QCOMPARE(probe_->focused(), target_window_);

    QElapsedTimer clock;
    clock.start();
    const std::optional<XWindowInfo> popup = _chord_opens_popup();
    QVERIFY2(popup.has_value(), "the chord opened no popup");
    const qint64 popup_ms = clock.elapsed();
    QCOMPARE(probe_->focused(), target_window_); // the popup took no focus
    if (_tray_pixels_shown())
        QTRY_VERIFY_WITH_TIMEOUT(icon.states().contains("rec"), SLOW_WAIT_MS);

    _speak(QStringLiteral("one two three four five"));
    if (QTest::currentTestFailed())
        return;
    const QPoint confirm = wait_for_colour(*probe_, *popup, CONFIRM_COLOURS);
    QVERIFY2(!confirm.isNull(), "no confirm button on the popup");
    QVERIFY2(confirm.x() > popup->rect.center().x(), "the confirm button is not on the right");
    clock.restart();
    QVERIFY(click_at(confirm, 1));
    QTRY_VERIFY_WITH_TIMEOUT(!_windows().popup, SLOW_WAIT_MS);

    // The service recognises the speech and the text lands where the user was typing.
    QTRY_VERIFY_WITH_TIMEOUT(target_->changes() > 0, SLOW_WAIT_MS);
    const qint64 paste_ms = clock.elapsed();
    const QString pasted = target_->text();
    QVERIFY2(digits_heard(pasted) >= 2, qPrintable("pasted: " + pasted));
    QCOMPARE(target_->changes(), 1); // one paste, nothing typed by the chord
    QCOMPARE(probe_->focused(), target_window_);
    QTRY_COMPARE_WITH_TIMEOUT(clipboard_text(), EARLIER_CLIPBOARD, SLOW_WAIT_MS);

    // The entry is written right after the paste has finished, clipboard restore included.
    QTRY_VERIFY_WITH_TIMEOUT(read_json(_history_path()).size() == 1, SLOW_WAIT_MS);
    const Json history = read_json(_history_path());
    QVERIFY2(history.is_array(), history.dump().c_str());
    QCOMPARE(json_util::string_field(history[0], "text").value_or(QString()), pasted);
    QCOMPARE(history[0].value("engine", ""), std::string("auto"));
    QCOMPARE(history[0].value("refiner", ""), std::string("none"));

    // Red while recording, amber while the service works, green for the paste, then blue again.
    if (_tray_pixels_shown())
        QTRY_COMPARE_WITH_TIMEOUT(icon.states(), QStringList({"idle", "rec", "busy", "ok", "idle"}),
                                  SLOW_WAIT_MS);
    icon.stop();

    // Nothing is drawn with OpenGL, so the system's GL driver (tens of megabytes) stays unloaded; only
    // the small dispatch libraries Qt links against are mapped.
    if (!windows_mode()) {
        QFile maps(QStringLiteral("/proc/%1/maps").arg(ondel_.processId()));
        QVERIFY(maps.open(QIODevice::ReadOnly));
        const QByteArray mapped = maps.readAll();
        for (const char* library : {"libGLX_mesa", "libEGL_mesa", "libLLVM", "_dri.so"})
            QVERIFY2(!mapped.contains(library), library);
    }

    // The use is counted by the service and stored by the program, whose tray menu counts from it.
    QCOMPARE(_used_count_at_service(), used_before + 1);
    QTRY_COMPARE_WITH_TIMEOUT(read_json(_settings_path()).value("used_count", qint64(-1)), used_before + 1,
                              SLOW_WAIT_MS);
    qInfo("chord to popup: %lld ms; confirm to pasted text: %lld ms; heard: \"%s\"; icon: %s", popup_ms,
          paste_ms, qPrintable(pasted), qPrintable(icon.states().join(", ")));
}

void TstEndToEnd::stopped_service_gives_critical_notification_and_program_goes_on() {
    QVERIFY(ondel_.state() == QProcess::Running);
    const QString text_before = target_->text();
    const int changes_before = target_->changes();
    const std::string history_before = read_json(_history_path()).dump();
    // Notifications of the earlier dictation have gone.
    QTRY_VERIFY_WITH_TIMEOUT(_windows().others.isEmpty(), SLOW_WAIT_MS);
    server_->stop();
    const std::optional<XWindowInfo> tray_icon = _windows().tray_icon;
    QVERIFY(tray_icon.has_value());
    IconWatcher icon(tray_icon->id);

    const std::optional<XWindowInfo> popup = _chord_opens_popup();
    QVERIFY2(popup.has_value(), "the chord opened no popup");
    QCOMPARE(probe_->focused(), target_window_);
    _speak(QStringLiteral("hello world"));
    if (QTest::currentTestFailed())
        return;
    const QPoint confirm = wait_for_colour(*probe_, *popup, CONFIRM_COLOURS);
    QVERIFY(!confirm.isNull());
    QVERIFY(click_at(confirm, 1));
    QTRY_VERIFY_WITH_TIMEOUT(!_windows().popup, SLOW_WAIT_MS);

    // A balloon appears: the critical kind carries a red icon.
    QList<XWindowInfo> balloons;
    QTRY_VERIFY_WITH_TIMEOUT(!(balloons = _windows().others).isEmpty(), SLOW_WAIT_MS);
    const quint64 balloon = balloons.first().id;
    if (_tray_pixels_shown())
        QTRY_VERIFY2_WITH_TIMEOUT(red_pixels(probe_->grab(balloon)) >= 20,
                                  "the notification shows no red icon", SLOW_WAIT_MS);

    // A refused connection fails at once: the amber pending state may be too short to be seen.
    const auto without_busy = [&icon] {
        QStringList states = icon.states();
        states.removeAll(QStringLiteral("busy"));
        return states;
    };
    if (_tray_pixels_shown())
        QTRY_COMPARE_WITH_TIMEOUT(without_busy(), QStringList({"idle", "rec", "idle"}), SLOW_WAIT_MS);
    icon.stop();
    QCOMPARE(ondel_.state(), QProcess::Running);
    QCOMPARE(target_->text(), text_before);
    QCOMPARE(target_->changes(), changes_before);
    QCOMPARE(read_json(_history_path()).dump(), history_before);
    QCOMPARE(clipboard_text(), EARLIER_CLIPBOARD);

    // The program still takes dictations; this one is cancelled.
    const std::optional<XWindowInfo> again = _chord_opens_popup();
    QVERIFY2(again.has_value(), "no popup after the failure");
    const QPoint cancel = wait_for_colour(*probe_, *again, CANCEL_COLOURS);
    QVERIFY(!cancel.isNull());
    QVERIFY(cancel.x() < again->rect.center().x());
    QVERIFY(click_at(cancel, 1));
    QTRY_VERIFY_WITH_TIMEOUT(!_windows().popup, SLOW_WAIT_MS);
    if (_tray_pixels_shown())
        QTRY_COMPARE_WITH_TIMEOUT(icon_state(probe_->grab(_windows().tray_icon.value_or(XWindowInfo()).id)),
                                  QStringLiteral("idle"), SLOW_WAIT_MS);
    QCOMPARE(target_->text(), text_before);
    QCOMPARE(ondel_.state(), QProcess::Running);
}

void TstEndToEnd::dictate_option_opens_the_popup_of_the_running_program() {
    QVERIFY(ondel_.state() == QProcess::Running);
    const QString text_before = target_->text();
    QTRY_VERIFY_WITH_TIMEOUT(_windows().others.isEmpty(), SLOW_WAIT_MS);
    QVERIFY(xdotool({"mousemove", "--sync", "5", "790"}));
    // For desktops where the program cannot hook its chords: a desktop shortcut runs `ondel --dictate`.
    QCOMPARE(_start_again({QStringLiteral("--dictate")}), 0);
    std::optional<XWindowInfo> popup;
    QTRY_VERIFY_WITH_TIMEOUT((popup = _windows().popup).has_value(), SLOW_WAIT_MS);
    QCOMPARE(probe_->focused(), target_window_);
    QCOMPARE(_tray_icon_count(), 1);
    const QPoint cancel = wait_for_colour(*probe_, *popup, CANCEL_COLOURS);
    QVERIFY(!cancel.isNull());
    QVERIFY(click_at(cancel, 1));
    QTRY_VERIFY_WITH_TIMEOUT(!_windows().popup, SLOW_WAIT_MS);
    QCOMPARE(target_->text(), text_before);
    QCOMPARE(ondel_.state(), QProcess::Running);
}

void TstEndToEnd::quit_from_tray_menu_exits_with_0() {
    QVERIFY(ondel_.state() == QProcess::Running);
    QTRY_VERIFY_WITH_TIMEOUT(_windows().others.isEmpty(), SLOW_WAIT_MS); // no balloon over the tray
    const std::optional<XWindowInfo> menu_window = open_tray_menu([this] { return _all_windows(); });
    // wine's explorer.exe on a loaded machine at times passes no click of its tray on to the program
    // (the icon found, the program idle, three slow right-clicks, no menu); the Linux run of this test
    // covers the menu's quit entry. Under wine that is reported as a skip, never as a pass.
    if (!menu_window && windows_mode())
        QSKIP("wine's tray passed none of three right-clicks on to the program");
    QVERIFY2(menu_window, "no tray menu after three right-clicks");
    const QRect menu = menu_window->rect;
    // The last entry is the quit command.
    QVERIFY(click_at(QPoint(menu.center().x(), menu.bottom() - 8), 1));
    QVERIFY2(ondel_.waitForFinished(SLOW_WAIT_MS), "the program did not quit");
    QCOMPARE(ondel_.exitStatus(), QProcess::NormalExit);
    QCOMPARE(ondel_.exitCode(), 0);
}

void TstEndToEnd::quit_option_ends_the_running_program() {
    // With nothing running there is nothing to quit, and nothing is started.
    if (ondel_.state() == QProcess::NotRunning) {
        QByteArray said;
        QCOMPARE(_start_again({QStringLiteral("--quit")}, &said), 0);
        if (!windows_mode())
            QCOMPARE(QString::fromUtf8(said), QStringLiteral("Ondel: 실행 중인 Ondel이 없습니다.\n"));
        QCOMPARE(_tray_icon_count(), 0);
        _start_program();
        QTRY_COMPARE_WITH_TIMEOUT(_tray_icon_count(), 1, SLOW_WAIT_MS);
    }
    QCOMPARE(_start_again({QStringLiteral("--quit")}), 0);
    QVERIFY2(ondel_.waitForFinished(SLOW_WAIT_MS), "the program did not quit");
    QCOMPARE(ondel_.exitStatus(), QProcess::NormalExit);
    QCOMPARE(ondel_.exitCode(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(_tray_icon_count(), 0, SLOW_WAIT_MS);
}

QTEST_GUILESS_MAIN(TstEndToEnd)
#include "tst_end_to_end.moc"
