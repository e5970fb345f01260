#pragma once

#include "account_store.h"
#include "client_address.h"
#include "http_api.h"
#include "login_guard.h"
#include "outbox.h"
#include "registration_guard.h"
#include "server_options.h"

#include <cstdint>
#include <string>
#include <vector>

// Accounts and their tokens: registration, login, the user's record, the e-mail verification link, and
// the authentication of requests by their session token.
class AccountService {
public:
    AccountService(const ServerOptions& options, AccountStore& store, Outbox& outbox);

    std::vector<ApiRoute> routes();
    // The account whose session token the request carries; throws ApiError 401.
    Account authenticate(const httplib::Request& req);
    // The base of links in mails, e.g. "http://127.0.0.1:8790"; known once the port is bound.
    void set_public_url(const std::string& url) { public_url_ = url; }

private:
    void _register(const httplib::Request& req, httplib::Response& res);
    // The part of a registration that takes the hash and writes a mail; throws OutboxFull.
    void _register_with_mail(const std::string& email, const std::string& name, const std::string& password,
                             std::int64_t now);
    void _login(const httplib::Request& req, httplib::Response& res);
    void _logout(const httplib::Request& req, httplib::Response& res);
    void _me(const httplib::Request& req, httplib::Response& res);
    void _verify(const httplib::Request& req, httplib::Response& res);
    Json _user_record(const Account& account);
    void _purge_stale(std::int64_t now);
    void _tell_owner_of_attempt(const Account& owner);

    const ServerOptions& options_;
    AccountStore& store_;
    Outbox& outbox_;
    ClientAddress client_address_;
    LoginGuard login_guard_;
    RegistrationGuard registration_guard_;
    std::string public_url_;
    // One notice an hour per account is enough to tell its owner; registering again and again cannot fill
    // their mailbox or the outbox.
    RegistrationGuard attempt_notices_{RegistrationGuard::Clock::now, 1, std::chrono::hours(1)};
    std::string dummy_hash_; // checked for unknown addresses so a login takes the same time either way
};
