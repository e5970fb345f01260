// The chords on a desktop that registers none for programs, on a private headless sway: the program says
// so once per run, and the settings show the lines of sway's configuration that bind the chords to the
// program's commands; those lines bind the chords in sway itself.
#include "app_probe.h"
#include "chord_setup.h"
#include "config.h"
#include "fake/fake_desktop_input.h"
#include "platform/wayland/portal_hotkey_hook.h"
#include "test_env.h"
#include "test_waits.h"
#include "ui_settings.h"
#include "voice_typing_app.h"
#include "wl_keys_client.h"

#include <QClipboard>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

int argc = 1;
char name[] = "ondel";
char* argv[] = {name, nullptr};

} // namespace

class TstWaylandChordSetup : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void program_says_once_that_chords_need_the_desktop();
    void sway_lines_bind_the_chords_data();
    void sway_lines_bind_the_chords();
    void settings_show_the_lines_for_the_chords_typed();
};

void TstWaylandChordSetup::initTestCase() {
    QVERIFY2(qEnvironmentVariableIsSet("SWAYSOCK"), "run under scripts/headless-wayland --desktop sway");
    QCOMPARE(current_desktop_kind(), DesktopKind::Wlroots);
}

// The desktop's own hook, with no portal for global shortcuts on sway: one notice with what to do, not
// one per registration; the console line stays for each.
void TstWaylandChordSetup::program_says_once_that_chords_need_the_desktop() {
    TestEnv env;
    // Logged in, so that no login dialog comes up at start.
    env.write("settings.json", R"({"token": "t", "user_name": "kim", "server_url": "http://127.0.0.1:9"})");
    FakeDesktopInput desktop;
    VoiceTypingApp app(argc, argv, AppServices{nullptr, &desktop});
    AppProbe look(app);
    QSignalSpy notes(look.notifier(), &TrayNotifier::shown);
    const auto chord_notes = [&notes] {
        QList<QVariantList> found;
        for (const QVariantList& note : notes)
            if (note.at(0).toString() == QStringLiteral("단축키"))
                found << note;
        return found;
    };
    QVERIFY(QTest::qWaitFor([&] { return !chord_notes().isEmpty(); }, SLOW_WAIT_MS));
    QCOMPARE(chord_notes().at(0).at(1).toString(), chord_setup::unsupported_notice(DesktopKind::Wlroots));
    QCOMPARE(chord_notes().at(0).at(2).toInt(), int(QSystemTrayIcon::Warning));

    // The settings dialog accepted: both chords registered again, and refused again.
    look.setup_hotkeys();
    QVERIFY(QTest::qWaitFor([] { return PortalHotkeyHook::settled(); }, SLOW_WAIT_MS));
    QTest::qWait(200); // the refusals' queued reports
    QCOMPARE(chord_notes().size(), 1);
}

void TstWaylandChordSetup::sway_lines_bind_the_chords_data() {
    QTest::addColumn<QString>("chord");
    QTest::addColumn<QString>("keys"); // as the desktop's keyboard tool names them
    QTest::newRow("default new") << "ctrl+shift+m"
                                 << "ctrl+shift+m";
    QTest::newRow("super and a named key") << "super+space"
                                           << "super+space";
    QTest::newRow("function key") << "alt+f9"
                                  << "alt+F9";
    QTest::newRow("two-word key") << "ctrl+alt+pageup"
                                  << "ctrl+alt+Page_Up";
    QTest::newRow("punctuation") << "ctrl+alt+comma"
                                 << "ctrl+alt+comma";
}

// The line as the settings show it, with a command that leaves a mark instead of the program's.
void TstWaylandChordSetup::sway_lines_bind_the_chords() {
    QFETCH(QString, chord);
    QFETCH(QString, keys);
    QTemporaryDir dir;
    const QString mark = dir.filePath("fired");
    const QString line = chord_setup::sway_binding(hotkey::parse_chord(chord), "touch " + mark);
    QProcess swaymsg;
    swaymsg.start("swaymsg", {line});
    QVERIFY(swaymsg.waitForFinished(WAIT_MS));
    QVERIFY2(swaymsg.exitCode() == 0, swaymsg.readAll().constData());
    WlKeys wl_keys;
    QVERIFY(wl_keys.send({"chord " + keys}));
    QVERIFY2(QTest::qWaitFor([&] { return QFileInfo::exists(mark); }, WAIT_MS), qPrintable(line));
}

void TstWaylandChordSetup::settings_show_the_lines_for_the_chords_typed() {
    TestEnv env;
    config::Settings cfg = config::DEFAULT_SETTINGS;
    cfg["server_url"] = "http://127.0.0.1:9"; // nothing answers there
    SettingsDialog dialog(nullptr, &cfg);
    QVERIFY(dialog.lbl_chord_setup && dialog.lbl_chord_lines && dialog.btn_copy_chords);
    QCOMPARE(dialog.lbl_chord_setup->text(),
             chord_setup::setup_for(DesktopKind::Wlroots, "ctrl+shift+m", "ctrl+shift+a").text);
    QCOMPARE(dialog.lbl_chord_lines->text(),
             QStringLiteral("bindsym --no-repeat Ctrl+Shift+m exec ondel --dictate\n"
                            "bindsym --no-repeat Ctrl+Shift+a exec ondel --dictate-append"));

    dialog.ed_hk_new->setText("alt+f9");
    const QString lines = QStringLiteral("bindsym --no-repeat Alt+F9 exec ondel --dictate\n"
                                         "bindsym --no-repeat Ctrl+Shift+a exec ondel --dictate-append");
    QCOMPARE(dialog.lbl_chord_lines->text(), lines);
    QTest::mouseClick(dialog.btn_copy_chords, Qt::LeftButton);
    QCOMPARE(QGuiApplication::clipboard()->text(), lines);
}

QTEST_MAIN(TstWaylandChordSetup)
#include "tst_wayland_chord_setup.moc"
