/*
 * Builds a VoiceTypingApp on settings written to a TestEnv and checks what the user meets: tray
 * menu, icons, quitting, the service on this machine and the commands passed on by other starts.
 * Settings are written before the app is constructed, because the first menu already reflects
 * them. AppProbe then reaches the app's tray, bridge, notifier and service. Tests that call
 * `run()` queue their quit beforehand, since the call returns only when the loop ends. One closer,
 * shared by the tests, dismisses modal dialogs, so its count keeps growing and a test compares it
 * with a value taken at its own start.
 */
#include "app_rig.h"
#include "config.h"
#include "login_dialog.h"
#include "modal_closer.h"
#include "rendering.h"
#include "scoped_env.h"
#include "server_process.h"
#include "test_env.h"
#include "test_waits.h"
#include "tray_icons.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>

namespace {

// Asks for the tray's current menu on each call, so it can be used again after a rebuild.
// Separators become "-", which lets a test check their number and place together with the entries.
QStringList menu_texts(VoiceTypingApp& app) {
    QStringList texts;
    for (QAction* action : AppProbe(app).tray()->contextMenu()->actions())
        texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return texts;
}

// Pixel (1, 1) lies in the background, clear of the letter in the middle, so this one colour tells
// the icon states apart.
QColor icon_corner(const QIcon& icon) {
    return icon.pixmap(32, 32).toImage().pixelColor(1, 1);
}

// Settings whose service address is a port of this machine where nothing listens.
QByteArray local_settings() {
    // Listening without a port number lets the system pick a free one. The number has to be read
    // while the server still listens; the server closes when the function returns, which leaves
    // the port with no listener.
    QTcpServer free_port;
    free_port.listen(QHostAddress::LocalHost);
    return QStringLiteral("{\"server_url\": \"http://127.0.0.1:%1\"}").arg(free_port.serverPort()).toUtf8();
}

// Calls `act` as each widget of type T is shown, before anything else can see or close it.
template <typename T> class WhenShown : public QObject {
public:
    // The filter sits on the application object, so it sees events for every widget of the main
    // thread, and `qApp` must exist by now. Qt runs the filter installed last first, which puts
    // this one ahead of filters installed on the application earlier.
    explicit WhenShown(std::function<void()> act) : act_(std::move(act)) { qApp->installEventFilter(this); }

protected:
    // Returning false lets the event go on to the widget, so watching a dialog does not change how
    // it opens.
    bool eventFilter(QObject* object, QEvent* event) override {
        // The cast gives null for other classes, so the Show events of a dialog's own buttons and
        // labels do not run `act_`.
        if (event->type() == QEvent::Show && qobject_cast<T*>(object))
            act_();
        return false;
    }

private:
    std::function<void()> act_;
};

} // namespace

// Qt Test runs the private slots in order of declaration. A slot ending in `_data` fills the table
// for the slot of the same name, which then runs once for each row.
class TstVoiceTypingApp : public QObject {
    Q_OBJECT

    // No login is stored in these tests: the start-up login dialog is dismissed as it opens.
    ModalDialogCloser closer_;

private slots:
    void menu_shapes_data();
    void menu_shapes();
    void logged_in_menu_entries_in_order();
    void ampersands_in_names_show_as_written();
    void wrong_typed_values_never_break_the_menu_data();
    void wrong_typed_values_never_break_the_menu();
    void icons_have_their_colours();
    void icons_are_drawn_at_each_tray_size_data();
    void icons_are_drawn_at_each_tray_size();
    void icon_states_data();
    void icon_states();
    void refresh_menu_rebuilds_and_keeps_an_open_menu_valid();
    void menu_emoji_are_drawn_in_colour();
    void tray_icon_docks_in_the_tray();
    void quit_ends_the_loop_with_zero_data();
    void quit_ends_the_loop_with_zero();
    void closing_a_window_keeps_the_program_running();
    void service_on_this_machine_comes_before_the_login_check_data();
    void service_on_this_machine_comes_before_the_login_check();
    void ended_service_is_told_and_started_again_at_the_next_use();
    void commands_of_other_starts_data();
    void commands_of_other_starts();
};

