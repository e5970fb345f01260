#pragma once

#include "account_service.h"
#include "http_api.h"
#include "recognition_queue.h"
#include "recognizer.h"
#include "server_options.h"
#include "whisper_engine.h"

#include <memory>
#include <vector>

// Recognition of uploaded recordings: what the plan allows, the engines, and the queue they take turns in.
// An upload is authenticated, checked against the month's uses and counted in its user's share before its
// audio is read; it takes its place in the queue once the audio has arrived.
class TranscriptionService {
public:
    // `recognizer` may be null when the model could not be loaded: transcriptions that need it are then
    // answered with 503. `whisper` is null when no whisper model is loaded: the "whisper" engine is then
    // refused as missing.
    TranscriptionService(const ServerOptions& options, AccountStore& store, AccountService& accounts,
                         std::unique_ptr<Recognizer> recognizer, std::unique_ptr<WhisperEngine> whisper);

    std::vector<ApiRoute> routes();
    // Gives back what the request served on this thread still holds; called once each request is over.
    void request_done();
    // Drops the recognitions still waiting and ends the recognition threads.
    void stop();

    const Recognizer* recognizer() const { return recognizer_.get(); }
    const WhisperEngine* whisper() const { return whisper_.get(); }
    // Recognition places in all, and taken now: decoding, or waiting with its audio arrived.
    int places() const { return queue_ ? queue_->places() : 0; }
    int places_taken() const { return queue_ ? queue_->taken() : 0; }

private:
    void _admit(const httplib::Request& req, std::size_t length);
    void _transcribe(const httplib::Request& req, httplib::Response& res);
    bool _runs_on_whisper(const std::string& engine, const std::string& language) const;
    void _check_whisper_language(const std::string& language) const;

    const ServerOptions& options_;
    AccountStore& store_;
    AccountService& accounts_;
    std::unique_ptr<Recognizer> recognizer_;
    std::unique_ptr<WhisperEngine> whisper_;
    std::unique_ptr<RecognitionQueue> queue_; // null without an engine
};
