// The service's bounds against abuse, against the real `ondel-server` process: what is refused before a
// body is read, slow clients, the recognition queue, login guessing, account tokens and its files.

#include "api_client.h"
#include "server_process.h"
#include "speech_service.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>
#include <arpa/inet.h>
#include <cmath>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// _user gives this password to the accounts it adds, and tests log in with it again later. It
// holds letters and a digit, so it also passes the registration rule that registration_refuses
// checks.
const std::string PASSWORD = "correct horse 1";
// One decoder and one waiting place, so that two long recognitions fill the service.
const QStringList SMALL_QUEUE{"--decoders", "1", "--queue", "1"};

// A tone swelling and fading: the decoder searches it for words about a quarter of its length (10 s for 40 s
// on the development machine), where plain noise or silence is passed over at once.
std::string busy_wav(int seconds) {
    // At 16000 samples of two bytes per second, 8 s come to 128000 samples or 256 kB, the figure
    // audio_held_by_places_is_bounded counts on.
    std::vector<std::int16_t> samples(static_cast<std::size_t>(seconds) * 16000);
    // The first sine repeats about every 126 samples (roughly 127 Hz) and the second, the slow
    // swell, about every 20900 samples (1.3 s). Their product stays within 3000 either way, far
    // inside the 16-bit range, so the cast cannot overflow.
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(3000 * std::sin(i * 0.05) * std::sin(i * 0.0003));
    return make_wav(samples);
}

// The port is taken from the URL the running service reports, so this is meaningful only after
// start() has succeeded.
int port_of(const ServerProcess& server) {
    return QUrl(server.url()).port();
}

// Opens a plain TCP connection to the loopback address, for requests that an HTTP client library
// would not send. Returns -1 if the connection fails; otherwise the caller owns the descriptor and
// has to close it.
int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // A read that gets nothing for 15 s fails instead of hanging the test. The limit has to stay
    // above the service's 10 s for a whole head, or slow_clients_do_not_stop_the_service would
    // give up before its 408 arrives.
    timeval tv{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Once the service stops reading, the socket buffers fill and send() would block; after 3 s it
    // returns, so the sending loops can go on to read the reply.
    timeval send_tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_tv, sizeof send_tv);
    return fd;
}

// A reply as read from the socket. A status of 0 means that no HTTP/1.1 status line came, for
// example because the connection failed or closed without an answer.
struct RawReply {
    int status = 0;
    std::string head;
    std::string body;
    // Finds the first header of that name, in any letter case, and returns its value, or an empty
    // string if it is absent. The pattern needs a line break on both sides, so `head` has to keep
    // the one that ends its last header. The name goes into the pattern unescaped.
    std::string header(const std::string& name) const {
        const QRegularExpression re(
            QStringLiteral("\\r\\n%1: *([^\\r]*)\\r\\n").arg(QString::fromStdString(name)),
            QRegularExpression::CaseInsensitiveOption);
        const auto m = re.match(QString::fromStdString(head));
        return m.hasMatch() ? m.captured(1).toStdString() : std::string();
    }
    std::string detail() const {
        // Parsing without exceptions turns an empty or non-JSON body into a value that is no
        // object, so the caller gets an empty detail and its own check fails with a readable
        // message.
        const Json j = Json::parse(body, nullptr, false);
        return j.is_object() && j.contains("detail") ? j["detail"].get<std::string>() : std::string();
    }
};

// Reads one reply (head and a Content-Length body) or what comes before the connection ends.
RawReply read_reply(int fd) {
    std::string in;
    char buf[65536];
    RawReply r;
    for (;;) {
        const std::size_t end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
            // The two extra bytes keep the line break of the last header, which header() needs in
            // order to match it.
            r.head = in.substr(0, end + 2);
            const std::string length = r.header("Content-Length");
            if (in.size() >= end + 4 + (length.empty() ? 0 : std::stoul(length))) {
                // Everything after the head is kept, even bytes beyond Content-Length.
                // malformed_lengths_end_the_connection relies on this: a second reply arriving
                // together with the first makes the body longer than announced.
                r.body = in.substr(end + 4);
                break;
            }
        }
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        in.append(buf, static_cast<std::size_t>(n));
    }
    // "HTTP/1.1 " is nine characters long, so the number starts at offset 9: "HTTP/1.1 413 ..."
    // gives 413.
    if (in.rfind("HTTP/1.1 ", 0) == 0)
        r.status = std::atoi(in.c_str() + 9);
    return r;
}

// Sends a head, then up to `body_bytes` (at most 1 MB: the point is what the service does before
// reading it) of `fill`, optionally half-closes, and reads the reply.
RawReply raw_exchange(int port, const std::string& head, std::size_t body_bytes = 0, char fill = 'x',
                      bool half_close = false) {
    const int fd = connect_to(port);
    if (fd < 0)
        return {};
    std::size_t sent = 0;
    while (sent < head.size()) {
        // MSG_NOSIGNAL makes a send to a closed connection return an error. Without it SIGPIPE
        // would end the whole test program when the service refuses and closes early.
        const ssize_t n = ::send(fd, head.data() + sent, head.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    const std::string chunk(64 * 1024, fill);
    // A 25 MB body stops after 16 chunks of 64 KiB, which is 1 MiB, while a 9000-byte body goes
    // out as one chunk of 9000. The announced length in the head is therefore often much larger
    // than what is really sent.
    for (std::size_t body = 0; body < std::min<std::size_t>(body_bytes, 1 << 20);) {
        const std::size_t n = std::min(chunk.size(), body_bytes - body);
        if (::send(fd, chunk.data(), n, MSG_NOSIGNAL) <= 0)
            break; // the service stopped reading: expected after a refusal
        body += n;
    }
    // Closing only the sending side tells the service that no more bytes will come, while the
    // reply can still be received on the same socket.
    if (half_close)
        ::shutdown(fd, SHUT_WR);
    RawReply r = read_reply(fd);
    ::close(fd);
    return r;
}

// Repeats send() because one call may take only part of the bytes. A failure ends it silently; the
// caller notices through the reply it reads next.
void send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
}

// What arrives after a reply until the service closes the connection; `closed` tells whether it did (rather
// than the wait ending).
QByteArray rest_until_closed(int fd, bool& closed) {
    QByteArray rest;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            // recv() returns 0 only for an orderly end of the stream. A timeout or a connection
            // reset gives -1 and leaves `closed` false, so callers that require `closed` reject
            // both.
            closed = n == 0;
            return rest;
        }
        rest.append(buf, static_cast<int>(n));
    }
}

// Builds a complete POST head, including the blank line that ends it. `extra_headers` must be
// empty or consist of whole lines that each end in a line break, otherwise the blank line is lost
// and the service goes on waiting for the head.
std::string post_head(const std::string& path, const std::string& extra_headers) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n";
}

// An upload that announces 100 kB and sends the head and one byte of its body: a client sending slowly.
int start_trickling_upload(int port, const std::string& token) {
    const int fd = connect_to(port);
    if (fd < 0)
        return fd;
    // The one body byte is the first dash of the boundary line. 100 kB is only about three seconds
    // of audio, within the size and length limits, so the service has no reason in the length to
    // refuse and has to decide whether to wait for the rest.
    const std::string head = post_head("/api/transcribe", "Authorization: Bearer " + token +
                                                              "\r\nContent-Type: multipart/form-data; "
                                                              "boundary=XyZ\r\nContent-Length: 100000\r\n") +
                             "-";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    return fd;
}

// A whole upload of `wav`, sent at once, and its reply.
RawReply upload_whole(int port, const std::string& token, const std::string& wav) {
    // The body is put together first because its exact size goes into Content-Length; one byte too
    // many announced and the service would wait for it.
    const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"r.wav\"\r\n"
                             "Content-Type: audio/wav\r\n\r\n" +
                             wav + "\r\n--XyZ--\r\n";
    const std::string request =
        post_head("/api/transcribe",
                  "Authorization: Bearer " + token +
                      "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n") +
        body;
    const int fd = connect_to(port);
    if (fd < 0)
        return {};
    // This replaces the 15 s set by connect_to.
    timeval tv{120, 0}; // it may wait for its turn
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    RawReply r = read_reply(fd);
    ::close(fd);
    return r;
}

