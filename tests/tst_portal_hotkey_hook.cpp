// The desktop portal's global chord hook on a private headless KWin with its desktop portal: keys come
// from the desktop's keyboard, a native Wayland window in another process holds the focus and reports
// what it receives. The cases every hook shares are in contract/hotkey_hook_contract.cpp; the portal's
// own follow.
#include "app_rig.h"
#include "contract/hotkey_hook_contract.h"
#include "key_probe_client.h"
#include "modal_closer.h"
#include "platform/wayland/portal_hotkey_hook.h"
#include "test_waits.h"
#include "wl_keys_client.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDeadlineTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>
#include <memory>

// One shortcut of the portal's lists, a(sa{sv}), as another program sends it.
struct Shortcut {
    QString id;
    QVariantMap properties;
};
Q_DECLARE_METATYPE(Shortcut)
Q_DECLARE_METATYPE(QList<Shortcut>)

QDBusArgument& operator<<(QDBusArgument& argument, const Shortcut& shortcut) {
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, Shortcut& shortcut) {
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

namespace {

// Registration is asynchronous: keys pressed before the desktop took the chords would go by unseen.
bool settled() {
    return QTest::qWaitFor([] { return PortalHotkeyHook::settled(); }, SLOW_WAIT_MS);
}

// The late failures a hook reported.
struct Failures {
    std::function<void(const LateChordFailure&)> handler() {
        return [this](const LateChordFailure& f) { list << f; };
    }
    QList<LateChordFailure> list;
};

} // namespace

class TstPortalHotkeyHook : public TstHotkeyHookContract {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void the_desktop_takes_each_kind_of_chord_data();
    void the_desktop_takes_each_kind_of_chord();
    void chord_held_by_another_program_is_reported_late();
    void failure_of_a_removed_chord_is_dropped();
    void a_portal_that_binds_at_creation_is_not_asked_again();
    void the_programs_chord_reaches_the_controller();

protected:
    std::unique_ptr<HotkeyHook> make_hook() override { return std::make_unique<PortalHotkeyHook>(); }
    bool xdotool(const QStringList& args) override { return settled() && keys_->xdotool(args); }
    bool press_marker() override { return settled() && keys_->send({"chord f9"}); }
    bool press_held_key_again() override { return keys_->send({"press m", "press m"}); }
    bool show_focused_window() override {
        probe_ = std::make_unique<KeyProbe>(QStringLiteral("ondel_qt_key_probe"));
        return probe_->wait_for("ready");
    }
    QString focused_window_letters(QChar last) override { return probe_->letters(last); }
    bool focused_window_got_ctrl_and_shift() override {
        return probe_->got_press_of("Control_L") && probe_->got_press_of("Shift_L");
    }
    bool modifiers_taken_in() override { return true; } // the desktop keeps the keyboard's state

private:
    std::unique_ptr<WlKeys> keys_;
    std::unique_ptr<KeyProbe> probe_;
};

void TstPortalHotkeyHook::initTestCase() {
    QVERIFY2(qEnvironmentVariableIsSet("ONDEL_WL_KEYS"), "run under scripts/headless-wayland --desktop kde");
    keys_ = std::make_unique<WlKeys>();
}

// Leaves the keyboard as it was found, also after a failed check.
void TstPortalHotkeyHook::cleanup() {
    probe_.reset();
    keys_->send({"release m", "release a", "release f9", "release shift", "release alt", "release ctrl"});
}

// The chords' triggers as the desktop reads them: each kind of key name and modifier fires.
void TstPortalHotkeyHook::the_desktop_takes_each_kind_of_chord_data() {
    QTest::addColumn<QString>("chord");
    QTest::addColumn<QString>("keys"); // as the desktop's keyboard tool names them
    QTest::newRow("letter") << "ctrl+alt+d"
                            << "ctrl+alt+d";
    QTest::newRow("super and a named key") << "super+space"
                                           << "super+space";
    QTest::newRow("function key") << "alt+f9"
                                  << "alt+F9";
    QTest::newRow("punctuation") << "ctrl+alt+comma"
                                 << "ctrl+alt+comma";
    QTest::newRow("two-word key") << "ctrl+alt+pageup"
                                  << "ctrl+alt+Page_Up";
    QTest::newRow("enter") << "ctrl+alt+enter"
                           << "ctrl+alt+Return";
}

void TstPortalHotkeyHook::the_desktop_takes_each_kind_of_chord() {
    QFETCH(QString, chord);
    QFETCH(QString, keys);
    Failures failures;
    auto counter = make_counter();
    PortalHotkeyHook hook;
    hook.set_late_failure_handler(failures.handler());
    register_counter(hook, chord, counter);
    QVERIFY(settled());
    QVERIFY(keys_->send({"chord " + keys}));
    QVERIFY(sync(hook));
    QCOMPARE(counter->count(), 1);
    QCoreApplication::processEvents();
    QCOMPARE(failures.list.size(), 0);
}

// KDE keeps a chord for the program that bound it first, also once that program ended: registering it
// works for the portal, yet the desktop gives the chord no keys. The failure arrives late, with the
// chord; the other chord works.
void TstPortalHotkeyHook::chord_held_by_another_program_is_reported_late() {
    QDBusConnection other = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "other program");
    QVERIFY(other.isConnected());
    // Another program's shortcut session, with the chord ctrl+alt+j.
    QDBusMessage create =
        QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                       "org.freedesktop.portal.GlobalShortcuts", "CreateSession");
    qDBusRegisterMetaType<Shortcut>();
    qDBusRegisterMetaType<QList<Shortcut>>();
    const QList<Shortcut> shortcuts{{"held", {{"description", "held"}, {"preferred_trigger", "CTRL+ALT+j"}}}};
    create << QVariantMap{{"handle_token", "other1"},
                          {"session_handle_token", "ondel_ctrl_alt_j_other"},
                          {"shortcuts", QVariant::fromValue(shortcuts)}};
    QCOMPARE(other.call(create).type(), QDBusMessage::ReplyMessage);
    const QDBusMessage infos =
        QDBusMessage::createMethodCall("org.kde.kglobalaccel", "/component/ondel_ctrl_alt_j_other",
                                       "org.kde.kglobalaccel.Component", "allShortcutInfos");
    QVERIFY(QTest::qWaitFor([&] { return other.call(infos).type() == QDBusMessage::ReplyMessage; }, WAIT_MS));
    QDBusConnection::disconnectFromBus("other program");

    Failures failures;
    auto counter = make_counter();
    PortalHotkeyHook hook;
    hook.set_late_failure_handler(failures.handler());
    register_counter(hook, "ctrl+alt+j", counter);
    register_counter(hook, "ctrl+alt+d", counter);
    QVERIFY(QTest::qWaitFor([&] { return !failures.list.isEmpty(); }, SLOW_WAIT_MS));
    QCOMPARE(failures.list.size(), 1);
    QCOMPARE(failures.list[0].chord, QStringLiteral("ctrl+alt+j"));
    QCOMPARE(failures.list[0].unsupported, false);
    QCOMPARE(
        failures.list[0].message,
        QStringLiteral("데스크톱이 단축키 'Ctrl+Alt+J'에 키를 주지 않았습니다. 다른 프로그램이 이 키를 쓰고 "
                       "있거나 시스템 설정 → 단축키에서 지워졌습니다."));
    QVERIFY(keys_->send({"chord ctrl+alt+d"}));
    QVERIFY(sync(hook));
    QCOMPARE(counter->count(), 1);
}

