#include "silence_trim.h"

#include "speech_level.h"

std::vector<std::int16_t> trim_silence(const std::vector<std::int16_t>& samples) {
    const std::vector<float> levels = speech_level::frame_levels(samples);
    const auto span = speech_level::speech_span(levels, TRIM_MARGIN_SAMPLES / speech_level::FRAME);
    if (!span)
        return {};
    const std::size_t begin = span->begin * speech_level::FRAME;
    // A partial frame at the end is kept when the kept part reaches it.
    const std::size_t end = span->end == levels.size() ? samples.size() : span->end * speech_level::FRAME;
    return std::vector<std::int16_t>(samples.begin() + static_cast<std::ptrdiff_t>(begin),
                                     samples.begin() + static_cast<std::ptrdiff_t>(end));
}
