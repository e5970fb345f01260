/*
 * Turns calls into exchanges with the speech service: a Request is filled in, http_client::send
 * delivers it, and the status decides between an exception and the parsed body. Statuses with a
 * treatment of their own are tested before the general check for 300 and above, which would match
 * them too. register_account differs in parsing the body before it judges a 4xx or 5xx, because
 * the error text comes from that body. NotTranscribed and LoginRejected derive from UserError, so
 * a caller that tells them apart must catch them first.
 */
#include "stt_client.h"

#include "errors.h"
#include "http_client.h"

namespace stt_client {

// The plan, quota, too-many-attempts and registration texts are fallbacks: the reply's own
// `detail` or `message` string takes precedence over them.
const char* const TRANSCRIBE_LOGIN_REQUIRED = "로그인이 필요합니다. 설정에서 로그인해주세요.";
const char* const TRANSCRIBE_PLAN_FORBIDDEN = "이 기능은 현재 플랜에서 사용할 수 없습니다.";
const char* const TRANSCRIBE_QUOTA_EXCEEDED = "이번 달 사용 횟수를 초과했습니다.";
const char* const AUTH_FAILED = "인증 실패";
const char* const LOGIN_BAD_CREDENTIALS = "이메일 또는 비밀번호가 올바르지 않습니다.";
const char* const LOGIN_EMAIL_UNVERIFIED = "이메일 인증이 필요합니다. 메일함을 확인해주세요.";
const char* const LOGIN_TOO_MANY_ATTEMPTS = "로그인 시도가 너무 많습니다. 잠시 후 다시 시도해주세요.";
const char* const REGISTER_FAILED = "가입 실패";
const char* const REGISTER_DONE = "가입 완료";
const char* const STATUS_FIELD_MISSING = "서버 상태 응답에 '%1' 항목이 없거나 형식이 올바르지 않습니다.";
const char* const STATUS_REFINERS_INVALID = "서버 상태 응답의 'refiners' 항목이 문자열 목록이 아닙니다.";

namespace {

using http_client::Method;
using http_client::Reply;
using http_client::Request;

bool _is_unsuccessful(long status) {
    // Redirects are not followed, so a 3xx is as unusable as an error status.
    return status >= 300;
}

// Works on its own copy of the address. "host//" becomes "host", and "/" alone becomes "", where
// the loop ends because an empty string ends with nothing.
QString _strip_trailing_slashes(QString address) {
    while (address.endsWith('/'))
        address.chop(1);
    return address;
}

QByteArray _bearer(const QString& token) {
    return "Bearer " + token.toUtf8();
}

// The reply's text field when it is a string (also ""); the fallback when it is absent or not a string.
QString _text_or(const Json& object, const char* key, const char* fallback) {
    return json_util::string_field(object, key).value_or(QString::fromUtf8(fallback));
}

// Shared by login and register_account. Both bodies hold a password, hence the secret mark without
// any condition.
Request _json_post(const QString& url, const Json& body) {
    Request request;
    request.method = Method::Post;
    request.url = url;
    request.json_body = body;
    request.timeout_sec = ACCOUNT_TIMEOUT_SEC;
    request.carries_secret = true;
    return request;
}

} // namespace

QString api_url(const QString& server_url, const QString& path) {
    return _strip_trailing_slashes(server_url) + path;
}

// The comparison is exact and case-sensitive: "auto" with "ko" gives true, "auto" with "en" gives
// false, and an engine other than these two gives false whatever the language.
bool needs_whisper(const QString& engine, const QString& language) {
    return engine == QLatin1String("whisper") ||
           (engine == QLatin1String("auto") && language != QLatin1String("en"));
}

QString pricing_url(const QString& server_url) {
    return server_url + QStringLiteral("/pricing.html");
}

Json transcribe(const QByteArray& audio_bytes, const QString& server_url, const QString& engine,
                const QString& language, const QString& refiner, int timeout, const QString& token) {
    Request request;
    request.method = Method::Post;
    request.url = api_url(server_url, QStringLiteral("/api/transcribe"));
    request.form = {
        {"audio", audio_bytes, "recording.wav", "audio/wav"},
        {"engine", engine.toUtf8(), {}, {}},
        {"language", language.toUtf8(), {}, {}},
        {"refiner", refiner.toUtf8(), {}, {}},
    };
    // Header and mark are set together, so a request without a token goes out with neither.
    if (!token.isEmpty()) {
        request.headers.emplace_back("Authorization", _bearer(token));
        request.carries_secret = true;
    }
    request.timeout_sec = timeout;

    Reply reply;
    // A failure to get any reply becomes NotTranscribed, which tells the caller that the same
    // recording may be sent again. Left as a plain UserError it would look like a final refusal.
    try {
        reply = http_client::send(request);
    } catch (const UserError& e) {
        throw NotTranscribed(e.what());
    }
    // The service's `detail`, or the reader's complaint about a body that is no JSON object.
    const auto refusal = [&reply](const char* fallback) {
        // The exception is returned and the case below throws it. An unreadable body is caught
        // here because parse_object's plain UserError would otherwise escape and hide that a 403
        // or 429 may pass.
        try {
            return NotTranscribed(_text_or(http_client::parse_object(reply.body), "detail", fallback));
        } catch (const UserError& e) {
            return NotTranscribed(e.what());
        }
    };
    switch (reply.status) {
    case 401:
        throw NotTranscribed(TRANSCRIBE_LOGIN_REQUIRED);
    case 403:
        throw refusal(TRANSCRIBE_PLAN_FORBIDDEN);
    // Named separately because the general check below would turn a 408 into a plain UserError,
    // although a time-out may be gone on the next attempt.
    case 408:
        throw NotTranscribed(http_client::status_error(reply.status));
    case 429:
        throw refusal(TRANSCRIBE_QUOTA_EXCEEDED);
    default:
        // This test must precede the general one, which also matches 5xx. So 503 gives
        // NotTranscribed, while 413 and 302 give UserError and 200 goes on to the parser.
        if (reply.status >= 500)
            throw NotTranscribed(http_client::status_error(reply.status));
        if (_is_unsuccessful(reply.status))
            throw UserError(http_client::status_error(reply.status));
    }
    try {
        return http_client::parse_object(reply.body);
    } catch (const UserError& e) {
        // A proxy's page in place of the answer: the service may well answer the next time.
        throw NotTranscribed(e.what());
    }
}

Json fetch_user_info(const QString& server_url, const QString& token) {
    Request request;
    request.url = api_url(server_url, QStringLiteral("/api/auth/me"));
    request.headers.emplace_back("Authorization", _bearer(token));
    request.carries_secret = !token.isEmpty();
    request.timeout_sec = ACCOUNT_TIMEOUT_SEC;

    const Reply reply = http_client::send(request);
    // A 401 and the other error statuses show the same text; only the exception type differs, and
    // the caller learns from it whether the token itself was refused. A 500 therefore must not end
    // up in this branch.
    if (reply.status == 401)
        throw LoginRejected(AUTH_FAILED);
    if (reply.status >= 400)
        throw UserError(AUTH_FAILED);
    if (_is_unsuccessful(reply.status))
        throw UserError(http_client::status_error(reply.status));
    return http_client::parse_object(reply.body);
}

void logout(const QString& server_url, const QString& token) {
    Request request;
    request.method = Method::Post;
    request.url = api_url(server_url, QStringLiteral("/api/auth/logout"));
    request.headers.emplace_back("Authorization", _bearer(token));
    request.carries_secret = true;
    request.timeout_sec = ACCOUNT_TIMEOUT_SEC;
    const Reply reply = http_client::send(request);
    // The body is never read, so an empty reply is enough: 204 and 401 return normally, 302 and
    // 500 throw.
    if (reply.status != 401 && _is_unsuccessful(reply.status))
        throw UserError(http_client::status_error(reply.status));
}

Json login(const QString& server_url, const QString& email, const QString& password) {
    // toStdString yields UTF-8, the encoding JSON strings need, so non-ASCII passwords arrive
    // intact.
    const Json body = {{"email", email.toStdString()}, {"password", password.toStdString()}};
    const Reply reply =
        http_client::send(_json_post(api_url(server_url, QStringLiteral("/api/auth/login")), body));
    if (reply.status == 401)
        throw UserError(LOGIN_BAD_CREDENTIALS);
    if (reply.status == 403)
        throw UserError(LOGIN_EMAIL_UNVERIFIED);
    // Uses json_util::parse instead of http_client::parse_object, whose exception would replace
    // the waiting advice with a complaint about the body. A body that does not parse becomes a
    // null Json, which is no object and so leads to the fallback, as does a valid array such as
    // [].
    if (reply.status == 429) {
        // The service says how long the user has to wait; a proxy's own refusal page says nothing usable.
        const Json object = json_util::parse(reply.body).value_or(Json());
        throw UserError(object.is_object() ? _text_or(object, "detail", LOGIN_TOO_MANY_ATTEMPTS)
                                           : QString::fromUtf8(LOGIN_TOO_MANY_ATTEMPTS));
    }
    if (_is_unsuccessful(reply.status))
        throw UserError(http_client::status_error(reply.status));
    return http_client::parse_object(reply.body);
}

Registration register_account(const QString& server_url, const QString& email, const QString& password,
                              const QString& name) {
    const Json body = {
        {"email", email.toStdString()}, {"password", password.toStdString()}, {"name", name.toStdString()}};
    const Reply reply =
        http_client::send(_json_post(api_url(server_url, QStringLiteral("/api/auth/register")), body));
    // Redirects are sorted out before parsing, since their body need not be JSON and the parser's
    // complaint would hide the status. From here on a body that is no object throws, even with a
    // 4xx or 5xx.
    if (reply.status >= 300 && reply.status < 400)
        throw UserError(http_client::status_error(reply.status));
    const Json object = http_client::parse_object(reply.body);
    if (_is_unsuccessful(reply.status))
        throw UserError(_text_or(object, "detail", REGISTER_FAILED));
    Registration registration;
    registration.message = _text_or(object, "message", REGISTER_DONE);
    // Only a JSON false clears the flag. A missing field, null, 0 or the string "false" leaves it
    // true, so an unclear reply never promises an immediate login.
    const auto required = object.find("verification_required");
    registration.verification_required =
        required == object.end() || !required->is_boolean() || required->get<bool>();
    return registration;
}

ServiceStatus check_status(const QString& address_field_text) {
    Request request;
    // White space has to go first: in "host/ " the slash is not the last character until the blank
    // is trimmed.
    request.url = _strip_trailing_slashes(address_field_text.trimmed()) + QStringLiteral("/api/status");
    request.timeout_sec = STATUS_TIMEOUT_SEC;

    const Json object = http_client::parse_object(http_client::send(request).body);
    // The declared return type matters: without it the lambda would return a copy of each subtree.
    // The references below point into `object`, which must outlive them. A parent of the wrong
    // type is reported under the child's path, so "engines": [] names "engines.vosk".
    const auto require = [](const Json& parent, const char* key, const char* path) -> const Json& {
        if (!parent.is_object() || !parent.contains(key))
            throw UserError(QString::fromUtf8(STATUS_FIELD_MISSING).arg(QLatin1String(path)));
        return parent.at(key);
    };
    const Json& engines = require(object, "engines", "engines");
    const Json& vosk = require(engines, "vosk", "engines.vosk");
    const Json& available = require(vosk, "available", "engines.vosk.available");
    const Json& whisper = require(engines, "whisper", "engines.whisper");
    const Json& refiners = require(object, "refiners", "refiners");

    ServiceStatus status;
    // The vosk field must exist, yet a value that is not a boolean, such as "yes", counts as
    // unavailable instead of failing the test.
    status.vosk_available = available.is_boolean() && available.get<bool>();
    status.whisper_available = whisper.is_object() && whisper.contains("available") &&
                               whisper.at("available").is_boolean() && whisper.at("available").get<bool>();
    status.whisper_model = json_util::string_field(whisper, "model").value_or(QString());
    // The language list is optional and read leniently: ["ko", 5, "en"] yields "ko" and "en".
    if (object.contains("languages") && object.at("languages").is_array()) {
        for (const Json& code : object.at("languages")) {
            if (code.is_string())
                status.languages << QString::fromStdString(code.get<std::string>());
        }
    }
    // Refiners are read strictly: one entry that is not a string rejects the whole reply, while an
    // empty array is accepted.
    if (!refiners.is_array())
        throw UserError(STATUS_REFINERS_INVALID);
    for (const Json& refiner : refiners) {
        if (!refiner.is_string())
            throw UserError(STATUS_REFINERS_INVALID);
        status.refiners << QString::fromStdString(refiner.get<std::string>());
    }
    return status;
}

} // namespace stt_client
