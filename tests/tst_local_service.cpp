/*
 * Runs a LocalService against real processes, sockets and files, and checks when it starts a
 * server, when it leaves one alone and what it tells the user. Most tests build a Rig, which pairs
 * a service with its own temporary folder and with spies on its two signals, then call ensure()
 * with an address and wait for settled. After that the outcome is read from three places: the
 * texts carried by failed, the pid (-1 when the service runs no process) and what appeared in the
 * data folder. The pure helpers for addresses, program lookup, model choice and arguments are
 * checked directly. Starting needs an event loop, so waits go through QtTest helpers that keep it
 * turning.
 */
#include "errors.h"
#include "local_service.h"
#include "scoped_env.h"
#include "server_process.h"
#include "stt_client.h"
#include "test_http_server.h"
#include "test_waits.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <memory>

using namespace local_service;

namespace {

// A loopback port where nothing listens.
int free_port() {
    QTcpServer probe;
    // With no port given, the system picks an unused one. The probe closes when it goes out of
    // scope, so the number comes back with no listener behind it.
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

QString url_of(int port) {
    return QStringLiteral("http://127.0.0.1:%1").arg(port);
}

bool process_exists(qint64 pid) {
    // The sign test comes first because pid() gives -1 when there is no process. An ended child
    // keeps its /proc entry until its parent has collected it, so a false result also means it was
    // reaped.
    return pid > 0 && QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid));
}

QString text(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// `extra` is added to the permissions the new file got, so without it the file is not executable.
// A failed check here returns from this helper only: the test is marked failed, but its caller
// carries on.
void write_file(const QString& path, const QByteArray& content, QFileDevice::Permissions extra = {}) {
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(file.errorString()));
    QCOMPARE(file.write(content), content.size());
    file.close();
    if (extra)
        QVERIFY(file.setPermissions(file.permissions() | extra));
}

// A LocalService on a data folder of its own, with what it announced.
struct Rig {
    explicit Rig(const QString& program = ServerProcess::executable(), int ready_timeout_ms = 60000) {
        LocalService::Setup setup;
        setup.program = program;
        setup.data_dir = data_dir();
        setup.ready_timeout_ms = ready_timeout_ms;
        service = std::make_unique<LocalService>(setup);
        // The spies are attached before any ensure(), since settled can be emitted inside that
        // call and would otherwise be missed.
        settled = std::make_unique<QSignalSpy>(service.get(), &LocalService::settled);
        failed = std::make_unique<QSignalSpy>(service.get(), &LocalService::failed);
    }

    // The rig never creates this folder itself, so tests can take its absence as proof that no
    // start was attempted.
    QString data_dir() const { return QDir(dir.path()).filePath(QStringLiteral("server")); }

    // Asks for the address and waits for the answer; false when none came in time.
    bool ensure(const QString& url) {
        // Counted before the call because the answer may come during ensure() itself. Comparing
        // counts accepts both an immediate and a later signal, and ignores those of earlier calls
        // on the same rig.
        const int before = settled->count();
        service->ensure(url);
        return QTest::qWaitFor([&] { return settled->count() > before; }, SLOW_WAIT_MS);
    }

    QStringList failures() const {
        QStringList texts;
        for (const QList<QVariant>& args : *failed)
            texts << args.at(0).toString();
        return texts;
    }

    // Members are destroyed in reverse order: the spies, then the service, then the folder. Keep
    // `dir` first so that the folder outlives the service working in it.
    QTemporaryDir dir;
    std::unique_ptr<LocalService> service;
    std::unique_ptr<QSignalSpy> settled;
    std::unique_ptr<QSignalSpy> failed;
};

} // namespace

class TstLocalService : public QObject {
    Q_OBJECT

private slots:
    void local_addresses_data();
    void local_addresses();
    void bundled_program_and_its_command_line();
    void nothing_answering_starts_the_service_until_stopped();
    void answering_service_is_used_and_left_running();
    void port_held_by_another_program_data();
    void port_held_by_another_program();
    void failed_start_tells_why_data();
    void failed_start_tells_why();
    void ended_service_is_reported_and_started_again_at_next_use();
};

