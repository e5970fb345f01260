/*
 * Builds the parts of the speech service, joins their route lists into one table for the HTTP
 * server and passes shutdown on to the recognition part.
 */
#include "speech_service.h"

#include "http_api.h"

SpeechService::SpeechService(const ServerOptions& options, AccountStore& store, Outbox& outbox,
                             std::unique_ptr<Recognizer> recognizer, std::unique_ptr<WhisperEngine> whisper)
    : options_(options), accounts_(options_, store, outbox),
      transcription_(options_, store, accounts_, std::move(recognizer), std::move(whisper)),
      status_(options_, transcription_) {}

SpeechService::~SpeechService() {
    // Runs before any member is destroyed, so recognition has been told to stop while accounts_
    // and options_ still exist.
    stop();
}

void SpeechService::stop() {
    transcription_.stop();
}

// With the defaults, 1 decoder and a queue of 8, this gives 1 + 8 + 8 = 17.
std::size_t SpeechService::http_threads(const ServerOptions& options) {
    return static_cast<std::size_t>(options.decoders + options.queue + 8);
}

void SpeechService::install(HttpServer& server) {
    std::vector<ApiRoute> routes = accounts_.routes();
    for (std::vector<ApiRoute> more : {transcription_.routes(), status_.routes()})
        routes.insert(routes.end(), more.begin(), more.end());
    install_api(server, std::move(routes), options_.max_upload_mb);
    // The callback keeps `this`, so the service must outlive the server's use of it.
    server.set_request_done([this] { transcription_.request_done(); });
}
