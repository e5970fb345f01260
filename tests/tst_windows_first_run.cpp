// A new Windows user's first session, under wine: a clean prefix, the installer run silently, and the
// installed program started with nothing serving its address. The program must start the speech service
// it ships, let the user register and log in through its dialog, take a dictation of spoken English
// digits into another application (a Win32 edit control), leave no service behind when it quits, and
// find the account again on the next start. The test drives everything from outside (xdotool, the X
// server, the fake PulseAudio microphone) and starts no service of its own.
//
// The one thing set before the first start is the settings file: English (the service shipped
// recognises English out of the box) and a free port on this machine (the tests must not depend on
// the default port being free here).
//
// Environment: ONDEL_INSTALLER (ondel-<version>-setup.exe), ONDEL_E2E_WINDOWS_TARGET (the edit control's
// .exe), ONDEL_BUILD_DIR (the Linux build, for espeak's speech helpers).
#include "errors.h"
#include "fake_mic.h"
#include "service_account.h"
#include "stt_client.h"

#include <QDir>
#include <QElapsedTimer>
#include <QSet>
#include <QTemporaryDir>

#include <csignal>

// Xlib last: its macros clash with Qt's names.
#include "e2e_desktop.h"

namespace {

const QString EMAIL = QStringLiteral("first.user@example.com");
const QString PASSWORD = QStringLiteral("my first password");
const QString WINE = QStringLiteral("/usr/lib/wine/wine64");

// The login dialog is 400 pixels wide (and at least 480 high); the popup is 520×220.
bool is_login_dialog(const XWindowInfo& w) {
    return w.rect.width() == 400 && w.rect.height() >= 480;
}

} // namespace

class TstWindowsFirstRun : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void first_start_serves_registration_and_login();
    void dictation_lands_in_another_application();
    void quit_leaves_no_service_running();
    void next_start_finds_the_account();

private:
    QProcessEnvironment _wine_environment() const;
    bool _wine(const QStringList& args, QByteArray* out = nullptr);
    void _wineserver(const QString& option);
    void _start_program();
    // The ondel-server.exe processes running in this test's prefix (Linux process ids).
    QList<qint64> _services();
    QList<XWindowInfo> _program_windows();
    std::optional<XWindowInfo> _login_dialog();
    void _type(const QString& text);
    void _keys(const QStringList& keys);

    std::unique_ptr<XProbe> probe_;
    std::unique_ptr<FakeMic> mic_;
    QTemporaryDir prefix_;
    QTemporaryDir audio_dir_;
    QString install_dir_;
    QString url_;
    ChildProcess ondel_;
    std::unique_ptr<WineTargetApp> target_;
    // wine's explorer.exe windows from before the program started.
    QSet<quint64> explorer_before_;
};

QProcessEnvironment TstWindowsFirstRun::_wine_environment() const {
    // What a user's machine has: no paths into the build's SDK.
    QProcessEnvironment environment = mic_ ? mic_->environment() : QProcessEnvironment::systemEnvironment();
    for (const char* name : {"QT_PLUGIN_PATH", "WINEPATH", "ONDEL_WINSDK_DIR", "ONDEL_MINGW_DLL_DIRS"})
        environment.remove(QString::fromLatin1(name));
    environment.insert("WINEPREFIX", prefix_.path());
    environment.insert("WINEDEBUG", "-all");
    environment.insert("WINEDLLOVERRIDES", "winemenubuilder.exe=d;mscoree=d;mshtml=d");
    return environment;
}