void TstLocalService::local_addresses_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("host"); // "" when the address is not this machine's service
    // Compared only when a host is expected; the 0 in the rejected rows is a filler.
    QTest::addColumn<int>("port");
    QTest::newRow("default") << "http://127.0.0.1:8790"
                             << "127.0.0.1" << 8790;
    QTest::newRow("trailing slashes") << "http://127.0.0.1:8790//"
                                      << "127.0.0.1" << 8790;
    // Covers three things at once: surrounding spaces and the trailing slash are dropped, and the
    // host comes back in lower case.
    QTest::newRow("localhost, any case") << " http://LocalHost:9000/ "
                                         << "localhost" << 9000;
    QTest::newRow("IPv6 in brackets") << "http://[::1]:8790"
                                      << "::1" << 8790;
    // Without a port, the default of http applies.
    QTest::newRow("no port") << "http://localhost"
                             << "localhost" << 80;
    QTest::newRow("no scheme") << "127.0.0.1:8790"
                               << "127.0.0.1" << 8790;
    QTest::newRow("https") << "https://127.0.0.1:8790"
                           << "" << 0;
    QTest::newRow("another machine") << "http://10.0.0.5:8790"
                                     << "" << 0;
    QTest::newRow("a name") << "https://speech.example.org"
                            << "" << 0;
    QTest::newRow("other loopback address") << "http://127.0.0.2:8790"
                                            << "" << 0;
    QTest::newRow("a path: a proxy in front") << "http://127.0.0.1:8790/stt/"
                                              << "" << 0;
    QTest::newRow("not an address") << "http://127.0.0.1:port"
                                    << "" << 0;
    QTest::newRow("empty") << ""
                           << "" << 0;
}

void TstLocalService::local_addresses() {
    QFETCH(QString, url);
    QFETCH(QString, host);
    QFETCH(int, port);
    const std::optional<Address> address = local_address(url);
    // An empty expected host stands for "no address", so the presence of a result is checked
    // before its parts are read.
    QCOMPARE(address.has_value(), !host.isEmpty());
    if (address) {
        QCOMPARE(address->host, host);
        QCOMPARE(address->port, port);
        return;
    }
    // An address that is not this machine's is never started for, and settles at once.
    Rig rig;
    // Calls the service directly instead of through rig.ensure(), which would wait. The count on
    // the next line must already be 1 with no event loop turn in between.
    rig.service->ensure(url);
    QCOMPARE(rig.settled->count(), 1);
    QVERIFY(rig.failures().isEmpty());
    QCOMPARE(rig.service->pid(), qint64(-1));
    QVERIFY(!QFileInfo::exists(rig.data_dir()));
}

void TstLocalService::bundled_program_and_its_command_line() {
    QTemporaryDir dir;
    const QString program = dir.filePath(program_name());
    // A file that cannot run is no program; on PATH there is none either (the test's PATH is its own).
    const ScopedEnv path("PATH", dir.filePath(QStringLiteral("bin")));
    // Written without the execute permission, so the first lookup must pass over a file that has
    // the right name and place.
    write_file(program, "#!/bin/sh\n");
    QCOMPARE(find_program(dir.path()), QString());
    QVERIFY(QFile::setPermissions(program, QFile::permissions(program) | QFileDevice::ExeOwner));
    QCOMPARE(find_program(dir.path()), program);
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("bin")));
    // Moving the program out of the searched folder leaves PATH as the one place to find it, so
    // the next lookup tests the fallback.
    QVERIFY(QFile::rename(program, dir.filePath(QStringLiteral("bin/") + program_name())));
    QCOMPARE(find_program(dir.path()), dir.filePath(QStringLiteral("bin/") + program_name()));

    // The newest model by its time, whatever its name; other files are no models.
    const QString models = dir.filePath(QStringLiteral("models"));
    // A models folder that does not exist yet gives an empty result, not an error.
    QCOMPARE(newest_whisper_model(models), QString());
    QVERIFY(QDir().mkpath(models));
    const QDateTime now = QDateTime::currentDateTime();
    // Ages in seconds relative to now. notes.bin at 0 is the newest file and would win if names
    // were not filtered; among the models, ggml-tiny.bin at -60 beats -120 and -300.
    const QList<QPair<QString, int>> files = {
        {"ggml-base.bin", -300}, {"ggml-tiny.bin", -60}, {"ggml-small.bin", -120}, {"notes.bin", 0}};
    for (const auto& [name, age_s] : files) {
        QFile file(QDir(models).filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.setFileTime(now.addSecs(age_s), QFileDevice::FileModificationTime));
    }
    QCOMPARE(newest_whisper_model(models), QDir(models).filePath(QStringLiteral("ggml-tiny.bin")));

    // An empty model path leaves the --whisper-model option out altogether.
    QCOMPARE(arguments(Address{"::1", 8790}, "/data/d", ""),
             QStringList({"--host", "::1", "--port", "8790", "--data-dir", "/data/d", "--no-verify",
                          "--until-stdin-closes", "--config",
                          QDir::toNativeSeparators("/data/d/local-service.json")}));
    // The first ten entries are the ones compared in full above, so mid(10) leaves just what a
    // model adds. A new argument placed before it means changing this number too.
    QCOMPARE(arguments(Address{"localhost", 80}, "/d", "/d/models/ggml-tiny.bin").mid(10),
             QStringList({"--whisper-model", "/d/models/ggml-tiny.bin"}));
}