// Whether the service has answered on `fd` (or closed it) within `ms`.
bool answered_within(int fd, int ms) {
    // poll() leaves the bytes in the socket, so a reply can still be read afterwards. It also
    // reports a hang-up or an error without being asked, which is why a closed connection counts
    // as an answer.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

// Gives the permission bits in octal without a leading zero, such as "700". The mask 07777 keeps
// the sticky bit too, so a directory like /tmp reads "1777". If the path does not exist the zeroed
// struct gives "0", which matches no expected mode.
QString mode_of(const QString& path) {
    struct stat st {};
    ::stat(path.toUtf8().constData(), &st);
    return QString::number(st.st_mode & 07777, 8);
}

// Returns the first column of the first row, or -1 if the statement fails or yields no row. A
// count is never negative, so a test that expects 0 cannot pass because of a failed query.
int sql_int(const QString& db_path, const char* sql) {
    sqlite3* db = nullptr;
    sqlite3_open(db_path.toUtf8().constData(), &db);
    // The handle is closed through the owner because sqlite3_open can hand one out even when it
    // fails. The owner goes at the end of the function, after the statement is finalized;
    // sqlite3_close refuses to close while a statement is open.
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> owner(db, sqlite3_close);
    // The service has the same database open. Rather than failing at once on its lock, the query
    // retries for up to 10 s.
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* stmt = nullptr;
    int value = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
        value = sqlite3_column_int(stmt, 0);
    sqlite3_finalize(stmt);
    return value;
}

// The mails in the outbox to `email` that carry a verification link.
int verification_mails(const ServerProcess& server, const QString& email) {
    int count = 0;
    for (const QString& path : server.outbox_files()) {
        QFile file(path);
        // The service removes mails while it runs, so a file may be gone between the listing and
        // this open; it then counts as no mail.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QString mail = QString::fromUtf8(file.readAll());
        if (mail.contains(QStringLiteral("\nTo: %1\n").arg(email), Qt::CaseInsensitive) &&
            mail.contains("/api/auth/verify?token="))
            ++count;
    }
    return count;
}

// Runs one or more statements separated by semicolons and stops at the first that fails. True
// means that the SQL ran, not that it changed a row: an UPDATE whose WHERE matches nothing
// succeeds as well.
bool sql_exec(const QString& db_path, const char* sql) {
    sqlite3* db = nullptr;
    sqlite3_open(db_path.toUtf8().constData(), &db);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> owner(db, sqlite3_close);
    sqlite3_busy_timeout(db, 10000);
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

} // namespace

// Qt Test runs the slots in the order declared here, after initTestCase and before
// cleanupTestCase, and calls a slot's `_data` partner first to get its rows. Many tests share one
// service, with its queue, log and counts per address, so they use their own e-mail addresses.
// Tests that need other options, or that would use up a shared count, start a ServerProcess of
// their own.
class TstServerLimits : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void refused_before_the_body_is_read_data();
    void refused_before_the_body_is_read();
    void slow_clients_do_not_stop_the_service();
    void heads_read_otherwise_hold_no_worker_data();
    void heads_read_otherwise_hold_no_worker();
    void malformed_lengths_end_the_connection_data();
    void malformed_lengths_end_the_connection();
    void continue_only_after_the_checks_data();
    void continue_only_after_the_checks();
    void recognition_queue_bounds_the_work();
    void one_user_cannot_take_every_place_data();
    void one_user_cannot_take_every_place();
    void client_gone_mid_decode_frees_the_decoder();
    void audio_held_by_places_is_bounded_data();
    void audio_held_by_places_is_bounded();
    void recording_length_follows_the_plan_data();
    void recording_length_follows_the_plan();
    void unserved_choices_answer_403_data();
    void unserved_choices_answer_403();
    void login_guessing_is_slowed_data();
    void login_guessing_is_slowed();
    void strangers_cannot_lock_the_owner_out_data();
    void strangers_cannot_lock_the_owner_out();
    void registration_refuses_data();
    void registration_refuses();
    void registration_is_all_or_nothing();
    void registrations_per_address_are_bounded_data();
    void registrations_per_address_are_bounded();
    void full_outbox_refuses_registration_data();
    void full_outbox_refuses_registration();
    void tokens_end_data();
    void tokens_end();
    void verification_links_work_once_and_stale_accounts_go();
    void range_is_ignored_data();
    void range_is_ignored();
    void log_escapes_what_clients_send();
    void second_instance_on_the_same_port_fails();
    void read_only_database_is_refused_at_start();
    void data_directory_modes_data();
    void data_directory_modes();

private:
    // Adds an account through the service's own admin command and logs in, returning the bearer
    // token, or an empty string if the login fails.
    std::string _user(const std::string& email, const std::string& plan);

    // The shared service, started with SMALL_QUEUE. Tests that hold its decoder or places have to
    // leave them free for the next test.
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<ApiClient> api_;
};

// If the service does not start, QVERIFY2 fails this slot and Qt Test skips the test functions, so
// they need no check that server_ and api_ are set.
void TstServerLimits::initTestCase() {
    ServerProcess::Options options;
    options.extra_args = SMALL_QUEUE;
    server_ = std::make_unique<ServerProcess>(options);
    QVERIFY2(server_->start(), qPrintable(server_->error()));
    api_ = std::make_unique<ApiClient>(server_->url());
}

void TstServerLimits::cleanupTestCase() {
    // Stopping before the log is read matters, because sanitizers such as the leak checker write
    // their report when the process ends.
    QCOMPARE(server_->stop(), 0);
    QVERIFY2(!server_->log().contains("Sanitizer"), server_->log().constData());
}

// A failed add-user only gives a warning, since the login that follows shows whether the account
// can be used. Calling it twice with the same address tries to add the account twice, which is why
// tests with several rows number their addresses or keep the token in a static variable.
std::string TstServerLimits::_user(const std::string& email, const std::string& plan) {
    if (!server_->add_user(QString::fromStdString(email), QStringLiteral("테스터"),
                           QString::fromStdString(PASSWORD), QString::fromStdString(plan)))
        qWarning("add-user failed: %s", qPrintable(server_->error()));
    return api_->login(email, PASSWORD);
}

