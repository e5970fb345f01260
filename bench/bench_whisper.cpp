// Figures of the service's whisper engine, in process, for a ggml model given on the command line:
//   1. model load time and the resident memory the model adds (with the one state made at load);
//   2. recognition time per second of audio (wall and CPU of the whole process, all threads), for
//      5 and 30 seconds of English and Korean speech, language given and detected;
//   3. the peak resident memory.
// Needs espeak-ng and sox. Usage: bench_whisper MODEL [threads per recognition, default as the service]

#include "proc_stats.h"
#include "test_speech.h"
#include "wav_reader.h"
#include "whisper_engine.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Speech of exactly `seconds`, as samples.
std::vector<std::int16_t> speech(const QString& dir, const QString& voice, const QString& text,
                                 double seconds) {
    return read_wav_samples(speak_wav(dir, text, padded_to(seconds), voice));
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_whisper MODEL [threads]\n");
        return 2;
    }
    const std::string model = argv[1];
    const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 0;

    QTemporaryDir dir;
    const QString english =
        "hello world. please type this sentence. one two three four five six seven eight "
        "nine ten. the quick brown fox jumps over the lazy dog. she sells sea shells by the "
        "sea shore. how much wood would a woodchuck chuck if a woodchuck could chuck wood.";
    const QString korean = "안녕하세요. 이 문장을 입력해 주세요. 하나 둘 셋 넷 다섯 여섯 일곱 여덟 아홉 열. "
                           "오늘은 날씨가 맑고 바람이 조금 붑니다. 회의는 내일 오후 세 시에 시작합니다. "
                           "간장 공장 공장장은 강 공장장이고 된장 공장 공장장은 공 공장장이다.";
    struct Clip {
        const char* name;
        const char* language;
        std::vector<std::int16_t> samples;
    };
    const std::vector<Clip> clips = {
        {"5 s English", "en", speech(dir.path(), "en-us", english, 5)},
        {"30 s English", "en", speech(dir.path(), "en-us", english, 30)},
        {"5 s Korean", "ko", speech(dir.path(), "ko", korean, 5)},
        {"30 s Korean", "ko", speech(dir.path(), "ko", korean, 30)},
        {"5 s Korean, detected", "auto", speech(dir.path(), "ko", korean, 5)},
    };
    for (const Clip& c : clips) {
        if (c.samples.size() < 5 * 16000) {
            std::fprintf(stderr, "espeak-ng or sox failed\n");
            return 1;
        }
    }

    std::printf("cores: %u\n", std::thread::hardware_concurrency());
    const double rss_before = process_memory_mb("self", "VmRSS");
    auto t = Clock::now();
    WhisperEngine engine(model, threads);
    const double load = seconds_since(t);
    std::printf("model %s (%s, %zu languages), %d threads per recognition\n", engine.model_name().c_str(),
                engine.model_type().c_str(), engine.languages().size(), engine.threads());
    std::printf("model load: %.2f s, resident memory +%.0f MB (model and one state)\n", load,
                process_memory_mb("self", "VmRSS") - rss_before);

    for (const Clip& c : clips) {
        const double audio_s = c.samples.size() / 16000.0;
        const WhisperEngine::Result heard = engine.recognize(c.samples, c.language); // warm
        const int runs = 2;
        t = Clock::now();
        const double cpu0 = process_cpu_seconds("self"); // all threads: whisper.cpp computes on workers
        for (int i = 0; i < runs; ++i)
            engine.recognize(c.samples, c.language);
        const double per = seconds_since(t) / runs;
        const double cpu = (process_cpu_seconds("self") - cpu0) / runs;
        std::printf("%s: wall %.2f s (%.3f s per audio second), CPU %.2f s (%.3f s per audio second), "
                    "language %s, %zu bytes of text\n",
                    c.name, per, per / audio_s, cpu, cpu / audio_s, heard.language.c_str(),
                    heard.text.size());
    }
    std::printf("resident memory after recognising: %.0f MB, peak %.0f MB\n",
                process_memory_mb("self", "VmRSS"), process_memory_mb("self", "VmHWM"));
    return 0;
}