void TstLocalService::nothing_answering_starts_the_service_until_stopped() {
    Rig rig;
    // A large log of earlier runs is set aside: the service starts a fresh one.
    QVERIFY(QDir().mkpath(rig.data_dir()));
    // One byte over 1 MiB. The size also serves as the mark by which the old log is recognised
    // below, in server.log.old.
    const QByteArray earlier_log(1024 * 1024 + 1, 'x');
    write_file(QDir(rig.data_dir()).filePath("server.log"), earlier_log);
    const QString url = url_of(free_port());
    QVERIFY(rig.ensure(url));
    QVERIFY2(rig.failures().isEmpty(), qPrintable(rig.failures().join('\n')));
    QVERIFY(rig.service->is_running());
    const qint64 pid = rig.service->pid();
    QVERIFY(process_exists(pid));

    // Without e-mail verification a new user registers and logs in at once.
    try {
        // The client calls report trouble by throwing UserError, which is turned into a test
        // failure carrying the user's message.
        stt_client::register_account(url, "new@example.com", "password-123", "새 사용자");
        const Json reply = stt_client::login(url, "new@example.com", "password-123");
        QVERIFY(!json_util::string_field(reply, "token").value_or(QString()).isEmpty());
    } catch (const UserError& e) {
        QFAIL(qPrintable(user_message(e)));
    }
    // The accounts file appearing here shows that the process works in the rig's folder.
    QVERIFY(QFileInfo(QDir(rig.data_dir()).filePath("accounts.sqlite3")).isFile());
    const QFileInfo log(QDir(rig.data_dir()).filePath("server.log"));
    QVERIFY(log.size() > 0 && log.size() < earlier_log.size());
    QCOMPARE(QFileInfo(QDir(rig.data_dir()).filePath("server.log.old")).size(), qint64(earlier_log.size()));

    // A later use of a running service changes nothing.
    QVERIFY(rig.ensure(url));
    // An unchanged pid shows that the second ensure() found the running process and did not
    // replace it.
    QCOMPARE(rig.service->pid(), pid);

    // Closing its input ends it by itself.
    QVERIFY(rig.service->stop());
    QVERIFY(!process_exists(pid));
    // An end that was asked for through stop() is not a failure, unlike the killed process in the
    // last test.
    QVERIFY(rig.failures().isEmpty());
}

void TstLocalService::answering_service_is_used_and_left_running() {
    ServerProcess other;
    QVERIFY2(other.start(), qPrintable(other.error()));
    {
        // The inner scope destroys the rig before the final check, so that check also covers the
        // service's destructor: it must not end a server it did not start.
        Rig rig;
        QVERIFY(rig.ensure(other.url()));
        QVERIFY(rig.failures().isEmpty());
        QVERIFY(!rig.service->is_running());
        QCOMPARE(rig.service->pid(), qint64(-1));
        QVERIFY(!QFileInfo::exists(rig.data_dir()));
    }
    QVERIFY(other.is_running());
}

void TstLocalService::port_held_by_another_program_data() {
    QTest::addColumn<QString>("holder");
    QTest::newRow("silent listener") << "tcp";
    QTest::newRow("web page") << "html";
    QTest::newRow("another JSON service") << "json";
}

void TstLocalService::port_held_by_another_program() {
    QFETCH(QString, holder);
    QTcpServer listener;
    TestHttpServer web;
    int port = web.port();
    if (holder == "tcp") {
        // Connections are accepted, but nothing ever replies, so the service has to give up
        // waiting by itself to settle.
        QVERIFY(listener.listen(QHostAddress::LocalHost));
        port = listener.serverPort();
    } else if (holder == "html") {
        web.set_fallback(TestHttpServer::Reply(404, "<html>Not Found</html>", "text/html"));
    } else {
        // A successful reply with well-formed JSON is still not enough to pass for the speech
        // service.
        web.set_fallback(TestHttpServer::Reply(200, R"({"status":"ok"})"));
    }
    Rig rig;
    QVERIFY(rig.ensure(url_of(port)));
    QCOMPARE(rig.failures(), QStringList{text(PORT_HELD).arg(port)});
    // Looks for the port in literal wording as well, because the comparison above would still pass
    // if PORT_HELD itself lost that phrase.
    QVERIFY(rig.failures().first().contains(QStringLiteral("포트 %1번").arg(port)));
    QCOMPARE(rig.service->pid(), qint64(-1));
}

