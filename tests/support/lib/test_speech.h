#pragma once

#include <QString>
#include <QStringList>
#include <string>

// Speech made by espeak-ng in `voice`, turned by sox into the program's recording format (16 kHz mono
// 16-bit PCM WAV), with `sox_effects` applied on the way (e.g. padded_to()). Works in `dir`; "" on failure.
std::string speak_wav(const QString& dir, const QString& text, const QStringList& sox_effects = {},
                      const QString& voice = QStringLiteral("en-us"));

// The sox effects that pad or cut a recording to exactly `seconds`.
QStringList padded_to(double seconds);
