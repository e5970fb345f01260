/*
 * Runs http_client::send() against test servers on the loopback interface and checks both what the
 * server received and what the caller gets back. An answer with a final status comes back as a
 * reply, whatever the status; a request that cannot be completed or is not allowed raises a
 * UserError. Most failure tests go through failure_of(), which turns that error into its message
 * so that the exact text can be compared. The remaining tests cover the pure helpers that
 * recognise loopback hosts and parse a reply body into a JSON object.
 */
#include "errors.h"
#include "http_client.h"
#include "test_http_server.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QtTest>

using http_client::Method;
using http_client::Request;
using Server = TestHttpServer;

// Makes the enum usable as a column type in the table of the stalled server test.
Q_DECLARE_METATYPE(TestHttpServer::Behaviour)

namespace {

// A loopback port on which nothing listens.
int closed_port() {
    // Listening without naming a port lets the system pick a free one. Once the probe is closed, a
    // connection to that number is refused.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost))
        return 9; // the discard port; nothing listens there in a test container either
    // The number has to be read before close(), after which serverPort() returns 0.
    const int port = probe.serverPort();
    probe.close();
    return port;
}

// Success becomes "(no failure)", which equals no expected message, so a request that wrongly
// succeeds shows up as a readable mismatch. Exceptions other than UserError pass through.
QString failure_of(const Request& request) {
    try {
        http_client::send(request);
    } catch (const UserError& e) {
        return user_message(e);
    }
    return QStringLiteral("(no failure)");
}

// The method is left at its default, which get_sends_only_its_headers() shows to be GET.
Request get(const QString& url, int timeout_sec = 10) {
    Request request;
    request.url = url;
    request.timeout_sec = timeout_sec;
    return request;
}

} // namespace

// Each test that needs a server creates its own, so prepared replies and request counts do not
// carry over from one test or row to the next.
class TstHttpClient : public QObject {
    Q_OBJECT

private slots:
    void loopback_hosts_data();
    void loopback_hosts();
    void secret_over_plain_http_data();
    void secret_over_plain_http();
    void bad_addresses_data();
    void bad_addresses();
    void json_post_is_sent_as_given();
    void get_sends_only_its_headers();
    void any_final_status_is_a_reply_data();
    void any_final_status_is_a_reply();
    void redirect_is_not_followed();
    void stalled_server_fails_at_the_time_out_data();
    void stalled_server_fails_at_the_time_out();
    void connection_refused();
    void self_signed_certificate_is_refused();
    void oversized_reply_fails();
    void parse_object_data();
    void parse_object();
};

void TstHttpClient::loopback_hosts_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("loopback");
    QTest::newRow("localhost") << "localhost" << true;
    QTest::newRow("localhost upper case") << "LocalHost" << true;
    QTest::newRow("localhost with root dot") << "localhost." << true;
    QTest::newRow("127.0.0.1") << "127.0.0.1" << true;
    QTest::newRow("elsewhere in 127/8") << "127.45.6.7" << true;
    QTest::newRow("::1 in brackets") << "[::1]" << true;
    QTest::newRow("::1 written out") << "[0:0:0:0:0:0:0:1]" << true;
    QTest::newRow("just past 127/8") << "128.0.0.1" << false;
    QTest::newRow("private address") << "192.168.0.10" << false;
    QTest::newRow("name") << "example.com" << false;
    QTest::newRow("localhost as a label") << "localhost.example.com" << false;
    QTest::newRow("loopback digits as a label") << "127.0.0.1.example.com" << false;
    QTest::newRow("other IPv6") << "[::2]" << false;
    // Expected to be false although it embeds a loopback address. This is the stricter answer: a
    // secret is held back and not sent.
    QTest::newRow("IPv4-mapped") << "[::ffff:127.0.0.1]" << false;
    QTest::newRow("empty") << "" << false;
}

void TstHttpClient::loopback_hosts() {
    QFETCH(QString, host);
    QFETCH(bool, loopback);
    QCOMPARE(http_client::is_loopback_host(host), loopback);
}