void TstLocalService::failed_start_tells_why_data() {
    QTest::addColumn<QString>("program"); // "service", "none", "not a program" or "silent"
    QTest::addColumn<bool>("broken_database");
    QTest::addColumn<QString>("expected"); // "{dir}": the rig's folder
    QTest::newRow("no program") << "none" << false << text(PROGRAM_NOT_FOUND).arg(program_name());
    QTest::newRow("not a program") << "not a program" << false
                                   << text(PROGRAM_NOT_RUN).arg(QStringLiteral("{dir}/ondel-server"));
    QTest::newRow("exits at once: its reason")
        << "service" << true
        << text(NOT_STARTED)
               .arg(QStringLiteral("ondel-server: 계정 데이터베이스를 열 수 없습니다: "
                                   "{dir}/server/accounts.sqlite3 (unable to open database file)"));
    // The 1 is in seconds and matches the 1000 ms timeout this row gets in the test; the quoted
    // words are what the script prints to stderr.
    QTest::newRow("never ready: its last words")
        << "silent" << false << text(NOT_READY).arg(1).arg(QStringLiteral("모델을 불러오는 중"));
}

void TstLocalService::failed_start_tells_why() {
    QFETCH(QString, program);
    QFETCH(bool, broken_database);
    QFETCH(QString, expected);
    QTemporaryDir programs;
    QString path = ServerProcess::executable();
    if (program == "none") {
        // An empty program path is how a missing program is passed to the service.
        path.clear();
    } else if (program == "not a program") {
        path = programs.filePath("ondel-server");
        write_file(path, "not a program");
    } else if (program == "silent") {
        path = programs.filePath("ondel-server");
        // exec replaces the shell with sleep under the same pid, so ending that one process leaves
        // no child behind.
        write_file(path, "#!/bin/sh\necho 모델을 불러오는 중 >&2\nexec sleep 60\n", QFileDevice::ExeOwner);
    }
    Rig rig(path, program == "silent" ? 1000 : 60000);
    // A folder takes the database file's name, so the real server cannot open it and exits with
    // its reason.
    if (broken_database)
        QVERIFY(QDir().mkpath(QDir(rig.data_dir()).filePath("accounts.sqlite3")));
    // The path in the message is the program's in one row and the data folder's in another. Rows
    // without the placeholder are left unchanged.
    expected.replace("{dir}", program == "not a program" ? programs.path() : rig.dir.path());

    const QString url = url_of(free_port());
    QVERIFY(rig.ensure(url));
    QCOMPARE(rig.failures(), QStringList{expected});
    QVERIFY(!rig.service->is_running());
    QCOMPARE(rig.service->pid(), qint64(-1));
    // A start that failed is not tried again at the next use: the user was told why.
    rig.service->ensure(url);
    // Checked right after the call, with no waiting: a new attempt would still be settling at this
    // point.
    QVERIFY(!rig.service->is_settling());
    QCOMPARE(rig.failed->count(), 1);
    QCOMPARE(rig.service->pid(), qint64(-1));
}

void TstLocalService::ended_service_is_reported_and_started_again_at_next_use() {
    Rig rig;
    const QString url = url_of(free_port());
    QVERIFY(rig.ensure(url));
    const qint64 first = rig.service->pid();
    QVERIFY(process_exists(first));

    ::kill(pid_t(first), SIGKILL);
    QTRY_COMPARE_WITH_TIMEOUT(rig.failed->count(), 1, WAIT_MS);
    // Only the first line of ENDED is fixed text to compare with. The added newline requires that
    // more follows it in the message.
    QVERIFY2(rig.failures().first().startsWith(text(ENDED).section('\n', 0, 0) + '\n'),
             qPrintable(rig.failures().first()));
    // Not started again by itself: only the next use does.
    QTest::qWait(300);
    QCOMPARE(rig.service->pid(), qint64(-1));
    QVERIFY(!rig.service->is_running());

    // A service that had been running may be started again, whereas one whose start failed is not
    // retried for the same address.
    QVERIFY(rig.ensure(url));
    QVERIFY(rig.service->is_running());
    const qint64 second = rig.service->pid();
    QVERIFY(process_exists(second));
    QVERIFY(second != first);
    // Still the one report of the kill: the restart added no failure of its own.
    QCOMPARE(rig.failed->count(), 1);
    try {
        // A live pid alone does not prove service, so the restarted process must also answer a
        // request.
        stt_client::check_status(url);
    } catch (const UserError& e) {
        QFAIL(qPrintable(user_message(e)));
    }
}

// Gives the tests a QCoreApplication, whose event loop the signals and processes need, without
// requiring a display.
QTEST_GUILESS_MAIN(TstLocalService)
#include "tst_local_service.moc"
