#pragma once

#include "account_store.h"
#include "outbox.h"
#include "recognizer.h"
#include "server_options.h"
#include "whisper_engine.h"

#include "json_util.h"

#include <memory>
#include <string>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

// The HTTP API of the speech service: accounts, plans and quotas, recognition, the status report,
// the pricing page and the e-mail verification link.
class SpeechService {
public:
    // `recognizer` may be null when the model could not be loaded: the service then reports
    // recognition as unavailable and answers transcriptions with 503. `whisper` is null when no whisper
    // model is loaded: the "whisper" engine is then reported and refused as missing.
    SpeechService(const ServerOptions& options, AccountStore& store, Outbox& outbox,
                  std::unique_ptr<Recognizer> recognizer, std::unique_ptr<WhisperEngine> whisper = nullptr);
    ~SpeechService();

    // Registers the routes, error replies and the request log on `server`.
    void install(httplib::Server& server);
    // The base of links in mails, e.g. "http://127.0.0.1:8790"; known once the port is bound.
    void set_public_url(const std::string& url) { public_url_ = url; }

private:
    void _register(const httplib::Request& req, httplib::Response& res);
    void _login(const httplib::Request& req, httplib::Response& res);
    void _me(const httplib::Request& req, httplib::Response& res);
    void _verify(const httplib::Request& req, httplib::Response& res);
    void _transcribe(const httplib::Request& req, httplib::Response& res);
    void _status(const httplib::Request& req, httplib::Response& res);
    void _pricing(const httplib::Request& req, httplib::Response& res);

    Account _authenticate(const httplib::Request& req);
    bool _runs_on_whisper(const std::string& engine, const std::string& language) const;
    void _check_whisper_language(const std::string& language) const;
    Json _user_record(const Account& account);

    ServerOptions options_;
    AccountStore& store_;
    Outbox& outbox_;
    std::unique_ptr<Recognizer> recognizer_;
    std::unique_ptr<WhisperEngine> whisper_;
    std::string public_url_;
    std::string dummy_hash_; // checked for unknown addresses so a login takes the same time either way
};
