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
#include <optional>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

const char* const JSON_TYPE = "application/json; charset=utf-8";
const char* const HTML_TYPE = "text/html; charset=utf-8";
const std::int64_t VERIFICATION_DAYS = 7;
// An account whose link has expired unused is dropped, which frees its address for a new registration.
const std::int64_t UNVERIFIED_DAYS = VERIFICATION_DAYS;
const std::int64_t DAY = 24 * 60 * 60;

// A login or a registration is a few hundred bytes: nothing larger is read, nor nested deeper.
const std::size_t MAX_JSON_BYTES = 8 * 1024;
const int MAX_JSON_DEPTH = 4;
// Room for the form's boundaries and small fields beside the recording.
const std::size_t FORM_OVERHEAD_BYTES = 64 * 1024;
const int RETRY_AFTER_SECONDS = 10;
// A recognition that has not started after this long is refused rather than left waiting.
const std::chrono::seconds MAX_QUEUE_WAIT{120};
// The log's status for a request whose client left before its answer.
const int CLIENT_GONE = 499;
const char* const BUSY = "지금은 음성 변환 요청이 많아 처리할 수 없습니다. 잠시 후 다시 시도해주세요.";

const char* const ENGINES[] = {"auto", "vosk", "whisper"};
const char* const REFINERS[] = {"none", "mirell", "deepseek"};
const char* const SPOKEN_LANGUAGE = "en";

// When the current request started; set before routing, read by the request log on the same thread.
thread_local Clock::time_point request_started;
thread_local bool request_timed = false;
// Whether the current request holds a place in the recognition queue, to give back when it is over.
thread_local bool holding_place = false;

enum class Body { none, json, upload };
struct Route {
    const char* path;
    const char* method;
    Body body;
};
const Route ROUTES[] = {
    {"/api/auth/register", "POST", Body::json}, {"/api/auth/login", "POST", Body::json},
    {"/api/auth/me", "GET", Body::none},        {"/api/auth/verify", "GET", Body::none},
    {"/api/transcribe", "POST", Body::upload},  {"/api/status", "GET", Body::none},
    {"/pricing.html", "GET", Body::none},       {"/", "GET", Body::none},
};

const Route* find_route(const std::string& path) {
    for (const Route& r : ROUTES) {
        if (path == r.path)
            return &r;
    }
    return nullptr;
}

bool iequals(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string trimmed(std::string s) {
    s.erase(0, s.find_first_not_of(" \t"));
    s.erase(s.find_last_not_of(" \t") + 1);
    return s;
}

// The declared body length: none when absent; 400 when it is not one plain number.
std::optional<std::size_t> content_length(const httplib::Request& req) {
    const std::size_t count = req.get_header_value_count("Content-Length");
    if (count == 0)
        return std::nullopt;
    const std::string value = trimmed(req.get_header_value("Content-Length"));
    if (count > 1 || value.empty() || value.size() > 18 ||
        value.find_first_not_of("0123456789") != std::string::npos)
        throw ApiError(400, "요청 본문의 길이(Content-Length)가 올바르지 않습니다.");
    return static_cast<std::size_t>(std::stoull(value));
}

// Whether a body may follow the head: a refused request's body is never read.
bool may_have_body(const httplib::Request& req) {
    if (req.has_header("Transfer-Encoding"))
        return true;
    if (req.has_header("Content-Length"))
        return req.get_header_value("Content-Length") != "0";
    return req.method != "GET" && req.method != "HEAD";
}

bool is_json_type(const std::string& content_type) {
    return iequals(trimmed(content_type.substr(0, content_type.find(';'))), "application/json");
}

// Whether brackets nest no deeper than `max_depth`, checked on the raw text so that no parser ever
// recurses into a hostile document.
bool nesting_within(const std::string& text, int max_depth) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth)
                return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

// What may go into one log line of text sent by a client: printable ASCII, the rest as %XX, so that no
// client can forge a line or send escape sequences to the terminal reading the log.
std::string log_safe(const std::string& text, std::size_t max_chars = 200) {
    static const char* const HEX = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (out.size() >= max_chars) {
            out += "...";
            break;
        }
        if (c > 0x20 && c < 0x7f && c != '%' && c != '"' && c != '\\') {
            out += ch;
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0xf];
        }
    }
    return out;
}

