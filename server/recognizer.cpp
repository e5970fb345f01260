#include "recognizer.h"

#include "os_files.h"
#include "user_error.h"

#include <filesystem>
#include <pocketsphinx.h>
#include <sphinxbase/err.h>

namespace {

using Config = std::unique_ptr<cmd_ln_t, int (*)(cmd_ln_t*)>;

void require(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::exists(os_files::path_of(path), error))
        throw UserError("음성 인식 모델 파일이 없습니다: " + path);
}

} // namespace

Recognizer::Recognizer(const std::string& model_dir, int decoders) {
    err_set_logfp(nullptr); // the decoder prints hundreds of INFO lines otherwise
    const std::string hmm = model_dir + "/en-us";
    const std::string lm = model_dir + "/en-us.lm.bin";
    const std::string dict = model_dir + "/cmudict-en-us.dict";
    require(hmm);
    require(lm);
    require(dict);
    model_name_ = "en-us (" + model_dir + ")";
    for (int i = 0; i < decoders; ++i) {
        Config config(cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                  dict.c_str(), "-samprate", "16000", "-logfn", os_files::null_device(),
                                  nullptr),
                      cmd_ln_free_r);
        if (!config)
            throw UserError("음성 인식 설정을 만들 수 없습니다.");
        Decoder decoder(ps_init(config.get()), ps_free); // the decoder keeps its own reference to config
        if (!decoder)
            throw UserError("음성 인식 모델을 불러올 수 없습니다: " + model_dir);
        idle_.push_back(decoder.get());
        all_.push_back(std::move(decoder));
    }
}

Recognizer::~Recognizer() = default;

ps_decoder_s* Recognizer::_acquire() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return !idle_.empty(); });
    ps_decoder_s* d = idle_.back();
    idle_.pop_back();
    return d;
}

void Recognizer::_release(ps_decoder_s* decoder) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        idle_.push_back(decoder);
    }
    cv_.notify_one();
}

std::string Recognizer::recognize(const std::vector<std::int16_t>& samples) {
    ps_decoder_s* ps = _acquire();
    struct Lease {
        Recognizer* owner;
        ps_decoder_s* decoder;
        ~Lease() { owner->_release(decoder); }
    } lease{this, ps};

    if (ps_start_utt(ps) < 0)
        throw std::runtime_error("ps_start_utt failed");
    // The whole utterance at once: the decoder then normalises the audio over all of it, so the result
    // does not depend on what this decoder heard before.
    if (!samples.empty() && ps_process_raw(ps, samples.data(), samples.size(), FALSE, TRUE) < 0) {
        ps_end_utt(ps);
        throw std::runtime_error("ps_process_raw failed");
    }
    ps_end_utt(ps);
    int32 score = 0;
    const char* hyp = ps_get_hyp(ps, &score);
    return hyp ? std::string(hyp) : std::string();
}
