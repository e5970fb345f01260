#include "transcription_service.h"

#include "api_error.h"
#include "silence_trim.h"
#include "text_refiner.h"
#include "wav_reader.h"

#include <chrono>
#include <optional>
#include <stdexcept>

namespace {

using Clock = std::chrono::steady_clock;

// Room for the form's boundaries and small fields beside the recording.
const std::size_t FORM_OVERHEAD_BYTES = 64 * 1024;
// A recognition that has not started after this long is refused rather than left waiting.
const std::chrono::seconds MAX_QUEUE_WAIT{120};
// The log's status for a request whose client left before its answer.
const int CLIENT_GONE = 499;
const char* const BUSY = "지금은 음성 변환 요청이 많아 처리할 수 없습니다. 잠시 후 다시 시도해주세요.";

const char* const ENGINES[] = {"auto", "vosk", "whisper"};
const char* const REFINERS[] = {"none", "mirell", "deepseek"};
const char* const SPOKEN_LANGUAGE = Recognizer::language();

// What the checks before the body settled for the upload served on this thread: whose it is, whether it
// counts in its user's share, and the place (with the bytes of its audio) it holds in the recognition
// queue once its audio has arrived; all given back when it is over.
thread_local std::optional<Account> admitted;
thread_local bool holding_share = false;
thread_local std::optional<std::size_t> place_bytes;

// What an arrived upload holds in memory: cpp-httplib keeps the parts of a form, not its raw body.
std::size_t held_bytes(const httplib::Request& req) {
    std::size_t bytes = req.body.size();
    for (const auto& part : req.files)
        bytes += part.second.content.size();
    return bytes;
}

std::size_t plan_upload_bytes(const Plan& plan) {
    return 44 + static_cast<std::size_t>(plan.max_audio_seconds) * WAV_SAMPLE_RATE * 2 + FORM_OVERHEAD_BYTES;
}

std::string too_long_detail(const Plan& plan, long seconds) {
    return "녹음이 너무 깁니다" + (seconds > 0 ? " (" + std::to_string(seconds) + "초)" : std::string()) +
           ". " + plan.name + " 플랜은 한 번에 " + std::to_string(plan.max_audio_seconds) +
           "초까지 변환할 수 있습니다. 나눠서 보내주세요.";
}

ApiError too_many_at_once(int per_user) {
    return ApiError(429,
                    "동시에 보낼 수 있는 음성 변환 요청은 " + std::to_string(per_user) +
                        "건까지입니다. 앞선 요청이 끝난 뒤 다시 시도해주세요.",
                    HttpServer::RETRY_AFTER_SECONDS);
}

ApiError quota_spent(const Plan& plan) {
    return ApiError(429, "이번 달 사용 횟수(" + std::to_string(plan.monthly_limit.value_or(0)) +
                             "회)를 모두 사용했습니다. 요금제를 업그레이드하거나 다음 달에 이용해주세요.");
}

std::string form_field(const httplib::Request& req, const char* key, const char* fallback) {
    return req.has_file(key) ? req.get_file_value(key).content : std::string(fallback);
}

template <std::size_t N> bool one_of(const std::string& value, const char* const (&choices)[N]) {
    for (const char* c : choices) {
        if (value == c)
            return true;
    }
    return false;
}

} // namespace

TranscriptionService::TranscriptionService(const ServerOptions& options, AccountStore& store,
                                           AccountService& accounts, std::unique_ptr<Recognizer> recognizer,
                                           std::unique_ptr<WhisperEngine> whisper)
    : options_(options), store_(store), accounts_(accounts), recognizer_(std::move(recognizer)),
      whisper_(std::move(whisper)) {
    // Both engines take their turns on one queue: a recognition of either kind is CPU-bound.
    if (recognizer_ || whisper_)
        queue_ = std::make_unique<RecognitionQueue>(
            recognizer_ ? recognizer_->decoders() : 1, options_.queue, MAX_QUEUE_WAIT,
            options_.queue_per_user, static_cast<std::size_t>(options_.queue_mb) * 1024 * 1024);
}

std::vector<ApiRoute> TranscriptionService::routes() {
    using httplib::Request;
    using httplib::Response;
    return {{"POST", "/api/transcribe", RequestBody::upload,
             [this](const Request& q, Response& r) { _transcribe(q, r); },
             [this](const Request& q, std::size_t length) { _admit(q, length); }}};
}

void TranscriptionService::stop() {
    if (queue_)
        queue_->stop();
}