// Each row pairs a head with a body the service should not need to read. Where a request breaks
// several limits, the expected status also fixes which check answers first.
void TstServerLimits::refused_before_the_body_is_read_data() {
    QTest::addColumn<QByteArray>("head"); // TOKEN stands for a valid bearer token
    QTest::addColumn<qulonglong>("body_bytes");
    QTest::addColumn<char>("fill");
    QTest::addColumn<bool>("half_close");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<QString>("header"); // "Name: value" the reply must carry, or empty
    const auto json = [](const char* path, qulonglong length) {
        return QByteArray::fromStdString(post_head(
            path, "Content-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n"));
    };
    // A length of 0 leaves the Content-Length line out altogether, for the rows about chunked
    // uploads and uploads without a length.
    const auto upload = [](qulonglong length, const std::string& extra) {
        return QByteArray::fromStdString(
            post_head("/api/transcribe",
                      "Authorization: Bearer TOKEN\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n" +
                          extra + (length ? "Content-Length: " + std::to_string(length) + "\r\n" : "")));
    };
    const qulonglong MB = 1024 * 1024;
    QTest::newRow("25 MB of nested brackets as a login")
        << json("/api/auth/login", 25 * MB) << 25 * MB << '[' << false << 413 << "너무 큽니다"
        << "";
    // 8 KB is 8192 bytes, so 9000 is just above the limit. The 4000 bytes of the next row are
    // below it, so there only the nesting can be the reason for the refusal.
    QTest::newRow("login body over 8 KB")
        << json("/api/auth/login", 9000) << qulonglong(9000) << ' ' << false << 413 << "최대 8 KB"
        << "";
    QTest::newRow("small login nested deeper than a login needs")
        << json("/api/auth/login", 4000) << qulonglong(4000) << '[' << false << 400 << "중첩"
        << "";
    // The body is a run of the digit 1, not valid chunks. The expected 411 therefore has to come
    // from the Transfer-Encoding header alone.
    QTest::newRow("chunked upload") << upload(0, "Transfer-Encoding: chunked\r\n") << 5 * MB << '1' << false
                                    << 411 << "chunked"
                                    << "";
    // The half-close gives the body a visible end, yet the service must still ask for a length
    // instead of reading until the connection ends.
    QTest::newRow("upload without a length, half-closed")
        << upload(0, "") << 2 * MB << 'x' << true << 411 << "Content-Length"
        << "";
    // 1 MB is about 33 s of audio, within both the size limit and the FREE plan's 60 s, so only
    // the encoding can be refused.
    QTest::newRow("gzip upload") << upload(MB, "Content-Encoding: gzip\r\n") << MB << 'x' << false << 415
                                 << "Content-Encoding"
                                 << "";
    // 26 MB would also be far too long for the FREE plan; the 413 shows that the size limit is
    // checked before the plan's.
    QTest::newRow("upload over the size limit")
        << upload(26 * MB, "") << 26 * MB << 'x' << false << 413 << "25 MB"
        << "";
    // The service has only the announced length to go by. At 32000 bytes per second 5 MB is about
    // 164 s, well over the plan's 60 s, although the bytes sent are no audio at all.
    QTest::newRow("upload longer than the plan allows")
        << upload(5 * MB, "") << 5 * MB << 'x' << false << 403 << "60초"
        << "";
    // The announced 20000000 bytes are under 25 MB but more than a FREE account may send. The 401
    // comes first, since without a token no plan is known.
    QTest::newRow("upload without a token")
        << QByteArray::fromStdString(post_head("/api/transcribe",
                                               "Content-Type: multipart/form-data; boundary=XyZ\r\n"
                                               "Content-Length: 20000000\r\n"))
        << 20 * MB << 'x' << false << 401 << "로그인"
        << "";
    // The head is left without its closing blank line, so the filler that follows is still header
    // text to the service and has to be cut off by the limit on headers.
    QTest::newRow("40 MB of headers") << QByteArray("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n")
                                      << 40 * MB << 'h' << false << 431 << "헤더"
                                      << "";
    QTest::newRow("form post to register")
        << QByteArray::fromStdString(post_head("/api/auth/register",
                                               "Content-Type: application/x-www-form-urlencoded"
                                               "\r\nContent-Length: 10\r\n"))
        << qulonglong(10) << 'a' << false << 415 << "application/json"
        << "";
    QTest::newRow("text/plain login")
        << QByteArray::fromStdString(
               post_head("/api/auth/login", "Content-Type: text/plain\r\nContent-Length: 10\r\n"))
        << qulonglong(10) << 'a' << false << 415 << "application/json"
        << "";
    // The two lengths disagree about where the body ends, so the request is refused instead of one
    // of them being picked.
    QTest::newRow("two lengths") << QByteArray::fromStdString(
                                        post_head("/api/auth/login",
                                                  "Content-Type: application/json\r\nContent-Length: 2\r\n"
                                                  "Content-Length: 40\r\n"))
                                 << qulonglong(2) << '{' << false << 400 << "Content-Length"
                                 << "";
    // The last column asks for the Allow header too, which has to name the methods the path does
    // accept.
    QTest::newRow("GET on login") << QByteArray("GET /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                                  << qulonglong(0) << ' ' << false << 405 << "요청 방식"
                                  << "Allow: POST";
    QTest::newRow("DELETE on status") << QByteArray("DELETE /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                                      << qulonglong(0) << ' ' << false << 405 << "요청 방식"
                                      << "Allow: GET, HEAD";
    // The unknown path is answered before the announced 20 MB are looked at, so the status is 404
    // and not 413.
    QTest::newRow("POST to an unknown path")
        << QByteArray::fromStdString(post_head("/api/nothing", "Content-Length: 20000000\r\n")) << 20 * MB
        << 'x' << false << 404 << "찾을 수 없습니다"
        << "";
    // Five bytes are harmless in size; the row fixes that a GET which announces any body is
    // refused.
    QTest::newRow("GET with a body")
        << QByteArray("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\n")
        << qulonglong(5) << 'x' << false << 400 << "본문"
        << "";
}

void TstServerLimits::refused_before_the_body_is_read() {
    QFETCH(QByteArray, head);
    QFETCH(qulonglong, body_bytes);
    QFETCH(char, fill);
    QFETCH(bool, half_close);
    QFETCH(int, status);
    QFETCH(QString, detail);
    QFETCH(QString, header);
    // Static, so the rows share one account and add-user runs once. A row that runs alone still
    // creates it.
    static std::string token;
    if (token.empty())
        token = _user("refused@example.com", "FREE");
    QVERIFY(!token.empty());
    head.replace("TOKEN", QByteArray::fromStdString(token));
    const RawReply r = raw_exchange(port_of(*server_), head.toStdString(), body_bytes, fill, half_close);
    QCOMPARE(r.status, status);
    QVERIFY2(QString::fromStdString(r.detail()).contains(detail), r.body.c_str());
    if (!header.isEmpty()) {
        // "Allow: GET, HEAD" is split at the first ": " into the name "Allow" and the value "GET,
        // HEAD"; the value has to match exactly.
        const QString name = header.section(QStringLiteral(": "), 0, 0);
        QCOMPARE(QString::fromStdString(r.header(name.toStdString())),
                 header.section(QStringLiteral(": "), 1));
    }
    // Nothing was counted, and the service answers as before.
    const ApiReply me = api_->get("/api/auth/me", token);
    QCOMPARE(me.status, 200);
    // The account is shared by the rows, so one refused request that was counted would make this
    // and the later rows fail.
    QCOMPARE(me.json()["used_count"], Json(0));
    QCOMPARE(api_->get("/api/status").status, 200);
}

void TstServerLimits::slow_clients_do_not_stop_the_service() {
    // More sockets than the service has HTTP threads, each sending one header line a second.
    ServerOptions small;
    small.decoders = 1;
    small.queue = 1;
    // http_threads() computes the number of threads from the options, so `small` has to carry the
    // same values as SMALL_QUEUE. Six more sockets than threads means that a service which gave
    // each connection a thread would have none left for the requests below.
    const int slow = static_cast<int>(SpeechService::http_threads(small)) + 6;
    std::vector<int> sockets;
    for (int i = 0; i < slow; ++i) {
        const int fd = connect_to(port_of(*server_));
        QVERIFY(fd >= 0);
        // Only the request line is sent. Without the blank line the head stays open, and the
        // service has to keep waiting for it.
        const std::string line = "GET /api/status HTTP/1.1\r\n";
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        sockets.push_back(fd);
    }
    const std::string token = _user("slow@example.com", "FREE");
    QVERIFY(!token.empty());
    for (int round = 0; round < 4; ++round) {
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            // Each round sends a complete, valid header line, so the connection is never idle for
            // long. Only a limit on the whole head can end it, not one on silence.
            const std::string line = "X-Slow-" + std::to_string(round) + ": " + std::to_string(i) + "\r\n";
            ::send(sockets[i], line.data(), line.size(), MSG_NOSIGNAL);
        }
        // Asked while the slow sockets are held open, once without and once with an account
        // lookup. A service without free workers would not answer either.
        QCOMPARE(api_->get("/api/status").status, 200);
        QCOMPARE(api_->get("/api/auth/me", token).status, 200);
        QThread::msleep(1000);
    }
    // The whole head has to come within the time allowed (10 s), however steadily it trickles in.
    for (int fd : sockets) {
        // The rounds take about four seconds, so part of the 10 s may still be left here;
        // read_reply's 15 s wait covers it.
        const RawReply r = read_reply(fd);
        QCOMPARE(r.status, 408);
        QVERIFY(!r.detail().empty());
        ::close(fd);
    }
}

void TstServerLimits::heads_read_otherwise_hold_no_worker_data() {
    QTest::addColumn<QByteArray>("length_lines"); // the header lines that declare the body's length
    QTest::addColumn<QString>("detail");
    // A reader that splits lines only at CRLF sees a single X-A header with a line feed in its
    // value, while one that also accepts a bare LF sees a length of 8000. The head is refused for
    // its form.
    QTest::newRow("bare LF before the length") << QByteArray("X-A: b\nContent-Length: 8000\r\n") << "형식";
    // "%38" is the character 8, so a reader that decodes header values gets 8000 where another
    // finds no number.
    QTest::newRow("percent-encoded length") << QByteArray("Content-Length: %38000\r\n") << "Content-Length";
}

// Heads whose body length the HTTP library would read where the poller reads none, each followed by a body
// that trickles: more of them than the service has HTTP threads.
void TstServerLimits::heads_read_otherwise_hold_no_worker() {
    QFETCH(QByteArray, length_lines);
    QFETCH(QString, detail);
    ServerOptions small;
    small.decoders = 1;
    small.queue = 1;
    // As in slow_clients_do_not_stop_the_service, `small` must match SMALL_QUEUE for this count to
    // exceed the service's threads.
    const int attackers = static_cast<int>(SpeechService::http_threads(small)) + 6;
    const std::string head =
        post_head("/api/auth/login", "Content-Type: application/json\r\n" + length_lines.toStdString());
    std::vector<int> sockets;
    for (int i = 0; i < attackers; ++i) {
        const int fd = connect_to(port_of(*server_));
        QVERIFY(fd >= 0);
        // One byte of the supposed 8000 is sent, so a worker that believed the length would sit
        // waiting for the other 7999.
        send_all(fd, head + "{");
        sockets.push_back(fd);
    }
    // Another client is answered while they are open (within the 15 s a raw reply is waited for; held
    // workers made it wait about a minute).
    const RawReply status = raw_exchange(port_of(*server_), "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                            "Connection: close\r\n\r\n");
    // A status of 0 here would mean that raw_exchange got no answer within its wait, which is what
    // held workers would cause.
    QCOMPARE(status.status, 200);
    for (int fd : sockets) {
        // The body goes on trickling after the head was refused; this byte must not start another
        // request or bring a second reply.
        send_all(fd, "\"");
        const RawReply r = read_reply(fd);
        QCOMPARE(r.status, 400);
        QVERIFY2(QString::fromStdString(r.detail()).contains(detail), r.body.c_str());
        bool closed = false;
        QCOMPARE(rest_until_closed(fd, closed), QByteArray());
        QVERIFY(closed);
        ::close(fd);
    }
}

// Each row is a spelling from which one reader might take 45 and another something else. 45 is
// exactly the size of the request that the test sends as the body, so a reader that finds no
// length would take those bytes for the next request.
void TstServerLimits::malformed_lengths_end_the_connection_data() {
    QTest::addColumn<QByteArray>("length_lines");
    QTest::addColumn<QString>("detail");
    QTest::newRow("sign") << QByteArray("Content-Length: +45\r\n") << "Content-Length";
    QTest::newRow("list") << QByteArray("Content-Length: 45,45\r\n") << "Content-Length";
    // 0x2d is 45 in hexadecimal; a reader that stops at the first non-digit would see 0 instead.
    QTest::newRow("hex") << QByteArray("Content-Length: 0x2d\r\n") << "Content-Length";
    QTest::newRow("two numbers") << QByteArray("Content-Length: 45 0\r\n") << "Content-Length";
    // "%34" is the character 4, so decoding the value gives 45.
    QTest::newRow("percent-encoded") << QByteArray("Content-Length: %345\r\n") << "Content-Length";
    // Both headers agree, yet a repeated length is refused all the same.
    QTest::newRow("header twice") << QByteArray("Content-Length: 45\r\nContent-Length: 45\r\n")
                                  << "Content-Length";
    QTest::newRow("length and chunks")
        << QByteArray("Transfer-Encoding: chunked\r\nContent-Length: 45\r\n") << "Transfer-Encoding";
}

// The body of a refused request is a whole request of its own: it is never answered.
void TstServerLimits::malformed_lengths_end_the_connection() {
    QFETCH(QByteArray, length_lines);
    QFETCH(QString, detail);
    const std::string smuggled = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const int fd = connect_to(port_of(*server_));
    QVERIFY(fd >= 0);
    send_all(fd,
             post_head("/api/auth/login", "Content-Type: application/json\r\n" + length_lines.toStdString()) +
                 smuggled);
    const RawReply r = read_reply(fd);
    QCOMPARE(r.status, 400);
    QVERIFY2(QString::fromStdString(r.detail()).contains(detail), r.body.c_str());
    // read_reply keeps all bytes after the head, so an equal size shows that no second reply came
    // along with the first. rest_until_closed below covers one that would come later.
    QCOMPARE(r.body.size(), std::stoul(r.header("Content-Length")));
    QCOMPARE(QString::fromStdString(r.header("Connection")), QStringLiteral("close"));
    bool closed = false;
    QCOMPARE(rest_until_closed(fd, closed), QByteArray());
    QVERIFY(closed);
    ::close(fd);
}

void TstServerLimits::continue_only_after_the_checks_data() {
    QTest::addColumn<QByteArray>("head"); // TOKEN stands for a valid bearer token, LENGTH for the body's
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("continues"); // a 100 Continue before the final reply
    QTest::addColumn<int>("status");
    const QByteArray upload_head = QByteArray::fromStdString(
        post_head("/api/transcribe", "Authorization: Bearer TOKEN\r\nContent-Type: multipart/form-data; "
                                     "boundary=XyZ\r\nExpect: 100-continue\r\nContent-Length: LENGTH\r\n"));
    const QByteArray login_head = QByteArray::fromStdString(
        post_head("/api/auth/login",
                  "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: LENGTH\r\n"));
    // The account is the one that continue_only_after_the_checks adds before its first request, so
    // this login can succeed with 200.
    const QByteArray login =
        QByteArray::fromStdString(Json{{"email", "continue@example.com"}, {"password", PASSWORD}}.dump());
    // Only the length of a refused 1 GB upload is sent.
    QTest::newRow("upload over the size limit")
        << QByteArray(upload_head).replace("LENGTH", "1073741824") << QByteArray() << false << 413;
    QTest::newRow("upload without a token")
        << QByteArray(upload_head).replace("Authorization: Bearer TOKEN\r\n", "") << QByteArray(20000, 'x')
        << false << 401;
    QTest::newRow("login as text") << QByteArray(login_head).replace("application/json", "text/plain")
                                   << login << false << 415;
    QTest::newRow("small login") << login_head << login << true << 200;
    // The value of Expect is compared without regard to letter case, so this spelling has to bring
    // the same 100 Continue.
    QTest::newRow("small login, other spelling")
        << QByteArray(login_head).replace("100-continue", "100-Continue") << login << true << 200;
    // Wraps the recording in a multipart form whose boundary matches the one in upload_head. At 32
    // bytes per millisecond, 300 ms is about 9.6 kB of audio and 2000 ms about 64 kB.
    const auto form = [](int ms) {
        return QByteArray::fromStdString("--XyZ\r\nContent-Disposition: form-data; name=\"audio\"; "
                                         "filename=\"a.wav\"\r\nContent-Type: audio/wav\r\n\r\n" +
                                         sound_wav(ms) + "\r\n--XyZ--\r\n");
    };
    // A small body is waited for by the poller, a large one read by the worker.
    QTest::newRow("small upload") << upload_head << form(300) << true << 200;
    QTest::newRow("upload") << upload_head << form(2000) << true << 200;
}

void TstServerLimits::continue_only_after_the_checks() {
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, body);
    QFETCH(bool, continues);
    QFETCH(int, status);
    static std::string token;
    if (token.empty())
        token = _user("continue@example.com", "FREE");
    QVERIFY(!token.empty());
    head.replace("TOKEN", QByteArray::fromStdString(token));
    head.replace("LENGTH", QByteArray::number(body.size()));
    const int fd = connect_to(port_of(*server_));
    QVERIFY(fd >= 0);
    // Only the head goes out. Whatever comes back now was decided without a single byte of the
    // body.
    send_all(fd, head.toStdString());
    RawReply r = read_reply(fd);
    if (continues) {
        // The 100 has no Content-Length, so read_reply returns at its blank line. The final reply
        // cannot be mixed into it, because the body is sent only afterwards.
        QCOMPARE(r.status, 100);
        send_all(fd, body.toStdString());
        r = read_reply(fd);
        QCOMPARE(r.status, status);
        // The connection carries the next request.
        send_all(fd, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        // This also proves that the body was read to its end: bytes left over would stand in front
        // of this request and spoil it.
        QCOMPARE(read_reply(fd).status, 200);
    } else {
        // Refused at once, and closed: the client sends no body it was not asked for.
        QCOMPARE(r.status, status);
        QVERIFY2(!r.detail().empty(), r.body.c_str());
        bool closed = false;
        // No further bytes may come: a 100 Continue sent after the refusal would show up here.
        QCOMPARE(rest_until_closed(fd, closed), QByteArray());
        QVERIFY(closed);
    }
    ::close(fd);
    // The checks, made once, took and gave back one place in the queue.
    QTRY_COMPARE_WITH_TIMEOUT(api_->get("/api/status").json()["queue"]["taken"], Json(0), 10000);
}

void TstServerLimits::recognition_queue_bounds_the_work() {
    const std::string email = "queue@example.com";
    const std::string token = _user(email, "PRO");
    QVERIFY(!token.empty());
    // At about a quarter of its length, a minute of this audio keeps the decoder busy for some 15
    // s, long enough for the checks that need a full service.
    const std::string long_audio = busy_wav(60);
    const auto used = [&] { return api_->get("/api/auth/me", token).json()["used_count"]; };

    const auto taken = [&] { return api_->get("/api/status").json()["queue"]["taken"].get<int>(); };
    // Two places are the one decoder plus the one waiting place of SMALL_QUEUE.
    QCOMPARE(api_->get("/api/status").json()["queue"]["places"], Json(2));

    // The first keeps the only decoder busy; the second waits in the only waiting place.
    auto first = std::async(std::launch::async, [&] { return api_->transcribe(token, long_audio); });
    // Waiting until the first upload holds its place fixes the order; otherwise either of the two
    // could be the one that gets the decoder.
    QTRY_COMPARE_WITH_TIMEOUT(taken(), 1, 10000);
    // The future is declared after the data its lambda refers to. If a check below fails and the
    // function returns early, its destructor waits for the upload while that data still exists.
    auto second = std::async(std::launch::async, [&] { return api_->transcribe(token, long_audio); });
    QTRY_COMPARE_WITH_TIMEOUT(taken(), 2, 10000);

    // The third (another user's: this one has two under way) is refused at once, and costs nothing.
    const std::string other = _user("queue.other@example.com", "PRO");
    ApiReply third = api_->transcribe(other, sound_wav(500));
    QCOMPARE(third.status, 503);
    QVERIFY2(third.detail().find("잠시 후") != std::string::npos, third.detail().c_str());
    // Sent a second time as a raw request to look at the Retry-After header. atoi gives 0 for a
    // missing header, so "above 0" also requires that it is there.
    const RawReply raw = upload_whole(port_of(*server_), other, sound_wav(500));
    QCOMPARE(raw.status, 503);
    QVERIFY(std::atoi(raw.header("Retry-After").c_str()) > 0);

    // Status and login keep answering while the decoder is busy.
    QCOMPARE(api_->get("/api/status").status, 200);
    QVERIFY(!api_->login(email, PASSWORD).empty());
    // Confirms that the first recognition was still running during the checks above. Had it ended,
    // they would have proved nothing about a busy service.
    QVERIFY(first.wait_for(std::chrono::seconds(0)) != std::future_status::ready);

    QCOMPARE(first.get().status, 200);
    QCOMPARE(second.get().status, 200);
    QCOMPARE(used(), Json(2));
    // The other user was refused twice, and neither try was counted.
    QCOMPARE(api_->get("/api/auth/me", other).json()["used_count"], Json(0));

    // Now the decoder is free: one long job runs, and a client who leaves while its job waits behind it
    // is neither decoded nor counted.
    QTRY_COMPARE_WITH_TIMEOUT(taken(), 0, 10000);
    auto busy = std::async(std::launch::async, [&] { return api_->transcribe(token, long_audio); });
    // The long job has to hold its place before the impatient client arrives, or that client's
    // short recording could get the decoder and be answered within its second.
    QTRY_COMPARE_WITH_TIMEOUT(taken(), 1, 10000);
    QThread::msleep(1000); // its audio read and its job on the decoder
    {
        httplib::Client impatient(server_->url().toStdString());
        // One second is far less than the long job ahead needs, so the client surely gives up
        // while its own job is still waiting.
        impatient.set_read_timeout(1);
        const auto r = impatient.Post(
            "/api/transcribe", {{"Authorization", "Bearer " + token}},
            httplib::MultipartFormDataItems{{"audio", sound_wav(800), "recording.wav", "audio/wav"}});
        QVERIFY(!r); // gave up
    }
    QCOMPARE(busy.get().status, 200);
    QTRY_COMPARE_WITH_TIMEOUT(taken(), 0, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(server_->log().contains(" POST /api/transcribe 499 "), 10000);
    // The count goes from 2 to 3 for the long job alone; the abandoned upload, logged with status
    // 499, adds nothing.
    QCOMPARE(used(), Json(3));
    QCOMPARE(api_->transcribe(token, sound_wav(500)).status, 200);
    QCOMPARE(used(), Json(4));
}

void TstServerLimits::one_user_cannot_take_every_place_data() {
    QTest::addColumn<bool>("quota_spent");
    QTest::addColumn<int>("uploads");  // trickling uploads the user opens
    QTest::addColumn<int>("accepted"); // how many of them the service takes and waits for
    QTest::addColumn<QString>("detail");
    QTest::addColumn<bool>("retry_after");
    // With the quota spent not one upload is taken. The reply has no Retry-After, unlike the one
    // in the next row.
    QTest::newRow("user over quota, 9 trickling uploads") << true << 9 << 0 << "사용 횟수" << false;
    // The first two uploads are within the user's share and only the third is refused. The other
    // uploads ending makes room, so here the reply names a time to retry.
    QTest::newRow("third upload of one user") << false << 3 << 2 << "2건까지" << true;
}

void TstServerLimits::one_user_cannot_take_every_place() {
    QFETCH(bool, quota_spent);
    QFETCH(int, uploads);
    QFETCH(int, accepted);
    QFETCH(QString, detail);
    QFETCH(bool, retry_after);
    // Numbers the accounts, so each row starts with users that have no uploads and no usage yet.
    static int n = 0;
    const std::string email = "hog" + std::to_string(++n) + "@example.com";
    const std::string token = _user(email, "FREE");
    const std::string other = _user("bystander" + std::to_string(n) + "@example.com", "FREE");
    QVERIFY(!token.empty() && !other.empty());
    const int used_before = quota_spent ? 30 : 0;
    if (quota_spent) {
        // Writes the month's usage straight into the database, with the month as SQLite gives it
        // in UTC. A plain INSERT is enough because the account is new and has no usage row.
        const std::string sql =
            "INSERT INTO usage (user_id, month, count) SELECT id, strftime('%Y-%m', 'now'), "
            "30 FROM users WHERE email = '" +
            email + "'";
        QVERIFY(sql_exec(server_->data_dir() + "/accounts.sqlite3", sql.c_str()));
    }

    std::vector<int> sockets;
    for (int i = 0; i < uploads; ++i) {
        sockets.push_back(start_trickling_upload(port_of(*server_), token));
        QVERIFY(sockets.back() >= 0);
        if (i < accepted) {
            // Silence for half a second stands for acceptance: the service is waiting for the rest
            // of the body. A refusal would have come at once.
            QVERIFY2(!answered_within(sockets.back(), 500), "an upload within the share was answered");
        } else {
            const RawReply r = read_reply(sockets.back());
            QCOMPARE(r.status, 429);
            QVERIFY2(QString::fromStdString(r.detail()).contains(detail), r.body.c_str());
            // Compares two truth values, so the row without Retry-After requires that the header
            // is absent or not positive.
            QCOMPARE(std::atoi(r.header("Retry-After").c_str()) > 0, retry_after);
        }
    }
    // Another user is served while those are open, and they took no place.
    QCOMPARE(api_->get("/api/status").json()["queue"]["taken"], Json(0));
    // Upload and recognition run to their end while the trickling uploads stay open, so those hold
    // neither a worker nor the decoder.
    const ApiReply served = api_->transcribe(other, sound_wav(500));
    QCOMPARE(served.status, 200);
    for (int fd : sockets)
        ::close(fd);
    // The uploads were cut off before their bodies were complete, so the count is still what it
    // was: 0, or the 30 written above.
    QCOMPARE(api_->get("/api/auth/me", token).json()["used_count"], Json(used_before));
    // The share is given back once the uploads are over.
    if (!quota_spent)
        QTRY_COMPARE_WITH_TIMEOUT(api_->transcribe(token, sound_wav(500)).status, 200, 10000);
}

void TstServerLimits::client_gone_mid_decode_frees_the_decoder() {
    const std::string token = _user("leaver@example.com", "PRO");
    QVERIFY(!token.empty());
    const auto taken = [&] { return api_->get("/api/status").json()["queue"]["taken"].get<int>(); };
    // Starts from an idle decoder, so that the three seconds below fall into this client's own
    // decode and not into a wait behind an earlier one.
    QTRY_COMPARE_WITH_TIMEOUT(taken(), 0, 10000);
    // Two minutes of audio keep the decoder about half a minute; the client gives up after 3 s of it.
    {
        httplib::Client impatient(server_->url().toStdString());
        impatient.set_read_timeout(3);
        const auto r = impatient.Post(
            "/api/transcribe", {{"Authorization", "Bearer " + token}},
            httplib::MultipartFormDataItems{{"audio", busy_wav(120), "recording.wav", "audio/wav"}});
        QVERIFY(!r);
    }
    QElapsedTimer next;
    next.start();
    // The service has one decoder, so this short recording can only be served once the abandoned
    // job has let go of it.
    const ApiReply after = api_->transcribe(token, sound_wav(500));
    QCOMPARE(after.status, 200);
    // Far sooner than the abandoned decode would have ended.
    QVERIFY2(next.elapsed() < 8000, qPrintable(QString::number(next.elapsed())));
    QTRY_VERIFY_WITH_TIMEOUT(server_->log().contains(" POST /api/transcribe 499 "), 10000);
    // Only the second, completed recognition counts.
    QCOMPARE(api_->get("/api/auth/me", token).json()["used_count"], Json(1));
}

void TstServerLimits::audio_held_by_places_is_bounded_data() {
    QTest::addColumn<int>("seconds"); // of silence, sent while 8 s of tone (256 kB) are decoded
    QTest::addColumn<int>("status");
    QTest::newRow("small upload fits beside it") << 1 << 200;
    // 30 s are about 960 kB; with the 256 kB already held this makes about 1216 kB, above the 1048
    // kB of 1 MiB. The one second of the row above gives only about 288 kB.
    QTest::newRow("upload that would pass 1 MiB") << 30 << 503;
}

void TstServerLimits::audio_held_by_places_is_bounded() {
    QFETCH(int, seconds);
    QFETCH(int, status);
    ServerProcess::Options options;
    // Four waiting places leave room for both uploads, so a 503 can only come from the limit on
    // bytes. Two uploads are also within one user's share, which lets the test use a single
    // account.
    options.extra_args = QStringList{"--decoders", "1", "--queue", "4", "--queue-mb", "1"};
    ServerProcess local(options);
    QVERIFY2(local.start(), qPrintable(local.error()));
    const ApiClient api(local.url());
    QVERIFY(local.add_user("bytes@example.com", "김", QString::fromStdString(PASSWORD), "PRO"));
    const std::string token = api.login("bytes@example.com", PASSWORD);
    QVERIFY(!token.empty());
    auto running = std::async(std::launch::async, [&] { return api.transcribe(token, busy_wav(8)); });
    // The tone has to hold its place, and so its bytes, before the second upload is judged.
    QTRY_COMPARE_WITH_TIMEOUT(api.get("/api/status").json()["queue"]["taken"], Json(1), 10000);
    const RawReply r = upload_whole(port_of(local), token, sound_wav(seconds * 1000));
    // On a mismatch the message carries the end of the service's log, because this local service
    // and its log are gone once the test returns.
    QVERIFY2(r.status == status, (r.head + r.body + local.log().right(1500).toStdString()).c_str());
    if (status == 503) {
        QVERIFY2(r.detail().find("잠시 후") != std::string::npos, r.body.c_str());
        QVERIFY(std::atoi(r.header("Retry-After").c_str()) > 0);
    }
    QCOMPARE(running.get().status, 200);
    QCOMPARE(api.get("/api/auth/me", token).json()["used_count"], Json(status == 200 ? 2 : 1));
}

void TstServerLimits::recording_length_follows_the_plan_data() {
    QTest::addColumn<QString>("plan");
    QTest::addColumn<int>("seconds");
    QTest::addColumn<int>("status");
    // One second on either side of 60 brackets the FREE limit, and the same 61 s on LITE show that
    // the limit belongs to the plan.
    QTest::newRow("free plan, 61 s") << "FREE" << 61 << 403;
    QTest::newRow("free plan, 59 s") << "FREE" << 59 << 200;
    QTest::newRow("lite plan, 61 s") << "LITE" << 61 << 200;
}

void TstServerLimits::recording_length_follows_the_plan() {
    QFETCH(QString, plan);
    QFETCH(int, seconds);
    QFETCH(int, status);
    const std::string email =
        "length." + plan.toLower().toStdString() + std::to_string(seconds) + "@example.com";
    const std::string token = _user(email, plan.toStdString());
    const ApiReply r = api_->transcribe(token, sound_wav(seconds * 1000));
    QCOMPARE(r.status, status);
    if (status == 403)
        QVERIFY2(r.detail().find("60초") != std::string::npos, r.detail().c_str());
    QCOMPARE(api_->get("/api/auth/me", token).json()["used_count"], Json(status == 200 ? 1 : 0));
}

// Each row asks for one thing this service does not offer and leaves the other choices at values
// it does, so the detail has to name exactly that thing.
void TstServerLimits::unserved_choices_answer_403_data() {
    QTest::addColumn<QString>("plan");
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("refiner");
    QTest::addColumn<QString>("detail");
    QTest::newRow("Korean") << "FREE"
                            << "auto"
                            << "ko"
                            << "none"
                            << "English";
    QTest::newRow("Whisper on a plan that allows it") << "LITE"
                                                      << "whisper"
                                                      << "en"
                                                      << "none"
                                                      << "Whisper 엔진이 없";
    QTest::newRow("DeepSeek on a plan that allows it") << "PRO"
                                                       << "auto"
                                                       << "en"
                                                       << "deepseek"
                                                       << "DeepSeek 교정이 없";
}

void TstServerLimits::unserved_choices_answer_403() {
    QFETCH(QString, plan);
    QFETCH(QString, engine);
    QFETCH(QString, language);
    QFETCH(QString, refiner);
    QFETCH(QString, detail);
    // The address depends on the plan only. A new row with a plan already used here would need
    // another address, or it would add the same account again.
    const std::string token =
        _user("unserved." + plan.toLower().toStdString() + "@example.com", plan.toStdString());
    const ApiReply r = api_->transcribe(token, sound_wav(300), engine.toStdString(), language.toStdString(),
                                        refiner.toStdString());
    QCOMPARE(r.status, 403);
    QVERIFY2(QString::fromStdString(r.detail()).contains(detail), r.detail().c_str());
    QCOMPARE(api_->get("/api/auth/me", token).json()["used_count"], Json(0));
}

void TstServerLimits::login_guessing_is_slowed_data() {
    QTest::addColumn<int>("accounts"); // accounts tried, each with one wrong password per round
    QTest::addColumn<int>("free_failures");
    // With 5 free failures the loop makes six wrong tries, all answered 401, and the seventh try
    // is the one that is held.
    QTest::newRow("one account") << 1 << 5;
    // The guessed addresses run from guess0 to guess20, one wrong try each. No single account
    // collects failures, so the wait that follows must come from the count of the address.
    QTest::newRow("many accounts from one address") << 20 << 20;
}

void TstServerLimits::login_guessing_is_slowed() {
    QFETCH(int, accounts);
    QFETCH(int, free_failures);
    // A service of its own: the address's count would slow down every other test.
    ServerProcess local;
    QVERIFY2(local.start(), qPrintable(local.error()));
    const ApiClient api(local.url());
    const std::string owner = "owner@example.com";
    QVERIFY(local.add_user(QString::fromStdString(owner), "주인", QString::fromStdString(PASSWORD)));
    const auto attempt = [&](const std::string& email, const std::string& password) {
        return api.post_json("/api/auth/login", Json{{"email", email}, {"password", password}});
    };
    // Failures up to the free ones, and one more, are only wrong passwords.
    for (int i = 0; i <= free_failures; ++i) {
        const std::string email = accounts == 1 ? owner : "guess" + std::to_string(i) + "@example.com";
        // The guessed addresses have no accounts, yet the answer is the same 401 as for a wrong
        // password.
        QCOMPARE(attempt(email, "wrong password " + std::to_string(i)).status, 401);
    }
    // Then every try waits, even with the right password.
    const ApiReply held = attempt(owner, PASSWORD);
    // The password is right this time, so a reply other than 429 would tell a guesser that the
    // guess was good.
    QCOMPARE(held.status, 429);
    QVERIFY2(held.detail().find("초 후에 다시") != std::string::npos, held.detail().c_str());
    QVERIFY(!held.json().contains("token"));
    // The first wait is short: the owner is back in after it.
    QThread::msleep(2100);
    // The wait of 2.1 s has to be longer than the first hold; a longer hold in the service needs a
    // longer sleep here.
    QCOMPARE(attempt(owner, PASSWORD).status, 200);
}

// Every row makes at least 12 wrong tries on one account, more than the 5 free ones. The rows
// differ in where the tries come from and in whether the X-Forwarded-For header may be believed.
void TstServerLimits::strangers_cannot_lock_the_owner_out_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("strangers"); // addresses 127.0.1.1, ... (or the one given below)
    QTest::addColumn<QString>("stranger_address");
    QTest::addColumn<QString>("stranger_forwarded"); // X-Forwarded-For; "EACH": another one each try
    QTest::addColumn<int>("tries");                  // wrong passwords on the owner's e-mail, per address
    QTest::addColumn<QString>("owner_address");
    QTest::addColumn<QString>("owner_forwarded");
    const QStringList none;
    const QStringList behind_proxy{"--trusted-proxy", "127.0.0.1"};
    QTest::newRow("one stranger's address") << none << 1 << "127.0.0.2"
                                            << "" << 12 << "127.0.0.1"
                                            << "";
    // Fourteen addresses try once each, so no address stands out by its own count; the account
    // still has to slow the strangers without holding its owner.
    QTest::newRow("strangers on many addresses") << none << 14 << ""
                                                 << "" << 1 << "127.0.0.1"
                                                 << "";
    // The stranger writes the owner's address into the header. If the service believed it, the
    // failures would be charged to the owner and the login at the end would be held.
    QTest::newRow("stranger naming the owner's address, no trusted proxy") << none << 1 << "127.0.0.2"
                                                                           << "127.0.0.1" << 12 << "127.0.0.1"
                                                                           << "";
    // A proxy is configured here, but the connection does not come from it, so the header has to
    // be ignored just the same.
    QTest::newRow("stranger naming the owner's address, not the trusted proxy")
        << QStringList{"--trusted-proxy", "127.0.0.3"} << 1 << "127.0.0.2"
        << "127.0.0.1" << 12 << "127.0.0.1"
        << "";
    // A believed header would give each try a fresh address, so the guessing would not be slowed
    // and the last check, which expects 429, would fail.
    QTest::newRow("stranger naming another address each try") << none << 1 << "127.0.0.2"
                                                              << "EACH" << 12 << "127.0.0.1"
                                                              << "";
    QTest::newRow("behind a trusted proxy, clients told apart") << behind_proxy << 1 << "127.0.0.1"
                                                                << "203.0.113.66" << 12 << "127.0.0.1"
                                                                << "198.51.100.1";
}

void TstServerLimits::strangers_cannot_lock_the_owner_out() {
    QFETCH(QStringList, args);
    QFETCH(int, strangers);
    QFETCH(QString, stranger_address);
    QFETCH(QString, stranger_forwarded);
    QFETCH(int, tries);
    QFETCH(QString, owner_address);
    QFETCH(QString, owner_forwarded);
    ServerProcess::Options options;
    options.extra_args = args;
    ServerProcess local(options);
    QVERIFY2(local.start(), qPrintable(local.error()));
    const ApiClient api(local.url());
    const std::string owner = "victim@example.com";
    QVERIFY(local.add_user(QString::fromStdString(owner), "주인", QString::fromStdString(PASSWORD)));
    const auto stranger = [&](int n, int attempt) {
        const std::string address =
            strangers == 1 ? stranger_address.toStdString() : "127.0.1." + std::to_string(n + 1);
        const std::string forwarded = stranger_forwarded == "EACH"
                                          ? "203.0.113." + std::to_string(attempt + 1)
                                          : stranger_forwarded.toStdString();
        return api.from(address).with_header("X-Forwarded-For", forwarded);
    };
    const Json wrong{{"email", owner}, {"password", "not the password"}};
    for (int n = 0; n < strangers; ++n) {
        for (int i = 0; i < tries; ++i) {
            const int status = stranger(n, i).post_json("/api/auth/login", wrong).status;
            // When the slowing begins is not the matter of this test, so both answers are
            // accepted; a 200 or a server error is not.
            QVERIFY2(status == 401 || status == 429, qPrintable(QString::number(status)));
        }
    }
    // The owner, from their own address, gets in at once.
    const ApiReply r = api.from(owner_address.toStdString())
                           .with_header("X-Forwarded-For", owner_forwarded.toStdString())
                           .post_json("/api/auth/login", Json{{"email", owner}, {"password", PASSWORD}});
    QVERIFY2(r.status == 200,
             qPrintable(QString::number(r.status) + " " + QString::fromStdString(r.detail())));
    // And the guessing is still slowed: the first stranger's next try waits.
    QCOMPARE(stranger(0, tries).post_json("/api/auth/login", wrong).status, 429);
}

// Two of the rows register an account on the shared service, all from one address. At most five
// registrations per address are accepted, so more rows that expect 201 would in time meet a 429.
void TstServerLimits::registration_refuses_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("detail");
    const QString pw = QString::fromStdString(PASSWORD);
    // Eight characters would be long enough; the refusal is for having no letter or digit.
    QTest::newRow("eight spaces") << "김"
                                  << "        " << 400 << "글자나 숫자";
    QTest::newRow("dots and a tab") << "김"
                                    << ".......\t" << 400 << "글자나 숫자";
    // The rule is about letters in general, not Latin ones: eight Hangul syllables are accepted.
    QTest::newRow("Hangul password") << "김"
                                     << "가나다라마바사아" << 201 << "";
    QTest::newRow("right-to-left override in name")
        << QString::fromUtf8("evil\u202Egpj.exe") << pw << 400 << "글자 방향";
    QTest::newRow("isolate in name") << QString::fromUtf8("a\u2066b") << pw << 400 << "글자 방향";
    // The name would look like "admin" on the page while being a different string.
    QTest::newRow("zero-width space in name")
        << QString::fromUtf8("ad\u200Bmin") << pw << 400 << "쓸 수 없는";
    QTest::newRow("C1 control in name") << QString::fromUtf8("a\u0085b") << pw << 400 << "제어 문자";
    QTest::newRow("escape in name") << "a\x1b[31mb" << pw << 400 << "제어 문자";
    // The family is drawn by joining three emoji with U+200D, which is invisible as well. Refusing
    // all invisible characters would refuse this name too.
    QTest::newRow("family emoji with joiners")
        << QString::fromUtf8("가족 👨‍👩‍👧") << pw << 201 << "";
}

void TstServerLimits::registration_refuses() {
    QFETCH(QString, name);
    QFETCH(QString, password);
    QFETCH(int, status);
    QFETCH(QString, detail);
    static int n = 0;
    const std::string email = "rules" + std::to_string(++n) + "@example.com";
    const ApiReply r = api_->post_json(
        "/api/auth/register",
        Json{{"email", email}, {"password", password.toStdString()}, {"name", name.toStdString()}});
    QCOMPARE(r.status, status);
    // An accepted row has an empty detail column, which every text contains, so the check has an
    // effect only on refusals.
    QVERIFY2(QString::fromStdString(r.detail()).contains(detail), r.detail().c_str());
}

void TstServerLimits::registration_is_all_or_nothing() {
    ServerProcess local; // verification on: registration writes a mail
    QVERIFY2(local.start(), qPrintable(local.error()));
    const ApiClient api(local.url());
    // A file where the outbox folder was: no mail can be written (whoever runs the test, root too).
    const QString outbox = local.data_dir() + "/outbox";
    // The folder has to go first, since a file cannot take the name of an existing directory.
    QVERIFY(QDir(outbox).removeRecursively());
    QFile blocker(outbox);
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    const Json body{{"email", "atomic@example.com"}, {"password", PASSWORD}, {"name", "김"}};
    ApiReply r = api.post_json("/api/auth/register", body);
    QCOMPARE(r.status, 500);
    QVERIFY2(r.detail().find("인증 메일") != std::string::npos, r.detail().c_str());
    int code = -1;
    QVERIFY(!local.admin({"list-users"}, &code).contains("atomic@example.com"));
    // The account and its verification token have to vanish together when the mail fails. A token
    // left behind would belong to no user.
    QCOMPARE(sql_int(local.data_dir() + "/accounts.sqlite3", "SELECT count(*) FROM tokens"), 0);

    // Once mail can be written again, the same address registers.
    QVERIFY(QFile::remove(outbox));
    // The folder is put back by the test, so the second registration depends only on the mail
    // being writable again and on the address not having stayed taken.
    QVERIFY(QDir().mkpath(outbox));
    r = api.post_json("/api/auth/register", body);
    QCOMPARE(r.status, 201);
    QVERIFY(!local.verification_link_for("atomic@example.com").isEmpty());
}

void TstServerLimits::registrations_per_address_are_bounded_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("first_forwarded");  // X-Forwarded-For of the client that registers six times
    QTest::addColumn<QString>("second_address");   // the other client's own address
    QTest::addColumn<QString>("second_forwarded"); // and its X-Forwarded-For
    QTest::addColumn<int>("second_status");
    const QStringList behind_proxy{"--trusted-proxy", "127.0.0.1"};
    QTest::newRow("another address") << QStringList() << ""
                                     << "127.0.0.2"
                                     << "" << 201;
    QTest::newRow("behind a trusted proxy, another client") << behind_proxy << "203.0.113.5"
                                                            << "127.0.0.1"
                                                            << "203.0.113.6" << 201;
    QTest::newRow("forged header, no trusted proxy") << QStringList() << "203.0.113.5"
                                                     << "127.0.0.1"
                                                     << "203.0.113.6" << 429;
}

