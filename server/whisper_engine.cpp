#include "whisper_engine.h"

#include "cpu_features.h"
#include "os_files.h"
#include "user_error.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <whisper.h>

namespace {

const int DEFAULT_MAX_THREADS = 4;
// whisper.cpp skips anything shorter than 100 ms; it is not asked at all then.
const std::size_t MIN_SAMPLES = 1600;

// whisper.cpp and ggml write every step to stderr, which is the service's request log. Only the
// first error of the loading thread is kept: it is the specific one ("bad magic"), the later ones
// only say that loading failed.
thread_local std::string first_error;

void keep_first_error(ggml_log_level level, const char* text, void*) {
    if (level != GGML_LOG_LEVEL_ERROR || !text || !first_error.empty())
        return;
    first_error = text;
    while (!first_error.empty() && (first_error.back() == '\n' || first_error.back() == ' '))
        first_error.pop_back();
}

// whisper.cpp's own file reader ignores short reads, so a model cut short in its header or vocabulary
// loads with garbage. This one notes them. At the regular end of the file whisper.cpp reads the three
// fields of a next tensor header, finds the end and stops: more reads after the end, or a read that
// ends inside a field, mean the file was cut.
struct ModelFile {
    std::FILE* file = nullptr;
    bool at_end = false;
    int reads_after_end = 0;
    bool cut = false;

    static std::size_t read(void* self, void* out, std::size_t size) {
        auto* f = static_cast<ModelFile*>(self);
        const std::size_t got = f->at_end ? 0 : std::fread(out, 1, size, f->file);
        if (got < size) {
            std::memset(static_cast<char*>(out) + got, 0, size - got);
            if (got > 0 || (f->at_end && ++f->reads_after_end > 2))
                f->cut = true;
            f->at_end = true;
        }
        return got;
    }
    static bool eof(void* self) { return static_cast<ModelFile*>(self)->at_end; }
    static void close(void*) {}
};

void quiet_library() {
    static std::once_flag once;
    std::call_once(once, [] { whisper_log_set(keep_first_error, nullptr); });
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\n");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
}

} // namespace

bool WhisperEngine::built_in() {
    return true;
}

void WhisperEngine::FreeContext::operator()(whisper_context* context) const {
    whisper_free(context);
}

void WhisperEngine::FreeState::operator()(whisper_state* state) const {
    whisper_free_state(state);
}

WhisperEngine::WhisperEngine(const std::string& model_path, int threads) {
    if (const std::string reason = cpu_features::whisper_unsupported_reason(); !reason.empty())
        throw UserError(reason);
    quiet_library();
    std::error_code error;
    if (!std::filesystem::is_regular_file(os_files::path_of(model_path), error))
        throw UserError("Whisper 모델 파일이 없습니다: " + model_path);

    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = false; // the build has the CPU backend only
    first_error.clear();
    {
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream(os_files::open(model_path, "rb"), std::fclose);
        if (!stream)
            throw UserError("Whisper 모델 파일을 읽을 수 없습니다: " + model_path + " (" +
                            std::strerror(errno) + ")");
        ModelFile model{stream.get()};
        whisper_model_loader loader{&model, ModelFile::read, ModelFile::eof, ModelFile::close};
        context_.reset(whisper_init_with_params_no_state(&loader, params));
        if (context_ && model.cut) {
            context_.reset();
            first_error = "파일이 중간에 잘렸습니다";
        }
    }
    // A first state proves the model can run, and spares the first request making one.
    if (context_) {
        State first(whisper_init_state(context_.get()));
        if (first) {
            idle_.push_back(first.get());
            all_.push_back(std::move(first));
        } else {
            context_.reset();
        }
    }
    if (!context_)
        throw UserError("Whisper 모델을 불러올 수 없습니다: " + model_path +
                        " (whisper.cpp의 ggml 모델이 아니거나 손상된 파일입니다" +
                        (first_error.empty() ? std::string() : ": " + first_error) + ")");

    model_name_ = os_files::text_of(os_files::path_of(model_path).filename());
    model_type_ = whisper_model_type_readable(context_.get());
    if (whisper_is_multilingual(context_.get())) {
        for (int id = 0; id <= whisper_lang_max_id(); ++id) {
            if (const char* code = whisper_lang_str(id))
                languages_.emplace_back(code);
        }
    } else {
        languages_ = {"en"};
    }
    const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    threads_ = threads > 0 ? threads : std::min(cores, DEFAULT_MAX_THREADS);
    max_parallel_ = std::max(1, cores / threads_);
}

