/*
 * Works out the time figures of a dictation: how long to wait for its transcription, how long it
 * may record, and the line shown meanwhile. The functions keep no state and depend only on their
 * arguments.
 */
#include "dictation_limits.h"

#include <QtGlobal>
#include <cmath>

namespace dictation_limits {
namespace {

const int WAV_HEADER_BYTES = 44;
const int BYTES_PER_SECOND = 16000 * 2;

QString clock_text(int seconds) {
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

// With a floor of 30, 60 s of audio gives 30 + 90 = 120 s; 2400 s would give 3630 and is cut to
// 3600.
int transcription_timeout_sec(qint64 floor_sec, double audio_seconds) {
    const double grown = double(qMax<qint64>(1, floor_sec)) +
                         std::ceil(qMax(0.0, audio_seconds) * RECOGNITION_SECONDS_PER_AUDIO_SECOND);
    return int(qMin(grown, double(MAX_TIMEOUT_SEC)));
}

double wav_seconds(const QByteArray& wav) {
    return double(qMax(0, wav.size() - WAV_HEADER_BYTES)) / BYTES_PER_SECOND;
}

int plan_max_audio_seconds(const QString& plan_code) {
    if (plan_code == QLatin1String("LITE"))
        return 180;
    if (plan_code == QLatin1String("STANDARD"))
        return 300;
    if (plan_code == QLatin1String("PRO"))
        return 600;
    return 60;
}

bool is_near_limit(double elapsed_sec, int limit_sec) {
    return elapsed_sec >= double(limit_sec - WARNING_SEC);
}

// At 52.3 s of 60 the clock shows 0:52 / 1:00 and the warning says 8 seconds, since the rest is
// rounded up.
QString recording_time_text(double elapsed_sec, int limit_sec) {
    const int elapsed = qBound(0, int(elapsed_sec), limit_sec);
    QString text = QStringLiteral("⏱ %1 / %2").arg(clock_text(elapsed), clock_text(limit_sec));
    if (is_near_limit(elapsed_sec, limit_sec))
        text += QStringLiteral("  ⚠ %1초 후 녹음이 멈추고 인식을 시작합니다")
                    .arg(qMax(0, int(std::ceil(double(limit_sec) - elapsed_sec))));
    return text;
}

} // namespace dictation_limits