void TstServerLimits::registrations_per_address_are_bounded() {
    QFETCH(QStringList, args);
    QFETCH(QString, first_forwarded);
    QFETCH(QString, second_address);
    QFETCH(QString, second_forwarded);
    QFETCH(int, second_status);
    ServerProcess::Options options;
    options.extra_args = args;
    ServerProcess local(options);
    QVERIFY2(local.start(), qPrintable(local.error()));
    const ApiClient api =
        ApiClient(local.url()).with_header("X-Forwarded-For", first_forwarded.toStdString());
    const auto body = [](int n) {
        return Json{
            {"email", "spam" + std::to_string(n) + "@example.com"}, {"password", PASSWORD}, {"name", "김"}};
    };
    for (int n = 1; n <= 5; ++n)
        QCOMPARE(api.post_json("/api/auth/register", body(n)).status, 201);
    const ApiReply r = api.post_json("/api/auth/register", body(6));
    QCOMPARE(r.status, 429);
    QVERIFY2(r.detail().find("가입 시도가 너무 많습니다.") == 0, r.detail().c_str());
    // toInt() gives 0 for a missing or malformed header, which the next check rejects.
    const int retry_after = QString::fromStdString(r.header("Retry-After")).toInt();
    // The wait is what is left of an hour. The margin of 100 s is for the time the registrations
    // before it took, the first of which may be that old.
    QVERIFY2(retry_after > 3500 && retry_after <= 3600, r.header("Retry-After").c_str());
    QVERIFY2(r.detail().find(std::to_string(retry_after) + "초") != std::string::npos, r.detail().c_str());
    // Five mails for five accounts: the refused sixth try wrote none.
    QCOMPARE(local.outbox_files().size(), 5);
    QVERIFY(!local.admin({"list-users"}).contains("spam6@example.com"));

    // A new client is built because `api` already carries the first client's X-Forwarded-For.
    const ApiReply other = ApiClient(local.url())
                               .from(second_address.toStdString())
                               .with_header("X-Forwarded-For", second_forwarded.toStdString())
                               .post_json("/api/auth/register", body(7));
    QCOMPARE(other.status, second_status);
}