// The rows differ in who is logged in and what is left of the monthly limit. `has_pricing` also
// stands for being logged in, since the pricing entry appears in that shape alone.
void TstVoiceTypingApp::menu_shapes_data() {
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<QString>("first_entry");
    QTest::addColumn<bool>("has_pricing");
    QTest::addColumn<QString>("tooltip");

    QTest::newRow("logged out") << QByteArray("{}") << "🔑 로그인 필요" << false << "Ondel 음성 입력기";
    // 30 - 12 = 18 uses are left.
    QTest::newRow("remaining 18 of 30")
        << QByteArray(R"({"user_name": "kim", "plan_name": "라이트", "monthly_limit": 30, "used_count": 12})")
        << "👤 kim  [라이트]  남은 횟수: 18회 (30회 중)" << true << "Ondel 음성 입력기\nkim · 라이트";
    // 30 - 35 = -5 is shown as 0. With no plan name given, the plan reads 무료.
    QTest::newRow("used above limit clamps at 0")
        << QByteArray(R"({"user_name": "kim", "monthly_limit": 30, "used_count": 35})")
        << "👤 kim  [무료]  남은 횟수: 0회 (30회 중)" << true << "Ondel 음성 입력기\nkim · 무료";
    // A null limit means there is nothing to count down from, so the remaining part is left out of
    // the entry.
    QTest::newRow("null limit") << QByteArray(
                                       R"({"user_name": "kim", "plan_name": "프로", "monthly_limit": null})")
                                << "👤 kim  [프로]" << true << "Ondel 음성 입력기\nkim · 프로";
    // A limit of 0 is shown like null, without a count, and not as 0 left of 0.
    QTest::newRow("zero limit") << QByteArray(R"({"user_name": "kim", "monthly_limit": 0, "used_count": 4})")
                                << "👤 kim  [무료]" << true << "Ondel 음성 입력기\nkim · 무료";
    // The name decides the shape, even with an empty token. The absent limit counts as 30, so one
    // use leaves 29.
    QTest::newRow("name without token is the logged-in shape")
        << QByteArray(R"({"user_name": "lee", "token": "", "used_count": 1})")
        << "👤 lee  [무료]  남은 횟수: 29회 (30회 중)" << true << "Ondel 음성 입력기\nlee · 무료";
}

void TstVoiceTypingApp::menu_shapes() {
    QFETCH(QByteArray, settings);
    QFETCH(QString, first_entry);
    QFETCH(bool, has_pricing);
    QFETCH(QString, tooltip);
    TestEnv env;
    env.write("settings.json", settings);
    VoiceTypingApp app(test_argc(), test_argv());
    AppProbe look(app);

    const QStringList texts = menu_texts(app);
    QCOMPARE(texts.first(), first_entry);
    // Both shapes have four separators. Logged in there are 8 entries besides them, 12 rows in
    // all; logged out the pricing entry is missing, which makes 7 and 11.
    QCOMPARE(texts.count(QStringLiteral("-")), 4);
    QCOMPARE(texts.size() - 4, has_pricing ? 8 : 7);
    QCOMPARE(texts.contains(QStringLiteral("💎  요금제 관리")), has_pricing);
    QCOMPARE(look.tray()->toolTip(), tooltip);
    // Logged out, the first entry is the way to log in and must be clickable. Logged in, it only
    // states the account and is disabled.
    QCOMPARE(look.tray()->contextMenu()->actions().first()->isEnabled(), !has_pricing);
}

// Compares the whole list at once, so an added, missing or moved entry fails. The chords are
// stored in lower case and shown as Alt+X and Alt+Y; with neither limit nor use stored, the count
// reads 30 of 30.
void TstVoiceTypingApp::logged_in_menu_entries_in_order() {
    TestEnv env;
    env.write("settings.json", R"({"user_name": "kim", "hotkey_new": "alt+x", "hotkey_append": "alt+y"})");
    VoiceTypingApp app(test_argc(), test_argv());
    const QStringList expected = {
        "👤 kim  [무료]  남은 횟수: 30회 (30회 중)",
        "-",
        "🎤  새로 입력  (Alt+X)",
        "➕  이어쓰기  (Alt+Y)",
        "-",
        "📜  히스토리",
        QString::fromUtf8("\xE2\x86\xA9\xEF\xB8\x8F  마지막 입력 취소"),
        "-",
        "💎  요금제 관리",
        QString::fromUtf8("\xE2\x9A\x99\xEF\xB8\x8F  설정"),
        "-",
        "🚪  종료",
    };
    QCOMPARE(menu_texts(app), expected);
}

