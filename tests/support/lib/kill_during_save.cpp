#include "kill_during_save.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QThread>
#include <QtTest>

namespace {

QString helper_path() {
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/support");
    // Finds the program with the OS's executable suffix, if any.
    const QString found = QStandardPaths::findExecutable(QStringLiteral("ondel_save_loop"), {dir});
    return found.isEmpty() ? dir + QStringLiteral("/ondel_save_loop") : found;
}

// Waits until the helper has reported `count` completed saves.
bool wait_for_saves(QProcess& process, QByteArray& pending, int count) {
    while (pending.count('\n') < count) {
        if (!process.waitForReadyRead(30000))
            return false;
        pending += process.readAllStandardOutput();
    }
    return true;
}

} // namespace

void kill_during_save(const QString& mode, const QString& app_dir, int rounds,
                      const std::function<void(qint64 last_reported)>& check) {
    QVERIFY2(QFileInfo(helper_path()).isExecutable(), qPrintable(helper_path()));
    for (int round = 0; round < rounds; ++round) {
        QProcess process;
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(helper_path(), {mode, app_dir});
        QVERIFY2(process.waitForStarted(30000), qPrintable(process.errorString()));
        QByteArray pending;
        const bool reached = wait_for_saves(process, pending, 1 + QRandomGenerator::global()->bounded(4));
        if (reached) // vary the moment within the next write
            QThread::usleep(QRandomGenerator::global()->bounded(3000));
        process.kill(); // SIGKILL on Linux, TerminateProcess on Windows: no chance to clean up
        QVERIFY(process.waitForFinished(30000));
        QVERIFY2(reached, qPrintable(QString::fromLocal8Bit(process.readAllStandardError())));
        QCOMPARE(process.exitStatus(), QProcess::CrashExit);
        // Numbers printed before the kill may still sit in the pipe.
        pending += process.readAllStandardOutput();
        qint64 last = -1;
        for (const QByteArray& line : pending.split('\n')) {
            if (!line.isEmpty())
                last = line.toLongLong();
        }
        check(last);
        if (QTest::currentTestFailed())
            return;
    }
}
