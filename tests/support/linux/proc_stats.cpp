/*
 * Reads CPU time and memory figures of a process from the text files the kernel serves under
 * /proc, opening them afresh on each call.
 */
#include "proc_stats.h"

#include <QFile>
#include <QList>

#include <unistd.h>

double process_cpu_seconds(const QString& pid) {
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = file.readAll();
    // The command name may hold spaces: the fields are counted from after its closing parenthesis.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    // fields[0] is the state, the third field of the file, so 11 and 12 are utime and stime in
    // clock ticks: 250 + 50 ticks at 100 per second give 3.0.
    return (fields[11].toDouble() + fields[12].toDouble()) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double process_memory_mb(const QString& pid, const char* field) {
    QFile file(QStringLiteral("/proc/%1/status").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    // With the colon the whole field name has to match, not just the start of a longer one.
    const QByteArray name = QByteArray(field) + ':';
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith(name)) // "VmRSS:	  12345 kB"
            return line.mid(name.size()).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return -1;
}