void TstServerLimits::full_outbox_refuses_registration_data() {
    QTest::addColumn<QString>("email"); // "taken@example.com" has an account
    QTest::newRow("new address") << "fresh@example.com";
    // Both rows expect the same answers throughout, so the replies do not reveal whether an
    // address has an account.
    QTest::newRow("taken address") << "taken@example.com";
}

void TstServerLimits::full_outbox_refuses_registration() {
    QFETCH(QString, email);
    ServerProcess::Options options;
    options.extra_args = QStringList{"--outbox-max-files", "2"};
    ServerProcess local(options);
    QVERIFY2(local.start(), qPrintable(local.error()));
    const ApiClient api(local.url());
    // This account is added by the admin command, which writes no mail here: the outbox holds
    // exactly two files after the two registrations that follow.
    QVERIFY(local.add_user("taken@example.com", "주인", QString::fromStdString(PASSWORD)));
    for (const char* first : {"first@example.com", "second@example.com"})
        QCOMPARE(api.post_json("/api/auth/register",
                               Json{{"email", first}, {"password", PASSWORD}, {"name", "김"}})
                     .status,
                 201);
    QCOMPARE(local.outbox_files().size(), 2);

    const Json body{{"email", email.toStdString()}, {"password", "someone's pass 1"}, {"name", "남"}};
    ApiReply r = api.post_json("/api/auth/register", body);
    QCOMPARE(r.status, 503);
    QVERIFY2(r.detail().find("가입") != std::string::npos, r.detail().c_str());
    QCOMPARE(local.outbox_files().size(), 2);
    // The three users are the one added by the admin command and the two that registered; the
    // refused try left no fourth.
    QCOMPARE(sql_int(local.data_dir() + "/accounts.sqlite3", "SELECT count(*) FROM users"), 3);

    // A verified account's mail is removed, which makes room again.
    const std::string link =
        local.verification_link_for("first@example.com").mid(local.url().size()).toStdString();
    // get() takes a path, so the service's own address was cut from the front of the link.
    QCOMPARE(api.get(link).status, 200);
    QCOMPARE(local.outbox_files().size(), 1);
    r = api.post_json("/api/auth/register", body);
    QCOMPARE(r.status, 201);
    // The outbox is back at two files in both rows, so a registration for a taken address also
    // sends a mail while answering 201.
    QCOMPARE(local.outbox_files().size(), 2);
}

