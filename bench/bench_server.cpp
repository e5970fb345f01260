// Figures of the local speech service:
//   1. model load time and recognition time per second of audio (one decoder, in process);
//   2. resident memory: one decoder in process, and the peak of the whole service under load;
//   3. 20 concurrent transcriptions of a 5-second recording over HTTP, for each decoder pool size, and the
//      latency of /api/status and of a login meanwhile, while the decoders are saturated;
//   4. with --attacks [SECONDS] [SERVER]: for each abuse of the service, against a fresh process: how
//      another client's /api/status and login answer while it lasts (median/max), the victim's login
//      success where there is one, and the service's peak resident memory; then, for the older cases, the
//      time until it refused (SECONDS: how long each lasting abuse goes on, default 20; SERVER: another
//      build of ondel-server to compare, by default this build's). Loopback only.
// Needs espeak-ng and sox. Usage: bench_server [max pool size, default 2] [SERVER] | bench_server --attacks
// [SECONDS] [SERVER]

#include "api_client.h"
#include "proc_stats.h"
#include "recognizer.h"
#include "server_process.h"
#include "service_account.h"
#include "test_speech.h"
#include "wav_reader.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

namespace {

using Clock = std::chrono::steady_clock;
// Measures the speech service in two modes, chosen by the first argument. The plain mode times a
// Recognizer inside this process, then starts a service for each decoder count and loads it with
// concurrent uploads while the calling thread times status and login. The --attacks mode runs the
// lasting cases, most of them with a Bystander thread that times another client's requests, and
// then the cases built mainly on one request sent by attack(). Cases start their own Service, so
// one case's memory peak and queue do not carry over into the next. Unfinished or malformed
// requests go out on raw sockets, ordinary ones through ApiClient.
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
    // Read before the model is loaded, so the difference to rss_one is what one decoder adds to
    // this process.
    const double rss_before = process_memory_mb("self", "VmRSS");
    auto t = Clock::now();
    Recognizer one(MODEL, 1);
    const double load = seconds_since(t);
    const double rss_one = process_memory_mb("self", "VmRSS");
    std::printf("model load (1 decoder): %.2f s, resident memory +%.0f MB\n", load, rss_one - rss_before);

    for (const auto& [name, wav] :
         {std::pair<const char*, const std::string&>{"5 s", wav5}, {"30 s", wav30}}) {
        const auto samples = read_wav_samples(wav);
        // 16000 samples are one second, so 80000 samples count as 5.0 s.
        const double audio_s = samples.size() / 16000.0;
        one.recognize(samples); // warm
        const int runs = 3;
        t = Clock::now();
        const double cpu0 = thread_cpu_seconds();
        for (int i = 0; i < runs; ++i)
            one.recognize(samples);
        const double per = seconds_since(t) / runs;
        // This counts the calling thread alone, so it covers the recognition only as far as
        // recognize() works in that thread.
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
    // The nearest rank, rounded up: of 50 values, 0.5 gives index 24 and 0.99 gives index 49, the
    // last. p has to be above 0, as the subtraction would wrap otherwise.
    const std::size_t i = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
    return values[std::min(i, values.size() - 1)];
}

// The result for one decoder count. The numbers stay 0 and the vectors empty when the service did
// not start. The vectors ending in _ms hold milliseconds; wall, latency and server_cpu are in
// seconds.
struct Run {
    int ok = 0;
    int refused = 0; // 503 at once: every place of the queue taken
    std::vector<double> status_ms;
    std::vector<double> login_ms;
    double wall = 0;
    // Successful uploads only, in ascending order, so that main can take the minimum, median and
    // maximum by position.
    std::vector<double> latency;
    double server_peak_mb = 0;
    double server_idle_mb = 0;
    double server_cpu = 0;
};

// Sends CONCURRENT uploads at the same time, one thread each, and meanwhile polls status and login
// from the calling thread until the last upload has its answer.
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
    // Taken after start-up and after the account was made, so neither counts in server_cpu. The
    // status and login requests sent during the load do.
    const double cpu0 = process_cpu_seconds(pid);

