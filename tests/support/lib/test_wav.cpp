/*
 * Builds WAV files and test tones in memory, as 16-bit mono samples.
 */
#include "test_wav.h"

#include <QtGlobal>
#include <cmath>

QByteArray wav_from_pcm(const QByteArray& pcm) {
    QByteArray wav;
    wav.reserve(44 + pcm.size());
    // Lowest byte first, as RIFF needs: 16000 (0x3E80) in 4 bytes becomes 80 3E 00 00.
    const auto le = [&wav](quint32 value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            wav.append(char((value >> (8 * i)) & 0xFF));
    };
    wav.append("RIFF");
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the samples.
    le(36 + quint32(pcm.size()), 4);
    wav.append("WAVEfmt ");
    le(16, 4);
    le(1, 2);     // PCM
    le(1, 2);     // mono
    le(16000, 4); // samples per second
    le(32000, 4); // bytes per second
    le(2, 2);     // block size
    le(16, 2);    // bits per sample
    wav.append("data");
    le(quint32(pcm.size()), 4);
    return wav + pcm;
}

QByteArray voice_like_pcm(int seconds) {
    const int rate = 16000;
    QByteArray pcm(seconds * rate * 2, '\0');
    auto* samples = reinterpret_cast<qint16*>(pcm.data());
    for (int i = 0; i < pcm.size() / 2; ++i) {
        // Each period is 4800 samples and the first 2400 carry the tone; the rest keep the
        // buffer's zeros.
        if (i % (rate * 3 / 10) < rate * 3 / 20)
            samples[i] = qint16(4600 * std::sin(2 * 3.14159265358979 * 440 * i / rate));
    }
    return pcm;
}