// The two messages tell the outcomes apart: `refused` means the request was stopped by the rule
// for secrets, `not_reached` means it passed the rule and failed at connecting.
void TstHttpClient::secret_over_plain_http_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("failure");
    const QString refused =
        QStringLiteral("보안을 위해 로그인 정보는 암호화되지 않은 http:// 주소로 보내지 않습니다. "
                       "서버 주소를 https://로 시작하도록 바꿔주세요.");
    const QString not_reached =
        QStringLiteral("서버에 연결할 수 없습니다. 서버 주소와 서버가 실행 중인지 확인해주세요.");
    const QString port = QString::number(closed_port());
    QTest::newRow("http to a name") << "http://example.com/api" << refused;
    QTest::newRow("scheme and host in upper case") << "HTTP://EXAMPLE.COM/api" << refused;
    // A missing scheme must not slip past the rule: the address is read as http, and the host is
    // not loopback.
    QTest::newRow("no scheme reads as http") << "example.com/api" << refused;
    QTest::newRow("loopback digits as a label") << "http://127.0.0.1.example.com/" << refused;
    QTest::newRow("user info before the host") << "http://127.0.0.1@example.com/" << refused;
    // These pass the check and go on to the network, where nothing listens.
    QTest::newRow("127.0.0.1") << "http://127.0.0.1:" + port + "/api" << not_reached;
    QTest::newRow("localhost") << "http://localhost:" + port + "/api" << not_reached;
    QTest::newRow("::1") << "http://[::1]:" + port + "/api" << not_reached;
}

void TstHttpClient::secret_over_plain_http() {
    QFETCH(QString, url);
    QFETCH(QString, failure);
    Request request = get(url);
    request.headers.emplace_back("Authorization", "Bearer secret-token");
    request.carries_secret = true;
    const QString message = failure_of(request);
    QCOMPARE(message, failure);
    // The message is meant for the user's eyes, so the token must not appear in it.
    QVERIFY(!message.contains("secret-token"));
}

// An address needs a host and http or https. "example.com/api" without a scheme is accepted as
// http, whereas "/api/status" names no host and is refused.
void TstHttpClient::bad_addresses_data() {
    QTest::addColumn<QString>("url");
    QTest::newRow("empty") << "";
    QTest::newRow("blank") << "   ";
    QTest::newRow("path only") << "/api/status";
    QTest::newRow("scheme only") << "http://";
    QTest::newRow("ftp") << "ftp://127.0.0.1/api";
    QTest::newRow("file") << "file:///etc/passwd";
}

void TstHttpClient::bad_addresses() {
    QFETCH(QString, url);
    QCOMPARE(failure_of(get(url)),
             QStringLiteral(
                 "서버 주소가 올바르지 않습니다. http:// 또는 https://로 시작하는 주소를 입력해주세요."));
}

void TstHttpClient::json_post_is_sent_as_given() {
    Server server;
    // 201 instead of 200 shows that the status is passed on as received.
    server.set_reply("POST", "/echo", {201, R"({"ok":true})"});
    Request request;
    request.method = Method::Post;
    request.url = server.url() + "/echo";
    // Non-ASCII text, a quote, a backslash and an empty string are the values where wrong escaping
    // or dropping would show.
    request.json_body = Json{{"email", "김@example.com"}, {"password", "p\"w\\ 1"}, {"name", ""}};
    const http_client::Reply reply = http_client::send(request);

    QCOMPARE(reply.status, 201L);
    QCOMPARE(reply.body, QByteArray(R"({"ok":true})"));
    const auto requests = server.requests();
    QCOMPARE(requests.size(), size_t(1));
    const auto& got = requests.front();
    QCOMPARE(got.method, QByteArray("POST"));
    QCOMPARE(got.header("Content-Type"), QByteArray("application/json"));
    QVERIFY(!got.has_header("Authorization"));
    // With an Expect header the client would wait for an interim answer before sending the body.
    QVERIFY(!got.has_header("Expect"));
    QVERIFY(!got.has_header("Cookie"));
    const std::optional<Json> body = json_util::parse(got.body);
    QVERIFY(body);
    QCOMPARE(*body, *request.json_body);
    QVERIFY(got.body.contains("김")); // UTF-8 as itself
}