// In a menu text a single & marks a shortcut letter and is not drawn, so "R&D" passed on as it is
// would appear as "RD". The null limit keeps the count out of the expected text.
void TstVoiceTypingApp::ampersands_in_names_show_as_written() {
    TestEnv env;
    env.write("settings.json", R"({"user_name": "R&D", "plan_name": "A&B", "monthly_limit": null})");
    VoiceTypingApp app(test_argc(), test_argv());
    AppProbe look(app);
    QAction* account = look.tray()->contextMenu()->actions().first();
    // What the menu draws: the text without its shortcut marks.
    QCOMPARE(account->iconText(), QStringLiteral("👤 R&D  [A&B]"));
}

// A value of the wrong type counts as if it were absent, and the other values still apply. A
// numeric name gives the logged-out menu, the limit "x" becomes 30 and leaves 30 - 2 = 28, and the
// use "abc" becomes 0 and leaves 10 - 0 = 10.
void TstVoiceTypingApp::wrong_typed_values_never_break_the_menu_data() {
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<QString>("first_entry");
    QTest::newRow("user_name 5") << QByteArray(R"({"user_name": 5})") << "🔑 로그인 필요";
    QTest::newRow("plan_name false")
        << QByteArray(R"({"user_name": "a", "plan_name": false, "monthly_limit": null})") << "👤 a  [무료]";
    QTest::newRow("monthly_limit x") << QByteArray(
                                            R"({"user_name": "a", "monthly_limit": "x", "used_count": 2})")
                                     << "👤 a  [무료]  남은 횟수: 28회 (30회 중)";
    QTest::newRow("used_count abc") << QByteArray(
                                           R"({"user_name": "a", "monthly_limit": 10, "used_count": "abc"})")
                                    << "👤 a  [무료]  남은 횟수: 10회 (10회 중)";
    // None of these three values appears in the menu; the row checks that the app still starts
    // with them and builds its normal logged-out menu.
    QTest::newRow("max_history abc, show_notification yes")
        << QByteArray(R"({"max_history": "abc", "show_notification": "yes", "timeout_sec": {}})")
        << "🔑 로그인 필요";
}

void TstVoiceTypingApp::wrong_typed_values_never_break_the_menu() {
    QFETCH(QByteArray, settings);
    QFETCH(QString, first_entry);
    TestEnv env;
    env.write("settings.json", settings);
    VoiceTypingApp app(test_argc(), test_argv());
    QCOMPARE(menu_texts(app).first(), first_entry);
}

void TstVoiceTypingApp::icons_have_their_colours() {
    TestEnv env;
    VoiceTypingApp app(test_argc(), test_argv());
    AppProbe look(app);
    QCOMPARE(icon_corner(look.icon("idle")), QColor("#1e40af"));
    QCOMPARE(icon_corner(look.icon("rec")), QColor("#dc2626"));
    QCOMPARE(icon_corner(look.icon("ok")), QColor("#16a34a"));
    const QImage idle = look.icon("idle").pixmap(32, 32).toImage();
    // `QIcon::pixmap()` may return less than the size asked for, and the pixel ranges below rely
    // on a full 32 by 32 image.
    QCOMPARE(idle.size(), QSize(32, 32));
    // The white letter sits in the middle.
    int white = 0;
    // Looks at the middle 16 by 16 pixels. The blue #1e40af has a lightness of about 102, well
    // under 200, so only the letter's bright pixels are counted.
    for (int y = 8; y < 24; ++y)
        for (int x = 8; x < 24; ++x)
            white += idle.pixelColor(x, y).lightness() > 200;
    QVERIFY2(white > 5, qPrintable(QString::number(white)));
    // A newly started app shows the idle icon.
    QCOMPARE(icon_corner(look.tray()->icon()), QColor("#1e40af"));
}

// The first four sizes are a 16 pixel tray icon at each display scale, for example 16 * 1.25 = 20.
void TstVoiceTypingApp::icons_are_drawn_at_each_tray_size_data() {
    QTest::addColumn<int>("size");
    QTest::newRow("100 %") << 16;
    QTest::newRow("125 %") << 20;
    QTest::newRow("150 %") << 24;
    QTest::newRow("200 %") << 32;
    QTest::newRow("large, task switcher") << 48;
}

