#pragma once

#include <QByteArray>
#include <QString>

// How long one dictation may record, and how long its transcription is waited for.
namespace dictation_limits {

// Seconds of recognition the speech service may spend per second of audio before the wait gives up.
// pocketsphinx decodes at 0.2 s per audio second alone and about 0.75 s with the service's other work on
// two cores; whisper on a CPU runs near real time (base) to slower (small). 1.5 covers the slowest of
// them twice over pocketsphinx's loaded figure, so a long recording is not abandoned while it is worked on.
constexpr double RECOGNITION_SECONDS_PER_AUDIO_SECOND = 1.5;
// The longest wait the program accepts, whatever the recording.
constexpr int MAX_TIMEOUT_SEC = 3600;
// How long before the plan's limit the popup warns.
constexpr int WARNING_SEC = 10;

// The wait for a transcription of `audio_seconds`: the user's `timeout_sec` setting is the floor, to which
// the recognition time of the recording is added.
int transcription_timeout_sec(qint64 floor_sec, double audio_seconds);

// Seconds of audio in a recording of the recorder's format (16 kHz mono 16-bit, 44-byte header).
double wav_seconds(const QByteArray& wav);

// The longest recording of a plan (its `max_audio_seconds` at the service) by plan code, for a service
// whose user record does not tell: the service's defaults, the free plan's for an unknown code.
int plan_max_audio_seconds(const QString& plan_code);

// The popup's line while recording: elapsed and limit as m:ss, and from WARNING_SEC before the limit on,
// the warning that the recording will stop and be sent.
QString recording_time_text(double elapsed_sec, int limit_sec);
bool is_near_limit(double elapsed_sec, int limit_sec);

} // namespace dictation_limits
