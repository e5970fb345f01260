#pragma once

#include <QByteArray>

// A canonical 44-byte-header WAV file (PCM, 16000 Hz, mono, 16-bit) around raw samples.
QByteArray wav_from_pcm(const QByteArray& pcm);

// `seconds` of 440 Hz bursts, 150 ms of tone and 150 ms of quiet, as raw 16 kHz samples: sound that the
// program's speech check takes for a voice, where plain silence is not sent.
QByteArray voice_like_pcm(int seconds);