// A size drawn on its own, not scaled from another: the letter is as sharp as the font makes it.
void TstVoiceTypingApp::icons_are_drawn_at_each_tray_size() {
    QFETCH(int, size);
    const QIcon icon = make_icon(QStringLiteral("#1e40af"), QStringLiteral("V"));
    QStringList drawn;
    for (const QSize& each : icon.availableSizes())
        drawn << QString::number(each.width());
    // Asking for a pixmap proves too little, because QIcon scales a larger one down without saying
    // so. The size itself must be among those the icon holds; the list of widths is for the
    // failure message.
    QVERIFY2(icon.availableSizes().contains(QSize(size, size)), qPrintable(drawn.join(QLatin1Char(' '))));
    const QImage image = icon.pixmap(size, size).toImage();
    QCOMPARE(image.size(), QSize(size, size));
    QCOMPARE(image.pixelColor(0, 0), QColor("#1e40af"));
    int white = 0;
    // Searches the middle half in each direction, and the number of bright pixels needed grows
    // with the size: at 16 it covers pixels 4 to 11 and needs 2, at 48 it covers 12 to 35 and
    // needs 6.
    for (int y = size / 4; y < size * 3 / 4; ++y)
        for (int x = size / 4; x < size * 3 / 4; ++x)
            white += image.pixelColor(x, y).lightness() > 200;
    QVERIFY2(white >= size / 8, qPrintable(QString::number(white)));
}

// A name that is not known gives the idle icon. "recording" is there to show that a name merely
// beginning with "rec" does not count as "rec".
void TstVoiceTypingApp::icon_states_data() {
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("colour");
    QTest::newRow("rec") << "rec"
                         << "#dc2626";
    QTest::newRow("ok") << "ok"
                        << "#16a34a";
    QTest::newRow("idle") << "idle"
                          << "#1e40af";
    QTest::newRow("empty name") << ""
                                << "#1e40af";
    QTest::newRow("unknown name") << "recording"
                                  << "#1e40af";
}

void TstVoiceTypingApp::icon_states() {
    QFETCH(QString, state);
    QFETCH(QString, colour);
    TestEnv env;
    VoiceTypingApp app(test_argc(), test_argv());
    AppProbe look(app);
    const QString tip_before = look.tray()->toolTip();
    QMenu* menu_before = look.tray()->contextMenu();
    // The app starts out idle, so without this step the rows expecting the idle colour would pass
    // even if the signal did nothing.
    look.set_icon(QStringLiteral("rec"));
    emit look.bridge()->set_tray_icon(state);
    QCOMPARE(icon_corner(look.tray()->icon()), QColor(colour));
    // A state change touches the icon alone: the tooltip stays, and the menu is still the same
    // object, so one the user has open is not replaced.
    QCOMPARE(look.tray()->toolTip(), tip_before);
    QCOMPARE(look.tray()->contextMenu(), menu_before);
}

void TstVoiceTypingApp::refresh_menu_rebuilds_and_keeps_an_open_menu_valid() {
    TestEnv env;
    // Taken before the app exists, so that its own start-up dialog is sure to raise the count
    // above this value.
    const int dialogs_before = closer_.closed().size();
    VoiceTypingApp app(test_argc(), test_argv());
    AppProbe look(app);
    // The start-up login dialog, modal, would close a menu opened before it: it comes and goes first.
    QTRY_VERIFY_WITH_TIMEOUT(closer_.closed().size() > dialogs_before, WAIT_MS);
    // A QPointer turns null when its object is destroyed, which is how the checks below tell a
    // deleted menu from a hidden one.
    QPointer<QMenu> old_menu = look.tray()->contextMenu();
    old_menu->popup(QPoint(100, 100));
    QVERIFY(QTest::qWaitForWindowExposed(old_menu, WAIT_MS));
    // The desktop may close a popup by itself (focus moving elsewhere); only a menu destroyed while
    // still open is the fault. A closing menu says so before it goes; a destroyed one never does.
    bool closed = false;
    // The menu is also the context of the connection, so the connection ends with it.
    connect(old_menu.data(), &QMenu::aboutToHide, old_menu.data(), [&closed] { closed = true; });

    // Changes the settings in memory only; the rebuilt menu has to come from them and not from the
    // file.
    look.cfg()["user_name"] = "park";
    emit look.bridge()->refresh_menu();
    // The new menu must be in place as soon as the signal returns, while the old one is still on
    // screen.
    QVERIFY(look.tray()->contextMenu() != old_menu);
    QCOMPARE(menu_texts(app).first(), QStringLiteral("👤 park  [무료]  남은 횟수: 30회 (30회 중)"));
    // Deferred deletions run while the loop turns: the open menu must survive them.
    QTest::qWait(200);
    // Passes if the menu is still there, or if it announced its closing before it went.
    QVERIFY2(old_menu || closed, "the open menu was destroyed under the user");
    if (old_menu)
        old_menu->hide();
    // Once hidden, the replaced menu must be deleted; otherwise each refresh during an open menu
    // would leave one behind.
    QTRY_VERIFY_WITH_TIMEOUT(!old_menu, WAIT_MS);

    // A menu that is not open goes at once.
    QPointer<QMenu> closed_menu = look.tray()->contextMenu();
    // Deletion may still wait for the event loop, hence the wait instead of an immediate check.
    emit look.bridge()->refresh_menu();
    QTRY_VERIFY_WITH_TIMEOUT(!closed_menu, WAIT_MS);
}

