#pragma once

#include <QByteArray>

// A canonical 44-byte-header WAV file (PCM, 16000 Hz, mono, 16-bit) around raw samples.
QByteArray wav_from_pcm(const QByteArray& pcm);
