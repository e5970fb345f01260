#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Reads an uploaded recording: a RIFF WAVE file, PCM 16-bit, mono, 16000 Hz. Chunks other than
// "fmt " and "data" are skipped. Throws ApiError 400 with a Korean detail naming what is wrong.
std::vector<std::int16_t> read_wav_samples(const std::string& bytes);

const int WAV_SAMPLE_RATE = 16000;
