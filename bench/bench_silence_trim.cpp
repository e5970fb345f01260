// What cutting the silence around the words saves the service's engines: recognition time of a 5 s
// utterance with 3 s of silence before and after it, given whole and trimmed (the service trims), with
// pocketsphinx and, when a ggml model is given, with whisper.
// Needs espeak-ng, sox and the service's pocketsphinx model where the service looks for it.
// Usage: bench_silence_trim [WHISPER_MODEL] [runs, default 3]

#include "os_files.h"
#include "recognizer.h"
#include "silence_trim.h"
#include "test_speech.h"
#include "wav_reader.h"
#include "whisper_engine.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;

// The median wall time of `runs` calls, in seconds, and the text of the last. `fresh` runs before each
// call, untimed: each call gets a new decoder, as the first request to a freshly started service would.
std::pair<double, std::string> timed(int runs, const std::function<void()>& fresh,
                                     const std::function<std::string()>& recognize) {
    std::vector<double> times;
    std::string text;
    for (int i = 0; i < runs; ++i) {
        fresh();
        const auto t = Clock::now();
        text = recognize();
        times.push_back(std::chrono::duration<double>(Clock::now() - t).count());
    }
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], text};
}

void report(const char* engine, int runs, const std::vector<std::int16_t>& whole,
            const std::function<void()>& fresh,
            const std::function<std::string(const std::vector<std::int16_t>&)>& recognize) {
    const auto trim_started = Clock::now();
    const std::vector<std::int16_t> kept = trim_silence(whole);
    const double trim_s = std::chrono::duration<double>(Clock::now() - trim_started).count();
    const auto before = timed(runs, fresh, [&] { return recognize(whole); });
    const auto after = timed(runs, fresh, [&] { return recognize(kept); });
    std::printf("%-13s whole %.1f s of audio: %.3f s   trimmed to %.2f s: %.3f s (trimming itself %.4f s)   "
                "%.0f %% less\n",
                engine, double(whole.size()) / 16000, before.first, double(kept.size()) / 16000, after.first,
                trim_s, 100.0 * (1.0 - (after.first + trim_s) / before.first));
    std::printf("%-13s heard whole: \"%s\"   trimmed: \"%s\"\n", "", before.second.c_str(),
                after.second.c_str());
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::string whisper_model = argc > 1 ? argv[1] : "";
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

    QTemporaryDir dir;
    // 5 s of speech, then 3 s of digital silence on each side.
    QStringList effects = padded_to(5);
    effects << QStringLiteral("pad") << QStringLiteral("3") << QStringLiteral("3");
    const std::vector<std::int16_t> whole = read_wav_samples(
        speak_wav(dir.path(), QStringLiteral("one two three four five six seven eight nine ten"), effects));
    if (whole.size() != 11 * 16000) {
        std::fprintf(stderr, "espeak-ng or sox failed\n");
        return 1;
    }
    std::printf("median of %d runs each\n", runs);

    std::unique_ptr<Recognizer> pocketsphinx;
    report(
        "pocketsphinx", runs, whole,
        [&] {
            pocketsphinx.reset();
            pocketsphinx = std::make_unique<Recognizer>(os_files::default_model_dir(), 1);
        },
        [&](const std::vector<std::int16_t>& s) { return pocketsphinx->recognize(s); });

    if (!whisper_model.empty()) {
        WhisperEngine whisper(whisper_model, 0);
        std::printf("whisper model %s, %d threads\n", whisper.model_name().c_str(), whisper.threads());
        report(
            "whisper", runs, whole, [] {},
            [&](const std::vector<std::int16_t>& s) { return whisper.recognize(s, "en").text; });
    }
    return 0;
}
