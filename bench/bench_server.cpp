// Figures of the local speech service:
//   1. model load time and recognition time per second of audio (one decoder, in process);
//   2. resident memory: one decoder in process, and the peak of the whole service under load;
//   3. 20 concurrent transcriptions of a 5-second recording over HTTP, for each decoder pool size.
// Needs espeak-ng and sox. Usage: bench_server [max pool size, default 2]

#include "recognizer.h"
#include "wav_reader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
const char* const SERVER = ONDEL_SERVER_PATH;
const char* const MODEL = "/usr/share/pocketsphinx/model/en-us";
const int CONCURRENT = 20;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// CPU seconds used by this thread: unlike wall time, barely moved by other load on the machine.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// User + system CPU seconds of a process so far.
double process_cpu_seconds(const QString& pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = f.readAll();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return (fields[11].toDouble() + fields[12].toDouble()) / sysconf(_SC_CLK_TCK);
}

// A /proc/<pid>/status field in MB (VmRSS, VmHWM).
double proc_mb(const QString& pid, const char* field) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(static_cast<int>(qstrlen(field)) + 1).trimmed().split(' ').first().toDouble() /
                   1024.0;
    }
    return -1;
}

std::string speech(const QString& dir, const QString& text, double seconds) {
    const QString raw = dir + "/raw.wav", out = dir + "/out.wav";
    QProcess::execute("espeak-ng", {"-v", "en-us", "-w", raw, text});
    const QString len = QString::number(seconds);
    QProcess::execute("sox", {"-V1", raw, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", out,
                              "pad", "0", len, "trim", "0", len});
    QFile f(out);
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
}

void in_process(const std::string& wav5, const std::string& wav30) {
    const double rss_before = proc_mb("self", "VmRSS:");
    auto t = Clock::now();
    Recognizer one(MODEL, 1);
    const double load = seconds_since(t);
    const double rss_one = proc_mb("self", "VmRSS:");
    std::printf("model load (1 decoder): %.2f s, resident memory +%.0f MB\n", load, rss_one - rss_before);

    for (const auto& [name, wav] :
         {std::pair<const char*, const std::string&>{"5 s", wav5}, {"30 s", wav30}}) {
        const auto samples = read_wav_samples(wav);
        const double audio_s = samples.size() / 16000.0;
        one.recognize(samples); // warm
        const int runs = 3;
        t = Clock::now();
        const double cpu0 = thread_cpu_seconds();
        for (int i = 0; i < runs; ++i)
            one.recognize(samples);
        const double per = seconds_since(t) / runs;
        const double cpu = (thread_cpu_seconds() - cpu0) / runs;
        std::printf(
            "recognition of %s audio: wall %.2f s (%.3f s per audio second), CPU %.2f s (%.3f s per audio "
            "second)\n",
            name, per, per / audio_s, cpu, cpu / audio_s);
    }
    std::printf("process peak resident memory after recognising: %.0f MB\n", proc_mb("self", "VmHWM:"));
}

struct Run {
    int ok = 0;
    double wall = 0;
    std::vector<double> latency;
    double server_peak_mb = 0;
    double server_idle_mb = 0;
    double server_cpu = 0;
};

