// Several instances of the speech service behind nginx, on one PostgreSQL database (a private cluster):
// recognitions per second through nginx with one and with two instances, and the latency of /api/status
// through nginx meanwhile, while every decoder is busy. Needs espeak-ng, sox, nginx and the PostgreSQL
// server programs. Usage: bench_instances [seconds per run, default 20] [concurrent clients, default 8]

#include "api_client.h"
#include "nginx_proxy.h"
#include "pg_cluster.h"
#include "server_process.h"
#include "service_account.h"
#include "test_speech.h"

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
// Measures how many recognitions per second the speech service gives through nginx, with one
// instance and then with two. The recording and the PostgreSQL cluster are made once; each run
// asks for its own database, starts its servers on it, puts nginx in front and makes an account.
// Client threads then upload the same recording over and over while the run's own thread times
// /api/status. A part that cannot be started ends the program with exit code 1.
const QByteArray CONFIG = R"({"plans": {"PRO": {"monthly_limit": 1000000}}})";
const char* const PASSWORD = "correct horse 1";

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    // The index is rounded down: of 200 samples, 0.5 gives index 99 and 0.99 gives 197. The vector
    // is a copy, so sorting it leaves the caller's order alone.
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// One run; returns false (after saying why) when something could not be started.
bool run(PgCluster& pg, int instances, int seconds, int clients, const std::string& wav) {
    ServerProcess::Options options;
    // The same options go to every server below, so all instances of a run work on this one
    // database.
    options.database = pg.create_database();
    options.config_json = CONFIG;
    options.extra_args = QStringList{"--queue", "64"};
    std::vector<std::unique_ptr<ServerProcess>> servers;
    QStringList urls;
    for (int i = 0; i < instances; ++i) {
        servers.push_back(std::make_unique<ServerProcess>(options));
        if (!servers.back()->start()) {
            std::fprintf(stderr, "%s\n", qPrintable(servers.back()->error()));
            return false;
        }
        urls << servers.back()->url();
    }
    NginxProxy nginx;
    if (!nginx.start(urls)) {
        std::fprintf(stderr, "%s\n", qPrintable(nginx.error()));
        return false;
    }
    QString why;
    const std::string token =
        add_account(*servers.front(), "bench@example.com", PASSWORD, "PRO", &why, nginx.url());
    if (token.empty()) {
        std::fprintf(stderr, "%s\n", qPrintable(why));
        return false;
    }
    const ApiClient api(nginx.url());

    std::atomic<bool> stop{false};
    std::atomic<int> ok{0}, failed{0};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&] {
            // A client sends its next upload only after the last was answered, so at most
            // `clients` are under way at once. The status picks which of the two atomic counters
            // goes up.
            while (!stop)
                (api.transcribe(token, wav).status == 200 ? ok : failed)++;
        });
    std::vector<double> status_ms;
    std::this_thread::sleep_for(std::chrono::seconds(2)); // every decoder busy first
    while (Clock::now() - start < std::chrono::seconds(seconds)) {
        const auto t = Clock::now();
        if (api.get("/api/status").status == 200)
            status_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Read before the joins, so uploads that finish while the threads wind down do not raise the
    // rate. The window includes the two seconds of warm-up: 30 successes in 20.0 s are 1.50 per
    // second.
    const int done_in_window = ok.load();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    // The threads use this function's locals by reference, so they must have ended before it
    // returns.
    for (auto& t : threads)
        t.join();
    std::printf("%d instance(s): %.2f recognitions/s (%d in %.1f s, %d failed), /api/status p50 %.1f ms "
                "p99 %.1f ms (%zu samples)\n",
                instances, done_in_window / elapsed, done_in_window, elapsed, failed.load(),
                percentile(status_ms, 0.5), percentile(status_ms, 0.99), status_ms.size());
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // At least 5, because run spends the first 2 s of the window before it takes a status sample.
    const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 20;
    const int clients = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8;
    if (qEnvironmentVariableIsEmpty("ONDEL_BUILD_DIR"))
        qputenv("ONDEL_BUILD_DIR", ONDEL_BUILD_DIR);
    QTemporaryDir dir;
    const std::string wav =
        speak_wav(dir.path(), QStringLiteral("please type this sentence into the document for me"));
    if (wav.empty()) {
        std::fprintf(stderr, "espeak-ng or sox failed\n");
        return 1;
    }
    PgCluster pg;
    if (!pg.start()) {
        std::fprintf(stderr, "%s\n", qPrintable(pg.error()));
        return 1;
    }
    // Without the 44-byte WAV header, 32000 bytes are one second of 16-bit mono at 16 kHz: 96044
    // bytes print as 3.0 s.
    std::printf("%d clients, %d s per run, a %.1f s recording, one decoder per instance\n", clients, seconds,
                static_cast<double>(wav.size() - 44) / 32000.0);
    for (int instances : {1, 2})
        if (!run(pg, instances, seconds, clients, wav))
            return 1;
    return 0;
}
