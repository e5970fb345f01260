// Figures of the local speech service:
//   1. model load time and recognition time per second of audio (one decoder, in process);
//   2. resident memory: one decoder in process, and the peak of the whole service under load;
//   3. 20 concurrent transcriptions of a 5-second recording over HTTP, for each decoder pool size, and the
//      latency of /api/status and of a login meanwhile, while the decoders are saturated;
//   4. with --attacks [SERVER]: for each abuse of the service, its peak resident memory and the time until
//      it refused (SERVER: another build of ondel-server to compare, by default this build's).
// Needs espeak-ng and sox. Usage: bench_server [max pool size, default 2] [SERVER] | bench_server --attacks
// [SERVER]

#include "api_client.h"
#include "proc_stats.h"
#include "recognizer.h"
#include "server_process.h"
#include "service_account.h"
#include "test_speech.h"
#include "wav_reader.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

namespace {

using Clock = std::chrono::steady_clock;
const char* const SERVER = ONDEL_SERVER_PATH;
const char* const MODEL = "/usr/share/pocketsphinx/model/en-us";
const int CONCURRENT = 20;
const QString EMAIL = QStringLiteral("bench@example.com");
const QString PASSWORD = QStringLiteral("bench password");

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// CPU seconds used by this thread: unlike wall time, barely moved by other load on the machine.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The service as the benchmark runs it: `program`, e-mail verification off, `extra` options.
ServerProcess::Options service_options(const QString& program, const QStringList& extra = {}) {
    ServerProcess::Options options;
    options.program = program;
    options.verify_email = false;
    options.extra_args = extra;
    return options;
}

// Makes the benchmark's account on the started service; its login token, or "" (after saying why).
std::string make_account(ServerProcess& server) {
    QString why;
    const std::string token = add_account(server, EMAIL, PASSWORD, QStringLiteral("PRO"), &why);
    if (token.empty())
        std::fprintf(stderr, "%s\n", qPrintable(why));
    return token;
}

bool start(ServerProcess& server, int timeout_ms = 60000) {
    if (server.start(timeout_ms))
        return true;
    std::fprintf(stderr, "%s\n", qPrintable(server.error()));
    return false;
}

void in_process(const std::string& wav5, const std::string& wav30) {
    const double rss_before = process_memory_mb("self", "VmRSS");
    auto t = Clock::now();
    Recognizer one(MODEL, 1);
    const double load = seconds_since(t);
    const double rss_one = process_memory_mb("self", "VmRSS");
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
    std::printf("process peak resident memory after recognising: %.0f MB\n",
                process_memory_mb("self", "VmHWM"));
}

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    const std::size_t i = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
    return values[std::min(i, values.size() - 1)];
}

struct Run {
    int ok = 0;
    int refused = 0; // 503 at once: every place of the queue taken
    std::vector<double> status_ms;
    std::vector<double> login_ms;
    double wall = 0;
    std::vector<double> latency;
    double server_peak_mb = 0;
    double server_idle_mb = 0;
    double server_cpu = 0;
};

