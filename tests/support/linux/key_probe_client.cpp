/*
 * Starts a helper program and collects the lines it prints about keys. Lines are read only while
 * wait_for or letters is waiting, so got_press_of knows just what those calls have taken in.
 */
#include "key_probe_client.h"

#include "test_waits.h"

#include <QDeadlineTimer>

KeyProbe::KeyProbe(const QString& program) {
    process_.setProgram(qEnvironmentVariable("ONDEL_BUILD_DIR") + "/tests/support/" + program);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start();
}

KeyProbe::~KeyProbe() {
    process_.kill();
    process_.waitForFinished(10000);
}

bool KeyProbe::wait_for(const QString& line, int times) {
    return _wait([&] { return lines_.count(line) >= times; });
}

QString KeyProbe::letters(QChar last) {
    const QString awaited = QStringLiteral("press %1 ").arg(last);
    if (!_wait([&] { return _has_prefix(awaited); }))
        return QStringLiteral("<no %1>").arg(last);
    // Goes through all lines since the start, not only the new ones: "press a 38", "press Shift_L
    // 50" and "press b 56" give "ab".
    QString letters;
    for (const QString& line : lines_) {
        const QStringList parts = line.split(' ');
        if (parts.size() == 3 && parts[0] == "press" && parts[1].size() == 1 && parts[1][0] >= 'a' &&
            parts[1][0] <= 'z')
            letters += parts[1];
    }
    return letters;
}

bool KeyProbe::got_press_of(const QString& keysym) const {
    return _has_prefix(QStringLiteral("press %1 ").arg(keysym));
}

bool KeyProbe::_has_prefix(const QString& prefix) const {
    for (const QString& line : lines_)
        if (line.startsWith(prefix))
            return true;
    return false;
}

template <typename Done> bool KeyProbe::_wait(Done done) {
    QDeadlineTimer deadline(SLOW_WAIT_MS);
    // The condition is tested before reading, so a line that came earlier counts at once. Short
    // reads of 100 ms let the deadline be noticed while the program is silent.
    while (!done()) {
        if (deadline.hasExpired() || process_.state() == QProcess::NotRunning)
            return false;
        process_.waitForReadyRead(100);
        while (process_.canReadLine())
            lines_ << QString::fromUtf8(process_.readLine()).trimmed();
    }
    return true;
}