void TranscriptionService::request_done() {
    if (queue_ && place_bytes)
        queue_->leave(*place_bytes);
    if (queue_ && holding_share && admitted)
        queue_->give_back_share(admitted->id);
    place_bytes.reset();
    holding_share = false;
    admitted.reset();
}

// Everything that does not need the audio is settled before it is read: who sends it, whether the plan
// and the month's uses allow it, and whether the user has uploads enough under way already.
void TranscriptionService::_admit(const httplib::Request& req, std::size_t length) {
    const Account account = accounts_.authenticate(req);
    const Plan& plan = options_.plans.find(account.plan_code);
    if (length > plan_upload_bytes(plan))
        throw ApiError(403, too_long_detail(plan, 0));
    if (plan.monthly_limit && store_.used_count(account.id, utc_month(unix_now())) >= *plan.monthly_limit)
        throw quota_spent(plan);
    admitted = account;
    if (queue_) {
        if (!queue_->take_share(account.id))
            throw too_many_at_once(queue_->per_user());
        holding_share = true;
    }
}

void TranscriptionService::_transcribe(const httplib::Request& req, httplib::Response& res) {
    if (!admitted)
        throw std::logic_error("an upload reached its handler without its checks");
    const Account account = *admitted;
    // Only now, with the whole upload in memory, does it take a place.
    if (queue_) {
        const std::size_t bytes = held_bytes(req);
        if (!queue_->enter(bytes))
            throw ApiError(503, BUSY, HttpServer::RETRY_AFTER_SECONDS);
        place_bytes = bytes;
    }
    if (!req.has_file("audio"))
        throw ApiError(400, "음성 파일(audio)이 없습니다.");
    const std::string engine = form_field(req, "engine", "auto");
    const std::string language = form_field(req, "language", SPOKEN_LANGUAGE);
    const std::string refiner = form_field(req, "refiner", "none");
    if (!one_of(engine, ENGINES))
        throw ApiError(400, "알 수 없는 음성 인식 엔진입니다: " + engine + " (auto, vosk, whisper 중 하나)");
    if (!one_of(refiner, REFINERS))
        throw ApiError(400, "알 수 없는 교정 AI입니다: " + refiner + " (none, mirell, deepseek 중 하나)");

    // What the plan forbids is refused before what this server lacks, so the answer names the plan. Both
    // are 403: the program shows the detail of a 403 to the user.
    const Plan& plan = options_.plans.find(account.plan_code);
    const bool on_whisper = _runs_on_whisper(engine, language);
    if (on_whisper && !plan.allow_whisper) {
        // With "auto" the user did not ask for whisper: say why it is needed.
        const std::string why = engine == "whisper" ? ""
                                : recognizer_ ? "영어(English) 외의 언어는 Whisper 엔진으로 인식합니다. "
                                              : "이 서버는 Whisper 엔진으로만 인식합니다. ";
        throw ApiError(
            403, why + "Whisper 엔진은 라이트 이상 플랜에서 사용할 수 있습니다. (현재: " + plan.name + ")");
    }
    if (refiner == "mirell" && !plan.allow_refiner)
        throw ApiError(403, "AI 교정은 스탠다드 이상 플랜에서 사용할 수 있습니다. (현재: " + plan.name + ")");
    if (refiner == "deepseek" && !plan.allow_deepseek)
        throw ApiError(403, "DeepSeek 교정은 프로 플랜에서 사용할 수 있습니다. (현재: " + plan.name + ")");
    if (engine == "whisper" && !whisper_)
        throw ApiError(403, "이 서버에는 Whisper 엔진이 없습니다. 설정에서 음성 인식 엔진을 auto 또는 vosk로 "
                            "바꿔주세요.");
    if (refiner == "deepseek")
        throw ApiError(
            403, "이 서버에는 DeepSeek 교정이 없습니다. 설정에서 교정 AI를 Mirell AI 또는 '사용 안 함'으로 "
                 "바꿔주세요.");
    if (on_whisper)
        _check_whisper_language(language);
    else if (language != SPOKEN_LANGUAGE)
        throw ApiError(403, "이 서버는 영어(English) 음성만 인식할 수 있습니다. 설정에서 언어를 English로 "
                            "바꿔주세요.");
    else if (!recognizer_)
        throw ApiError(503, "음성 인식 모델을 불러오지 못해 지금은 변환할 수 없습니다. 서버 관리자에게 "
                            "문의해주세요.");

    const std::vector<std::int16_t> samples = read_wav_samples(req.get_file_value("audio").content);
    const long audio_seconds = static_cast<long>((samples.size() + WAV_SAMPLE_RATE - 1) / WAV_SAMPLE_RATE);
    if (samples.size() > static_cast<std::size_t>(plan.max_audio_seconds) * WAV_SAMPLE_RATE)
        throw ApiError(403, too_long_detail(plan, audio_seconds));

    const std::string month = utc_month(unix_now());
    const auto answer = [&](const std::string& text, const std::string& spoken, std::int64_t processing_ms,
                            int used) {
        const std::string refined = refiner == "none" ? text : refine_text(text);
        send_json(res, 200,
                  Json{
                      {"original_text", text},
                      {"refined_text", refined},
                      {"engine_used", on_whisper ? WhisperEngine::engine_name() : Recognizer::engine_name()},
                      {"refiner_used", refiner},
                      {"language", spoken},
                      {"processing_ms", processing_ms},
                      {"audio_ms", static_cast<std::int64_t>(samples.size()) * 1000 / WAV_SAMPLE_RATE},
                      {"used_count", used},
                      {"monthly_limit", plan.monthly_limit ? Json(*plan.monthly_limit) : Json(nullptr)},
                  });
    };
    // The engines hear only the speech: the silence around it costs decoding time and, with whisper,
    // invites made-up words. A recording without speech is answered at once and not counted.
    const std::vector<std::int16_t> speech = trim_silence(samples);
    if (speech.empty()) {
        answer(std::string(), language, 0, store_.used_count(account.id, month));
        return;
    }

    // The use is counted when a decoder takes the job, and given back when the client has gone by the
    // time it is done: a dropped or abandoned request costs the user nothing. The decode itself stops
    // when its client has gone. A spent quota is told before the job waits for its turn.
    if (plan.monthly_limit && store_.used_count(account.id, month) >= *plan.monthly_limit)
        throw quota_spent(plan);
    const std::function<bool()> client_gone = HttpServer::client_gone_check();
    std::optional<int> used;
    std::string text;
    std::string spoken = language;
    std::int64_t processing_ms = 0;
    bool stopped = false;
    const RecognitionQueue::Outcome outcome = queue_->run(
        [&] {
            used = store_.take_use(account.id, month, plan.monthly_limit);
            if (!used)
                return;
            const auto started = Clock::now();
            try {
                if (on_whisper) {
                    WhisperEngine::Result heard = whisper_->recognize(speech, language, client_gone);
                    text = std::move(heard.text);
                    spoken = std::move(heard.language);
                } else {
                    text = recognizer_->recognize(speech, client_gone);
                }
            } catch (const RecognitionStopped&) {
                store_.give_back_use(account.id, month);
                stopped = true;
                return;
            } catch (...) {
                store_.give_back_use(account.id, month);
                throw;
            }
            processing_ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        },
        client_gone);
    switch (outcome) {
    case RecognitionQueue::Outcome::done:
        break;
    case RecognitionQueue::Outcome::client_gone:
        throw ApiError(CLIENT_GONE, "연결이 끊겨 변환하지 않았습니다.");
    case RecognitionQueue::Outcome::timed_out:
    case RecognitionQueue::Outcome::stopped:
        throw ApiError(503, BUSY, HttpServer::RETRY_AFTER_SECONDS);
    }
    if (!used)
        throw quota_spent(plan);
    if (stopped)
        throw ApiError(CLIENT_GONE, "연결이 끊겨 변환을 멈췄습니다.");
    if (client_gone()) {
        store_.give_back_use(account.id, month);
        throw ApiError(CLIENT_GONE, "연결이 끊겨 결과를 보내지 못했습니다.");
    }
    answer(text, spoken, processing_ms, *used);
}

// "auto" takes whisper for what pocketsphinx cannot hear: another language than English, or any
// language when the English model is missing.
bool TranscriptionService::_runs_on_whisper(const std::string& engine, const std::string& language) const {
    if (engine == "whisper")
        return true;
    return engine == "auto" && whisper_ && (language != SPOKEN_LANGUAGE || !recognizer_);
}

void TranscriptionService::_check_whisper_language(const std::string& language) const {
    if (whisper_->serves(language))
        return;
    if (!whisper_->multilingual())
        throw ApiError(403, "이 서버의 Whisper 모델(" + whisper_->model_name() +
                                ")은 영어(English)만 인식합니다. 설정에서 언어를 English로 바꿔주세요.");
    throw ApiError(403, "Whisper 엔진이 알지 못하는 언어입니다: " + language +
                            " (ko, en, ja, zh 같은 언어 코드 또는 auto)");
}
