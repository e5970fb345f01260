#pragma once

#include "account_service.h"
#include "account_store.h"
#include "http_server.h"
#include "outbox.h"
#include "recognizer.h"
#include "server_options.h"
#include "status_pages.h"
#include "transcription_service.h"
#include "whisper_engine.h"

#include <memory>
#include <string>

// The HTTP API of the speech service, put together from its parts: accounts, recognition, and the status
// report and pricing page.
class SpeechService {
public:
    // `recognizer` may be null when the model could not be loaded: the service then reports
    // recognition as unavailable and answers transcriptions with 503. `whisper` is null when no whisper
    // model is loaded: the "whisper" engine is then reported and refused as missing.
    SpeechService(const ServerOptions& options, AccountStore& store, Outbox& outbox,
                  std::unique_ptr<Recognizer> recognizer, std::unique_ptr<WhisperEngine> whisper = nullptr);
    ~SpeechService();

    // Registers the routes, the checks made before a body is read, error replies and the request log.
    void install(HttpServer& server);
    // Drops the recognitions still waiting and ends the recognition threads.
    void stop();
    // HTTP threads the service needs: each recognition place may hold one while it waits, and eight
    // more serve everything else meanwhile.
    static std::size_t http_threads(const ServerOptions& options);
    // The base of links in mails, e.g. "http://127.0.0.1:8790"; known once the port is bound.
    void set_public_url(const std::string& url) { accounts_.set_public_url(url); }

private:
    ServerOptions options_;
    AccountService accounts_;
    TranscriptionService transcription_;
    StatusPages status_;
};
