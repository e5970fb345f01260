// One program per user and desktop session. The program already running is either this test's own
// SingleInstance or a copy of this executable started in its helper mode (`--claim NAME COMMAND`),
// which claims like the program does, prints what it became and, when first, every command it receives.
#include "errors.h"
#include "scoped_env.h"
#include "single_instance.h"
#include "test_waits.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <memory>

// Lets the enum travel in a QVariant, which the data columns, QFETCH and the arguments recorded by
// QSignalSpy rely on.
Q_DECLARE_METATYPE(InstanceCommand)

namespace {

// The helper: a start of the program carrying `word`, reduced to its claim. With a fifth argument it
// claims only once a line arrives on its standard input, so that several start their claims together.
int claim_as_helper(int argc, char** argv) {
    // The exit codes tell the outcomes apart: 2 for an unknown word or no line on the input, 1 for
    // a UserError, and 0 for a claim handed over, for nothing running, or for an ordinary quit.
    QCoreApplication app(argc, argv);
    if (argc == 5) {
        char line[16];
        // Blocks until the test writes its line; what the line says is not looked at. If the input
        // closes without one, the helper ends with 2 and claims nothing.
        if (!std::fgets(line, sizeof line, stdin))
            return 2;
    }
    const std::optional<InstanceCommand> command = instance_protocol::command_of(argv[3]);
    if (!command)
        return 2;
    SingleInstance instance(QString::fromLocal8Bit(argv[2]));
    try {
        // The second argument is false only for Quit: a quit that finds no program must end as
        // NoneRunning and not become the program itself.
        const SingleInstance::Role role = instance.claim(*command, *command != InstanceCommand::Quit);
        if (role == SingleInstance::Role::HandedOver) {
            std::puts("handed");
            return 0;
        }
        if (role == SingleInstance::Role::NoneRunning) {
            std::puts("none");
            return 0;
        }
    } catch (const UserError& e) {
        std::printf("error %s\n", e.what());
        return 1;
    }
    std::puts("first");
    // Output to a pipe is buffered, and this process now stays alive in its event loop. Without
    // the flush the test would wait in vain for "first"; the branches above return, and their text
    // is written at exit.
    std::fflush(stdout);
    QObject::connect(&instance, &SingleInstance::command_received, &app, [&app](InstanceCommand received) {
        std::printf("%s\n", instance_protocol::word_of(received).constData());
        std::fflush(stdout);
        // Quit is printed and flushed before the loop ends, so the test can see that the command
        // arrived as well as that the process stopped.
        if (received == InstanceCommand::Quit)
            app.quit();
    });
    return app.exec();
}

// Reading drains the process's buffer, so the pieces are gathered in `seen` and the whole text so
// far is returned. QTRY_COMPARE calls this repeatedly: "fir" and then "st\n" still add up to
// "first\n". Pass the same `seen` for the whole life of one process.
QByteArray lines_of(QProcess& process, QByteArray& seen) {
    seen += process.readAllStandardOutput();
    return seen;
}

} // namespace

class TstSingleInstance : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void second_start_hands_its_command_over_data();
    void second_start_hands_its_command_over();
    void quit_with_nothing_running_starts_nothing();
    void socket_left_by_a_killed_program_is_taken_over();
    void unanswering_program_gives_an_error_not_a_hang();
    void racing_starts_make_exactly_one_program();
    void session_name_per_display_data();
    void session_name_per_display();

private:
    QString _fresh_name();
    // A helper start in a process of its own; it is ended with the test function. `on_go`: it claims
    // once go() is called.
    QProcess* _start(const QString& word, const QString& name = QString(), bool on_go = false);
    // The name of the current test function; _start() uses it when no other is given, so helpers
    // meet the same instance.
    QString name_;
    int names_ = 0;
    // Kept in the order they were started, which the racing test relies on when it pairs helpers
    // with outputs by index. cleanup() ends and deletes them.
    QList<QProcess*> helpers_;
};

void TstSingleInstance::initTestCase() {
    qRegisterMetaType<InstanceCommand>();
}

// Qt Test calls this after each test function and data row, also after a failed one, so no helper
// outlives its case.
void TstSingleInstance::cleanup() {
    for (QProcess* helper : helpers_) {
        // The state is checked first because a process that is not running has the id 0, and
        // kill() with 0 would signal this test's whole process group.
        if (helper->state() != QProcess::NotRunning)
            ::kill(static_cast<pid_t>(helper->processId()), SIGCONT);
        helper->kill();
        helper->waitForFinished(WAIT_MS);
        delete helper;
    }
    helpers_.clear();
}