void TstVoiceTypingApp::menu_emoji_are_drawn_in_colour() {
    TestEnv env;
    VoiceTypingApp app(test_argc(), test_argv());
    AppProbe look(app);
    QMenu* menu = look.tray()->contextMenu();
    menu->popup(QPoint(100, 100));
    QVERIFY(QTest::qWaitForWindowExposed(menu, WAIT_MS));
    // The key of "로그인 필요" and the door of "종료": without a colour emoji font they are grey boxes.
    for (QAction* action : {menu->actions().first(), menu->actions().last()}) {
        // Each entry is cut out by its own rectangle, so a coloured glyph in one row cannot make
        // up for a grey one in the other.
        const QImage row = rendering_of(menu, menu->actionGeometry(action));
        QVERIFY2(has_colour(row), qPrintable(action->text() + " shows no coloured glyph"));
    }
    menu->hide();
}

void TstVoiceTypingApp::tray_icon_docks_in_the_tray() {
    TestEnv env;
    VoiceTypingApp app(test_argc(), test_argv());
    AppProbe look(app);
    QVERIFY(QSystemTrayIcon::isSystemTrayAvailable());
    QVERIFY(look.tray()->isVisible());
    // `isVisible()` only tells that the icon was asked to show. Its geometry stays empty until the
    // desktop's tray has given it a place.
    QTRY_VERIFY_WITH_TIMEOUT(!look.tray()->geometry().isEmpty(), WAIT_MS);
}

void TstVoiceTypingApp::quit_ends_the_loop_with_zero_data() {
    QTest::addColumn<bool>("from_menu");
    QTest::newRow("tray menu") << true;
    QTest::newRow("ondel --quit") << false;
}

// Both ways out must leave the same state: result 0, no tray icon, no chords registered and the
// clipboard handed over exactly once.
void TstVoiceTypingApp::quit_ends_the_loop_with_zero() {
    QFETCH(bool, from_menu);
    TestEnv env;
    // The app receives pointers to the two fakes, so they are declared before it and outlive it.
    // They also keep their records for the checks after `run()`.
    FakeHotkeyHook hotkeys;
    FakeDesktopInput desktop;
    VoiceTypingApp app(test_argc(), test_argv(), AppServices{&hotkeys, &desktop});
    AppProbe look(app);
    QAction* quit = look.tray()->contextMenu()->actions().last();
    QCOMPARE(quit->text(), QStringLiteral("🚪  종료"));
    // The timers are set before `run()` and fire inside its loop, because a quit needs a running
    // loop to end.
    if (from_menu)
        QTimer::singleShot(50, quit, &QAction::trigger);
    else
        QTimer::singleShot(50, look.tray(), [&app] { app._on_instance_command(InstanceCommand::Quit); });
    QCOMPARE(app.run(), 0);
    QVERIFY(!look.tray()->isVisible());
    QCOMPARE(hotkeys.registered().size(), 0);
    QCOMPARE(desktop.log.count(QStringLiteral("hand over")), 1); // the clipboard goes to a manager
}

