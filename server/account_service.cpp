#include "account_service.h"

#include "account_rules.h"
#include "api_error.h"
#include "credentials.h"
#include "pricing_page.h"

#include <optional>

namespace {

const std::int64_t VERIFICATION_DAYS = 7;
// An account whose link has expired unused is dropped, which frees its address for a new registration.
const std::int64_t UNVERIFIED_DAYS = VERIFICATION_DAYS;
const std::int64_t DAY = 24 * 60 * 60;
// Live sessions per user: a new login ends the oldest beyond these, so that a flood of logins cannot grow
// the store, while a user's devices (each keeping its session) stay logged in.
const int MAX_SESSIONS = 20;

// The token of the request's "Authorization: Bearer ..." header; empty when there is none.
std::string session_token(const httplib::Request& req) {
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
    return token;
}

const char* const LOGIN_NEEDED = "로그인이 필요합니다. 다시 로그인해주세요.";

std::string required_string(const Json& body, const char* key, const char* label) {
    const auto it = body.find(key);
    if (it == body.end() || !it->is_string())
        throw ApiError(400, std::string(label) + "(" + key + ") 항목이 필요합니다.");
    return it->get<std::string>();
}

} // namespace

AccountService::AccountService(const ServerOptions& options, AccountStore& store, Outbox& outbox)
    : options_(options), store_(store), outbox_(outbox), client_address_(options.trusted_proxies),
      dummy_hash_(credentials::hash_password(credentials::new_token())) {
    _purge_stale(unix_now());
}

std::vector<ApiRoute> AccountService::routes() {
    using httplib::Request;
    using httplib::Response;
    return {
        {"POST",
         "/api/auth/register",
         RequestBody::json,
         [this](const Request& q, Response& r) { _register(q, r); },
         {}},
        {"POST",
         "/api/auth/login",
         RequestBody::json,
         [this](const Request& q, Response& r) { _login(q, r); },
         {}},
        {"POST",
         "/api/auth/logout",
         RequestBody::none,
         [this](const Request& q, Response& r) { _logout(q, r); },
         {}},
        {"GET", "/api/auth/me", RequestBody::none, [this](const Request& q, Response& r) { _me(q, r); }, {}},
        {"GET",
         "/api/auth/verify",
         RequestBody::none,
         [this](const Request& q, Response& r) { _verify(q, r); },
         {}},
    };
}

void AccountService::_purge_stale(std::int64_t now) {
    for (const std::string& email : store_.purge_stale(now, now - UNVERIFIED_DAYS * DAY))
        outbox_.remove_verification(email);
}

Json AccountService::_user_record(const Account& a) {
    const Plan& plan = options_.plans.find(a.plan_code);
    return Json{
        {"name", a.name},
        {"email", a.email},
        {"plan_code", plan.code},
        {"plan_name", plan.name},
        {"monthly_limit", plan.monthly_limit ? Json(*plan.monthly_limit) : Json(nullptr)},
        {"used_count", store_.used_count(a.id, utc_month(unix_now()))},
        {"max_audio_seconds", plan.max_audio_seconds},
        {"allow_whisper", plan.allow_whisper},
        {"allow_refiner", plan.allow_refiner},
        {"allow_deepseek", plan.allow_deepseek},
    };
}

Account AccountService::authenticate(const httplib::Request& req) {
    const std::string token = session_token(req);
    if (!token.empty()) {
        if (const auto id =
                store_.user_for_token(credentials::token_digest(token), TokenKind::session, unix_now())) {
            if (auto account = store_.find_by_id(*id))
                return *account;
        }
    }
    throw ApiError(401, LOGIN_NEEDED);
}