void TstServerLimits::tokens_end_data() {
    QTest::addColumn<QStringList>("command"); // EMAIL stands for the user's address
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<bool>("token_ends");
    QTest::addColumn<QString>("password_after");
    const QString pw = QString::fromStdString(PASSWORD);
    QTest::newRow("revoke-tokens") << QStringList{"revoke-tokens", "EMAIL"} << QByteArray() << 0 << true
                                   << pw;
    QTest::newRow("set-password") << QStringList{"set-password", "EMAIL"} << QByteArray("a new secret 2\n")
                                  << 0 << true << "a new secret 2";
    // The new password is eight spaces, which the password rule refuses. The command fails with
    // exit code 1, and tokens and password have to stay as they were.
    QTest::newRow("set-password refused")
        << QStringList{"set-password", "EMAIL"} << QByteArray("        \n") << 1 << false << pw;
    QTest::newRow("set-password on nobody") << QStringList{"set-password", "nobody@example.com"}
                                            << QByteArray("a new secret 2\n") << 1 << false << pw;
}

void TstServerLimits::tokens_end() {
    QFETCH(QStringList, command);
    QFETCH(QByteArray, input);
    QFETCH(int, exit_code);
    QFETCH(bool, token_ends);
    QFETCH(QString, password_after);
    static int n = 0;
    const QString email = QStringLiteral("tokens%1@example.com").arg(++n);
    const std::string token = _user(email.toStdString(), "FREE");
    // A second login gives the user a second token, to show that the command ends all of a user's
    // tokens and not just one.
    const std::string second = api_->login(email.toStdString(), PASSWORD);
    QCOMPARE(api_->get("/api/auth/me", token).status, 200);
    int code = -1;
    const QString out = server_->admin(command.replaceInStrings("EMAIL", email), &code, input);
    QCOMPARE(code, exit_code);
    // The new password must not appear in what the command prints. Blank input is left out because
    // every text contains the empty string, so the check would always fail.
    if (!input.trimmed().isEmpty())
        QVERIFY2(!out.contains(QString::fromUtf8(input.trimmed())), qPrintable(out));
    for (const std::string& t : {token, second})
        QCOMPARE(api_->get("/api/auth/me", t).status, token_ends ? 401 : 200);
    QVERIFY(!api_->login(email.toStdString(), password_after.toStdString()).empty());
    // After a change the old password has to stop working, otherwise the new one would only have
    // been added beside it.
    if (password_after != QString::fromStdString(PASSWORD))
        QVERIFY(api_->login(email.toStdString(), PASSWORD).empty());
}