// The settings changed while the desktop's refusal of a chord is on its way to the GUI thread: the
// failure belongs to a registration that is gone.
void TstPortalHotkeyHook::failure_of_a_removed_chord_is_dropped() {
    Failures failures;
    auto counter = make_counter();
    PortalHotkeyHook hook;
    hook.set_late_failure_handler(failures.handler());
    register_counter(hook, "ctrl+alt+j", counter); // held by the other program since the case above
    // Without turning this thread's events: the refusal waits in its queue.
    QDeadlineTimer deadline(SLOW_WAIT_MS);
    while (!PortalHotkeyHook::settled() && !deadline.hasExpired())
        QThread::msleep(10);
    hook.unhook_all();
    register_counter(hook, "ctrl+alt+d", counter);
    QVERIFY(settled());
    QVERIFY(keys_->send({"chord ctrl+alt+d"}));
    QVERIFY(sync(hook));
    QCOMPARE(counter->count(), 1);
    QCoreApplication::processEvents();
    QCOMPARE(failures.list.size(), 0);
}

// Debian 12's portal binds the shortcuts with the session; asked to bind them again, it opens the
// desktop's shortcut settings, at every start of the program. What the program sends to the portal:
void TstPortalHotkeyHook::a_portal_that_binds_at_creation_is_not_asked_again() {
    QProcess monitor;
    monitor.start("dbus-monitor", {"--session", "interface='org.freedesktop.portal.GlobalShortcuts'"});
    QVERIFY(monitor.waitForStarted(WAIT_MS));
    QVERIFY(monitor.waitForReadyRead(WAIT_MS)); // it reports that it listens
    auto counter = make_counter();
    PortalHotkeyHook hook;
    register_counter(hook, "ctrl+alt+b", counter);
    QVERIFY(settled());
    QVERIFY(keys_->send({"chord ctrl+alt+b"}));
    QVERIFY(counter->wait_above(0));
    monitor.terminate();
    QVERIFY(monitor.waitForFinished(WAIT_MS));
    const QByteArray seen = monitor.readAllStandardOutput();
    QVERIFY2(seen.contains("member=CreateSession"), seen.constData());
    QVERIFY2(!seen.contains("member=BindShortcuts"), seen.constData());
}

// The program on KDE's Wayland takes the portal's hook: its default chord reaches the controller, which
// asks for a login first.
void TstPortalHotkeyHook::the_programs_chord_reaches_the_controller() {
    TestEnv env;
    ModalDialogCloser closer; // the start-up login dialog
    FakeDesktopInput desktop;
    VoiceTypingApp app(test_argc(), test_argv(), AppServices{nullptr, &desktop});
    AppProbe look(app);
    QSignalSpy notes(look.notifier(), &TrayNotifier::shown);
    QVERIFY(settled());
    QVERIFY(keys_->send({"chord ctrl+shift+m"}));
    QVERIFY(QTest::qWaitFor(
        [&] { return !notes.isEmpty() && notes.last().at(0).toString() == QStringLiteral("로그인 필요"); },
        WAIT_MS));
}

QTEST_MAIN(TstPortalHotkeyHook)
#include "tst_portal_hotkey_hook.moc"