void TstVoiceTypingApp::closing_a_window_keeps_the_program_running() {
    TestEnv env;
    VoiceTypingApp app(test_argc(), test_argv());
    AppProbe look(app);
    QSignalSpy last_closed(look.application(), &QGuiApplication::lastWindowClosed);
    QWidget window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, WAIT_MS));
    // Stays false if closing the window ends the loop: `run()` would then return long before the
    // 300 ms timer sets it. When the program keeps running, that same timer is what ends the test.
    bool still_running_after_close = false;
    QTimer::singleShot(0, &window, &QWidget::close);
    QTimer::singleShot(300, [&] {
        still_running_after_close = true;
        app._quit();
    });
    QCOMPARE(app.run(), 0);
    QVERIFY(still_running_after_close);
    QVERIFY(!look.application()->quitOnLastWindowClosed());
}

void TstVoiceTypingApp::service_on_this_machine_comes_before_the_login_check_data() {
    QTest::addColumn<bool>("program_exists");
    QTest::newRow("started, stopped at quit") << true;
    QTest::newRow("no program: the user is told") << false;
}

// The login check talks to the service, so the dialog may appear only when the service's fate is
// settled. The test records the state at the moment the dialog shows, then quits and looks whether
// the process is gone.
void TstVoiceTypingApp::service_on_this_machine_comes_before_the_login_check() {
    QFETCH(bool, program_exists);
    TestEnv env;
    QTemporaryDir data;
    // Sends the service's data folder into the temporary directory, away from the user's own. It
    // has to be set before the app starts the service.
    const ScopedEnv data_home("XDG_DATA_HOME", data.path());
    env.write("settings.json", local_settings());
    const QString program = program_exists ? ServerProcess::executable() : data.filePath("none/ondel-server");
    const int dialogs_before = closer_.closed().size();
    // Stays -1 in the row where no process is started, which the last check accepts.
    qint64 pid = -1;
    {
        FakeHotkeyHook hotkeys;
        FakeDesktopInput desktop;
        VoiceTypingApp app(test_argc(), test_argv(), AppServices{&hotkeys, &desktop},
                           ServiceStart{true, program});
        AppProbe look(app);
        QSignalSpy notes(look.notifier(), &TrayNotifier::shown);
        LocalService* service = look.local_service();
        QVERIFY(service);
        // Picks the texts of the notes titled for the service, so other notifications do not
        // disturb the count. A note holds its title at 0, its text at 1 and its kind of icon at 2.
        const auto service_notes = [&notes] {
            QStringList texts;
            for (const QList<QVariant>& note : notes)
                if (note.at(0).toString() == QStringLiteral("음성 인식 서버"))
                    texts << note.at(1).toString();
            return texts;
        };
        // What the user has when the start-up login dialog appears.
        bool settling_at_dialog = true;
        // The starting values for settling and for the notes, true and -1, are ones the checks
        // reject, so a dialog that was never noticed cannot pass.
        bool running_at_dialog = false;
        int notes_at_dialog = -1;
        // Holds references to the three values above, so it is declared after them and destroyed
        // before them. Reading the service only after the wait below would not do: it could have
        // become ready between the dialog's opening and the check.
        const WhenShown<LoginDialog> dialog_shown([&] {
            settling_at_dialog = service->is_settling();
            running_at_dialog = service->is_running();
            notes_at_dialog = service_notes().size();
        });

        // The start-up login dialog comes once the service is ready, or once it is known not to come.
        QTRY_VERIFY_WITH_TIMEOUT(closer_.closed().size() > dialogs_before, SLOW_WAIT_MS);
        QVERIFY(!settling_at_dialog);
        QCOMPARE(running_at_dialog, program_exists);
        // A service that came up is not announced; one that could not be started gives exactly one
        // note, already there when the dialog opens.
        QCOMPARE(notes_at_dialog, program_exists ? 0 : 1);
        if (program_exists) {
            pid = service->pid();
            // Linux keeps a /proc entry for as long as the process exists, which checks the
            // reported pid independently of the service object.
            QVERIFY(QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)));
            QVERIFY(QFileInfo::exists(data.filePath("ondel-server/server.log")));
            // The folder of the accounts is the user's alone.
            QCOMPARE(QFileInfo(data.filePath("ondel-server")).permissions() &
                         (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::ExeGroup |
                          QFileDevice::ExeOther),
                     QFileDevice::Permissions());
        } else {
            QCOMPARE(service_notes(),
                     QStringList{QString::fromUtf8(local_service::PROGRAM_NOT_RUN).arg(program)});
            QCOMPARE(notes.at(0).at(2).toInt(), int(QSystemTrayIcon::Critical));
        }
        // Queued so that the quit happens inside the loop that `run()` starts on the next line.
        QTimer::singleShot(0, look.tray(), [&app] { app._quit(); });
        QCOMPARE(app.run(), 0);
    }
    // Quitting ended the service it started.
    QVERIFY(pid < 0 || !QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)));
}

