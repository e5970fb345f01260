#pragma once

// What the end-to-end tests of every desktop share: processes driven from outside, the program's files,
// and speech played into the fake microphone.
#include "fake_mic.h"
#include "json_util.h"
#include "test_speech.h"
#include "test_waits.h"

#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QtTest>

#include <algorithm>

inline bool run(const QString& program, const QStringList& args, QByteArray* out = nullptr,
                const QByteArray& input = QByteArray()) {
    QProcess p;
    p.start(program, args);
    if (!input.isNull()) {
        p.write(input);
        p.closeWriteChannel();
    }
    if (!p.waitForFinished(SLOW_WAIT_MS)) {
        p.kill();
        p.waitForFinished(5000);
        return false;
    }
    if (out)
        *out = p.readAllStandardOutput();
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

inline void stop_process(QProcess& process) {
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(10000);
    }
}

inline Json read_json(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? json_util::parse(file.readAll()).value_or(Json()) : Json();
}

// Plays `words`, spoken by espeak-ng, into the fake microphone once the program's recorder listens to it
// (its stream shows at the sound server as a client of the microphone). `dir` holds the audio files.
inline void speak_into(FakeMic& mic, const QString& dir, const QString& words) {
    const QByteArray wav = QByteArray::fromStdString(speak_wav(dir, words, {"pad", "0.5", "0.5"}));
    QVERIFY2(wav.size() > 44 + 32000, "espeak-ng and sox made no speech");
    const QString server = mic.environment().value("PULSE_SERVER");
    QByteArray outputs;
    QTRY_VERIFY_WITH_TIMEOUT(
        run("pactl", {"--server=" + server, "list", "short", "source-outputs"}, &outputs) &&
            !outputs.trimmed().isEmpty(),
        SLOW_WAIT_MS);
    QVERIFY(mic.play(wav));
}

// How many of the digits one to five a pasted text holds. The open English model hears synthetic digits
// well, but not every word every time (it may take "one" for "well" or "two" for "to", more so when the
// capture runs on a busy machine): its homophones count, since the tests are about the way to the
// target, not about the model.
inline int digits_heard(const QString& pasted) {
    const QStringList heard = pasted.toLower().split(' ', Qt::SkipEmptyParts);
    int digits = 0;
    for (const QStringList& digit : QList<QStringList>{
             {"one", "won", "well"}, {"two", "to", "too"}, {"three"}, {"four", "for"}, {"five"}})
        digits +=
            std::any_of(digit.begin(), digit.end(), [&](const QString& w) { return heard.contains(w); });
    return digits;
}
