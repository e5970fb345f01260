#pragma once

#include <cstdint>
#include <vector>

// The part of an upload that the engines are given: the speech with the silence around it cut away, and
// a margin kept on both sides so that no word loses its first or last sound. Empty when the upload holds
// no speech at all (speech_level's rule), which is then neither recognised nor counted.
std::vector<std::int16_t> trim_silence(const std::vector<std::int16_t>& samples);

// The silence kept before the first and after the last loud part, in samples (320 ms at 16 kHz).
const int TRIM_MARGIN_SAMPLES = 5120;