void TstVoiceTypingApp::ended_service_is_told_and_started_again_at_the_next_use() {
    TestEnv env;
    QTemporaryDir data;
    const ScopedEnv data_home("XDG_DATA_HOME", data.path());
    env.write("settings.json", local_settings());
    FakeHotkeyHook hotkeys;
    FakeDesktopInput desktop;
    VoiceTypingApp app(test_argc(), test_argv(), AppServices{&hotkeys, &desktop},
                       ServiceStart{true, ServerProcess::executable()});
    AppProbe look(app);
    QSignalSpy notes(look.notifier(), &TrayNotifier::shown);
    LocalService* service = look.local_service();
    QTRY_VERIFY_WITH_TIMEOUT(service->is_running(), SLOW_WAIT_MS);
    const qint64 first = service->pid();

    // SIGKILL cannot be caught, so the service dies without any shutdown of its own, as in a
    // crash. A result of 0 means that the signal was delivered to an existing process.
    QCOMPARE(::kill(pid_t(first), SIGKILL), 0);
    QTRY_VERIFY_WITH_TIMEOUT(
        !notes.isEmpty() && notes.last().at(0).toString() == QStringLiteral("음성 인식 서버"), WAIT_MS);
    // Compares only the first line of the message, the part before the first line break, and
    // leaves the rest of the note open.
    QVERIFY(notes.last().at(1).toString().startsWith(
        QString::fromUtf8(local_service::ENDED).section('\n', 0, 0)));
    QCOMPARE(notes.last().at(2).toInt(), int(QSystemTrayIcon::Critical));
    QVERIFY(!service->is_running());

    // The tray's login entry is a use: the service starts again behind the dialog.
    app._show_login();
    QTRY_VERIFY_WITH_TIMEOUT(service->is_running(), SLOW_WAIT_MS);
    // A different pid shows that a new process was started.
    QVERIFY(service->pid() != first);
}

// Commands travel as int and are cast back in the test, which spares registering the enum as a
// column type. An empty note means that no notification titled "Ondel" may appear.
void TstVoiceTypingApp::commands_of_other_starts_data() {
    QTest::addColumn<int>("command");
    QTest::addColumn<QString>("note");
    QTest::addColumn<int>("popup"); // -1: none; else whether it is the append popup
    QTest::newRow("plain start") << int(InstanceCommand::Show) << "Ondel이 이미 실행 중입니다." << -1;
    QTest::newRow("--dictate") << int(InstanceCommand::Dictate) << "" << 0;
    QTest::newRow("--dictate-append") << int(InstanceCommand::DictateAppend) << "" << 1;
}

void TstVoiceTypingApp::commands_of_other_starts() {
    QFETCH(int, command);
    QFETCH(QString, note);
    QFETCH(int, popup);
    // A stored login: the dictation opens its popup, whatever the microphone does then.
    Json settings = json_util::parse(local_settings()).value_or(Json::object());
    settings["token"] = "t";
    AppRig rig(settings);
    // Calls the handler directly, in place of a second start of the program passing its command
    // on.
    rig.app->_on_instance_command(static_cast<InstanceCommand>(command));
    QCOMPARE(rig.notes_titled(QStringLiteral("Ondel")), note.isEmpty() ? QStringList() : QStringList{note});
    QCOMPARE(rig.probe().popup() != nullptr, popup >= 0);
    // The mode is read only when a popup is expected, since the plain start opens none.
    if (popup >= 0)
        QCOMPARE(rig.probe().append_mode(), popup == 1);
    // Whatever the command, the running program stays in the tray.
    QVERIFY(rig.probe().tray()->isVisible());
}

// The test class is declared in a .cpp file, so moc's output for it has to be included here as
// well; without it the program does not link.
QTEST_MAIN(TstVoiceTypingApp)
#include "tst_voice_typing_app.moc"