bool TstWindowsFirstRun::_wine(const QStringList& args, QByteArray* out) {
    QProcess p;
    p.setProcessEnvironment(_wine_environment());
    p.start(WINE, args);
    if (!p.waitForFinished(SLOW_WAIT_MS * 3)) {
        p.kill();
        p.waitForFinished(5000);
        return false;
    }
    if (out)
        *out = p.readAllStandardOutput();
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

void TstWindowsFirstRun::_wineserver(const QString& option) {
    QProcess p;
    p.setProcessEnvironment(_wine_environment());
    p.start(QStringLiteral("/usr/lib/wine/wineserver"), {option});
    if (!p.waitForFinished(SLOW_WAIT_MS))
        p.kill();
}

void TstWindowsFirstRun::initTestCase() {
    XInitThreads();
    XSetErrorHandler(ignore_x_errors);
    probe_ = std::make_unique<XProbe>();
    QVERIFY2(probe_->is_open(), "no X display");
    QVERIFY(prefix_.isValid());
    const QString installer = qEnvironmentVariable("ONDEL_INSTALLER");
    QVERIFY2(QFile::exists(installer), qPrintable("no installer at " + installer));

    mic_ = std::make_unique<FakeMic>();
    QString error;
    QVERIFY2(mic_->feed_pulse(&error), qPrintable(error));

    // A clean prefix, then the installer as a user runs it (silently, to its default folder).
    QVERIFY(_wine({"wineboot", "-i"}));
    _wineserver("-w");
    QVERIFY2(_wine({installer, "/S"}), "the installer failed");
    _wineserver("-w"); // the installer's own processes have ended
    QByteArray local_app_data;
    QVERIFY(_wine({"cmd", "/c", "echo", "%LOCALAPPDATA%"}, &local_app_data));
    QByteArray unix_path;
    QVERIFY(_wine({"winepath", "-u", QString::fromLocal8Bit(local_app_data).trimmed()}, &unix_path));
    install_dir_ = QDir(QString::fromLocal8Bit(unix_path).trimmed()).filePath("Programs/Ondel");
    for (const char* file : {"ondel.exe", "ondel-server.exe"})
        QVERIFY2(QFile::exists(QDir(install_dir_).filePath(file)), file);

    const int port = free_loopback_port();
    QVERIFY(port > 0);
    url_ = QStringLiteral("http://127.0.0.1:%1").arg(port);
    QVERIFY2(!service_answers(url_), "something already answers on the chosen port");
    QFile settings(QDir(install_dir_).filePath("settings.json"));
    QVERIFY(settings.open(QIODevice::WriteOnly));
    settings.write(
        QByteArray::fromStdString(Json{{"server_url", json_util::to_std(url_)}, {"language", "en"}}.dump(2)));
}

void TstWindowsFirstRun::cleanupTestCase() {
    stop_process(ondel_);
    target_.reset();
    _wineserver("-k");
    mic_.reset();
}

void TstWindowsFirstRun::_start_program() {
    explorer_before_.clear();
    for (const XWindowInfo& w : probe_->windows_of_class("explorer.exe"))
        explorer_before_.insert(w.id);
    ondel_.setProcessEnvironment(_wine_environment());
    ondel_.setStandardOutputFile(QDir(prefix_.path()).filePath("ondel.out"), QIODevice::Append);
    ondel_.setStandardErrorFile(QDir(prefix_.path()).filePath("ondel.err"), QIODevice::Append);
    ondel_.start(WINE, {QDir(install_dir_).filePath("ondel.exe")});
    QVERIFY2(ondel_.waitForStarted(SLOW_WAIT_MS), qPrintable(ondel_.errorString()));
}

QList<qint64> TstWindowsFirstRun::_services() {
    QList<qint64> found;
    const QByteArray prefix = "WINEPREFIX=" + prefix_.path().toLocal8Bit();
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        QFile cmdline("/proc/" + entry + "/cmdline");
        QFile environ("/proc/" + entry + "/environ");
        if (!cmdline.open(QIODevice::ReadOnly) || !environ.open(QIODevice::ReadOnly))
            continue;
        if (cmdline.readAll().toLower().contains("ondel-server.exe") &&
            environ.readAll().split('\0').contains(prefix))
            found << pid;
    }
    return found;
}