WhisperEngine::~WhisperEngine() {
    all_.clear(); // the states before the context they were made from
}

bool WhisperEngine::serves(const std::string& language) const {
    return language == "auto" ||
           std::find(languages_.begin(), languages_.end(), language) != languages_.end();
}

whisper_state* WhisperEngine::_acquire() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock,
             [&] { return !idle_.empty() || static_cast<int>(all_.size()) + creating_ < max_parallel_; });
    if (!idle_.empty()) {
        whisper_state* state = idle_.back();
        idle_.pop_back();
        return state;
    }
    ++creating_;
    lock.unlock();
    State made(whisper_init_state(context_.get())); // outside the lock: it takes a while
    lock.lock();
    --creating_;
    if (!made) {
        cv_.notify_one();
        throw UserError("Whisper 음성 인식을 준비할 메모리가 부족합니다. 잠시 후 다시 시도해주세요.");
    }
    all_.push_back(std::move(made));
    return all_.back().get();
}

void WhisperEngine::_release(whisper_state* state) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        idle_.push_back(state);
    }
    cv_.notify_one();
}

WhisperEngine::Result WhisperEngine::recognize(const std::vector<std::int16_t>& samples,
                                               const std::string& language, const StopCheck& stop) {
    // An English-only model has nothing to detect.
    const std::string asked = language == "auto" && !multilingual() ? std::string("en") : language;
    if (samples.size() < MIN_SAMPLES)
        return Result{std::string(), asked};

    std::vector<float> pcm(samples.size());
    std::transform(samples.begin(), samples.end(), pcm.begin(),
                   [](std::int16_t s) { return static_cast<float>(s) / 32768.0f; });

    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.n_threads = threads_;
    params.language = asked.c_str(); // "auto": whisper.cpp detects it first
    params.translate = false;
    params.no_context = true; // every recording stands alone, whichever state it gets
    params.no_timestamps = true;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.print_special = false;
    // Dictated text, not subtitles: no "[음악]" or "(박수)" notes.
    params.suppress_nst = true;
    // Asked by every compute thread many times a second; once it has said yes, it keeps saying so.
    struct Abort {
        const StopCheck* check;
        std::atomic<bool> stopped{false};
    } abort{&stop, {}};
    if (stop) {
        params.abort_callback = [](void* data) {
            auto* a = static_cast<Abort*>(data);
            if (!a->stopped.load() && (*a->check)())
                a->stopped.store(true);
            return a->stopped.load();
        };
        params.abort_callback_user_data = &abort;
    }

    whisper_state* state = _acquire();
    struct Lease {
        WhisperEngine* owner;
        whisper_state* state;
        ~Lease() { owner->_release(state); }
    } lease{this, state};

    const int failed =
        whisper_full_with_state(context_.get(), state, params, pcm.data(), static_cast<int>(pcm.size()));
    if (abort.stopped.load())
        throw RecognitionStopped();
    if (failed != 0)
        throw UserError("Whisper 음성 인식에 실패했습니다.");
    std::string text;
    const int segments = whisper_full_n_segments_from_state(state);
    for (int i = 0; i < segments; ++i) {
        if (const char* segment = whisper_full_get_segment_text_from_state(state, i))
            text += segment;
    }
    Result result{trimmed(text), asked};
    if (asked == "auto") {
        if (const char* detected = whisper_lang_str(whisper_full_lang_id_from_state(state)))
            result.language = detected;
    }
    return result;
}
