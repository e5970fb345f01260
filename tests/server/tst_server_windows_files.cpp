// The speech service's Windows side of files and options: where its data and model are by default,
// how paths given to it are taken, and the refusal of PostgreSQL. Runs under wine.

#include "errors.h"
#include "os_files.h"
#include "server_options.h"

#include <QCoreApplication>
#include <QDir>
#include <QtTest>

// Calls the path and option functions directly, with no server started, and compares the Windows
// paths and refusals they give. The expected default folders are worked out at run time from the
// program's own folder and LOCALAPPDATA, while the other slots take theirs from tables. Qt hands
// out paths with forward slashes, so they are turned into native ones before comparing. The slots
// share no state and can run in any order.
class TstServerWindowsFiles : public QObject {
    Q_OBJECT

private slots:
    void default_folders();
    void paths_are_resolved_data();
    void paths_are_resolved();
    void postgresql_is_refused_data();
    void postgresql_is_refused();
};

void TstServerWindowsFiles::default_folders() {
    // The packages put Debian's en-us model beside ondel-server.exe; the data is the user's own.
    const QString exe_dir = QDir::toNativeSeparators(QCoreApplication::applicationDirPath());
    QCOMPARE(QString::fromStdString(os_files::default_model_dir()), exe_dir + "\\pocketsphinx\\en-us");
    QCOMPARE(QString::fromStdString(ServerOptions().model_dir), exe_dir + "\\pocketsphinx\\en-us");
    const QString local = QDir::toNativeSeparators(qEnvironmentVariable("LOCALAPPDATA"));
    // Without this an unset variable would give the expected path "\Ondel\server", with no user
    // folder in it.
    QVERIFY(!local.isEmpty());
    QCOMPARE(QString::fromStdString(parse_command_line({}).options.data_dir), local + "\\Ondel\\server");
}

void TstServerWindowsFiles::paths_are_resolved_data() {
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");
    QTest::newRow("relative") << "C:\\work"
                              << "data\\accounts"
                              << "C:\\work\\data\\accounts";
    // "." is dropped, "b" and ".." cancel out and slashes turn into backslashes, which leaves a\c.
    QTest::newRow("forward slashes") << "C:\\work"
                                     << "a/./b/../c"
                                     << "C:\\work\\a\\c";
    QTest::newRow("absolute replaces the base") << "C:\\work"
                                                << "D:\\ondel\\data"
                                                << "D:\\ondel\\data";
    QTest::newRow("trailing separator") << "C:\\work"
                                        << "data\\"
                                        << "C:\\work\\data";
    // The one result that keeps its last backslash: on Windows "C:" alone means the current folder
    // of that drive, not its root.
    QTest::newRow("drive root stays") << "C:\\"
                                      << ""
                                      << "C:\\";
    // toStdString gives UTF-8, so the names must not pass through the system's code page on the
    // way.
    QTest::newRow("Hangul") << "C:\\Users\\김철수"
                            << "데이터"
                            << "C:\\Users\\김철수\\데이터";
}

void TstServerWindowsFiles::paths_are_resolved() {
    QFETCH(QString, base);
    QFETCH(QString, path);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromStdString(os_files::resolve(base.toStdString(), path.toStdString())), expected);
}

void TstServerWindowsFiles::postgresql_is_refused_data() {
    QTest::addColumn<QStringList>("args");
    // The rows cover both spellings of the URL scheme, and the option both for the service and
    // after "admin".
    QTest::newRow("service") << QStringList{"--database", "postgresql://ondel:pw@db.example/ondel"};
    QTest::newRow("admin") << QStringList{"admin", "--database", "postgres://db.example/ondel", "list-users"};
}

void TstServerWindowsFiles::postgresql_is_refused() {
    QFETCH(QStringList, args);
    std::vector<std::string> raw;
    for (const QString& a : args)
        raw.push_back(a.toStdString());
    try {
        parse_command_line(raw);
        // Reached only if nothing was thrown; QFAIL records the failure and returns from the slot.
        QFAIL("accepted");
    } catch (const UserError& e) {
        QVERIFY2(user_message(e).contains("이 빌드는 PostgreSQL을 지원하지 않습니다."), e.what());
        // The first row's URL carries a password, which the message shown to the user must not
        // repeat.
        QVERIFY(!user_message(e).contains("pw@"));
    }
}

QTEST_GUILESS_MAIN(TstServerWindowsFiles)
#include "tst_server_windows_files.moc"