QList<XWindowInfo> TstWindowsFirstRun::_program_windows() {
    // Under wine the tray icon and its balloons are windows of wine's explorer.exe.
    QList<XWindowInfo> windows = probe_->windows_of(ondel_.processId());
    for (const XWindowInfo& w : probe_->windows_of_class("explorer.exe"))
        if (!explorer_before_.contains(w.id))
            windows.append(w);
    return windows;
}

std::optional<XWindowInfo> TstWindowsFirstRun::_login_dialog() {
    for (const XWindowInfo& w : probe_->windows_of(ondel_.processId()))
        if (is_login_dialog(w))
            return w;
    return std::nullopt;
}

void TstWindowsFirstRun::_type(const QString& text) {
    QVERIFY(xdotool({"type", "--delay", "60", text}));
}

void TstWindowsFirstRun::_keys(const QStringList& keys) {
    for (const QString& key : keys) {
        QVERIFY(xdotool({"key", key}));
        QTest::qWait(150);
    }
}

void TstWindowsFirstRun::first_start_serves_registration_and_login() {
    QVERIFY(_services().isEmpty());
    QElapsedTimer clock;
    clock.start();
    _start_program();
    QTRY_VERIFY_WITH_TIMEOUT(service_answers(url_), SLOW_WAIT_MS);
    const qint64 ready_ms = clock.elapsed();
    QCOMPARE(_services().size(), 1);

    // The start-up login dialog; the user clicks into it (on its title) and registers on its second
    // page: Ctrl+Tab turns the page, Tab goes from the page tabs to the name field.
    std::optional<XWindowInfo> dialog;
    QTRY_VERIFY_WITH_TIMEOUT((dialog = _login_dialog()).has_value(), SLOW_WAIT_MS);
    QVERIFY(click_at(QPoint(dialog->rect.center().x(), dialog->rect.top() + 40), 1));
    QTest::qWait(300);
    _keys({"ctrl+Tab", "Tab"});
    _type(QStringLiteral("First User"));
    _keys({"Tab"});
    _type(EMAIL);
    _keys({"Tab"});
    _type(PASSWORD);
    _keys({"Tab"});
    _type(PASSWORD);
    _keys({"Tab", "space"}); // the register button

    // The service verifies no e-mail on this machine, so the dialog logs the new account in at once: it
    // closes and the account is in the settings, the token protected.
    QTRY_VERIFY_WITH_TIMEOUT(!_login_dialog(), SLOW_WAIT_MS);
    const QString settings_path = QDir(install_dir_).filePath("settings.json");
    QTRY_VERIFY_WITH_TIMEOUT(read_json(settings_path).value("user_email", "") == json_util::to_std(EMAIL) &&
                                 !read_json(settings_path).value("token", "").empty(),
                             SLOW_WAIT_MS);
    QTRY_VERIFY_WITH_TIMEOUT(classify(_program_windows()).tray_icon.has_value(), SLOW_WAIT_MS);
    QCOMPARE(ondel_.state(), QProcess::Running);
    qInfo("program start to a ready service: %lld ms", ready_ms);
}

