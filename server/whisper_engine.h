#pragma once

#include "recognition_stop.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct whisper_context;
struct whisper_state;

// Recognition with whisper.cpp and a ggml model of the user's, many languages. The model is loaded
// once into one context, whose weights are only read while recognising; everything a recognition
// writes lives in a whisper state. States are made on first need and kept for reuse, each lent to one
// recognition at a time, and no more of them than the cores can run with `threads` threads each:
// more would only share the same cores and cost a state's memory each. A request waits for a state
// like it waits for a pocketsphinx decoder.
//
// Built without whisper.cpp (whisper_unavailable.cpp), the constructor always throws.
class WhisperEngine {
public:
    struct Result {
        std::string text;     // "" when nothing was said
        std::string language; // the language recognised: the one asked for, or the detected one
    };

    // Whether this build has whisper.cpp at all.
    static bool built_in();
    static const char* engine_name() { return "whisper"; }

    // Loads a ggml model file. `threads` per recognition; 0: as many as the cores, at most 4.
    // Throws UserError when the file is missing or is not a model whisper.cpp can load.
    WhisperEngine(const std::string& model_path, int threads);
    ~WhisperEngine();
    WhisperEngine(const WhisperEngine&) = delete;
    WhisperEngine& operator=(const WhisperEngine&) = delete;

    // 16 kHz mono samples in. `language` is a code from languages() or "auto" for detection.
    // Safe to call from many threads.
    // `stop` is asked while whisper.cpp computes; when it says yes, throws RecognitionStopped.
    Result recognize(const std::vector<std::int16_t>& samples, const std::string& language,
                     const StopCheck& stop = {});

    // Whether `language` (a code such as "ko", or "auto") can be asked for.
    bool serves(const std::string& language) const;
    // The language codes the model knows: every whisper language for a multilingual model, "en" for
    // an English-only one.
    const std::vector<std::string>& languages() const { return languages_; }
    bool multilingual() const { return languages_.size() > 1; }
    // The model file's name (never its folder) and its size class, e.g. "ggml-base.bin", "base".
    const std::string& model_name() const { return model_name_; }
    const std::string& model_type() const { return model_type_; }
    int threads() const { return threads_; }
    int max_parallel() const { return max_parallel_; }

private:
    struct FreeContext {
        void operator()(whisper_context* context) const;
    };
    struct FreeState {
        void operator()(whisper_state* state) const;
    };
    using Context = std::unique_ptr<whisper_context, FreeContext>;
    using State = std::unique_ptr<whisper_state, FreeState>;
    whisper_state* _acquire();
    void _release(whisper_state* state);

    Context context_;
    std::vector<State> all_;
    std::vector<whisper_state*> idle_;
    int creating_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> languages_;
    std::string model_name_;
    std::string model_type_;
    int threads_ = 1;
    int max_parallel_ = 1;
};
