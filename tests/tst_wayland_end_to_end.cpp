// The whole program on a Wayland desktop (headless sway, or KWin) as a person there uses it: the built
// `ondel` runs natively on Wayland in a process of its own, with a private application directory,
// against the local speech service, with a microphone that plays spoken English. sway has no
// global-shortcut service, so there the user's sway configuration binds the chord to `ondel --dictate`,
// as the settings dialog tells them to; on KDE the program registers its chord with the desktop portal.
// The test drives the program only from outside (the desktop's keyboard and mouse, sway's commands) and
// looks at it only through the desktop, the screen, the clipboard, the tray host, the other
// application's own report, the files it writes and the service's records.
#include "errors.h"
#include "paste_target_client.h"
#include "server_process.h"
#include "stt_client.h"
#include "wayland_desktop.h"

#include <QDir>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTemporaryDir>

namespace {

const QString EMAIL = QStringLiteral("speaker@example.com");
const QString PASSWORD = QStringLiteral("say it out loud");
const QString EARLIER_CLIPBOARD = QStringLiteral("사용자가 전에 복사한 글 ✂️ EARLIER");
const QRgb POPUP_BACKGROUND = qRgb(0x1e, 0x29, 0x3b);
const QRgb CONFIRM_BUTTON = qRgb(0x16, 0xa3, 0x4a);

} // namespace

class TstWaylandEndToEnd : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void dictation_by_binding_lands_in_the_focused_window();

private:
    QString _settings_path() const { return QDir(app_dir_.path()).filePath("settings.json"); }
    QString _history_path() const { return QDir(app_dir_.path()).filePath("history.json"); }
    // The popup's area on the screen: its background colour's extent in the lower half; empty when
    // it is not shown.
    QRect _popup_area(const QImage& screen) const;
    // Waits until the popup is shown (its area) or gone (an empty area); nothing when that did not
    // happen in time. Each look takes a screenshot, too slow for QTRY's doubled wait on failure.
    std::optional<QRect> _wait_for_popup(bool shown) const;
    bool _program_in_tray() const;
    static bool _on_sway() { return !qEnvironmentVariableIsEmpty("SWAYSOCK"); }
    void _verify_target_kept_focus();
    void _save_log();

    QTemporaryDir app_dir_;
    QTemporaryDir config_dir_;
    QTemporaryDir audio_dir_;
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<FakeMic> mic_;
    std::unique_ptr<PasteTarget> target_;
    QProcess ondel_;
    QString program_;
    QString token_;
    qint64 target_pid_ = 0;
};

