#pragma once

#include "recognition_stop.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct ps_decoder_s;

// Offline English recognition with pocketsphinx. Holds a fixed pool of decoders, each with its own
// copy of the model (a decoder is not safe to share); a request waits until one is free.
class Recognizer {
public:
    // Loads `decoders` decoders from a model directory laid out like Debian's en-us model
    // (en-us/, en-us.lm.bin, cmudict-en-us.dict). Throws UserError when the model cannot be loaded.
    Recognizer(const std::string& model_dir, int decoders);
    ~Recognizer();
    Recognizer(const Recognizer&) = delete;
    Recognizer& operator=(const Recognizer&) = delete;

    // 16 kHz mono samples in, lowercase words out ("" for silence). Safe to call from many threads.
    // `stop` is asked between parts of about a second; when it says yes, throws RecognitionStopped.
    std::string recognize(const std::vector<std::int16_t>& samples, const StopCheck& stop = {});

    int decoders() const { return static_cast<int>(all_.size()); }
    static const char* engine_name() { return "pocketsphinx"; }
    // The language of the model it loads.
    static const char* language() { return "en"; }
    const std::string& model_name() const { return model_name_; }

private:
    using Decoder = std::unique_ptr<ps_decoder_s, int (*)(ps_decoder_s*)>;
    ps_decoder_s* _acquire();
    void _release(ps_decoder_s* decoder);

    std::vector<Decoder> all_;
    std::vector<ps_decoder_s*> idle_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string model_name_;
};
