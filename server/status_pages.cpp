/*
 * Answers the status, pricing and root GET requests. The routes' handlers read the transcription
 * service and the options anew on each request, so the engines and queue places reported are those
 * of that moment. A null engine pointer means that engine is not loaded, and both pages derive
 * availability from it.
 */
#include "status_pages.h"

#include "cpu_features.h"
#include "pricing_page.h"

#include <algorithm>

// Both arguments are kept as references and must outlive this object.
StatusPages::StatusPages(const ServerOptions& options, const TranscriptionService& transcription)
    : options_(options), transcription_(transcription) {}

// Two handlers capture this, so the object must outlive the routes it returns. The last, empty
// field is where an upload route puts its check before the body; these need none.
std::vector<ApiRoute> StatusPages::routes() {
    using httplib::Request;
    using httplib::Response;
    return {
        {"GET", "/api/status", RequestBody::none, [this](const Request&, Response& r) { _status(r); }, {}},
        {"GET", "/pricing.html", RequestBody::none, [this](const Request&, Response& r) { _pricing(r); }, {}},
        {"GET",
         "/",
         RequestBody::none,
         [](const Request&, Response& r) { r.set_redirect("/pricing.html"); },
         {}},
    };
}

void StatusPages::_status(httplib::Response& res) const {
    const Recognizer* const recognizer = transcription_.recognizer();
    const WhisperEngine* const whisper_engine = transcription_.whisper();
    const bool ready = recognizer != nullptr;
    // The answer when no whisper engine is loaded, with a reason added if the CPU is the cause. A
    // loaded engine replaces the whole object below.
    Json whisper = {
        {"available", false}, {"engine", "whisper.cpp"}, {"model", ""}, {"languages", Json::array()}};
    if (const std::string reason = cpu_features::whisper_unsupported_reason(); !reason.empty())
        whisper["reason"] = reason;
    Json languages = ready ? Json::array({Recognizer::language()}) : Json::array();
    if (whisper_engine) {
        whisper = {{"available", true},
                   {"engine", "whisper.cpp"},
                   {"model", whisper_engine->model_name()},
                   {"model_type", whisper_engine->model_type()},
                   {"languages", whisper_engine->languages()},
                   {"detects_language", whisper_engine->multilingual()}};
        // Merges without duplicates, keeping order: [en] joined with whisper's [ko, en] gives [en,
        // ko].
        for (const std::string& code : whisper_engine->languages()) {
            if (std::find(languages.begin(), languages.end(), code) == languages.end())
                languages.push_back(code);
        }
    }
    // The status is 200 and "ok" even with no engine loaded; clients must look at "available". The
    // vosk entry names its language even when its model is missing, while the combined list then
    // omits it unless whisper offers it.
    send_json(res, 200,
              Json{
                  {"status", "ok"},
                  {"engines",
                   {
                       // The client's "fast, offline" engine is served by pocketsphinx.
                       {"vosk",
                        {{"available", ready},
                         {"engine", Recognizer::engine_name()},
                         {"model", ready ? recognizer->model_name() : std::string()},
                         {"languages", Json::array({Recognizer::language()})}}},
                       {"whisper", whisper},
                   }},
                  {"refiners", Json::array({"mirell"})},
                  {"languages", languages},
                  {"max_upload_mb", options_.max_upload_mb},
                  // Recognition places: decoding, waiting, or receiving the audio for either.
                  {"queue", {{"places", transcription_.places()}, {"taken", transcription_.places_taken()}}},
              });
}

void StatusPages::_pricing(httplib::Response& res) const {
    // The page is told which engines are loaded, so it is built per request.
    const InstalledFeatures installed{transcription_.recognizer() != nullptr,
                                      transcription_.whisper() != nullptr};
    res.set_content(pricing_page_html(options_.plans, installed), HTML_TYPE);
}