Run concurrent_over_http(const std::string& wav5, int decoders) {
    Run run;
    QTemporaryDir dir;
    QProcess server;
    server.setStandardErrorFile(QProcess::nullDevice());
    server.start(SERVER, {"--port", "0", "--no-verify", "--data-dir", dir.path() + "/data", "--decoders",
                          QString::number(decoders)});
    QByteArray out;
    QString url;
    const auto started = Clock::now();
    while (url.isEmpty() && seconds_since(started) < 120) {
        server.waitForReadyRead(200);
        out += server.readAllStandardOutput();
        const auto m = QRegularExpression("listening on (\\S+)").match(QString::fromUtf8(out));
        if (m.hasMatch())
            url = m.captured(1);
    }
    const QString pid = QString::number(server.processId());
    std::printf("  start-up to listening: %.2f s\n", seconds_since(started));
    QProcess admin;
    admin.start(SERVER, {"admin", "--data-dir", dir.path() + "/data", "add-user", "bench@example.com",
                         "bench", "PRO"});
    admin.write("bench password\n");
    admin.closeWriteChannel();
    admin.waitForFinished();
    httplib::Client cli(url.toStdString());
    const auto login =
        cli.Post("/api/auth/login", R"({"email":"bench@example.com","password":"bench password"})",
                 "application/json");
    const std::string token = nlohmann::json::parse(login->body)["token"];
    run.server_idle_mb = proc_mb(pid, "VmRSS:");
    const double cpu0 = process_cpu_seconds(pid);

    std::vector<std::thread> threads;
    std::vector<double> latency(CONCURRENT, -1);
    const auto t0 = Clock::now();
    for (int i = 0; i < CONCURRENT; ++i)
        threads.emplace_back([&, i] {
            httplib::Client c(url.toStdString());
            c.set_read_timeout(600);
            const auto t = Clock::now();
            const auto r =
                c.Post("/api/transcribe", {{"Authorization", "Bearer " + token}},
                       httplib::MultipartFormDataItems{{"audio", wav5, "recording.wav", "audio/wav"},
                                                       {"engine", "auto", "", ""},
                                                       {"language", "en", "", ""},
                                                       {"refiner", "none", "", ""}});
            if (r && r->status == 200)
                latency[static_cast<std::size_t>(i)] = seconds_since(t);
        });
    for (auto& th : threads)
        th.join();
    run.wall = seconds_since(t0);
    run.server_peak_mb = proc_mb(pid, "VmHWM:");
    run.server_cpu = process_cpu_seconds(pid) - cpu0;
    for (double l : latency) {
        if (l >= 0) {
            ++run.ok;
            run.latency.push_back(l);
        }
    }
    std::sort(run.latency.begin(), run.latency.end());
    server.terminate();
    server.waitForFinished(10000);
    return run;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int max_pool = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
    QTemporaryDir dir;
    const std::string wav5 =
        speech(dir.path(), "hello world. one two three four five six seven eight nine ten.", 5);
    const std::string wav30 = speech(
        dir.path(),
        "hello world. please type this sentence. one two three four five six seven eight nine ten. the quick "
        "brown "
        "fox jumps over the lazy dog. she sells sea shells by the sea shore. eleven twelve thirteen fourteen "
        "fifteen. how much wood would a woodchuck chuck if a woodchuck could chuck wood.",
        30);
    if (wav5.size() < 160000 || wav30.size() < 960000) {
        std::fprintf(stderr, "espeak-ng or sox failed\n");
        return 1;
    }
    std::printf("cores: %u\n", std::thread::hardware_concurrency());
    in_process(wav5, wav30);
    for (int pool = 1; pool <= max_pool; ++pool) {
        std::printf("%d concurrent transcriptions of a 5 s recording, %d decoder(s):\n", CONCURRENT, pool);
        const Run r = concurrent_over_http(wav5, pool);
        std::printf("  succeeded %d/%d, wall %.2f s (%.2f s of audio per wall second)\n", r.ok, CONCURRENT,
                    r.wall, r.ok * 5.0 / r.wall);
        if (!r.latency.empty())
            std::printf("  latency min %.2f s, median %.2f s, max %.2f s\n", r.latency.front(),
                        r.latency[r.latency.size() / 2], r.latency.back());
        std::printf("  service CPU time: %.1f s in all, %.2f s per transcription\n", r.server_cpu,
                    r.server_cpu / CONCURRENT);
        std::printf("  service memory: %.0f MB resident when idle, %.0f MB peak\n", r.server_idle_mb,
                    r.server_peak_mb);
    }
    return 0;
}
