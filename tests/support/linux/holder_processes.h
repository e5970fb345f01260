#pragma once

// The detached clipboard holders the program leaves behind when it quits, seen through /proc.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QString>

// The program as built beside the tests; it is its own clipboard holder.
inline QString built_program() {
    return QDir(qEnvironmentVariable("ONDEL_BUILD_DIR")).filePath(QStringLiteral("src/ondel"));
}

// The field of /proc/PID/stat after the command name: 0 is the state, 1 the parent, 3 the session.
inline QByteArray proc_stat_field(qint64 pid, int index) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray line = stat.readAll();
    return line.mid(line.lastIndexOf(')') + 2).split(' ').value(index);
}

// Holders started from the built program with `option` that have not ended (zombies count as ended).
inline QList<qint64> holder_pids(const QByteArray& option) {
    const QString program = QFileInfo(built_program()).canonicalFilePath();
    QList<qint64> pids;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric || QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).canonicalFilePath() != program)
            continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().split('\0').value(1) == option &&
            proc_stat_field(pid, 0) != "Z")
            pids << pid;
    }
    return pids;
}