std::size_t plan_upload_bytes(const Plan& plan) {
    return 44 + static_cast<std::size_t>(plan.max_audio_seconds) * WAV_SAMPLE_RATE * 2 + FORM_OVERHEAD_BYTES;
}

std::string too_long_detail(const Plan& plan, long seconds) {
    return "녹음이 너무 깁니다" + (seconds > 0 ? " (" + std::to_string(seconds) + "초)" : std::string()) +
           ". " + plan.name + " 플랜은 한 번에 " + std::to_string(plan.max_audio_seconds) +
           "초까지 변환할 수 있습니다. 나눠서 보내주세요.";
}

ApiError quota_spent(const Plan& plan) {
    return ApiError(429, "이번 달 사용 횟수(" + std::to_string(plan.monthly_limit.value_or(0)) +
                             "회)를 모두 사용했습니다. 요금제를 업그레이드하거나 다음 달에 이용해주세요.");
}

void send_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), JSON_TYPE);
}

void send_detail(httplib::Response& res, int status, const std::string& detail) {
    send_json(res, status, Json{{"detail", detail}});
}

void send_error(httplib::Response& res, const ApiError& e) {
    if (e.retry_after() > 0)
        res.set_header("Retry-After", std::to_string(e.retry_after()));
    send_detail(res, e.status(), e.what());
}