// The process id keeps test runs at the same time apart, and the counter does so for the cases
// within one run: process 4321 gets ondel-test-4321-1, then ondel-test-4321-2. Leftovers of one
// case cannot disturb the next.
QString TstSingleInstance::_fresh_name() {
    name_ = QStringLiteral("ondel-test-%1-%2").arg(QCoreApplication::applicationPid()).arg(++names_);
    return name_;
}

// Starts this same executable, whose main() sees --claim and turns into the helper. Program, flag,
// name and word make argc 4; the extra "on-go" makes it 5, and it is this count, not the word,
// that makes the helper wait.
QProcess* TstSingleInstance::_start(const QString& word, const QString& name, bool on_go) {
    auto* helper = new QProcess();
    helpers_ << helper;
    // The helper's error output goes straight to the test's own, so that only its answers are left
    // in the output being compared.
    helper->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList arguments{QStringLiteral("--claim"), name.isEmpty() ? name_ : name, word};
    if (on_go)
        arguments << QStringLiteral("on-go");
    helper->start(QCoreApplication::applicationFilePath(), arguments);
    return helper;
}

void TstSingleInstance::second_start_hands_its_command_over_data() {
    QTest::addColumn<QString>("word");
    QTest::addColumn<InstanceCommand>("command");
    QTest::newRow("plain start") << "show" << InstanceCommand::Show;
    QTest::newRow("--quit") << "quit" << InstanceCommand::Quit;
    QTest::newRow("--dictate") << "dictate" << InstanceCommand::Dictate;
    QTest::newRow("--dictate-append") << "dictate-append" << InstanceCommand::DictateAppend;
}

void TstSingleInstance::second_start_hands_its_command_over() {
    QFETCH(QString, word);
    QFETCH(InstanceCommand, command);
    SingleInstance first(_fresh_name());
    QCOMPARE(first.claim(InstanceCommand::Show), SingleInstance::Role::First);
    QSignalSpy received(&first, &SingleInstance::command_received);

    // The helper waits for the answer of this process: the loop must turn meanwhile.
    QProcess* second = _start(word);
    QTRY_COMPARE_WITH_TIMEOUT(second->state(), QProcess::NotRunning, WAIT_MS);
    QCOMPARE(second->exitCode(), 0);
    QCOMPARE(second->readAllStandardOutput(), QByteArray("handed\n"));
    // The helper's end does not promise that the signal has already been emitted here, so the
    // count is waited for too.
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, WAIT_MS);
    QCOMPARE(received.at(0).at(0).value<InstanceCommand>(), command);
}