void AccountService::_register(const httplib::Request& req, httplib::Response& res) {
    const Json body = request_json(req);
    // First, so that an address whose account went stale is free again.
    const std::int64_t now = unix_now();
    _purge_stale(now);
    const std::string email = account_rules::checked_email(required_string(body, "email", "이메일"));
    const std::string password = required_string(body, "password", "비밀번호");
    const std::string name = account_rules::checked_name(required_string(body, "name", "이름"));
    account_rules::check_password(password);
    // Counted once the request is a valid one, and before the password hash that a flood would make
    // the service compute.
    if (const int wait = registration_guard_.take(client_address_.of(req)))
        throw ApiError(
            429, "가입 시도가 너무 많습니다. " + std::to_string(wait) + "초 후에 다시 시도해주세요.", wait);
    const std::string done = "가입 완료! " + email + " 로 보낸 인증 메일의 링크를 열어주세요.";

    if (!options_.verify_email) {
        // The local service of one user: no mail could tell the owner, and the program shows the 409.
        if (store_.find_by_email(email) ||
            !store_.add_user(email, name, credentials::hash_password(password), true, FREE_PLAN))
            throw ApiError(409, account_rules::EMAIL_TAKEN);
        // Says so, so that the program can log the new user in at once instead of asking for a mail.
        send_json(
            res, 201,
            Json{{"message", "가입 완료! 바로 로그인할 수 있습니다."}, {"verification_required", false}});
        return;
    }
    // A taken address is answered like a new one, in about the same time (the hash and one mail), so
    // that registering does not tell which addresses have accounts; its owner learns of the attempt.
    try {
        // Refused alike for a taken and a new address, whether or not the taken one's notice is due.
        outbox_.check_room();
        _register_with_mail(email, name, password, now);
    } catch (const OutboxFull& e) {
        throw ApiError(503, e.what());
    }
    send_json(res, 201, Json{{"message", done}, {"verification_required", true}});
}

void AccountService::_register_with_mail(const std::string& email, const std::string& name,
                                         const std::string& password, std::int64_t now) {
    const std::string hash = credentials::hash_password(password);
    if (const auto taken = store_.find_by_email(email)) {
        _tell_owner_of_attempt(*taken);
        return;
    }
    // The account exists only if its mail was written: otherwise its address would stay taken with no
    // way to verify it.
    const std::string token = credentials::new_token();
    const auto id = store_.register_user(
        email, name, hash, FREE_PLAN, credentials::token_digest(token), now + VERIFICATION_DAYS * DAY,
        [&] { outbox_.send_verification(email, name, public_url_ + "/api/auth/verify?token=" + token); });
    if (!id) { // taken in the meantime
        if (const auto taken = store_.find_by_email(email))
            _tell_owner_of_attempt(*taken);
    }
}

void AccountService::_tell_owner_of_attempt(const Account& owner) {
    if (attempt_notices_.take(account_rules::email_key(owner.email)) == 0)
        outbox_.send_registration_attempt(owner.email);
}

void AccountService::_login(const httplib::Request& req, httplib::Response& res) {
    const Json body = request_json(req);
    const std::string email = required_string(body, "email", "이메일");
    const std::string password = required_string(body, "password", "비밀번호");
    const std::string key = account_rules::email_key(email);
    const std::string address = client_address_.of(req);
    if (const int wait = login_guard_.wait_seconds(key, address))
        throw ApiError(
            429, "로그인 시도가 너무 많습니다. " + std::to_string(wait) + "초 후에 다시 시도해주세요.", wait);
    const std::optional<Account> account = store_.find_by_email(email);
    const bool password_ok =
        credentials::verify_password(account ? account->password_hash : dummy_hash_, password);
    if (!account || !password_ok) {
        login_guard_.failed(key, address);
        throw ApiError(401, "이메일 또는 비밀번호가 올바르지 않습니다.");
    }
    login_guard_.succeeded(key, address);
    if (!account->verified)
        throw ApiError(403, "이메일 인증이 필요합니다. 메일함을 확인해주세요.");

    const std::int64_t now = unix_now();
    _purge_stale(now);
    const std::string token = credentials::new_token();
    const std::int64_t expires_at = now + options_.token_days * DAY;
    store_.add_session(credentials::token_digest(token), account->id, expires_at, MAX_SESSIONS);
    send_json(res, 200,
              Json{{"token", token},
                   {"token_type", "bearer"},
                   {"expires_at", expires_at},
                   {"user", _user_record(*account)}});
}

void AccountService::_logout(const httplib::Request& req, httplib::Response& res) {
    authenticate(req); // an unknown or expired token is refused as everywhere
    // Ended by another request in the meantime: that token is as unknown now.
    if (!store_.end_session(credentials::token_digest(session_token(req))))
        throw ApiError(401, LOGIN_NEEDED);
    send_json(res, 200, Json{{"message", "로그아웃했습니다."}});
}

void AccountService::_me(const httplib::Request& req, httplib::Response& res) {
    send_json(res, 200, _user_record(authenticate(req)));
}

void AccountService::_verify(const httplib::Request& req, httplib::Response& res) {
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
    // The link is used: its mail has nothing left to give, and the outbox gets the room back.
    if (const auto account = store_.find_by_id(*id))
        outbox_.remove_verification(account->email);
    res.set_content(
        message_page_html("이메일 인증 완료", "인증되었습니다. 이제 Ondel에서 로그인할 수 있습니다."),
        HTML_TYPE);
}