void TstWindowsFirstRun::dictation_lands_in_another_application() {
    QVERIFY(ondel_.state() == QProcess::Running);
    target_ = std::make_unique<WineTargetApp>(WINE, qEnvironmentVariable("ONDEL_E2E_WINDOWS_TARGET"),
                                              _wine_environment());
    QVERIFY2(target_->wait_ready(*probe_), "the edit control never got the focus");
    QRect largest;
    for (const XWindowInfo& w : probe_->windows_of(target_->pid()))
        if (w.rect.width() * w.rect.height() > largest.width() * largest.height())
            largest = w.rect;
    QVERIFY(click_at(largest.center(), 1));
    QTRY_VERIFY_WITH_TIMEOUT(probe_->focus_is_in(target_->pid()), SLOW_WAIT_MS);
    // Notifications of the login have gone.
    QTRY_VERIFY_WITH_TIMEOUT(classify(_program_windows()).others.isEmpty(), SLOW_WAIT_MS);

    // The pointer rests away from where the popup appears, then the default chord.
    QVERIFY(xdotool({"mousemove", "--sync", "5", "790"}));
    QVERIFY(xdotool({"key", "ctrl+shift+m"}));
    std::optional<XWindowInfo> popup;
    QTRY_VERIFY_WITH_TIMEOUT((popup = classify(_program_windows()).popup).has_value(), SLOW_WAIT_MS);

    speak_into(*mic_, audio_dir_.path(), QStringLiteral("one two three four five"));
    if (QTest::currentTestFailed())
        return;
    const QPoint confirm = wait_for_colour(*probe_, *popup, CONFIRM_COLOURS);
    QVERIFY2(!confirm.isNull(), "no confirm button on the popup");
    QElapsedTimer clock;
    clock.start();
    QVERIFY(click_at(confirm, 1));

    QTRY_VERIFY_WITH_TIMEOUT(target_->changes() > 0, SLOW_WAIT_MS);
    const qint64 text_ms = clock.elapsed();
    const QString pasted = target_->text();
    QVERIFY2(digits_heard(pasted) >= 2, qPrintable("pasted: " + pasted));
    qInfo("first dictation, confirm to text: %lld ms; heard: \"%s\"", text_ms, qPrintable(pasted));
}

void TstWindowsFirstRun::quit_leaves_no_service_running() {
    QVERIFY(ondel_.state() == QProcess::Running);
    QCOMPARE(_services().size(), 1);
    // The quit from the command line, as a script or a second start asks for it; wine's tray on a loaded
    // machine at times passes no click on to the program, so the menu's quit entry is left to the Linux
    // end-to-end test. The program must end as from its menu: exit code 0 for both, no service left.
    QVERIFY2(_wine({QDir(install_dir_).filePath("ondel.exe"), "--quit"}), "ondel.exe --quit failed");
    QVERIFY2(ondel_.waitForFinished(SLOW_WAIT_MS), "the program did not quit");
    QCOMPARE(ondel_.exitStatus(), QProcess::NormalExit);
    QCOMPARE(ondel_.exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(_services().isEmpty(), WAIT_MS);
    QTRY_VERIFY_WITH_TIMEOUT(!service_answers(url_), WAIT_MS);
    // Nothing runs now: another `--quit` has nothing to end, and starts nothing.
    QVERIFY(_wine({QDir(install_dir_).filePath("ondel.exe"), "--quit"}));
    QVERIFY(_services().isEmpty());
}

void TstWindowsFirstRun::next_start_finds_the_account() {
    QVERIFY(ondel_.state() == QProcess::NotRunning);
    _start_program();
    QTRY_VERIFY_WITH_TIMEOUT(service_answers(url_), SLOW_WAIT_MS);
    // The account and its login survived: no login dialog, the service knows the password.
    QTRY_VERIFY_WITH_TIMEOUT(classify(_program_windows()).tray_icon.has_value(), SLOW_WAIT_MS);
    QTest::qWait(3000);
    QVERIFY2(!_login_dialog(), "the login dialog opened again: the stored login was refused");
    QVERIFY(!stt_client::login(url_, EMAIL, PASSWORD).value("token", "").empty());
    const QString settings_path = QDir(install_dir_).filePath("settings.json");
    QVERIFY(!read_json(settings_path).value("token", "").empty());

    // A second start hands over to this one and ends: one program, one service.
    QVERIFY2(_wine({QDir(install_dir_).filePath("ondel.exe")}), "the second start failed");
    QCOMPARE(ondel_.state(), QProcess::Running);
    QCOMPARE(_services().size(), 1);

    // A program that ends without quitting (a crash, a kill) takes its service with it as well.
    ::kill(static_cast<pid_t>(ondel_.processId()), SIGKILL);
    QVERIFY(ondel_.waitForFinished(SLOW_WAIT_MS));
    QTRY_VERIFY_WITH_TIMEOUT(_services().isEmpty(), WAIT_MS);
}

QTEST_GUILESS_MAIN(TstWindowsFirstRun)
#include "tst_windows_first_run.moc"
