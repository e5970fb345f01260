#include "speech_service.h"

#include "account_rules.h"
#include "api_error.h"
#include "credentials.h"
#include "pricing_page.h"
#include "text_refiner.h"
#include "wav_reader.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <httplib.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

const char* const JSON_TYPE = "application/json; charset=utf-8";
const char* const HTML_TYPE = "text/html; charset=utf-8";
const std::int64_t VERIFICATION_DAYS = 7;
const std::int64_t DAY = 24 * 60 * 60;

const char* const ENGINES[] = {"auto", "vosk", "whisper"};
const char* const REFINERS[] = {"none", "mirell", "deepseek"};
const char* const SPOKEN_LANGUAGE = "en";

// When the current request started; set before routing, read by the request log on the same thread.
thread_local Clock::time_point request_started;
thread_local bool request_timed = false;

void send_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), JSON_TYPE);
}

void send_detail(httplib::Response& res, int status, const std::string& detail) {
    send_json(res, status, Json{{"detail", detail}});
}

Json json_body(const httplib::Request& req) {
    Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
        throw ApiError(400, "요청 본문이 올바른 JSON 객체가 아닙니다.");
    return body;
}

std::string required_string(const Json& body, const char* key, const char* label) {
    const auto it = body.find(key);
    if (it == body.end() || !it->is_string())
        throw ApiError(400, std::string(label) + "(" + key + ") 항목이 필요합니다.");
    return it->get<std::string>();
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

std::string default_detail(int status, const ServerOptions& options) {
    switch (status) {
    case 400:
        return "잘못된 요청입니다.";
    case 401:
        return "로그인이 필요합니다.";
    case 404:
        return "요청한 주소를 찾을 수 없습니다.";
    case 405:
        return "이 주소에서 허용되지 않는 요청 방식입니다.";
    case 413:
        return "업로드한 파일이 너무 큽니다. 최대 " + std::to_string(options.max_upload_mb) +
               " MB까지 보낼 수 있습니다.";
    case 414:
        return "요청 주소가 너무 깁니다.";
    default:
        return status >= 500 ? "서버 내부 오류가 발생했습니다." : "요청을 처리할 수 없습니다.";
    }
}

void log_line(const std::string& line) {
    // One write per line so that lines of concurrent requests never interleave.
    const std::string text = line + "\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text.data(), text.size());
}

std::string utc_timestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

long elapsed_ms(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

} // namespace

SpeechService::SpeechService(const ServerOptions& options, AccountStore& store, Outbox& outbox,
                             std::unique_ptr<Recognizer> recognizer, std::unique_ptr<WhisperEngine> whisper)
    : options_(options), store_(store), outbox_(outbox), recognizer_(std::move(recognizer)),
      whisper_(std::move(whisper)), dummy_hash_(credentials::hash_password(credentials::new_token())) {}

SpeechService::~SpeechService() = default;

void SpeechService::install(httplib::Server& server) {
    using httplib::Request;
    using httplib::Response;
    server.Post("/api/auth/register", [this](const Request& q, Response& r) { _register(q, r); });
    server.Post("/api/auth/login", [this](const Request& q, Response& r) { _login(q, r); });
    server.Get("/api/auth/me", [this](const Request& q, Response& r) { _me(q, r); });
    server.Get("/api/auth/verify", [this](const Request& q, Response& r) { _verify(q, r); });
    server.Post("/api/transcribe", [this](const Request& q, Response& r) { _transcribe(q, r); });
    server.Get("/api/status", [this](const Request& q, Response& r) { _status(q, r); });
    server.Get("/pricing.html", [this](const Request& q, Response& r) { _pricing(q, r); });
    server.Get("/", [](const Request&, Response& r) { r.set_redirect("/pricing.html"); });

    server.set_payload_max_length(static_cast<std::size_t>(options_.max_upload_mb) * 1024 * 1024);
    server.set_pre_routing_handler([](const Request&, Response&) {
        request_started = Clock::now();
        request_timed = true;
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_exception_handler([](const Request&, Response& res, std::exception_ptr ep) {
        try {
            std::rethrow_exception(ep);
        } catch (const ApiError& e) {
            send_detail(res, e.status(), e.what());
        } catch (const UserError& e) {
            send_detail(res, 500, e.what());
        } catch (const std::exception& e) {
            log_line(std::string("internal error: ") + e.what());
            send_detail(res, 500, "서버 내부 오류가 발생했습니다.");
        } catch (...) {
            send_detail(res, 500, "서버 내부 오류가 발생했습니다.");
        }
    });
    server.set_error_handler(httplib::Server::HandlerWithResponse([this](const Request&, Response& res) {
        if (!res.body.empty())
            return httplib::Server::HandlerResponse::Unhandled;
        send_detail(res, res.status, default_detail(res.status, options_));
        return httplib::Server::HandlerResponse::Handled;
    }));
    // Method, path (never the query, which may carry a verification token), status and time.
    server.set_logger([](const Request& req, const Response& res) {
        const long ms = request_timed ? elapsed_ms(request_started) : 0;
        request_timed = false;
        log_line(utc_timestamp() + " " + req.method + " " + req.path + " " + std::to_string(res.status) +
                 " " + std::to_string(ms) + " ms");
    });
}

Json SpeechService::_user_record(const Account& a) {
    const Plan& plan = options_.plans.find(a.plan_code);
    return Json{
        {"name", a.name},
        {"email", a.email},
        {"plan_code", plan.code},
        {"plan_name", plan.name},
        {"monthly_limit", plan.monthly_limit ? Json(*plan.monthly_limit) : Json(nullptr)},
        {"used_count", store_.used_count(a.id, utc_month(unix_now()))},
        {"allow_whisper", plan.allow_whisper},
        {"allow_refiner", plan.allow_refiner},
        {"allow_deepseek", plan.allow_deepseek},
    };
}

Account SpeechService::_authenticate(const httplib::Request& req) {
    const std::string header = req.get_header_value("Authorization");
    const std::string scheme = "bearer ";
    std::string token;
    if (header.size() > scheme.size() && std::equal(scheme.begin(), scheme.end(), header.begin(),
                                                    [](char a, char b) { return a == std::tolower(b); }))
        token = header.substr(scheme.size());
    while (!token.empty() && token.front() == ' ')
        token.erase(token.begin());
    while (!token.empty() && token.back() == ' ')
        token.pop_back();
    if (!token.empty()) {
        if (const auto id =
                store_.user_for_token(credentials::token_digest(token), TokenKind::session, unix_now())) {
            if (auto account = store_.find_by_id(*id))
                return *account;
        }
    }
    throw ApiError(401, "로그인이 필요합니다. 다시 로그인해주세요.");
}

void SpeechService::_register(const httplib::Request& req, httplib::Response& res) {
    const Json body = json_body(req);
    const std::string email = account_rules::checked_email(required_string(body, "email", "이메일"));
    const std::string password = required_string(body, "password", "비밀번호");
    const std::string name = account_rules::checked_name(required_string(body, "name", "이름"));
    account_rules::check_password(password);
    if (store_.find_by_email(email)) // early, to spare the password hashing
        throw ApiError(409, "이미 가입된 이메일입니다.");

    const std::int64_t id =
        store_.add_user(email, name, credentials::hash_password(password), !options_.verify_email, FREE_PLAN);
    if (!options_.verify_email) {
        send_json(res, 201, Json{{"message", "가입 완료! 바로 로그인할 수 있습니다."}});
        return;
    }
    const std::string token = credentials::new_token();
    store_.add_token(credentials::token_digest(token), id, TokenKind::verification,
                     unix_now() + VERIFICATION_DAYS * DAY);
    outbox_.send_verification(email, name, public_url_ + "/api/auth/verify?token=" + token);
    send_json(res, 201, Json{{"message", "가입 완료! " + email + " 로 보낸 인증 메일의 링크를 열어주세요."}});
}

void SpeechService::_login(const httplib::Request& req, httplib::Response& res) {
    const Json body = json_body(req);
    const std::string email = required_string(body, "email", "이메일");
    const std::string password = required_string(body, "password", "비밀번호");
    const std::optional<Account> account = store_.find_by_email(email);
    const bool password_ok =
        credentials::verify_password(account ? account->password_hash : dummy_hash_, password);
    if (!account || !password_ok)
        throw ApiError(401, "이메일 또는 비밀번호가 올바르지 않습니다.");
    if (!account->verified)
        throw ApiError(403, "이메일 인증이 필요합니다. 메일함을 확인해주세요.");

    const std::int64_t now = unix_now();
    store_.purge_expired_tokens(now);
    const std::string token = credentials::new_token();
    const std::int64_t expires_at = now + options_.token_days * DAY;
    store_.add_token(credentials::token_digest(token), account->id, TokenKind::session, expires_at);
    send_json(res, 200,
              Json{{"token", token},
                   {"token_type", "bearer"},
                   {"expires_at", expires_at},
                   {"user", _user_record(*account)}});
}

void SpeechService::_me(const httplib::Request& req, httplib::Response& res) {
    send_json(res, 200, _user_record(_authenticate(req)));
}

void SpeechService::_verify(const httplib::Request& req, httplib::Response& res) {
    const std::string token = req.get_param_value("token");
    const auto id = token.empty() ? std::nullopt
                                  : store_.user_for_token(credentials::token_digest(token),
                                                          TokenKind::verification, unix_now());
    if (!id) {
        res.status = 400;
        res.set_content(message_page_html("인증 실패",
                                          "인증 링크가 올바르지 않거나 만료되었습니다. 다시 가입하거나 "
                                          "관리자에게 문의해주세요."),
                        HTML_TYPE);
        return;
    }
    // The link stays valid until it expires, so opening it twice says the same thing.
    store_.set_verified(*id);
    res.set_content(
        message_page_html("이메일 인증 완료", "인증되었습니다. 이제 Ondel에서 로그인할 수 있습니다."),
        HTML_TYPE);
}

void SpeechService::_transcribe(const httplib::Request& req, httplib::Response& res) {
    const Account account = _authenticate(req);
    if (!req.is_multipart_form_data())
        throw ApiError(400, "음성 파일을 multipart/form-data 형식으로 보내주세요.");
    if (!req.has_file("audio"))
        throw ApiError(400, "음성 파일(audio)이 없습니다.");
    const std::string engine = form_field(req, "engine", "auto");
    const std::string language = form_field(req, "language", SPOKEN_LANGUAGE);
    const std::string refiner = form_field(req, "refiner", "none");
    if (!one_of(engine, ENGINES))
        throw ApiError(400, "알 수 없는 음성 인식 엔진입니다: " + engine + " (auto, vosk, whisper 중 하나)");
    if (!one_of(refiner, REFINERS))
        throw ApiError(400, "알 수 없는 교정 AI입니다: " + refiner + " (none, mirell, deepseek 중 하나)");

    // What the plan forbids is refused before what this server lacks, so the answer names the plan.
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
        throw ApiError(400, "이 서버에는 Whisper 엔진이 없습니다. 설정에서 음성 인식 엔진을 auto 또는 vosk로 "
                            "바꿔주세요.");
    if (refiner == "deepseek")
        throw ApiError(
            400, "이 서버에는 DeepSeek 교정이 없습니다. 설정에서 교정 AI를 Mirell AI 또는 '사용 안 함'으로 "
                 "바꿔주세요.");
    if (on_whisper)
        _check_whisper_language(language);
    else if (language != SPOKEN_LANGUAGE)
        throw ApiError(400, "이 서버는 영어(English) 음성만 인식할 수 있습니다. 설정에서 언어를 English로 "
                            "바꿔주세요.");
    else if (!recognizer_)
        throw ApiError(503, "음성 인식 모델을 불러오지 못해 지금은 변환할 수 없습니다. 서버 관리자에게 "
                            "문의해주세요.");

    const std::vector<std::int16_t> samples = read_wav_samples(req.get_file_value("audio").content);
    const std::string month = utc_month(unix_now());
    const std::optional<int> used = store_.take_use(account.id, month, plan.monthly_limit);
    if (!used)
        throw ApiError(429, "이번 달 사용 횟수(" + std::to_string(plan.monthly_limit.value_or(0)) +
                                "회)를 모두 사용했습니다. 요금제를 업그레이드하거나 다음 달에 이용해주세요.");

    const auto started = Clock::now();
    std::string text;
    std::string spoken = language;
    try {
        if (on_whisper) {
            WhisperEngine::Result heard = whisper_->recognize(samples, language);
            text = std::move(heard.text);
            spoken = std::move(heard.language);
        } else {
            text = recognizer_->recognize(samples);
        }
    } catch (...) {
        store_.give_back_use(account.id, month);
        throw;
    }
    const std::string refined = refiner == "none" ? text : refine_text(text);
    send_json(res, 200,
              Json{
                  {"original_text", text},
                  {"refined_text", refined},
                  {"engine_used", on_whisper ? WhisperEngine::engine_name() : Recognizer::engine_name()},
                  {"refiner_used", refiner},
                  {"language", spoken},
                  {"processing_ms", elapsed_ms(started)},
                  {"audio_ms", static_cast<std::int64_t>(samples.size()) * 1000 / WAV_SAMPLE_RATE},
                  {"used_count", *used},
                  {"monthly_limit", plan.monthly_limit ? Json(*plan.monthly_limit) : Json(nullptr)},
              });
}

// "auto" takes whisper for what pocketsphinx cannot hear: another language than English, or any
// language when the English model is missing.
bool SpeechService::_runs_on_whisper(const std::string& engine, const std::string& language) const {
    if (engine == "whisper")
        return true;
    return engine == "auto" && whisper_ && (language != SPOKEN_LANGUAGE || !recognizer_);
}

void SpeechService::_check_whisper_language(const std::string& language) const {
    if (whisper_->serves(language))
        return;
    if (!whisper_->multilingual())
        throw ApiError(400, "이 서버의 Whisper 모델(" + whisper_->model_name() +
                                ")은 영어(English)만 인식합니다. 설정에서 언어를 English로 바꿔주세요.");
    throw ApiError(400, "Whisper 엔진이 알지 못하는 언어입니다: " + language +
                            " (ko, en, ja, zh 같은 언어 코드 또는 auto)");
}

void SpeechService::_status(const httplib::Request&, httplib::Response& res) {
    const bool ready = recognizer_ != nullptr;
    Json whisper = {
        {"available", false}, {"engine", "whisper.cpp"}, {"model", ""}, {"languages", Json::array()}};
    Json languages = ready ? Json::array({SPOKEN_LANGUAGE}) : Json::array();
    if (whisper_) {
        whisper = {{"available", true},
                   {"engine", "whisper.cpp"},
                   {"model", whisper_->model_name()},
                   {"model_type", whisper_->model_type()},
                   {"languages", whisper_->languages()},
                   {"detects_language", whisper_->multilingual()}};
        for (const std::string& code : whisper_->languages()) {
            if (std::find(languages.begin(), languages.end(), code) == languages.end())
                languages.push_back(code);
        }
    }
    send_json(res, 200,
              Json{
                  {"status", "ok"},
                  {"engines",
                   {
                       // The client's "fast, offline" engine is served by pocketsphinx.
                       {"vosk",
                        {{"available", ready},
                         {"engine", Recognizer::engine_name()},
                         {"model", ready ? recognizer_->model_name() : std::string()},
                         {"languages", Json::array({SPOKEN_LANGUAGE})}}},
                       {"whisper", whisper},
                   }},
                  {"refiners", Json::array({"mirell"})},
                  {"languages", languages},
                  {"max_upload_mb", options_.max_upload_mb},
              });
}

void SpeechService::_pricing(const httplib::Request&, httplib::Response& res) {
    res.set_content(pricing_page_html(options_.plans, whisper_ != nullptr), HTML_TYPE);
}