void TstServerLimits::verification_links_work_once_and_stale_accounts_go() {
    ServerProcess local;
    QVERIFY2(local.start(), qPrintable(local.error()));
    const ApiClient api(local.url());
    const QString db = local.data_dir() + "/accounts.sqlite3";
    const Json body{{"email", "once@example.com"}, {"password", PASSWORD}, {"name", "김"}};
    QCOMPARE(api.post_json("/api/auth/register", body).status, 201);
    const std::string link =
        local.verification_link_for("once@example.com").mid(local.url().size()).toStdString();
    QCOMPARE(api.get(link).status, 200);
    // The same link a second time is refused, because using it removed its token, as the count
    // below confirms.
    QCOMPARE(api.get(link).status, 400);
    QCOMPARE(sql_int(db, "SELECT count(*) FROM tokens WHERE kind = 1"), 0);
    // Its mail has done its work and is removed.
    QCOMPARE(verification_mails(local, "once@example.com"), 0);
    QVERIFY(!api.login("once@example.com", PASSWORD).empty());

    // An account left unverified past the link's 7 days is dropped, so its address can register again.
    const Json stale{{"email", "stale@example.com"}, {"password", PASSWORD}, {"name", "김"}};
    QCOMPARE(api.post_json("/api/auth/register", stale).status, 201);
    // Taken while it waits for its link: answered alike, but no second account.
    QCOMPARE(api.post_json("/api/auth/register", stale).status, 201);
    QCOMPARE(sql_int(db, "SELECT count(*) FROM users WHERE email = 'stale@example.com'"), 1);
    // Eight days are 691200 s, one day past the link's seven, so the account counts as stale
    // without the test having to wait.
    const std::int64_t eight_days_ago = QDateTime::currentSecsSinceEpoch() - 8 * 24 * 3600;
    // Account and token are both aged, since each has its own time: created_at on the user and
    // expires_at on the token. Both statements go through one sql_exec call.
    QVERIFY(
        sql_exec(db, ("UPDATE users SET created_at = " + std::to_string(eight_days_ago) +
                      " WHERE email = 'stale@example.com'; UPDATE tokens SET expires_at = 1 WHERE kind = 1")
                         .c_str()));
    // It is this registration that clears out the stale account and then creates a new one, so the
    // count of one below is the new account.
    QCOMPARE(api.post_json("/api/auth/register", stale).status, 201);
    QCOMPARE(sql_int(db, "SELECT count(*) FROM users WHERE email = 'stale@example.com'"), 1);
    // The new account's token lies in the future, so any row found here would be left from the
    // dropped account.
    QCOMPARE(sql_int(db, "SELECT count(*) FROM tokens WHERE expires_at <= 1"), 0);
    // The dropped account's mail went with it: only the new account's is left.
    QCOMPARE(verification_mails(local, "stale@example.com"), 1);
    // Verified accounts stay, however old.
    QVERIFY(sql_exec(db, ("UPDATE users SET created_at = " + std::to_string(eight_days_ago) +
                          " WHERE email = 'once@example.com'")
                             .c_str()));
    // Another registration makes the service clear stale accounts once more, now with the verified
    // one aged as well. It is the fifth registration request here; with five allowed per address,
    // a further one could be answered with 429.
    QCOMPARE(api.post_json("/api/auth/register",
                           Json{{"email", "x@example.com"}, {"password", PASSWORD}, {"name", "김"}})
                 .status,
             201);
    QVERIFY(!api.login("once@example.com", PASSWORD).empty());
}

