#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// Whether a 16 kHz mono recording holds speech, judged from the level of short frames. The program uses
// it to keep a recording that caught nothing from being sent, the speech service to trim the silence
// around the words before recognition.
//
// The rule: the microphone's own noise floor is the level of the quietest frames; a frame is loud when it
// stands well above that floor and above an absolute minimum; speech is enough loud frames. A steady hum
// or hiss raises the floor with it and never counts, a click is too short to count.
namespace speech_level {

// 16 ms at 16 kHz; a divisor of the recorder's 1024-frame reads, so a recording is measured alike whether
// it is measured read by read or whole.
constexpr int FRAME = 256;
// What digital silence measures; every level is at least this.
constexpr float SILENCE_DB = -100.0f;
// The noise floor is the level below which this share of the frames lies.
constexpr double FLOOR_SHARE = 0.1;
// How far above the floor a loud frame stands: the loud parts of speech stand 20 dB and more above a
// microphone's hiss, even with the gain turned low; a steady noise varies by a few dB.
constexpr float ABOVE_FLOOR_DB = 12.0f;
// No frame quieter than this is speech, however quiet the floor (dB of full scale, RMS): speech at a low
// gain still reaches -45 dB in its loud parts.
constexpr float MIN_SPEECH_DB = -55.0f;
// Loud frames a recording needs, together (160 ms): a short word has more, a click or a knock fewer.
constexpr int MIN_SPEECH_FRAMES = 10;

// The RMS level of `count` samples in dB of full scale, at least SILENCE_DB.
float rms_db(const std::int16_t* samples, std::size_t count);
// The largest magnitude among `count` samples in dB of full scale, at least SILENCE_DB.
float peak_db(const std::int16_t* samples, std::size_t count);
// rms_db of each whole FRAME of the samples; a last partial frame is left out.
std::vector<float> frame_levels(const std::int16_t* samples, std::size_t count);
std::vector<float> frame_levels(const std::vector<std::int16_t>& samples);

// The level a frame must reach to count as speech in a recording with these frame levels.
float speech_threshold(const std::vector<float>& levels);
bool holds_speech(const std::vector<float>& levels);

// The frames from the first to the last loud one, widened by `margin` frames on both sides within the
// recording; none when the recording holds no speech.
struct FrameSpan {
    std::size_t begin = 0;
    std::size_t end = 0; // one past the last
};
std::optional<FrameSpan> speech_span(const std::vector<float>& levels, std::size_t margin);

} // namespace speech_level