Json json_body(const httplib::Request& req) {
    if (req.body.size() > MAX_JSON_BYTES)
        throw ApiError(413, "요청 본문이 너무 큽니다 (최대 8 KB).");
    if (!nesting_within(req.body, MAX_JSON_DEPTH))
        throw ApiError(400, "요청 본문의 JSON이 너무 깊게 중첩되어 있습니다.");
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
    case 416:
        return "요청한 범위(Range)가 올바르지 않습니다.";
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
      whisper_(std::move(whisper)), dummy_hash_(credentials::hash_password(credentials::new_token())) {
    // Both engines take their turns on one queue: a recognition of either kind is CPU-bound.
    if (recognizer_ || whisper_)
        queue_ = std::make_unique<RecognitionQueue>(recognizer_ ? recognizer_->decoders() : 1, options_.queue,
                                                    MAX_QUEUE_WAIT);
    const std::int64_t now = unix_now();
    store_.purge_stale(now, now - UNVERIFIED_DAYS * DAY);
}

SpeechService::~SpeechService() {
    stop();
}

void SpeechService::stop() {
    if (queue_)
        queue_->stop();
}

std::size_t SpeechService::http_threads(const ServerOptions& options) {
    return static_cast<std::size_t>(options.decoders + options.queue + 8);
}

void SpeechService::install(HttpServer& server) {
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
    // Range is ignored: every reply is small, and a list of ranges would repeat the page many times over.
    server.set_request_setup([](Request& req) {
        req.ranges.clear();
        req.headers.erase("Range");
    });
    server.set_request_done([this] { _request_done(); });
    server.set_pre_routing_handler([this](const Request& req, Response& res) {
        request_started = Clock::now();
        request_timed = true;
        try {
            _check_request(req, res);
            return httplib::Server::HandlerResponse::Unhandled;
        } catch (const ApiError& e) {
            send_error(res, e);
        } catch (const std::exception& e) {
            log_line(std::string("internal error: ") + e.what());
            send_detail(res, 500, "서버 내부 오류가 발생했습니다.");
        }
        // The body stays unread, so the connection cannot carry another request.
        if (may_have_body(req))
            res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
    });
    server.set_exception_handler([](const Request&, Response& res, std::exception_ptr ep) {
        try {
            std::rethrow_exception(ep);
        } catch (const ApiError& e) {
            send_error(res, e);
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
        log_line(utc_timestamp() + " " + log_safe(req.method, 16) + " " + log_safe(req.path) + " " +
                 std::to_string(res.status) + " " + std::to_string(ms) + " ms");
    });
}

void SpeechService::_request_done() {
    if (holding_place && queue_)
        queue_->leave();
    holding_place = false;
}

void SpeechService::_check_request(const httplib::Request& req, httplib::Response& res) {
    const Route* route = find_route(req.path);
    if (!route)
        throw ApiError(404, default_detail(404, options_));
    const bool get_route = std::string(route->method) == "GET";
    const bool allowed =
        get_route ? req.method == "GET" || req.method == "HEAD" : req.method == route->method;
    if (!allowed) {
        res.set_header("Allow", get_route ? "GET, HEAD" : route->method);
        throw ApiError(405, default_detail(405, options_));
    }
    // cpp-httplib applies its size limit only to a body with a declared length and inflates a compressed
    // one without bound: only plain bodies with a length are taken.
    if (req.has_header("Transfer-Encoding"))
        throw ApiError(411,
                       "요청 본문은 길이(Content-Length)를 밝혀 한 번에 보내주세요. 나눠 보내기(chunked)는 "
                       "받지 않습니다.");
    const std::string encoding = trimmed(req.get_header_value("Content-Encoding"));
    if (!encoding.empty() && !iequals(encoding, "identity"))
        throw ApiError(415,
                       "압축된 요청 본문(Content-Encoding: " + log_safe(encoding, 20) + ")은 받지 않습니다.");
    const std::optional<std::size_t> length = content_length(req);
    if (route->body == Body::none) {
        if (length.value_or(0) > 0)
            throw ApiError(400, "이 요청에는 본문을 보낼 수 없습니다.");
        return;
    }
    if (!length)
        throw ApiError(411, "요청 본문의 길이(Content-Length)가 필요합니다.");
    if (route->body == Body::json) {
        if (!is_json_type(req.get_header_value("Content-Type")))
            throw ApiError(415, "요청 본문은 JSON이어야 합니다 (Content-Type: application/json).");
        if (*length > MAX_JSON_BYTES)
            throw ApiError(413, "요청 본문이 너무 큽니다 (최대 8 KB).");
        return;
    }

    // An upload: everything that does not need the audio is settled before it is read.
    if (!req.is_multipart_form_data())
        throw ApiError(400, "음성 파일을 multipart/form-data 형식으로 보내주세요.");
    if (*length > static_cast<std::size_t>(options_.max_upload_mb) * 1024 * 1024)
        throw ApiError(413, default_detail(413, options_));
    const Account account = _authenticate(req);
    const Plan& plan = options_.plans.find(account.plan_code);
    if (*length > plan_upload_bytes(plan))
        throw ApiError(403, too_long_detail(plan, 0));
    if (queue_) {
        if (!queue_->enter())
            throw ApiError(503, BUSY, RETRY_AFTER_SECONDS);
        holding_place = true;
    }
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
    // First, so that an address whose account went stale is free again.
    const std::int64_t now = unix_now();
    store_.purge_stale(now, now - UNVERIFIED_DAYS * DAY);
    const std::string email = account_rules::checked_email(required_string(body, "email", "이메일"));
    const std::string password = required_string(body, "password", "비밀번호");
    const std::string name = account_rules::checked_name(required_string(body, "name", "이름"));
    account_rules::check_password(password);
    if (store_.find_by_email(email)) // early, to spare the password hashing
        throw ApiError(409, "이미 가입된 이메일입니다.");

    if (!options_.verify_email) {
        if (!store_.add_user(email, name, credentials::hash_password(password), true, FREE_PLAN))
            throw ApiError(409, "이미 가입된 이메일입니다.");
        send_json(res, 201, Json{{"message", "가입 완료! 바로 로그인할 수 있습니다."}});
        return;
    }
    // The account exists only if its mail was written: otherwise its address would stay taken with no
    // way to verify it.
    const std::string token = credentials::new_token();
    if (!store_.register_user(email, name, credentials::hash_password(password), FREE_PLAN,
                              credentials::token_digest(token), now + VERIFICATION_DAYS * DAY, [&] {
                                  outbox_.send_verification(email, name,
                                                            public_url_ + "/api/auth/verify?token=" + token);
                              }))
        throw ApiError(409, "이미 가입된 이메일입니다.");
    send_json(res, 201, Json{{"message", "가입 완료! " + email + " 로 보낸 인증 메일의 링크를 열어주세요."}});
}

void SpeechService::_login(const httplib::Request& req, httplib::Response& res) {
    const Json body = json_body(req);
    const std::string email = required_string(body, "email", "이메일");
    const std::string password = required_string(body, "password", "비밀번호");
    const std::string key = account_rules::email_key(email);
    if (const int wait = login_guard_.wait_seconds(key, req.remote_addr))
        throw ApiError(
            429, "로그인 시도가 너무 많습니다. " + std::to_string(wait) + "초 후에 다시 시도해주세요.", wait);
    const std::optional<Account> account = store_.find_by_email(email);
    const bool password_ok =
        credentials::verify_password(account ? account->password_hash : dummy_hash_, password);
    if (!account || !password_ok) {
        login_guard_.failed(key, req.remote_addr);
        throw ApiError(401, "이메일 또는 비밀번호가 올바르지 않습니다.");
    }
    login_guard_.succeeded(key);
    if (!account->verified)
        throw ApiError(403, "이메일 인증이 필요합니다. 메일함을 확인해주세요.");

    const std::int64_t now = unix_now();
    store_.purge_stale(now, now - UNVERIFIED_DAYS * DAY);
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
    // A link works once: a used or expired token is gone from the store.
    const auto id =
        token.empty() ? std::nullopt : store_.use_verification(credentials::token_digest(token), unix_now());
    if (!id) {
        res.status = 400;
        res.set_content(message_page_html(
                            "인증 실패", "인증 링크가 올바르지 않거나 만료되었거나 이미 사용되었습니다. 이미 "
                                         "인증했다면 그대로 로그인하면 됩니다. 아니라면 다시 가입하거나 "
                                         "관리자에게 문의해주세요."),
                        HTML_TYPE);
        return;
    }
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

    // The use is counted when a decoder takes the job, and given back when the client has gone by the
    // time it is done: a dropped or abandoned request costs the user nothing. A spent quota is told
    // before the job waits for its turn.
    const std::string month = utc_month(unix_now());
    if (plan.monthly_limit && store_.used_count(account.id, month) >= *plan.monthly_limit)
        throw quota_spent(plan);
    const std::function<bool()> client_gone = HttpServer::client_gone_check();
    std::optional<int> used;
    std::string text;
    std::string spoken = language;
    std::int64_t processing_ms = 0;
    const RecognitionQueue::Outcome outcome = queue_->run(
        [&] {
            used = store_.take_use(account.id, month, plan.monthly_limit);
            if (!used)
                return;
            const auto started = Clock::now();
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
            processing_ms = elapsed_ms(started);
        },
        client_gone);
    switch (outcome) {
    case RecognitionQueue::Outcome::done:
        break;
    case RecognitionQueue::Outcome::client_gone:
        throw ApiError(CLIENT_GONE, "연결이 끊겨 변환하지 않았습니다.");
    case RecognitionQueue::Outcome::timed_out:
    case RecognitionQueue::Outcome::stopped:
        throw ApiError(503, BUSY, RETRY_AFTER_SECONDS);
    }
    if (!used)
        throw quota_spent(plan);
    if (client_gone()) {
        store_.give_back_use(account.id, month);
        throw ApiError(CLIENT_GONE, "연결이 끊겨 결과를 보내지 못했습니다.");
    }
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
        throw ApiError(403, "이 서버의 Whisper 모델(" + whisper_->model_name() +
                                ")은 영어(English)만 인식합니다. 설정에서 언어를 English로 바꿔주세요.");
    throw ApiError(403, "Whisper 엔진이 알지 못하는 언어입니다: " + language +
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
    send_json(
        res, 200,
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
            // Recognition places: decoding, waiting, or receiving the audio for either.
            {"queue", {{"places", queue_ ? queue_->places() : 0}, {"taken", queue_ ? queue_->taken() : 0}}},
        });
}

void SpeechService::_pricing(const httplib::Request&, httplib::Response& res) {
    res.set_content(pricing_page_html(options_.plans, whisper_ != nullptr), HTML_TYPE);
}