Run concurrent_over_http(const std::string& wav5, int decoders, const QString& program) {
    Run run;
    ServerProcess server(service_options(program, {"--decoders", QString::number(decoders)}));
    const auto started = Clock::now();
    if (!start(server, 120000))
        return run;
    std::printf("  start-up to listening: %.2f s\n", seconds_since(started));
    const std::string token = make_account(server);
    const QString pid = QString::number(server.pid());
    const ApiClient api(server.url(), 600);
    run.server_idle_mb = process_memory_mb(pid, "VmRSS");
    const double cpu0 = process_cpu_seconds(pid);

    std::vector<std::thread> threads;
    std::vector<double> latency(CONCURRENT, -1);
    std::atomic<int> running{CONCURRENT};
    std::atomic<int> refused{0};
    const auto t0 = Clock::now();
    for (int i = 0; i < CONCURRENT; ++i)
        threads.emplace_back([&, i] {
            const auto t = Clock::now();
            const int status = api.transcribe(token, wav5).status;
            if (status == 200)
                latency[static_cast<std::size_t>(i)] = seconds_since(t);
            else if (status == 503)
                ++refused;
            --running;
        });
    // Status and login, each on a fresh connection as the program makes them, while recognitions run.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Json login{{"email", EMAIL.toStdString()}, {"password", PASSWORD.toStdString()}};
    int round = 0;
    while (running > 0) {
        auto t = Clock::now();
        if (api.get("/api/status").status != 0)
            run.status_ms.push_back(seconds_since(t) * 1000);
        if (++round % 10 == 0) {
            t = Clock::now();
            if (api.post_json("/api/auth/login", login).status != 0)
                run.login_ms.push_back(seconds_since(t) * 1000);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (auto& th : threads)
        th.join();
    run.refused = refused;
    run.wall = seconds_since(t0);
    run.server_peak_mb = process_memory_mb(pid, "VmHWM");
    run.server_cpu = process_cpu_seconds(pid) - cpu0;
    for (double l : latency) {
        if (l >= 0) {
            ++run.ok;
            run.latency.push_back(l);
        }
    }
    std::sort(run.latency.begin(), run.latency.end());
    return run;
}

} // namespace

// --- Abuse: each against a fresh service, which is then stopped.

struct Service {
    ServerProcess server;
    int port = 0;
    QString pid;
    std::string token;

    explicit Service(const QString& program) : server(service_options(program)) {
        if (start(server))
            token = make_account(server);
        port = QUrl(server.url()).port();
        pid = QString::number(server.pid());
    }
    double peak_mb() const { return process_memory_mb(pid, "VmHWM"); }
};

int connect_local(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    return fd;
}

// Sends `head` and then `body_bytes` made by `body_at(offset, n)`, while another thread waits for the first
// bytes of a reply. Returns the seconds until the reply (or the connection's end) and what it said.
std::pair<double, std::string> attack(int port, const std::string& head, std::size_t body_bytes,
                                      const std::function<std::string(std::size_t, std::size_t)>& body_at,
                                      bool half_close, double limit_s) {
    const int fd = connect_local(port);
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::atomic<bool> answered{false};
    std::string reply;
    const auto t0 = Clock::now();
    double at = -1;
    std::thread reader([&] {
        char buf[4096];
        pollfd p{fd, POLLIN, 0};
        while (seconds_since(t0) < limit_s) {
            if (::poll(&p, 1, 100) > 0) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                at = seconds_since(t0);
                if (n > 0)
                    reply.assign(buf, static_cast<std::size_t>(std::min<ssize_t>(n, 12)));
                else
                    reply = "(closed)";
                break;
            }
        }
        answered = true;
    });
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    for (std::size_t sent = 0; sent < body_bytes && !answered && seconds_since(t0) < limit_s;) {
        const std::size_t n = std::min<std::size_t>(256 * 1024, body_bytes - sent);
        const std::string chunk = body_at(sent, n);
        const ssize_t w = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            break;
        if (w > 0)
            sent += static_cast<std::size_t>(w);
    }
    if (half_close)
        ::shutdown(fd, SHUT_WR);
    reader.join();
    ::close(fd);
    return {at, reply.empty() ? std::string("(no answer)") : reply};
}

// A body that is `first` followed by `unit` over and over, cut at any offset.
std::function<std::string(std::size_t, std::size_t)> repeating(std::string first, std::string unit) {
    return [first, unit](std::size_t at, std::size_t n) {
        std::string out;
        out.reserve(n);
        while (out.size() < n) {
            const std::size_t pos = at + out.size();
            if (pos < first.size())
                out += first.substr(pos, n - out.size());
            else
                out += unit.substr((pos - first.size()) % unit.size(), n - out.size());
        }
        return out;
    };
}