void TstHttpClient::get_sends_only_its_headers() {
    Server server;
    server.set_reply("GET", "/me", {200, "{}"});
    Request request = get(server.url() + "/me");
    request.headers.emplace_back("Authorization", "Bearer abc");
    http_client::send(request);
    const auto got = server.requests().at(0);
    QCOMPARE(got.method, QByteArray("GET"));
    QCOMPARE(got.header("Authorization"), QByteArray("Bearer abc"));
    // Without a body there is nothing for a Content-Type to describe.
    QVERIFY(!got.has_header("Content-Type"));
    QVERIFY(!got.has_header("Cookie"));
    QVERIFY(got.body.isEmpty());
}

// HTTP error statuses are not exceptions: a 404 or 503 comes back with its body, and the caller
// decides what it means.
void TstHttpClient::any_final_status_is_a_reply_data() {
    QTest::addColumn<int>("status");
    for (int status : {200, 204, 400, 401, 403, 404, 429, 500, 503})
        QTest::addRow("%d", status) << status;
}

void TstHttpClient::any_final_status_is_a_reply() {
    QFETCH(int, status);
    Server server;
    // A 204 answer has no body by definition. The others carry their own number, such as "body
    // 404", so a body lost on an error status would be noticed.
    server.set_fallback({status, status == 204 ? "" : "body " + QByteArray::number(status), "text/plain"});
    const http_client::Reply reply = http_client::send(get(server.url() + "/x"));
    QCOMPARE(reply.status, long(status));
    QCOMPARE(reply.body, status == 204 ? QByteArray() : "body " + QByteArray::number(status));
}

void TstHttpClient::redirect_is_not_followed() {
    Server server;
    Server::Reply moved{301, R"({"moved":true})"};
    moved.headers = {{"Location", server.url().toUtf8() + "/new"}};
    server.set_reply("POST", "/old", moved);
    // Following the redirect would send the password on to an address chosen by the server. It
    // would also succeed here, giving status 200 and two requests, so the checks below would catch
    // it.
    server.set_reply("POST", "/new", {200, R"({"token":"t"})"});
    Request request;
    request.method = Method::Post;
    request.url = server.url() + "/old";
    request.json_body = Json{{"password", "pw"}};
    const http_client::Reply reply = http_client::send(request);
    QCOMPARE(reply.status, 301L);
    QCOMPARE(server.request_count(), size_t(1));
    QVERIFY(http_client::status_error(reply.status).contains("301"));
}

void TstHttpClient::stalled_server_fails_at_the_time_out_data() {
    QTest::addColumn<Server::Behaviour>("behaviour");
    QTest::addColumn<int>("timeout_sec");
    QTest::newRow("never answers") << Server::Behaviour::NeverAnswer << 1;
    QTest::newRow("trickles the body") << Server::Behaviour::Trickle << 2;
}

// The limit covers the whole request and not each wait for data: a server that keeps trickling
// bytes must not extend it.
void TstHttpClient::stalled_server_fails_at_the_time_out() {
    QFETCH(Server::Behaviour, behaviour);
    QFETCH(int, timeout_sec);
    Server server;
    server.set_fallback({200, {}, "application/json", behaviour});
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(
        failure_of(get(server.url() + "/api/status", timeout_sec)),
        QStringLiteral("서버 응답 시간(%1초)이 초과되었습니다. 잠시 후 다시 시도해주세요.").arg(timeout_sec));
    const qint64 elapsed = clock.elapsed();
    // The 100 ms allow for timer rounding. With a limit of 2 s the test passes from 1900 ms to
    // 5999 ms.
    QVERIFY2(elapsed >= timeout_sec * 1000 - 100, qPrintable(QString::number(elapsed)));
    // Generous on a loaded machine, yet far below what a per-wait time-out would allow a trickle.
    QVERIFY2(elapsed < timeout_sec * 1000 + 4000, qPrintable(QString::number(elapsed)));
}