void TstSingleInstance::quit_with_nothing_running_starts_nothing() {
    {
        // The inner block destroys this instance before the helper starts, so the helper's claim
        // meets only what it may have left behind.
        SingleInstance quitting(_fresh_name());
        QCOMPARE(quitting.claim(InstanceCommand::Quit, false), SingleInstance::Role::NoneRunning);
    }
    // Nothing listens and nothing holds the lock: the next start is the program.
    QProcess* next = _start(QStringLiteral("show"));
    QByteArray seen;
    QTRY_COMPARE_WITH_TIMEOUT(lines_of(*next, seen), QByteArray("first\n"), WAIT_MS);
    QProcess* quit = _start(QStringLiteral("quit"));
    QTRY_COMPARE_WITH_TIMEOUT(next->state(), QProcess::NotRunning, WAIT_MS);
    // Output is still readable after the process has ended. `seen` already holds "first\n", so the
    // quit line is added to it.
    QCOMPARE(lines_of(*next, seen), QByteArray("first\nquit\n"));
    QCOMPARE(next->exitCode(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(quit->state(), QProcess::NotRunning, WAIT_MS);
    QCOMPARE(quit->readAllStandardOutput(), QByteArray("handed\n"));
}

void TstSingleInstance::socket_left_by_a_killed_program_is_taken_over() {
    QProcess* killed = _start(QStringLiteral("show"), _fresh_name());
    QByteArray seen;
    QTRY_COMPARE_WITH_TIMEOUT(lines_of(*killed, seen), QByteArray("first\n"), WAIT_MS);
    ::kill(static_cast<pid_t>(killed->processId()), SIGKILL);
    // Waiting makes sure that the process is really gone, and with it its hold on the socket,
    // before the name is claimed again.
    QVERIFY(killed->waitForFinished(WAIT_MS));
    // Its socket and its lock file stay behind.
    QVERIFY(QFile::exists(QDir(QDir::tempPath()).filePath(name_)));
    // The mere existence of the lock file must not stop the next claim, which is expected to
    // become First although the file is there.
    QVERIFY(QFile::exists(QDir(QDir::tempPath()).filePath(name_ + ".lock")));

    SingleInstance next(name_);
    QCOMPARE(next.claim(InstanceCommand::Show), SingleInstance::Role::First);
    QSignalSpy received(&next, &SingleInstance::command_received);
    // Being First is not enough: a further start shows that the new program can be reached under
    // the name whose old socket was left behind.
    QProcess* later = _start(QStringLiteral("dictate"));
    QTRY_COMPARE_WITH_TIMEOUT(later->state(), QProcess::NotRunning, WAIT_MS);
    QCOMPARE(later->readAllStandardOutput(), QByteArray("handed\n"));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, WAIT_MS);
    QCOMPARE(received.at(0).at(0).value<InstanceCommand>(), InstanceCommand::Dictate);
}

void TstSingleInstance::unanswering_program_gives_an_error_not_a_hang() {
    QProcess* hung = _start(QStringLiteral("show"), _fresh_name());
    QByteArray seen;
    QTRY_COMPARE_WITH_TIMEOUT(lines_of(*hung, seen), QByteArray("first\n"), WAIT_MS);
    // Stopped, it still holds its socket: a connection is accepted by the system and never answered.
    ::kill(static_cast<pid_t>(hung->processId()), SIGSTOP);
    SingleInstance second(name_);
    // Stays empty if claim() returns without an error, so the comparison below fails in that case
    // too.
    QString message;
    try {
        // Runs in this process and blocks it, and no timer here cuts it short: claim() has to give
        // up by itself.
        second.claim(InstanceCommand::Show);
    } catch (const UserError& e) {
        message = user_message(e);
    }
    QCOMPARE(message,
             QStringLiteral("실행 중인 Ondel이 응답하지 않습니다. 그 프로그램을 끝낸 뒤 다시 시도해주세요."));
}

void TstSingleInstance::racing_starts_make_exactly_one_program() {
    _fresh_name();
    const int STARTS = 4;
    // Started first and let go together: the claims, not the programs' loading, race.
    for (int i = 0; i < STARTS; ++i)
        QVERIFY(_start(QStringLiteral("show"), QString(), true)->waitForStarted(WAIT_MS));
    // A helper that is still loading does not miss its line, which waits in the pipe. The pause
    // only brings the claims closer together.
    QTest::qWait(500); // they have loaded and wait on their input
    for (QProcess* helper : helpers_)
        helper->write("go\n");
    // One stays as the program, the others hand over to it and end.
    QVector<QByteArray> outputs(STARTS);
    // Collects each helper's output and counts those that have ended. It is called again and again
    // while the event loop turns, so the outputs keep growing until the count is reached.
    const auto settled = [&] {
        int ended = 0;
        for (int i = 0; i < STARTS; ++i) {
            lines_of(*helpers_[i], outputs[i]);
            ended += helpers_[i]->state() == QProcess::NotRunning ? 1 : 0;
        }
        return ended;
    };
    QTRY_COMPARE_WITH_TIMEOUT(settled(), STARTS - 1, WAIT_MS);
    QProcess* first = nullptr;
    for (int i = 0; i < STARTS; ++i) {
        if (helpers_[i]->state() != QProcess::NotRunning) {
            first = helpers_[i];
            // One "show" for each of the three helpers that handed over. The commands may still be
            // arriving when those have ended, hence the wait.
            QTRY_COMPARE_WITH_TIMEOUT(lines_of(*first, outputs[i]), QByteArray("first\nshow\nshow\nshow\n"),
                                      WAIT_MS);
        } else {
            QCOMPARE(outputs[i], QByteArray("handed\n"));
            QCOMPARE(helpers_[i]->exitCode(), 0);
        }
    }
    // Stops here if no helper was found running, before the pointer is used below.
    QVERIFY(first);
    _start(QStringLiteral("quit"));
    QTRY_COMPARE_WITH_TIMEOUT(first->state(), QProcess::NotRunning, WAIT_MS);
    QCOMPARE(first->exitStatus(), QProcess::NormalExit);
    QCOMPARE(first->exitCode(), 0);
}

void TstSingleInstance::session_name_per_display_data() {
    // Each side: DISPLAY, WAYLAND_DISPLAY and XDG_RUNTIME_DIR ("" = unset).
    QTest::addColumn<QStringList>("session");
    QTest::addColumn<QStringList>("other");
    QTest::addColumn<bool>("same");
    // Only the display number differs, 0 against 1, and that is enough for two programs side by
    // side.
    QTest::newRow("another display") << QStringList{":0", "", ""} << QStringList{":1", "", ""} << false;
    // In ":0.0" the part after the dot is the screen. Both sides mean display 0, so they share one
    // program.
    QTest::newRow("a screen of the same display")
        << QStringList{":0", "", ""} << QStringList{":0.0", "", ""} << true;
    // The display number is 10 on both sides; the host part alone has to keep them apart.
    QTest::newRow("another host's display")
        << QStringList{"localhost:10.0", "", ""} << QStringList{":10", "", ""} << false;
    QTest::newRow("a forwarded display and its screen")
        << QStringList{"localhost:10.0", "", ""} << QStringList{"localhost:10", "", ""} << true;
    // In a Wayland session the X server for older programs may be started late or not at all.
    QTest::newRow("Wayland, with and without its X server")
        << QStringList{":0", "wayland-0", "/run/user/1000"} << QStringList{"", "wayland-0", "/run/user/1000"}
        << true;
    // A plain WAYLAND_DISPLAY is a name within XDG_RUNTIME_DIR: /run/user/1000 and wayland-0 give
    // /run/user/1000/wayland-0, the very path the other side names directly.
    QTest::newRow("Wayland, the same socket named in full")
        << QStringList{"", "wayland-0", "/run/user/1000"} << QStringList{"", "/run/user/1000/wayland-0", ""}
        << true;
    QTest::newRow("Wayland, one name in two runtime folders")
        << QStringList{"", "wayland-1", "/tmp/desktop-a"} << QStringList{"", "wayland-1", "/tmp/desktop-b"}
        << false;
    // DISPLAY is equal on both sides, so the name must depend on WAYLAND_DISPLAY whenever that is
    // set.
    QTest::newRow("Wayland and X11 sessions") << QStringList{":0", "wayland-0", "/run/user/1000"}
                                              << QStringList{":0", "", "/run/user/1000"} << false;
}

void TstSingleInstance::session_name_per_display() {
    QFETCH(QStringList, session);
    QFETCH(QStringList, other);
    QFETCH(bool, same);
    // The variables are set only while the name is worked out, so the first session's values do
    // not leak into the second call.
    const auto name_in = [](const QStringList& vars) {
        ScopedEnv display("DISPLAY", vars.at(0));
        ScopedEnv wayland_display("WAYLAND_DISPLAY", vars.at(1));
        ScopedEnv runtime_dir("XDG_RUNTIME_DIR", vars.at(2));
        return SingleInstance::session_name();
    };
    const QString name = name_in(session);
    const QString other_name = name_in(other);
    QCOMPARE(name == other_name, same);
    for (const QString& n : {name, other_name}) {
        QVERIFY2(n.startsWith(QStringLiteral("ondel-")), qPrintable(n));
        // The name becomes a file name in the temporary folder, as the socket test above shows, so
        // a separator taken over from a display or socket path would point elsewhere.
        QVERIFY2(!n.contains(QLatin1Char('/')) && !n.contains(QLatin1Char('\\')) &&
                     !n.contains(QLatin1Char(':')),
                 qPrintable(n));
        // The path of a Unix socket has a small fixed limit, 108 bytes on Linux, so a short name
        // leaves room for the folder before it.
        QVERIFY2(n.size() <= 64, qPrintable(n));
    }
}

int main(int argc, char** argv) {
    // Decided before any application object exists, since the helper creates its own and a process
    // may have only one. Checking argc first keeps the argv accesses within bounds.
    if ((argc == 4 || argc == 5) && qstrcmp(argv[1], "--claim") == 0)
        return claim_as_helper(argc, argv);
    QCoreApplication app(argc, argv);
    TstSingleInstance test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_single_instance.moc"
