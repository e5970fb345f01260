#include "test_speech.h"

#include <QDir>
#include <QFile>
#include <QProcess>

std::string speak_wav(const QString& dir, const QString& text, const QStringList& sox_effects,
                      const QString& voice) {
    const QString raw = QDir(dir).filePath(QStringLiteral("espeak.wav"));
    const QString out = QDir(dir).filePath(QStringLiteral("speech.wav"));
    if (QProcess::execute(QStringLiteral("espeak-ng"),
                          {QStringLiteral("-v"), voice, QStringLiteral("-w"), raw, text}) != 0)
        return {};
    const QStringList format{QStringLiteral("-r"), QStringLiteral("16000"),
                             QStringLiteral("-c"), QStringLiteral("1"),
                             QStringLiteral("-b"), QStringLiteral("16"),
                             QStringLiteral("-e"), QStringLiteral("signed-integer")};
    // Repeatable dither: the low noise a microphone also has, but the same on every run, so the same
    // words make the same samples (sox seeds it afresh otherwise).
    if (QProcess::execute(QStringLiteral("sox"),
                          QStringList{QStringLiteral("-V1"), QStringLiteral("-R"), raw} + format +
                              QStringList{out} + sox_effects) != 0)
        return {};
    QFile file(out);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

QStringList padded_to(double seconds) {
    const QString length = QString::number(seconds);
    return {QStringLiteral("pad"),  QStringLiteral("0"), length,
            QStringLiteral("trim"), QStringLiteral("0"), length};
}
