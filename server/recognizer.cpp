#include "recognizer.h"

#include "os_files.h"
#include "user_error.h"

#include <algorithm>
#include <filesystem>
#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/fe.h>
#include <sphinxbase/feat.h>

namespace {

using Config = std::unique_ptr<cmd_ln_t, int (*)(cmd_ln_t*)>;

void require(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::exists(os_files::path_of(path), error))
        throw UserError("음성 인식 모델 파일이 없습니다: " + path);
}

// About a second of audio per part: the decoder searches one in a fraction of a second, so a stop is
// noticed soon.
const int PART_FRAMES = 100;

// The front end's cepstra of a whole recording, one row per frame, made the way the decoder makes them
// when it is given the whole recording at once.
struct Cepstra {
    std::vector<mfcc_t> values;
    std::vector<mfcc_t*> rows;
    std::size_t width = 0;
};

Cepstra cepstra_of(ps_decoder_s* ps, const std::vector<std::int16_t>& samples) {
    fe_t* fe = ps_get_fe(ps);
    Cepstra c;
    c.width = static_cast<std::size_t>(fe_get_output_size(fe));
    // A new stream: the noise the front end estimated from the previous recording is forgotten, so
    // each recording is heard on its own.
    fe_start_stream(fe);
    fe_start_utt(fe);
    const int16* data = samples.data();
    std::size_t left = samples.size();
    int32 frames = 0;
    fe_process_frames(fe, nullptr, &left, nullptr, &frames, nullptr);
    c.values.resize((static_cast<std::size_t>(frames) + 1) * c.width);
    std::vector<mfcc_t*> rows(static_cast<std::size_t>(frames) + 1);
    for (std::size_t i = 0; i < rows.size(); ++i)
        rows[i] = c.values.data() + i * c.width;
    if (fe_process_frames(fe, &data, &left, rows.data(), &frames, nullptr) < 0)
        throw std::runtime_error("fe_process_frames failed");
    int32 tail = 0;
    fe_end_utt(fe, rows[static_cast<std::size_t>(frames)], &tail);
    rows.resize(static_cast<std::size_t>(frames + tail));
    c.rows = std::move(rows);
    return c;
}

// Normalises a whole recording by its own mean cepstrum, as the model was trained (batch
// normalisation: frames without energy left out), exactly as the decoder does for a recording given at
// once. The decoder's own normalisation is off: given the recording in parts it would switch to a running
// mean carried from one recording to the next, so a user's text would depend on what the decoder heard
// before, other users' audio included.
void normalise(Cepstra& c) {
    if (c.rows.empty())
        return;
    std::unique_ptr<cmn_t, void (*)(cmn_t*)> norm(cmn_init(static_cast<int32>(c.width)), cmn_free);
    cmn(norm.get(), c.rows.data(), FALSE, static_cast<int32>(c.rows.size()));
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
        // The model's feat.params asks for batch normalisation and wins over the command line; recognize()
        // normalises each recording itself.
        ps_get_feat(decoder.get())->cmn = CMN_NONE;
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

std::string Recognizer::recognize(const std::vector<std::int16_t>& samples, const StopCheck& stop) {
    ps_decoder_s* ps = _acquire();
    struct Lease {
        Recognizer* owner;
        ps_decoder_s* decoder;
        ~Lease() { owner->_release(decoder); }
    } lease{this, ps};

    Cepstra cepstra = cepstra_of(ps, samples);
    normalise(cepstra);
    if (ps_start_utt(ps) < 0)
        throw std::runtime_error("ps_start_utt failed");
    const int frames = static_cast<int>(cepstra.rows.size());
    for (int at = 0; at < frames; at += PART_FRAMES) {
        if (stop && stop()) {
            ps_end_utt(ps);
            throw RecognitionStopped();
        }
        if (ps_process_cep(ps, cepstra.rows.data() + at, std::min(PART_FRAMES, frames - at), FALSE, FALSE) <
            0) {
            ps_end_utt(ps);
            throw std::runtime_error("ps_process_cep failed");
        }
    }
    ps_end_utt(ps);
    int32 score = 0;
    const char* hyp = ps_get_hyp(ps, &score);
    return hyp ? std::string(hyp) : std::string();
}