// gzip of `prefix` followed by `zeros` zero bytes.
std::string gzip_of(const std::string& prefix, std::size_t zeros) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
    const std::vector<unsigned char> block(1 << 20, 0);
    std::string out;
    std::vector<unsigned char> buf(1 << 16);
    const auto feed = [&](const unsigned char* data, std::size_t n, bool last) {
        z.next_in = const_cast<unsigned char*>(data);
        z.avail_in = static_cast<uInt>(n);
        do {
            z.next_out = buf.data();
            z.avail_out = static_cast<uInt>(buf.size());
            deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            out.append(reinterpret_cast<char*>(buf.data()), buf.size() - z.avail_out);
        } while (z.avail_out == 0);
    };
    feed(reinterpret_cast<const unsigned char*>(prefix.data()), prefix.size(), false);
    for (std::size_t left = zeros; left > 0;) {
        const std::size_t n = std::min(left, block.size());
        left -= n;
        feed(block.data(), n, left == 0);
    }
    deflateEnd(&z);
    return out;
}

void attacks(const QString& program) {
    const std::size_t MB = 1024 * 1024;
    const double LIMIT = 120;
    const auto fill = [](char c) { return [c](std::size_t, std::size_t n) { return std::string(n, c); }; };
    const auto report = [](const char* name, const std::pair<double, std::string>& r, double peak) {
        std::string said = r.second;
        std::replace(said.begin(), said.end(), '\r', ' ');
        std::replace(said.begin(), said.end(), '\n', ' ');
        std::printf("%-44s peak RSS %6.0f MB, refused after %s (%s)\n", name, peak,
                    r.first < 0 ? "no answer within the limit"
                                : (QString::number(r.first, 'f', 3) + " s").toUtf8().constData(),
                    said.c_str());
        std::fflush(stdout);
    };
    std::printf("service: %s (each case against a fresh process; limit %.0f s)\n", qPrintable(program),
                LIMIT);
    {
        Service s(program);
        const auto r = attack(s.port,
                              "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                              "Content-Length: " +
                                  std::to_string(25 * MB) + "\r\n\r\n",
                              25 * MB, fill('['), false, LIMIT);
        report("25 MB of nested [ as a login", r, s.peak_mb());
    }
    // The start of a valid form, so that a service that reads the body keeps the file part in memory.
    const std::string form_start =
        "--XyZ\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"a.wav\"\r\n"
        "Content-Type: audio/wav\r\n\r\n";
    const std::string form_head =
        "POST /api/transcribe HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
        "boundary=XyZ\r\nAuthorization: Bearer ";
    {
        Service s(program);
        const std::string payload(0x10000, 'x');
        const std::string first_chunk = "10000\r\n" + form_start + payload.substr(form_start.size()) + "\r\n";
        const auto r = attack(s.port, form_head + s.token + "\r\nTransfer-Encoding: chunked\r\n\r\n",
                              200 * MB, repeating(first_chunk, "10000\r\n" + payload + "\r\n"), false, LIMIT);
        report("200 MB chunked upload", r, s.peak_mb());
    }
    {
        Service s(program);
        const auto r = attack(s.port, form_head + s.token + "\r\n\r\n", 200 * MB,
                              repeating(form_start, std::string(0x10000, 'x')), true, LIMIT);
        report("200 MB upload without a length, half-closed", r, s.peak_mb());
    }
    {
        Service s(program);
        const std::string bomb = gzip_of(form_start, 1024 * MB);
        const auto r = attack(
            s.port,
            form_head + s.token +
                "\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) + "\r\n\r\n",
            bomb.size(), [&](std::size_t at, std::size_t n) { return bomb.substr(at, n); }, false, LIMIT);
        report(("gzip upload: " + std::to_string(bomb.size() / 1024) + " KB inflating to 1 GB").c_str(), r,
               s.peak_mb());
    }
    {
        Service s(program);
        const auto r = attack(s.port, "GET /api/status HTTP/1.1\r\nHost: x\r\n", 40 * MB,
                              repeating("", "X-Pad: " + std::string(91, 'v') + "\r\n"), false, LIMIT);
        report("40 MB of header lines", r, s.peak_mb());
    }
    {
        Service s(program);
        // 25 MB of a swelling tone: 819 s of audio that keeps the decoder searching.
        std::vector<std::int16_t> samples((25 * MB - 1000) / 2);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<std::int16_t>(3000 * std::sin(i * 0.05) * std::sin(i * 0.0003));
        const std::string wav = make_wav(samples);
        const std::string body =
            "--XyZ\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"a.wav\"\r\n"
            "Content-Type: audio/wav\r\n\r\n" +
            wav + "\r\n--XyZ--\r\n";
        const auto r = attack(
            s.port, form_head + s.token + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n",
            body.size(), [&](std::size_t at, std::size_t n) { return body.substr(at, n); }, false, LIMIT);
        report("25 MB upload, 819 s of audio (pro plan)", r, s.peak_mb());
    }
    {
        Service s(program);
        // 20 sockets, each sending one header line a second; then how long /api/status takes.
        std::vector<int> slow;
        for (int i = 0; i < 20; ++i) {
            slow.push_back(connect_local(s.port));
            ::send(slow.back(), "GET /api/status HTTP/1.1\r\n", 26, MSG_NOSIGNAL);
        }
        std::atomic<bool> done{false};
        std::thread trickle([&] {
            for (int round = 0; !done && round < 60; ++round) {
                for (int fd : slow)
                    ::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
        });
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const auto r = attack(s.port, "GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n", 0, fill(' '), false, 60);
        done = true;
        trickle.join();
        for (int fd : slow)
            ::close(fd);
        std::printf("%-44s /api/status answered after %s (%s)\n", "20 slow-header sockets open",
                    r.first < 0 ? "no answer within 60 s"
                                : (QString::number(r.first, 'f', 3) + " s").toUtf8().constData(),
                    r.second.c_str());
    }
    {
        Service first(program);
        QProcess second;
        second.setStandardErrorFile(QProcess::nullDevice());
        QTemporaryDir dir;
        second.start(program,
                     {"--port", QString::number(first.port), "--no-verify", "--data-dir", dir.path()});
        const bool ended = second.waitForFinished(15000);
        std::printf("%-44s %s\n", "second instance on the same port",
                    ended ? qPrintable(QStringLiteral("exits with %1").arg(second.exitCode()))
                          : "still running after 15 s (bound too)");
        second.kill();
        second.waitForFinished();
    }
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc > 1 && std::string(argv[1]) == "--attacks") {
        attacks(argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString(SERVER));
        return 0;
    }
    const int max_pool = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
    const QString program = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString(SERVER);
    QTemporaryDir dir;
    const std::string wav5 =
        speak_wav(dir.path(), "hello world. one two three four five six seven eight nine ten.", padded_to(5));
    const std::string wav30 = speak_wav(
        dir.path(),
        "hello world. please type this sentence. one two three four five six seven eight nine ten. the quick "
        "brown "
        "fox jumps over the lazy dog. she sells sea shells by the sea shore. eleven twelve thirteen fourteen "
        "fifteen. how much wood would a woodchuck chuck if a woodchuck could chuck wood.",
        padded_to(30));
    if (wav5.size() < 160000 || wav30.size() < 960000) {
        std::fprintf(stderr, "espeak-ng or sox failed\n");
        return 1;
    }
    std::printf("cores: %u\n", std::thread::hardware_concurrency());
    in_process(wav5, wav30);
    for (int pool = 1; pool <= max_pool; ++pool) {
        std::printf("%d concurrent transcriptions of a 5 s recording, %d decoder(s):\n", CONCURRENT, pool);
        const Run r = concurrent_over_http(wav5, pool, program);
        std::printf("  succeeded %d/%d, refused at once with 503 %d, wall %.2f s (%.2f s of audio per wall "
                    "second)\n",
                    r.ok, CONCURRENT, r.refused, r.wall, r.ok * 5.0 / r.wall);
        std::printf(
            "  while decoding: /api/status p50 %.1f ms, p99 %.1f ms, max %.1f ms (%zu requests); login "
            "p50 %.0f ms, max %.0f ms (%zu)\n",
            percentile(r.status_ms, 0.5), percentile(r.status_ms, 0.99), percentile(r.status_ms, 1.0),
            r.status_ms.size(), percentile(r.login_ms, 0.5), percentile(r.login_ms, 1.0), r.login_ms.size());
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