    std::vector<std::thread> threads;
    // Each thread writes its own slot, which needs no lock. A slot left at -1 belongs to an upload
    // that was not answered with 200, and is skipped when the results are gathered.
    std::vector<double> latency(CONCURRENT, -1);
    // Counts the uploads still waiting and ends the polling loop at 0, so a thread has to lower it
    // whatever status it got.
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
        // Any status but 0 is timed, so a refusal counts as an answer here.
        if (api.get("/api/status").status != 0)
            run.status_ms.push_back(seconds_since(t) * 1000);
        // One login for ten status requests. Both run on this thread, so a slow login also puts
        // off the next status request.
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
    // The peak and the CPU time come from the process's /proc entry, so they are read before the
    // server goes out of scope.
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

ServerProcess::Options with_config(ServerProcess::Options options, const QByteArray& config) {
    // Lets Service set the configuration inside its initializer list, where its server member
    // needs finished options.
    options.config_json = config;
    return options;
}

// The service of one case, started in the constructor and gone with the case's scope. The token is
// empty if the start or the account failed, after the reason was printed.
struct Service {
    ServerProcess server;
    int port = 0;
    QString pid;
    std::string token;

    explicit Service(const QString& program, const QStringList& extra = {}, const QByteArray& config = {})
        : server(with_config(service_options(program, extra), config)) {
        if (start(server))
            token = make_account(server);
        port = QUrl(server.url()).port();
        pid = QString::number(server.pid());
    }
    // The highest resident memory since the process started, so it takes in loading the model as
    // well as the case itself.
    double peak_mb() const { return process_memory_mb(pid, "VmHWM"); }
};

// Gives a blocking TCP socket to the loopback address; the caller has to close it.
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
    // A service that stops reading lets the socket buffer fill up. Without this limit of 1 s,
    // send() could then block for good and the loop below would look neither at `answered` nor at
    // the time.
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::atomic<bool> answered{false};
    std::string reply;
    const auto t0 = Clock::now();
    double at = -1;
    // The reader alone writes `at` and `reply`; the sending side looks only at the atomic flag and
    // reads the other two after the join.
    std::thread reader([&] {
        char buf[4096];
        pollfd p{fd, POLLIN, 0};
        while (seconds_since(t0) < limit_s) {
            // Waits in steps of 100 ms, so the time limit is noticed even when nothing comes.
            if (::poll(&p, 1, 100) > 0) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                at = seconds_since(t0);
                // Twelve bytes hold the start of a status line up to its code, as in "HTTP/1.1
                // 413". No data means that the connection ended, which counts as an answer too.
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
    // Stops as soon as a reply is in, so a service that refuses early is not sent the whole body.
    for (std::size_t sent = 0; sent < body_bytes && !answered && seconds_since(t0) < limit_s;) {
        const std::size_t n = std::min<std::size_t>(256 * 1024, body_bytes - sent);
        const std::string chunk = body_at(sent, n);
        // send() may take only part of a chunk. The next one is made from the new offset, so
        // body_at has to give the same bytes for the same offset, whatever length is asked for.
        const ssize_t w = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        // EAGAIN means that the 1 s ran out, and the same offset is tried again. Other errors mean
        // that the connection is gone; MSG_NOSIGNAL makes that an error here instead of a signal
        // that ends the process.
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            break;
        if (w > 0)
            sent += static_cast<std::size_t>(w);
    }
    // Closes the sending direction only, which marks the end of a body that has neither a length
    // nor chunks. The reply can still come in.
    if (half_close)
        ::shutdown(fd, SHUT_WR);
    // After a body sent in full, the wait for the reply happens here, up to limit_s from the
    // start.
    reader.join();
    ::close(fd);
    return {at, reply.empty() ? std::string("(no answer)") : reply};
}

// A body that is `first` followed by `unit` over and over, cut at any offset.
std::function<std::string(std::size_t, std::size_t)> repeating(std::string first, std::string unit) {
    // The strings are captured by copy, because the returned function outlives this call.
    return [first, unit](std::size_t at, std::size_t n) {
        std::string out;
        out.reserve(n);
        while (out.size() < n) {
            // With first "ab", unit "xyz", at 4 and n 5, position 4 falls on index 2 of the unit
            // and gives "z"; then come "xyz" and a cut "x", together "zxyzx". The unit must not be
            // empty, as its size is the divisor.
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
    // 31 is the 15-bit window plus 16, which asks zlib for a gzip header and trailer instead of
    // its own format.
    deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
    // One block of 1 MiB is fed again and again, so a gigabyte of zeros is 1024 turns and is never
    // held in memory.
    const std::vector<unsigned char> block(1 << 20, 0);
    std::string out;
    std::vector<unsigned char> buf(1 << 16);
    const auto feed = [&](const unsigned char* data, std::size_t n, bool last) {
        z.next_in = const_cast<unsigned char*>(data);
        z.avail_in = static_cast<uInt>(n);
        // A full output buffer can mean that deflate has more to give, so it is called again until
        // some room is left over.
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
        // Only the last block finishes the stream and writes the trailer, so `zeros` has to be
        // above 0 for a complete file.
        feed(block.data(), n, left == 0);
    }
    deflateEnd(&z);
    return out;
}

// --- Abuse that lasts: what another client sees meanwhile.

// Another client's /api/status (every 0.5 s) and login (every 2 s), each on a fresh connection as the
// program makes them, while an abuse goes on.
class Bystander {
public:
    Bystander(const QString& url, std::string email, std::string password)
        : api_(url, 30), email_(std::move(email)), password_(std::move(password)),
          thread_([this] { _run(); }) {}
    ~Bystander() { finish(); }
    // Can be called twice: figures() calls it and the destructor does again, when the thread is no
    // longer joinable. It waits for the request under way and for the rest of the half-second
    // pause.
    void finish() {
        done_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    std::string figures() {
        // The vectors and counters have no lock, so the thread must have ended before they are
        // read.
        finish();
        // Percentile 1.0 is the largest value. A median of -1 means that no request of that kind
        // was answered with 200.
        const auto line = [](const char* what, const std::vector<double>& ms, int failed) {
            return QString::asprintf("%s median %.0f ms, max %.0f ms (%zu, %d unanswered)", what,
                                     percentile(ms, 0.5), percentile(ms, 1.0), ms.size(), failed)
                .toStdString();
        };
        return line("status", status_ms_, status_failed_) + "; " + line("login", login_ms_, login_failed_);
    }

private:
    void _run() {
        const Json login{{"email", email_}, {"password", password_}};
        for (int round = 0; !done_; ++round) {
            auto t = Clock::now();
            // Stricter than the load test: a refusal counts as unanswered, because this client did
            // nothing to earn one.
            if (api_.get("/api/status").status == 200)
                status_ms_.push_back(seconds_since(t) * 1000);
            else
                ++status_failed_;
            if (round % 4 == 0) {
                t = Clock::now();
                if (api_.post_json("/api/auth/login", login).status == 200)
                    login_ms_.push_back(seconds_since(t) * 1000);
                else
                    ++login_failed_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }

    const ApiClient api_;
    const std::string email_;
    const std::string password_;
    std::atomic<bool> done_{false};
    std::vector<double> status_ms_, login_ms_;
    int status_failed_ = 0, login_failed_ = 0;
    // Has to stay the last member. Members are built in the order they are declared, and the
    // thread uses the others from its first moment.
    std::thread thread_;
};

// A fresh service with a bystander's account (and its own PRO account, `token`).
struct LastingCase {
    // Declared before the e-mail address and built first, since the constructor's body adds the
    // second account to the running service.
    Service service;
    std::string bystander_email = "bystander@example.com";
    explicit LastingCase(const QString& program, const QStringList& extra = {}, const QByteArray& config = {})
        : service(program, extra, config) {
        QString why;
        if (add_account(service.server, QString::fromStdString(bystander_email), PASSWORD, "FREE", &why)
                .empty())
            std::fprintf(stderr, "%s\n", qPrintable(why));
    }
    // A Bystander can be neither copied nor moved, as its thread holds its address. The returned
    // object is built directly in the caller's variable.
    Bystander watch() { return Bystander(service.server.url(), bystander_email, PASSWORD.toStdString()); }
};

// Sends `data`, giving up when the service has not taken any of it for 5 s.
void send_all(int fd, const std::string& data) {
    // The 5 s hold for each send() call and not for the whole, so a slow but steady reader can
    // keep this going for much longer.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    for (std::size_t sent = 0; sent < data.size();) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
}

// Sockets that sent `head`, then one byte every 5 s for `seconds`; what each got back by then.
std::vector<std::string> trickle(int port, const std::vector<std::string>& heads, double seconds) {
    std::vector<int> fds;
    for (const std::string& head : heads) {
        fds.push_back(connect_local(port));
        send_all(fds.back(), head);
    }
    // The clock starts once all heads are out, so every socket stays open for the full time.
    const auto t0 = Clock::now();
    for (int round = 0; seconds_since(t0) < seconds; ++round) {
        // A round is about 100 ms, so every 50th is one in 5 s. In 20 s the bytes go out in rounds
        // 0, 50, 100 and 150.
        if (round % 50 == 0) {
            for (int fd : fds)
                ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::vector<std::string> replies;
    for (int fd : fds) {
        char buf[512];
        pollfd p{fd, POLLIN, 0};
        // Replies are looked at only now; one that came early has been waiting in the socket's
        // buffer. The poll does not wait, so a silent connection gives -1 and is told apart from
        // one that was closed, which gives 0.
        ssize_t n = ::poll(&p, 1, 0) > 0 ? ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) : -1;
        std::string said = n > 0    ? std::string(buf, static_cast<std::size_t>(std::min<ssize_t>(n, 12)))
                           : n == 0 ? "(closed)"
                                    : "(open, no answer)";
        std::replace(said.begin(), said.end(), '\r', ' ');
        replies.push_back(said);
        ::close(fd);
    }
    return replies;
}

// "HTTP/1.1 429 x3, (open, no answer) x2".
std::string tally(const std::vector<std::string>& replies) {
    // A vector instead of a map keeps the replies in the order they were first seen. There are few
    // different ones, so a linear search will do.
    std::vector<std::pair<std::string, int>> counts;
    for (const std::string& r : replies) {
        // Only the first line counts, so replies that differ further down fall together. Without a
        // newline the whole text is the key.
        const std::string key = r.substr(0, r.find('\n'));
        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == key; });
        if (it == counts.end())
            counts.emplace_back(key, 1);
        else
            ++it->second;
    }
    std::string out;
    for (const auto& [what, n] : counts)
        out += (out.empty() ? "" : ", ") + what + " x" + std::to_string(n);
    return out;
}

// Every reply status line in what came back on one connection within `wait_s` after sending `request`.
std::vector<std::string> replies_to(int port, const std::string& request, double wait_s) {
    const int fd = connect_local(port);
    send_all(fd, request);
    // Gathered in one string, because one recv() can bring two replies or just a part of one.
    std::string in;
    char buf[4096];
    const auto t0 = Clock::now();
    while (seconds_since(t0) < wait_s) {
        pollfd p{fd, POLLIN, 0};
        // Silence does not end the wait. On a connection that stays open the full wait_s passes,
        // which gives a second answer time to arrive.
        if (::poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        in.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::vector<std::string> statuses;
    // Nine characters are "HTTP/1.1 ", and the three after them are the code: "HTTP/1.1 400 Bad
    // Request" gives "400".
    for (std::size_t at = in.find("HTTP/1.1 "); at != std::string::npos; at = in.find("HTTP/1.1 ", at + 1))
        statuses.push_back(in.substr(at + 9, 3));
    return statuses;
}

// A form with the recording as its only part. The boundary has to match the one that upload_head
// announces.
std::string form_of(const std::string& wav) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"a.wav\"\r\n"
           "Content-Type: audio/wav\r\n\r\n" +
           wav + "\r\n--XyZ--\r\n";
}

// The length is text given by the caller and is not tied to a body, so case (e) can announce
// 100000 bytes and send only a few.
std::string upload_head(const std::string& token, const std::string& length) {
    return "POST /api/transcribe HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
           "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " + length + "\r\n\r\n";
}

// A tone swelling and fading, which keeps the decoder searching (about a quarter of its length).
std::string busy_wav(std::size_t seconds) {
    std::vector<std::int16_t> samples(seconds * 16000);
    // At 16000 samples a second the first sine is a tone of about 127 Hz, and the second swells
    // and fades it over about 1.3 s. The peak of 3000 stays well within 16 bits.
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(3000 * std::sin(i * 0.05) * std::sin(i * 0.0003));
    return make_wav(samples);
}

// Runs the cases (a) to (f) one after the other. Where there is a Bystander it is declared after
// its LastingCase, so it is destroyed first and its thread never outlives the service it asks.
void lasting_attacks(const QString& program, double seconds) {
    std::printf("lasting abuse, %.0f s each, against a fresh service each; another client meanwhile:\n",
                seconds);
    const auto line = [](const char* name, const std::string& what) {
        std::printf("%-46s %s\n", name, what.c_str());
        // The cases take long, so each result is pushed out at once even when the output goes to a
        // file or pipe.
        std::fflush(stdout);
    };
    // Its lines end in LF without CR. It announces 100 bytes, of which trickle sends just one
    // every 5 s, so in 20 s the body stays unfinished.
    const std::string login_head_lf =
        "POST /api/auth/login HTTP/1.1\nHost: x\nContent-Type: application/json\nContent-Length: 100\n\n";
    // The length is the text 100 written in percent-encoding, which HTTP does not provide for in
    // this header.
    const std::string login_head_pct = "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: "
                                       "application/json\r\nContent-Length: %31%30%30\r\n\r\n";
    for (const auto& [name, head] :
         {std::pair<const char*, std::string>{"(a) 20 bare-LF heads, 1 byte / 5 s", login_head_lf},
          {"(b) 20 %-encoded lengths, 1 byte / 5 s", login_head_pct}}) {
        LastingCase c(program);
        Bystander watch = c.watch();
        // Blocks for the whole time while the bystander asks from its own thread.
        const auto replies = trickle(c.service.port, std::vector<std::string>(20, head), seconds);
        line(name, watch.figures());
        line("", "the 20: " + tally(replies) +
                     QString::asprintf("; peak memory %.0f MB", c.service.peak_mb()).toStdString());
    }
    {
        LastingCase c(program);
        // A complete request placed where the body of the first should be. A service that takes
        // the bad length for 0 reads it as the next request and answers twice.
        const std::string smuggled = "GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n";
        std::string said;
        // None of these is a plain decimal number, though a lenient parser could make one of some.
        // Each gets its own connection and up to 2 s, whatever `seconds` says.
        for (const char* length : {"0x40", "+0", "0, 40", "1e1", "-0", " 0 0"}) {
            const auto statuses =
                replies_to(c.service.port,
                           "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "Content-Length: " +
                               std::string(length) + "\r\n\r\n" + smuggled,
                           2);
            std::string codes;
            for (const auto& s : statuses)
                codes += (codes.empty() ? "" : "+") + s;
            // More than one status line means that the hidden request was answered too; the codes
            // are joined in order of arrival, as in "400" or "401+200".
            said += std::string(said.empty() ? "" : "; ") + "\"" + length +
                    "\": " + (statuses.size() > 1 ? "yes" : "no") + " (" + (codes.empty() ? "none" : codes) +
                    ")";
        }
        line("(c) bad length + smuggled request: 2nd answer?", said);
    }
    {
        LastingCase c(program);
        const std::string victim = "victim@example.com";
        QString why;
        // The victim is a third account, so the bystander's figures show what the guessing does to
        // a user who is not its target.
        add_account(c.service.server, QString::fromStdString(victim), PASSWORD, "FREE", &why);
        Bystander watch = c.watch();
        const ApiClient api(c.service.server.url(), 30);
        int tries = 0, ok = 0;
        const auto t0 = Clock::now();
        for (int second = 0; seconds_since(t0) < seconds; ++second) {
            api.post_json("/api/auth/login", Json{{"email", victim}, {"password", "wrong guess"}});
            // Falls on seconds 0, 3, 6 and so on, so a run of 20 s gives 7 tries if the requests
            // keep pace. The right password comes just after a wrong one.
            if (second % 3 == 0) {
                ++tries;
                ok += api.login(victim, PASSWORD.toStdString()).empty() ? 0 : 1;
            }
            // Sleeps until the next whole second since the start, not for a fixed second, so the
            // time the requests take does not slow the rate. A turn that overran goes straight on.
            const double next = second + 1;
            if (seconds_since(t0) < next)
                std::this_thread::sleep_for(std::chrono::duration<double>(next - seconds_since(t0)));
        }
        line("(d) 1 wrong password / s at a victim", watch.figures());
        line("",
             QString::asprintf("victim's own logins every 3 s: %d of %d succeeded", ok, tries).toStdString());
    }
    {
        // A month of one use, spent: the user is over quota from the start.
        LastingCase c(program, {}, R"({"plans": {"FREE": {"monthly_limit": 1}}})");
        QString why;
        const std::string hog =
            add_account(c.service.server, QStringLiteral("hog@example.com"), PASSWORD, "FREE", &why);
        const ApiClient api(c.service.server.url(), 60);
        // Uses up the one transcription that the FREE plan has here. It must come before the
        // uploads below, which are meant to start over the limit.
        const int spent = api.transcribe(hog, sound_wav(500)).status;
        Bystander watch = c.watch();
        std::string other;
        // The other user is the case's own PRO account. The 2 s give the trickling uploads time to
        // be in place first.
        std::thread meanwhile([&] {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            other = std::to_string(api.transcribe(c.service.token, sound_wav(1000)).status);
        });
        // Lasts at least 5 s, so the uploads are still open when the other user's transcription
        // starts after 2 s.
        const auto replies = trickle(c.service.port, std::vector<std::string>(9, upload_head(hog, "100000")),
                                     std::max(seconds, 5.0));
        // The thread writes `other`, which is printed below, so it has to end first.
        meanwhile.join();
        line("(e) over-quota user, 9 trickling uploads", watch.figures());
        line("", "its use: " + std::to_string(spent) + ", then the 9: " + tally(replies) +
                     "; another user's transcription: " + other +
                     QString::asprintf("; peak memory %.0f MB", c.service.peak_mb()).toStdString());
    }
    {
        // One long job on the only decoder, then 8 uploads of the largest recording the plan takes (600 s),
        // each from its own user, waiting behind it.
        LastingCase c(program, {"--decoders", "1"});
        const std::string long_form = form_of(busy_wav(60));
        // 600 s of silence are 9600000 samples, or 19.2 MB. One copy serves all senders, which
        // only read it.
        const std::string big_form = form_of(make_wav(std::vector<std::int16_t>(600 * 16000, 0)));
        std::vector<std::string> tokens;
        for (int i = 0; i < 8; ++i) {
            QString why;
            tokens.push_back(add_account(c.service.server, QStringLiteral("big%1@example.com").arg(i),
                                         PASSWORD, "PRO", &why));
        }
        // Read after the accounts are made and before any upload, as the base to compare the peak
        // with.
        const double idle = process_memory_mb(c.service.pid, "VmRSS");
        Bystander watch = c.watch();
        std::vector<int> fds;
        // The first socket carries the long job. The loop that collects the replies begins at 1 to
        // leave it out.
        fds.push_back(connect_local(c.service.port));
        send_all(fds.back(), upload_head(c.service.token, std::to_string(long_form.size())) + long_form);
        // A head start of 1 s, so that the long job holds the only decoder before the others
        // arrive.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::vector<std::thread> senders;
        std::mutex m;
        for (const std::string& t : tokens) {
            const int fd = connect_local(c.service.port);
            fds.push_back(fd);
            // Each upload has its own thread, as a send blocks while the service does not read.
            // The socket and token are captured by copy, because the loop changes them.
            senders.emplace_back(
                [&, fd, t] { send_all(fd, upload_head(t, std::to_string(big_form.size())) + big_form); });
        }
        for (auto& th : senders)
            th.join();
        // Time for refusals to arrive; an upload with no reply after that is reported as waiting.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        std::vector<std::string> replies;
        for (std::size_t i = 1; i < fds.size(); ++i) {
            char buf[64];
            pollfd p{fds[i], POLLIN, 0};
            const ssize_t n = ::poll(&p, 1, 0) > 0 ? ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT) : -1;
            replies.push_back(n > 0 ? std::string(buf, static_cast<std::size_t>(std::min<ssize_t>(n, 12)))
                                    : "(waiting)");
        }
        // Read before the sockets are closed, while the uploads are still held open.
        const double peak = c.service.peak_mb();
        for (int fd : fds)
            ::close(fd);
        line("(f) 8 uploads of 600 s (19 MB) waiting", watch.figures());
        line("", "the 8 after 3 s: " + tally(replies) +
                     QString::asprintf("; memory idle %.0f MB, peak %.0f MB", idle, peak).toStdString());
    }
}

// Most cases are one oversized or costly request, with the peak memory read while the service
// still runs. The last two differ: one times /api/status beside slow connections, the other starts
// a second service on a port already taken.
void attacks(const QString& program) {
    const std::size_t MB = 1024 * 1024;
    const double LIMIT = 120;
    // Makes a body of one repeated character. The offset can be ignored, since every position
    // holds the same byte.
    const auto fill = [](char c) { return [c](std::size_t, std::size_t n) { return std::string(n, c); }; };
    const auto report = [](const char* name, const std::pair<double, std::string>& r, double peak) {
        // Line ends become spaces, so that a reply cannot break the row of the table.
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
        // The announced length, 26214400 bytes, matches what is sent. Each byte opens one more
        // JSON array and none is closed.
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
    // Ends right after "Bearer ", so each case appends the token and then its own length or
    // encoding headers.
    const std::string form_head =
        "POST /api/transcribe HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
        "boundary=XyZ\r\nAuthorization: Bearer ";
    {
        Service s(program);
        // 0x10000 bytes, the same number that the chunk's size line gives in hexadecimal as 10000.
        const std::string payload(0x10000, 'x');
        // The form's start replaces as many bytes of the payload, so the chunk still has exactly
        // the size it announces.
        const std::string first_chunk = "10000\r\n" + form_start + payload.substr(form_start.size()) + "\r\n";
        // The 200 MB include the size lines, and the body stops without the closing chunk of size
        // 0.
        const auto r = attack(s.port, form_head + s.token + "\r\nTransfer-Encoding: chunked\r\n\r\n",
                              200 * MB, repeating(first_chunk, "10000\r\n" + payload + "\r\n"), false, LIMIT);
        report("200 MB chunked upload", r, s.peak_mb());
    }
    {
        Service s(program);
        // Without a length or chunks, only the half-close tells the service where the body ends.
        const auto r = attack(s.port, form_head + s.token + "\r\n\r\n", 200 * MB,
                              repeating(form_start, std::string(0x10000, 'x')), true, LIMIT);
        report("200 MB upload without a length, half-closed", r, s.peak_mb());
    }
    {
        Service s(program);
        // Compressed before attack() starts its clock. The announced length is that of the
        // compressed data, so the head gives no hint of the gigabyte behind it.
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
        // Each line is 100 bytes, 7 for the name, 91 for the value and 2 for the line end, so
        // about 419430 go out. No empty line follows, so the head never ends.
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
        // The 1000 bytes left out of the samples make room for the WAV header and the form's text,
        // which keeps the whole body below 25 MB.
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
            // Each socket gets a valid request line but no end of the head, so its request stays
            // incomplete.
            slow.push_back(connect_local(s.port));
            ::send(slow.back(), "GET /api/status HTTP/1.1\r\n", 26, MSG_NOSIGNAL);
        }
        std::atomic<bool> done{false};
        std::thread trickle([&] {
            // Ends after 60 rounds even if `done` is never set, in line with the limit of 60 s for
            // the status request.
            for (int round = 0; !done && round < 60; ++round) {
                for (int fd : slow)
                    ::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
        });
        std::this_thread::sleep_for(std::chrono::seconds(2));
        // With a body of 0 bytes attack() is a plain timed request, and the fill function is never
        // called.
        const auto r = attack(s.port, "GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n", 0, fill(' '), false, 60);
        // The thread has to end before the sockets are closed: it still writes to them, and a
        // closed number could be given to another file.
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
        // The second process gets its own data folder, so the two share nothing but the port.
        second.start(program,
                     {"--port", QString::number(first.port), "--no-verify", "--data-dir", dir.path()});
        // An exit within 15 s gives its code. Running on means that the second process did not
        // give up over the taken port.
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
        // Moves past the seconds only if there is a number: in "--attacks 60 other-server" the
        // program is the third word, in "--attacks other-server" the second, because atof gives 0
        // for a name.
        int at = 2;
        double seconds = 20;
        if (argc > at && std::atof(argv[at]) > 0)
            seconds = std::min(600.0, std::atof(argv[at++]));
        const QString program = argc > at ? QString::fromLocal8Bit(argv[at]) : QString(SERVER);
        lasting_attacks(program, seconds);
        attacks(program);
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
    // 5 s and 30 s at 32000 bytes a second. This catches a recording that is too short as well as
    // an empty one.
    if (wav5.size() < 160000 || wav30.size() < 960000) {
        std::fprintf(stderr, "espeak-ng or sox failed\n");
        return 1;
    }
    std::printf("cores: %u\n", std::thread::hardware_concurrency());
    in_process(wav5, wav30);
    // Each size gets a new service, so its memory peak does not include that of the size before.
    for (int pool = 1; pool <= max_pool; ++pool) {
        std::printf("%d concurrent transcriptions of a 5 s recording, %d decoder(s):\n", CONCURRENT, pool);
        const Run r = concurrent_over_http(wav5, pool, program);
        // Each success stands for 5 s of audio: 20 of them in 25 s are 4.00 s of audio per second.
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
