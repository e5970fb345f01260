/*
 * Measures 16-bit samples in dB of full scale and finds the speech among their frames.
 * frame_levels() turns samples into one level per frame, speech_threshold() derives the loudness
 * limit from those levels, and holds_speech() and speech_span() both apply that limit, so they
 * agree on which frames are loud.
 */
#include "speech_level.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace speech_level {

namespace {

constexpr double FULL_SCALE = 32768.0;

// 32768 gives 0 dB and a tenth of it -20 dB; zero is caught first because its logarithm is minus
// infinity.
float to_db(double amplitude) {
    if (amplitude <= 0.0)
        return SILENCE_DB;
    return std::max(SILENCE_DB, static_cast<float>(20.0 * std::log10(amplitude / FULL_SCALE)));
}

} // namespace

float rms_db(const std::int16_t* samples, std::size_t count) {
    if (count == 0)
        return SILENCE_DB;
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i)
        sum += double(samples[i]) * double(samples[i]);
    return to_db(std::sqrt(sum / double(count)));
}

float peak_db(const std::int16_t* samples, std::size_t count) {
    int peak = 0;
    // Widened to int first, as the magnitude of -32768 does not fit in 16 bits.
    for (std::size_t i = 0; i < count; ++i)
        peak = std::max(peak, std::abs(int(samples[i])));
    return to_db(peak);
}

std::vector<float> frame_levels(const std::int16_t* samples, std::size_t count) {
    std::vector<float> levels;
    levels.reserve(count / FRAME);
    for (std::size_t at = 0; at + FRAME <= count; at += FRAME)
        levels.push_back(rms_db(samples + at, FRAME));
    return levels;
}

std::vector<float> frame_levels(const std::vector<std::int16_t>& samples) {
    return frame_levels(samples.data(), samples.size());
}

float speech_threshold(const std::vector<float>& levels) {
    if (levels.empty())
        return MIN_SPEECH_DB;
    std::vector<float> sorted = levels;
    // For 50 frames, 49 * 0.1 is cut to index 4, the fifth quietest level. A floor of -50 gives a
    // threshold of -38; a floor of -70 would give -58, so -55 applies.
    const auto nth = sorted.begin() + static_cast<std::ptrdiff_t>(double(sorted.size() - 1) * FLOOR_SHARE);
    std::nth_element(sorted.begin(), nth, sorted.end());
    return std::max(*nth + ABOVE_FLOOR_DB, MIN_SPEECH_DB);
}

bool holds_speech(const std::vector<float>& levels) {
    const float threshold = speech_threshold(levels);
    // Loud frames are counted over the whole recording and need not be adjacent.
    const auto loud = std::count_if(levels.begin(), levels.end(), [&](float l) { return l >= threshold; });
    return loud >= MIN_SPEECH_FRAMES;
}

std::optional<FrameSpan> speech_span(const std::vector<float>& levels, std::size_t margin) {
    if (!holds_speech(levels))
        return std::nullopt;
    const float threshold = speech_threshold(levels);
    const auto loud = [&](float l) { return l >= threshold; };
    // holds_speech() has passed, so both searches find a frame. With 100 frames, loud from 20 to
    // 60, a margin of 5 gives begin 15 and end 66.
    const auto first =
        static_cast<std::size_t>(std::find_if(levels.begin(), levels.end(), loud) - levels.begin());
    const auto last =
        levels.size() - 1 -
        static_cast<std::size_t>(std::find_if(levels.rbegin(), levels.rend(), loud) - levels.rbegin());
    FrameSpan span;
    span.begin = first > margin ? first - margin : 0;
    span.end = std::min(levels.size(), last + 1 + margin);
    return span;
}

} // namespace speech_level