void TstWaylandEndToEnd::initTestCase() {
    const auto log_on_failure = qScopeGuard([this] {
        if (QTest::currentTestFailed())
            _save_log();
    });
    QVERIFY2(!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"), "not on a Wayland desktop");
    ServerProcess::Options options;
    options.verify_email = true;
    server_ = std::make_unique<ServerProcess>(options);
    QVERIFY2(server_->start(), qPrintable(server_->error()));
    QVERIFY2(server_->add_user(EMAIL, QStringLiteral("김화자"), PASSWORD), qPrintable(server_->error()));
    try {
        token_ = json_util::string_field(stt_client::login(server_->url(), EMAIL, PASSWORD), "token")
                     .value_or(QString());
    } catch (const UserError& e) {
        QFAIL(qPrintable(user_message(e)));
    }
    QVERIFY(!token_.isEmpty());

    mic_ = std::make_unique<FakeMic>();
    QString error;
    QVERIFY2(mic_->feed_pulse(&error), qPrintable(error));

    program_ = QDir(app_dir_.path()).filePath("ondel");
    QVERIFY(QFile::copy(qEnvironmentVariable("ONDEL_BUILD_DIR") + "/src/ondel", program_));
    const Json settings = {
        {"server_url", json_util::to_std(server_->url())},
        {"stt_engine", "auto"},
        {"refiner", "none"},
        {"language", "en"},
        {"token", json_util::to_std(token_)},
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

    // A native Wayland text window has the focus, and the clipboard holds the user's own earlier text.
    target_ = std::make_unique<PasteTarget>();
    QVERIFY2(target_->wait_ready(SLOW_WAIT_MS), "the paste target never got the focus");
    if (_on_sway()) {
        const std::optional<qint64> focused = wayland_desktop::focused_pid();
        QVERIFY(focused.has_value());
        target_pid_ = *focused;
        // What the settings dialog tells a sway user to add to their configuration.
        QVERIFY(wayland_desktop::sway("bindsym --no-repeat Ctrl+Shift+m exec '" + program_ + "' --dictate"));
    }
    QVERIFY(run(QStringLiteral("wl-copy"), {EARLIER_CLIPBOARD}));
    QTRY_COMPARE_WITH_TIMEOUT(wayland_desktop::clipboard_text().value_or(QString()), EARLIER_CLIPBOARD,
                              WAIT_MS);

    QProcessEnvironment environment = mic_->environment();
    environment.insert("XDG_CONFIG_HOME", config_dir_.path());
    environment.insert("XDG_DATA_HOME", QDir(config_dir_.path()).filePath("data"));
    // The microphone's sound server is named by PULSE_SERVER; the session's runtime folder holds the
    // desktop's socket.
    environment.insert("XDG_RUNTIME_DIR", qEnvironmentVariable("XDG_RUNTIME_DIR"));
    // As a session's own environment has it: the program picks the Wayland platform by itself.
    environment.remove("QT_QPA_PLATFORM");
    ondel_.setProcessEnvironment(environment);
    ondel_.setStandardOutputFile(QDir(app_dir_.path()).filePath("ondel.out"));
    ondel_.setStandardErrorFile(QDir(app_dir_.path()).filePath("ondel.err"));
    ondel_.start(program_, QStringList());
    QVERIFY2(ondel_.waitForStarted(SLOW_WAIT_MS), qPrintable(ondel_.errorString()));

    QTRY_VERIFY_WITH_TIMEOUT(read_json(_settings_path()).value("token", "") != json_util::to_std(token_),
                             SLOW_WAIT_MS);
    QTRY_VERIFY_WITH_TIMEOUT(_program_in_tray(), SLOW_WAIT_MS);
    _verify_target_kept_focus();
}

void TstWaylandEndToEnd::_verify_target_kept_focus() {
    // KWin 5.27 drops the user's window's active look when a surface of the overlay layer is clicked,
    // though the keyboard stays with it; sway keeps both. What counts everywhere is where keys go.
    if (_on_sway()) {
        QCOMPARE(target_->deactivations(), 0);
        QCOMPARE(wayland_desktop::focused_pid(), std::optional<qint64>(target_pid_));
    }
}

void TstWaylandEndToEnd::cleanupTestCase() {
    if (ondel_.state() != QProcess::NotRunning) {
        QProcess quit;
        quit.setProcessEnvironment(ondel_.processEnvironment());
        quit.start(program_, {QStringLiteral("--quit")});
        quit.waitForFinished(WAIT_MS);
        if (!ondel_.waitForFinished(WAIT_MS))
            stop_process(ondel_);
    }
    target_.reset();
    mic_.reset();
    server_.reset();
}

QRect TstWaylandEndToEnd::_popup_area(const QImage& screen) const {
    QRect area;
    for (int y = screen.height() / 2; y < screen.height(); y += 2)
        for (int x = 0; x < screen.width(); x += 2) {
            const QRgb pixel = screen.pixel(x, y);
            if (qAbs(qRed(pixel) - qRed(POPUP_BACKGROUND)) <= 4 &&
                qAbs(qGreen(pixel) - qGreen(POPUP_BACKGROUND)) <= 4 &&
                qAbs(qBlue(pixel) - qBlue(POPUP_BACKGROUND)) <= 4)
                area |= QRect(x, y, 1, 1);
        }
    return area.width() >= 200 && area.height() >= 100 ? area : QRect();
}

std::optional<QRect> TstWaylandEndToEnd::_wait_for_popup(bool shown) const {
    QElapsedTimer waited;
    waited.start();
    do {
        const QRect area = _popup_area(wayland_desktop::screenshot());
        if (area.isEmpty() != shown)
            return area;
        QTest::qWait(100);
    } while (waited.elapsed() < WAIT_MS);
    return std::nullopt;
}

bool TstWaylandEndToEnd::_program_in_tray() const {
    const QString pid = QString::number(ondel_.processId());
    for (const QString& item : wayland_desktop::tray_items())
        if (item.contains("-" + pid + "-"))
            return true;
    return false;
}

void TstWaylandEndToEnd::_save_log() {
    for (const char* name : {"ondel.out", "ondel.err"}) {
        QFile log(QDir(app_dir_.path()).filePath(name));
        if (log.open(QIODevice::ReadOnly))
            qWarning("%s:\n%s", name, log.readAll().constData());
    }
}

void TstWaylandEndToEnd::dictation_by_binding_lands_in_the_focused_window() {
    const auto log_on_failure = qScopeGuard([this] {
        if (QTest::currentTestFailed())
            _save_log();
    });
    QVERIFY(ondel_.state() == QProcess::Running);
    QCOMPARE(target_->changes(), 0);

    // The chord: sway runs `ondel --dictate`, which hands the dictation to the running program; KDE's
    // portal tells the program itself.
    QVERIFY(wayland_desktop::input({QStringLiteral("chord ctrl+shift+m")}));
    const std::optional<QRect> shown = _wait_for_popup(true);
    QVERIFY2(shown.has_value(), "the chord opened no popup");
    const QRect popup = *shown;
    // Over the bottom middle of the screen, and the user's window kept the keyboard.
    QVERIFY2(qAbs(popup.center().x() - 640) <= 40,
             qPrintable(QStringLiteral("popup at %1,%2").arg(popup.center().x()).arg(popup.center().y())));
    QCOMPARE(target_->deactivations(), 0); // the popup took no focus, nor its look, on either desktop
    _verify_target_kept_focus();
    if (QTest::currentTestFailed())
        return;

    speak_into(*mic_, audio_dir_.path(), QStringLiteral("one two three four five"));
    if (QTest::currentTestFailed())
        return;
    const QPoint confirm = wayland_desktop::find_colour(wayland_desktop::screenshot(), CONFIRM_BUTTON, popup);
    QVERIFY2(!confirm.isNull(), "no confirm button on the popup");
    QVERIFY(wayland_desktop::input({QStringLiteral("click %1 %2").arg(confirm.x()).arg(confirm.y())}));
    QVERIFY2(_wait_for_popup(false).has_value(), "the popup stayed after the confirm button");

    // The text lands whole where the user was typing, in one paste; nothing of the chord reached the
    // window, the focus never moved and the user's clipboard is back.
    QTRY_VERIFY_WITH_TIMEOUT(digits_heard(target_->text()) >= 2, SLOW_WAIT_MS);
    // The history entry is written after the paste has ended; the window then holds exactly the text of
    // one Ctrl+V (a Qt editor on KWin may report one paste as two changes of its text).
    QTRY_VERIFY_WITH_TIMEOUT(read_json(_history_path()).size() == 1, SLOW_WAIT_MS);
    const QString pasted = json_util::string_field(read_json(_history_path())[0], "text").value_or(QString());
    QCOMPARE(target_->text(), pasted);
    QCOMPARE(target_->keys().size(), 1);
    _verify_target_kept_focus();
    // The user goes on typing where they were.
    QVERIFY(wayland_desktop::input({QStringLiteral("type x")}));
    QTRY_COMPARE_WITH_TIMEOUT(target_->text(), pasted + "x", WAIT_MS);
    QTRY_COMPARE_WITH_TIMEOUT(wayland_desktop::clipboard_text().value_or(QString()), EARLIER_CLIPBOARD,
                              WAIT_MS);

    qInfo("heard: \"%s\"", qPrintable(pasted));
}

QTEST_GUILESS_MAIN(TstWaylandEndToEnd)
#include "tst_wayland_end_to_end.moc"