void TstHttpClient::connection_refused() {
    QCOMPARE(failure_of(get(QStringLiteral("http://127.0.0.1:%1/api/status").arg(closed_port()))),
             QStringLiteral("서버에 연결할 수 없습니다. 서버 주소와 서버가 실행 중인지 확인해주세요."));
}

void TstHttpClient::self_signed_certificate_is_refused() {
    if (!Server::tls_supported())
        QSKIP("the test server cannot serve TLS in this build (no OpenSSL in the Windows SDK)");
    Server server(Server::Mode::SelfSignedTls);
    QVERIFY(server.url().startsWith("https://127.0.0.1:"));
    QCOMPARE(failure_of(get(server.url() + "/api/status")),
             QStringLiteral("서버의 보안 인증서를 확인할 수 없어 연결을 중단했습니다."));
    // The connection is dropped during the TLS handshake, before any part of the request is sent.
    QCOMPARE(server.request_count(), size_t(0));

    // The server itself works: a client that skips verification gets through.
    QCOMPARE(server.get_without_verification("/api/status"), 404);
    QCOMPARE(server.request_count(), size_t(1));
}

void TstHttpClient::oversized_reply_fails() {
    Server server;
    // 17,825,792 spaces and then "{}" would still be valid JSON, so size is the only reason to
    // refuse it.
    server.set_fallback({200, QByteArray(17 * 1024 * 1024, ' ') + "{}", "application/json"});
    QCOMPARE(failure_of(get(server.url() + "/big")), QStringLiteral("서버 응답이 너무 큽니다."));
}

void TstHttpClient::parse_object_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("failure");
    const QString not_json = QStringLiteral("서버 응답을 읽을 수 없습니다 (JSON 형식이 아닙니다).");
    const QString not_object = QStringLiteral("서버 응답의 형식이 올바르지 않습니다 (JSON 객체가 아닙니다).");
    // A null QString as the failure means that the body must parse.
    QTest::newRow("object") << QByteArray(R"( {"a": [1, {"b": null}]} )") << QString();
    QTest::newRow("empty object") << QByteArray("{}") << QString();
    QTest::newRow("empty body") << QByteArray() << not_json;
    QTest::newRow("html page") << QByteArray("<html><body>502 Bad Gateway</body></html>") << not_json;
    QTest::newRow("truncated") << QByteArray(R"({"a": )") << not_json;
    QTest::newRow("two documents") << QByteArray("{} {}") << not_json;
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte.
    QTest::newRow("invalid utf-8") << QByteArray("{\"a\": \"\xC3\x28\"}") << not_json;
    QTest::newRow("array") << QByteArray("[{}]") << not_object;
    // The text inside the quotes looks like an object, but the JSON value is a string.
    QTest::newRow("string") << QByteArray(R"("{}")") << not_object;
    QTest::newRow("number") << QByteArray("42") << not_object;
    QTest::newRow("null") << QByteArray("null") << not_object;
}

void TstHttpClient::parse_object() {
    QFETCH(QByteArray, body);
    QFETCH(QString, failure);
    try {
        const Json value = http_client::parse_object(body);
        // Reached only when nothing was thrown, so a row that names a failure fails here.
        // Conversely, an exception in a success row fails below, where the expected message is
        // empty.
        QVERIFY2(failure.isEmpty(), "expected a failure");
        QVERIFY(value.is_object());
        QCOMPARE(value, Json::parse(body.toStdString()));
    } catch (const UserError& e) {
        QCOMPARE(user_message(e), failure);
    }
}

QTEST_GUILESS_MAIN(TstHttpClient)
#include "tst_http_client.moc"