void TstServerLimits::range_is_ignored_data() {
    QTest::addColumn<QString>("range");
    QTest::newRow("one range") << "bytes=0-9";
    // The last comma is cut off, leaving "bytes=0-,0-,...,0-": 300 times the whole page, if the
    // service were to honour it.
    QTest::newRow("the same range 300 times")
        << QStringLiteral("bytes=") + QStringLiteral("0-,").repeated(300).chopped(1);
    QTest::newRow("many small ranges")
        << QStringLiteral("bytes=") + QStringLiteral("0-1,").repeated(500).chopped(1);
}

void TstServerLimits::range_is_ignored() {
    QFETCH(QString, range);
    const ApiReply whole = api_->get("/pricing.html");
    QCOMPARE(whole.status, 200);
    const RawReply r = raw_exchange(
        port_of(*server_), "GET /pricing.html HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: " + range.toStdString() +
                               "\r\nConnection: close\r\n\r\n");
    // Honouring a range would give 206. With 200 and a body of full size the header had no effect.
    QCOMPARE(r.status, 200);
    QCOMPARE(r.body.size(), whole.body.size());
}

void TstServerLimits::log_escapes_what_clients_send() {
    const QByteArray before = server_->log();
    // Decoded, the path holds a line feed followed by text shaped like a log line, then an escape
    // sequence that clears a terminal, then U+202E, which reverses the direction of the text after
    // it.
    const std::string forged = "/x%0a2026-01-01T00:00:00Z%20GET%20/forged%20200%200%20ms%1b%5b2J%e2%80%ae";
    const RawReply r = raw_exchange(port_of(*server_), "GET " + forged +
                                                           " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                           "Connection: close\r\n\r\n");
    QCOMPARE(r.status, 404);
    // The line may be written only after the reply was sent, so the log is polled. The service
    // writes the escape in capitals, %0A, although the request used %0a.
    QTRY_VERIFY_WITH_TIMEOUT(server_->log().mid(before.size()).contains("/x%0A"), 10000);
    const QByteArray added = server_->log().mid(before.size());
    // A late line of an earlier test's request may come too: only the forged request's lines count.
    // It takes one line, and no line begins with the time stamp it carries.
    int lines_with_path = 0;
    for (const QByteArray& line : added.split('\n')) {
        QVERIFY2(!line.startsWith("2026-01-01T00:00:00Z"), line.constData());
        // A line feed written as such would split the entry, and its second half would begin with
        // the forged time stamp that the check above looks for.
        lines_with_path += line.contains("/forged") ? 1 : 0;
    }
    QCOMPARE(lines_with_path, 1);
    QVERIFY(!added.contains('\x1b'));
    // These three bytes are U+202E in UTF-8.
    QVERIFY(!added.contains("\xe2\x80\xae"));
    // The spaces have to stay encoded too, since plain spaces separate the fields of a log line.
    QVERIFY2(added.contains(" GET /x%0A2026-01-01T00:00:00Z%20GET%20/forged"), added.constData());
}

void TstServerLimits::second_instance_on_the_same_port_fails() {
    ServerProcess::Options options;
    options.extra_args = QStringList{"--port", QString::number(port_of(*server_))};
    ServerProcess second(options);
    QVERIFY(!second.start(20000));
    QVERIFY2(second.error().contains("다른 프로그램이 이 포트를"), qPrintable(second.error()));
    // The failed instance has ended by itself with code 1, so a script that starts it can tell.
    QCOMPARE(second.stop(), 1);
    QCOMPARE(api_->get("/api/status").status, 200);
}

void TstServerLimits::read_only_database_is_refused_at_start() {
    ServerProcess local;
    QVERIFY2(local.start(), qPrintable(local.error()));
    // The first run only creates the database; the service has to be stopped before its file is
    // made read-only, so that the second run meets it at start.
    QCOMPARE(local.stop(), 0);
    const QString db = local.data_dir() + "/accounts.sqlite3";
    QVERIFY(QFile::setPermissions(db, QFileDevice::ReadOwner));
    // The service is started directly rather than through ServerProcess, because as root the
    // command needs another program in front of it. Port 0 lets the system choose a free port.
    QStringList command{ServerProcess::executable(), "--port", "0", "--data-dir", local.data_dir()};
    if (::geteuid() == 0) {
        // Root writes to any file: run the service as nobody, to whom the data belongs.
        const QString top = QFileInfo(local.data_dir()).absolutePath();
        // The parent directory is handed over as well, or the unprivileged user might not be able
        // to reach the data directory inside it.
        QCOMPARE(QProcess::execute("chown", {"-R", "65534:65534", top}), 0);
        command = QStringList{"--reuid=65534", "--regid=65534", "--clear-groups"} + command;
        command.prepend("setpriv");
    }
    QProcess service;
    // start() takes the list by reference, so it sees the list after takeFirst() has removed the
    // program name, whichever argument is evaluated first.
    service.start(command.takeFirst(), command);
    QVERIFY(service.waitForFinished(30000));
    QCOMPARE(service.exitCode(), 1);
    const QString err = QString::fromUtf8(service.readAllStandardError());
    QVERIFY2(err.contains("계정 데이터베이스에 쓸 수 없습니다"), qPrintable(err));
    // The refusal has to come before the service announces its address, or whoever waits for that
    // line would take it as running.
    QVERIFY(!service.readAllStandardOutput().contains("listening"));
}

void TstServerLimits::data_directory_modes_data() {
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QString>("mode_before");
    QTest::addColumn<bool>("by_admin");
    QTest::newRow("service, new directory") << false << "" << false;
    // The leading 1 is the sticky bit, as on a shared temporary directory. An existing directory
    // belongs to someone's setup, so its mode must come through unchanged.
    QTest::newRow("service, existing sticky directory") << true << "1777" << false;
    QTest::newRow("service, existing shared directory") << true << "755" << false;
    QTest::newRow("admin add-user, new directory") << false << "" << true;
    QTest::newRow("admin add-user, existing directory") << true << "750" << true;
}

void TstServerLimits::data_directory_modes() {
    QFETCH(bool, exists);
    QFETCH(QString, mode_before);
    QFETCH(bool, by_admin);
    QTemporaryDir top;
    // Neither "a" nor "data" exists yet, so for a new directory the program has to create the
    // parent as well.
    const QString dir = top.filePath("a/data");
    if (exists) {
        QVERIFY(QDir().mkpath(dir));
        // The mode is set explicitly because mkpath() follows the umask of whoever runs the test.
        // Reading "755" in base 8 gives the permission bits; mode_of turns them back into the same
        // text.
        QVERIFY(::chmod(dir.toUtf8().constData(), mode_before.toUInt(nullptr, 8)) == 0);
    }
    if (by_admin) {
        // The password goes in on standard input, ended by a line feed, so it does not show up in
        // the list of processes.
        const HostProcess::Result r = HostProcess::run(
            ServerProcess::executable(), {"admin", "--data-dir", dir, "add-user", "m@example.com", "김"},
            QByteArray::fromStdString(PASSWORD + "\n"), 30000);
        QCOMPARE(r.exit_code, 0);
    } else {
        QProcess service;
        service.start(ServerProcess::executable(), {"--port", "0", "--no-verify", "--data-dir", dir});
        // The first output is the "listening on" line, so by then the directory and the database
        // have been set up and the service can be stopped.
        QVERIFY(service.waitForReadyRead(30000));
        QVERIFY(service.readAllStandardOutput().startsWith("listening on "));
        service.terminate();
        QVERIFY(service.waitForFinished(20000));
    }
    // A directory the program made itself is open to its owner only; one that was there before
    // keeps its mode.
    QCOMPARE(mode_of(dir), exists ? mode_before : QStringLiteral("700"));
    // The database is private in every row, which matters most where the directory is open to
    // others, as with 1777 and 755.
    QCOMPARE(mode_of(dir + "/accounts.sqlite3"), QStringLiteral("600"));
}

// The guiless main creates a QCoreApplication, so the tests run without a display. The .moc file
// is included because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TstServerLimits)
#include "tst_server_limits.moc"
