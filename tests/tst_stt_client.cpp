/*
 * Checks the stt_client functions against a local TestHttpServer, comparing both what goes over
 * the wire and what the caller gets back. Most tests pick an Exchange value; `run` turns it into
 * one client call and folds the answer or the thrown error into a Result, while `path_of` gives
 * the path the server should see and `name_of` the label of the data row. The `_data` functions
 * hold the expected outcomes as tables, and the test of the same name fetches those columns by
 * name. Each test function that needs a server builds its own, so request counts start at zero for
 * each row and no reply carries over from another.
 */
#include "errors.h"
#include "http_client.h"
#include "stt_client.h"
#include "test_http_server.h"
#include "test_wav.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QtTest>
#include <set>
#include <thread>

using Server = TestHttpServer;

namespace {

// The client calls a data row can ask for. `run`, `path_of` and `name_of` each switch over these
// values without a default, so a new one has to be added to all three: otherwise `run` would
// return an empty Result that looks like success.
enum class Exchange { Transcribe, UserInfo, Login, Logout, Register, Status };

// Holds non-ASCII letters, so the header comparison in `wire_form` also pins the encoding: the
// bytes after "Bearer " must be the UTF-8 form of the token.
const QString TOKEN = QStringLiteral("tok-3f9a-비밀");
const QString EMAIL = QStringLiteral("user@example.com");
// The quotation marks, spaces and Korean letters make a JSON body built without proper escaping
// fail to parse or compare unequal.
const QString PASSWORD = QStringLiteral("pw \"초록\" 77");
const QString NAME = QStringLiteral("홍길동");

// A 16 kHz mono 16-bit WAV file whose samples also hold CR, LF, NUL and "--" runs, so a multipart
// encoder that touched the bytes would show.
QByteArray make_wav(int samples) {
    // Two bytes per 16-bit sample, so 16 samples give 32 bytes of PCM data and 16000 give 32000.
    QByteArray pcm(samples * 2, '\0');
    // The `i / 7` term keeps the pattern from simply repeating after 256 bytes, so a lost or
    // shifted block would not compare equal by chance. Byte 7, for instance, is (917 + 1) & 0xFF =
    // 150.
    for (int i = 0; i < pcm.size(); ++i)
        pcm[i] = char((i * 131 + i / 7) & 0xFF);
    // The length 8 is passed explicitly because the text has a NUL inside, where a plain C string
    // would end. Eight bytes replace eight, so the size worked out above still holds; the smallest
    // recording used here, 16 samples, has room for them.
    pcm.replace(0, 8, "\r\n--\r\n\0-", 8);
    return wav_from_pcm(pcm);
}

// What one exchange came to. `failure` tells whether it succeeded, and of the other fields only
// the one belonging to the exchange is filled; the rest keep their defaults. After a logout no
// field is filled, so an absent `failure` is the sole sign of success.
struct Result {
    // An absent value means that nothing was thrown. A present but empty string is still a
    // failure: a server that sends an empty "detail" leads to exactly that.
    std::optional<QString> failure;
    Json object;     // transcribe, fetch_user_info, login
    QString message; // register_account
    stt_client::ServiceStatus status;
    bool login_rejected = false; // the failure was a stt_client::LoginRejected
};

// Makes the client call that belongs to `exchange` and turns a thrown error into text, so a test
// can compare failures like any other value. `timeout` reaches only the transcription, and `token`
// only the transcription, the current user and the logout; login, registration and status ignore
// both. Exceptions other than the two caught here leave the function.
Result run(Exchange exchange, const QString& url, const QString& token = TOKEN, int timeout = 30) {
    Result result;
    try {
        switch (exchange) {
        case Exchange::Transcribe:
            result.object = stt_client::transcribe(make_wav(16), url, "auto", "ko", "none", timeout, token);
            break;
        case Exchange::UserInfo:
            result.object = stt_client::fetch_user_info(url, token);
            break;
        case Exchange::Login:
            result.object = stt_client::login(url, EMAIL, PASSWORD);
            break;
        case Exchange::Logout:
            stt_client::logout(url, token);
            break;
        case Exchange::Register:
            result.message = stt_client::register_account(url, EMAIL, PASSWORD, NAME).message;
            break;
        case Exchange::Status:
            result.status = stt_client::check_status(url);
            break;
        }
    } catch (const stt_client::LoginRejected& e) {
        // This handler has to stand before the one for UserError. Handlers are tried in order, so
        // a more general one placed first would take the exception and `login_rejected` would stay
        // false.
        result.failure = user_message(e);
        result.login_rejected = true;
    } catch (const UserError& e) {
        result.failure = user_message(e);
    }
    return result;
}

// Serves two purposes: the address under which a test registers a reply and the path it expects in
// the recorded request. The paths are written out here rather than taken from the client, so a
// changed path in the client shows up as a failure. The empty return is reached only for a value
// outside the enumeration.
QByteArray path_of(Exchange exchange) {
    switch (exchange) {
    case Exchange::Transcribe:
        return "/api/transcribe";
    case Exchange::UserInfo:
        return "/api/auth/me";
    case Exchange::Login:
        return "/api/auth/login";
    case Exchange::Logout:
        return "/api/auth/logout";
    case Exchange::Register:
        return "/api/auth/register";
    case Exchange::Status:
        return "/api/status";
    }
    return {};
}

// Returns a plain C string because `QTest::addRow` formats row names in the manner of printf, with
// `%s`.
const char* name_of(Exchange exchange) {
    switch (exchange) {
    case Exchange::Transcribe:
        return "transcription";
    case Exchange::UserInfo:
        return "current user";
    case Exchange::Login:
        return "login";
    case Exchange::Logout:
        return "logout";
    case Exchange::Register:
        return "registration";
    case Exchange::Status:
        return "status";
    }
    return "";
}

// A status answer with all the fields the status check asks for. Tests that look only at the
// request use it as the reply to any exchange: it is a JSON object, which is enough for the others
// to succeed.
const QByteArray FULL_STATUS =
    R"({"engines": {"vosk": {"available": true}, "whisper": {"model": "small"}}, "refiners": ["mirell", "deepseek"]})";

// Finds a local port on which nothing listens, for the refused connection. Listening without a
// port number lets the system choose a free one; closing the socket then leaves that number
// unserved. Port 9 is the fallback if listening fails.
int closed_port() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost))
        return 9;
    // Read before `close`, since a QTcpServer that is not listening reports port 0.
    const int port = probe.serverPort();
    probe.close();
    return port;
}

} // namespace

// Lets Exchange be a column type for `addColumn` and `QFETCH`. The macro specialises a Qt template
// and so has to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Exchange)

class TstSttClient : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs the private slots in the order of declaration and takes a slot named like a
    // test plus `_data` as its table, so the two names have to be changed together. A test without
    // a table runs once.
    void addresses_data();
    void addresses();
    void wire_form_data();
    void wire_form();
    void trailing_slashes_give_the_same_request_data();
    void trailing_slashes_give_the_same_request();
    void transcription_form_is_exact();
    void status_and_body_decide_the_outcome_data();
    void status_and_body_decide_the_outcome();
    void registration_tells_whether_to_verify_data();
    void registration_tells_whether_to_verify();
    void status_check_data();
    void status_check();
    void transport_failures_data();
    void transport_failures();
    void plain_http_to_another_host_sends_no_secret_data();
    void plain_http_to_another_host_sends_no_secret();
    void unanswered_exchange_fails_at_its_time_out_data();
    void unanswered_exchange_fails_at_its_time_out();
    void calls_run_side_by_side();
    void recordings_that_need_whisper_data();
    void recordings_that_need_whisper();
};

// Sets two rules side by side: `api_url` drops the slashes at the end of the server address before
// it adds the path, while `pricing_url` appends to the address as it stands.
void TstSttClient::addresses_data() {
    QTest::addColumn<QString>("server_url");
    QTest::addColumn<QString>("api");
    QTest::addColumn<QString>("pricing");
    QTest::newRow("plain") << "https://stt.example"
                           << "https://stt.example/api/auth/me"
                           << "https://stt.example/pricing.html";
    // The API address loses the slash and ends up with one, whereas the pricing address keeps it
    // and shows two.
    QTest::newRow("one slash") << "https://stt.example/"
                               << "https://stt.example/api/auth/me"
                               << "https://stt.example//pricing.html";
    QTest::newRow("three slashes") << "https://stt.example///"
                                   << "https://stt.example/api/auth/me"
                                   << "https://stt.example////pricing.html";
    QTest::newRow("with path and port") << "http://127.0.0.1:8790/stt/"
                                        << "http://127.0.0.1:8790/stt/api/auth/me"
                                        << "http://127.0.0.1:8790/stt//pricing.html";
    // Only slashes at the very end are dropped. Here the last character is a space, so the slash
    // before it stays and the space ends up in the middle of the address.
    QTest::newRow("white space is kept") << " https://stt.example/ "
                                         << " https://stt.example/ /api/auth/me"
                                         << " https://stt.example/ /pricing.html";
    // An empty address yields the bare path, not an error.
    QTest::newRow("empty") << ""
                           << "/api/auth/me"
                           << "/pricing.html";
}

void TstSttClient::addresses() {
    QFETCH(QString, server_url);
    QFETCH(QString, api);
    QFETCH(QString, pricing);
    QCOMPARE(stt_client::api_url(server_url, "/api/auth/me"), api);
    QCOMPARE(stt_client::pricing_url(server_url), pricing);
}

// One row for each form a request can take, with the headers and body it must have. For
// Authorization and the JSON body, null and empty differ: null says that the thing must be absent.
void TstSttClient::wire_form_data() {
    QTest::addColumn<Exchange>("exchange");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("authorization"); // null: no header at all
    QTest::addColumn<QByteArray>("content_type");  // prefix
    QTest::addColumn<QByteArray>("json_body");     // null: no JSON body
    // Built from the UTF-8 bytes, as the expected value is compared with the raw header.
    const QByteArray bearer = "Bearer " + TOKEN.toUtf8();
    QTest::newRow("login")
        << Exchange::Login << TOKEN << QByteArray("POST") << QByteArray() << QByteArray("application/json")
        << QByteArray::fromStdString(
               Json{{"email", EMAIL.toStdString()}, {"password", PASSWORD.toStdString()}}.dump());
    QTest::newRow("registration") << Exchange::Register << TOKEN << QByteArray("POST") << QByteArray()
                                  << QByteArray("application/json")
                                  << QByteArray::fromStdString(Json{
                                         {"email", EMAIL.toStdString()},
                                         {"password", PASSWORD.toStdString()},
                                         {"name",
                                          NAME.toStdString()}}.dump());
    QTest::newRow("current user") << Exchange::UserInfo << TOKEN << QByteArray("GET") << bearer
                                  << QByteArray() << QByteArray();
    QTest::newRow("logout") << Exchange::Logout << TOKEN << QByteArray("POST") << bearer << QByteArray()
                            << QByteArray();
    // Asking for the current user sends the header even with an empty token. The expected value
    // has no space after "Bearer" because the test trims what it received.
    QTest::newRow("current user, empty token") << Exchange::UserInfo << QString() << QByteArray("GET")
                                               << QByteArray("Bearer") << QByteArray() << QByteArray();
    // The boundary is chosen by the client, so only the part before it is given. A null JSON body
    // makes the test ask for an empty `body` here too; the form itself is checked through `parts`
    // in `transcription_form_is_exact`.
    QTest::newRow("transcription with token") << Exchange::Transcribe << TOKEN << QByteArray("POST") << bearer
                                              << QByteArray("multipart/form-data; boundary=") << QByteArray();
    // In contrast to the current user, a transcription without a token leaves the header out
    // altogether.
    QTest::newRow("transcription, empty token")
        << Exchange::Transcribe << QString() << QByteArray("POST") << QByteArray()
        << QByteArray("multipart/form-data; boundary=") << QByteArray();
    // The token in this row never reaches the client, because `check_status` takes only the
    // address. The row pins that no Authorization header appears.
    QTest::newRow("status") << Exchange::Status << TOKEN << QByteArray("GET") << QByteArray() << QByteArray()
                            << QByteArray();
}

void TstSttClient::wire_form() {
    QFETCH(Exchange, exchange);
    QFETCH(QString, token);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, authorization);
    QFETCH(QByteArray, content_type);
    QFETCH(QByteArray, json_body);
    Server server;
    server.set_fallback({200, FULL_STATUS});
    const Result result = run(exchange, server.url(), token);
    QVERIFY2(!result.failure, qPrintable(result.failure.value_or("")));

    const auto requests = server.requests();
    // Exactly one request: a client that repeated a call or asked for something else first would
    // fail here.
    QCOMPARE(requests.size(), size_t(1));
    const auto& got = requests.front();
    QCOMPARE(got.method, method);
    QCOMPARE(got.path, path_of(exchange));
    // Presence is compared separately, because the comparison of values below treats a null and an
    // empty byte array as equal and could not tell a missing header from an empty one.
    QCOMPARE(got.has_header("Authorization"), !authorization.isNull());
    QCOMPARE(got.header("Authorization").trimmed(), authorization);
    // An empty prefix matches any value, so for rows without a content type this line proves
    // nothing; the next check, on the header's presence, covers them.
    QVERIFY2(got.header("Content-Type").startsWith(content_type), got.header("Content-Type").constData());
    QCOMPARE(got.has_header("Content-Type"), !content_type.isEmpty());
    // JSON bodies are compared after parsing, so the order of the keys and the way letters are
    // escaped do not matter.
    if (json_body.isNull())
        QVERIFY(got.body.isEmpty());
    else
        QCOMPARE(json_util::parse(got.body), json_util::parse(json_body));
}

// Five exchanges with three endings each, and one more row for the status check. The row without a
// suffix is the base case that the other two must match.
void TstSttClient::trailing_slashes_give_the_same_request_data() {
    QTest::addColumn<Exchange>("exchange");
    QTest::addColumn<QString>("suffix");
    for (Exchange exchange :
         {Exchange::Transcribe, Exchange::UserInfo, Exchange::Login, Exchange::Register, Exchange::Status}) {
        for (const char* suffix : {"", "/", "///"})
            QTest::addRow("%s, \"%s\"", name_of(exchange), suffix) << exchange << QString(suffix);
    }
    // The status check reads a form field: surrounding white space goes too.
    QTest::newRow("status, white space around") << Exchange::Status << QString("//  \t");
}

void TstSttClient::trailing_slashes_give_the_same_request() {
    QFETCH(Exchange, exchange);
    QFETCH(QString, suffix);
    Server server;
    server.set_fallback({200, FULL_STATUS});
    // Only the row whose suffix holds a space also gets two spaces in front, so the status check
    // has to trim both ends. It must then still drop the two slashes that the trimming uncovers.
    const QString base =
        exchange == Exchange::Status && suffix.contains(' ') ? "  " + server.url() : server.url();
    const Result result = run(exchange, base + suffix);
    QVERIFY2(!result.failure, qPrintable(result.failure.value_or("")));
    QCOMPARE(server.requests().at(0).path, path_of(exchange));
}

// Pins the multipart form part by part: names, order, file name, content types and contents.
void TstSttClient::transcription_form_is_exact() {
    Server server;
    // Registered for this method and path alone, so the result compared below can only come from a
    // request that hit both.
    server.set_reply("POST", "/api/transcribe", {200, R"({"original_text": "안녕하세요", "used_count": 3})"});
    const QByteArray wav = make_wav(16000); // one second
    const Json result = stt_client::transcribe(wav, server.url(), "whisper", "ja", "값 그대로 ", 30, TOKEN);
    QCOMPARE(result, Json::parse(R"({"original_text": "안녕하세요", "used_count": 3})"));

    const auto parts = server.requests().at(0).parts;
    QCOMPARE(parts.size(), size_t(4));
    QCOMPARE(parts[0].name, QByteArray("audio"));
    QCOMPARE(parts[0].file_name, QByteArray("recording.wav"));
    QCOMPARE(parts[0].content_type, QByteArray("audio/wav"));
    // The size is compared first because a mismatch then prints two numbers; the contents go
    // through QVERIFY, which does not print the 32000 bytes of samples on failure.
    QCOMPARE(parts[0].data.size(), wav.size());
    QVERIFY(parts[0].data == wav);
    // The refiner ends in a space and has Korean letters, so trimming or a wrong encoding would
    // change it.
    const std::vector<std::pair<QByteArray, QString>> fields = {
        {"engine", "whisper"}, {"language", "ja"}, {"refiner", "값 그대로 "}};
    // Part 0 is the recording, hence the offset of one. The text fields must carry neither a file
    // name nor a content type.
    for (size_t i = 0; i < fields.size(); ++i) {
        QCOMPARE(parts[i + 1].name, fields[i].first);
        QCOMPARE(QString::fromUtf8(parts[i + 1].data), fields[i].second);
        QVERIFY(parts[i + 1].file_name.isEmpty());
        QVERIFY(parts[i + 1].content_type.isEmpty());
    }
}

// Every exchange that returns a record, against each status with each kind of body. The expected
// outcome follows the protocol's rules for that exchange.
void TstSttClient::status_and_body_decide_the_outcome_data() {
    // The grid has 4 exchanges, 6 statuses and 5 bodies, which makes 120 rows, and the expected
    // text is worked out again here from the rules. Special cases follow after the loops.
    QTest::addColumn<Exchange>("exchange");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    // Null and empty differ here: a null text expects success, an empty one expects a failure
    // whose text is empty.
    QTest::addColumn<QString>("failure"); // null: success
    QTest::addColumn<QString>("message"); // registration's message on success

    const std::vector<std::pair<const char*, QByteArray>> bodies = {
        {"detail", R"({"detail": "서버가 보낸 사유"})"},
        {"empty detail", R"({"detail": ""})"},
        {"no detail", R"({"message": "확인 메일을 보냈습니다", "token": "t", "user": {}})"},
        {"not JSON", "<html><body>Bad Gateway</body></html>"},
        {"JSON array", R"([{"detail": "x"}])"},
    };
    const QString not_json = QStringLiteral("서버 응답을 읽을 수 없습니다 (JSON 형식이 아닙니다).");
    const QString not_object = QStringLiteral("서버 응답의 형식이 올바르지 않습니다 (JSON 객체가 아닙니다).");
    // The text for a refusal that may quote the server. An empty detail is passed on as an empty
    // but not null string, so it does not fall back and still counts as a failure; the other kinds
    // of body give `fallback`.
    const auto detail_or = [](const char* kind, const QString& fallback) {
        const QByteArray k(kind);
        return k == "detail"         ? QStringLiteral("서버가 보낸 사유")
               : k == "empty detail" ? QString("")
                                     : fallback;
    };

    for (Exchange exchange :
         {Exchange::Transcribe, Exchange::UserInfo, Exchange::Login, Exchange::Register}) {
        for (int status : {200, 400, 401, 403, 429, 500}) {
            for (const auto& [kind, body] : bodies) {
                const QByteArray k(kind);
                // Null when the body is a JSON object, otherwise the complaint about it. Whether
                // it is reported, and before or after the status is looked at, depends on the
                // exchange.
                const QString body_error = k == "not JSON"     ? not_json
                                           : k == "JSON array" ? not_object
                                                               : QString();
                QString failure;
                QString message;
                // With status 200 these three succeed if the body is a JSON object, whatever it
                // holds. Even an object with "detail" is no failure.
                if (status == 200 && exchange != Exchange::Register) {
                    failure = body_error;
                } else if (exchange == Exchange::Transcribe) {
                    // Only 403 and 429 look at the body: an unreadable one is reported first, then
                    // the server's detail, then the stock text. So 403 with the HTML page gives
                    // `not_json`, and with "no detail" the sentence about the plan. For 401, 400
                    // and 500 the body makes no difference.
                    if (status == 401)
                        failure = QStringLiteral("로그인이 필요합니다. 설정에서 로그인해주세요.");
                    else if (status == 403)
                        failure =
                            !body_error.isNull()
                                ? body_error
                                : detail_or(kind,
                                            QStringLiteral("이 기능은 현재 플랜에서 사용할 수 없습니다."));
                    else if (status == 429)
                        failure = !body_error.isNull()
                                      ? body_error
                                      : detail_or(kind, QStringLiteral("이번 달 사용 횟수를 초과했습니다."));
                    else
                        failure = http_client::status_error(status);
                } else if (exchange == Exchange::UserInfo) {
                    // One fixed text for the five refusing statuses. What sets 401 apart is the
                    // `login_rejected` flag, which the test checks separately.
                    failure = QStringLiteral("인증 실패");
                } else if (exchange == Exchange::Login) {
                    // Only 429 quotes the server. An unreadable body is not reported here, so 429
                    // with the HTML page gives the stock text, where a transcription would
                    // complain about the JSON.
                    failure =
                        status == 401 ? QStringLiteral("이메일 또는 비밀번호가 올바르지 않습니다.")
                        : status == 403 ? QStringLiteral("이메일 인증이 필요합니다. 메일함을 확인해주세요.")
                        : status == 429
                            ? detail_or(kind, QStringLiteral("로그인 시도가 너무 많습니다. 잠시 후 다시 "
                                                             "시도해주세요."))
                            : http_client::status_error(status);
                } else if (!body_error.isNull()) { // registration reads the body first
                    // Applies to each status in the grid, so a 500 with an HTML page is reported
                    // as unreadable JSON and not by its number.
                    failure = body_error;
                } else if (status == 200) {
                    // Only the "no detail" body has a message to pass on; with the two detail
                    // bodies and status 200 the default text steps in.
                    message = k == "no detail" ? QStringLiteral("확인 메일을 보냈습니다")
                                               : QStringLiteral("가입 완료");
                } else {
                    // The "message" in the "no detail" body is not used for a refusal, so that row
                    // expects the stock text.
                    failure = detail_or(kind, QStringLiteral("가입 실패"));
                }
                QTest::addRow("%s, %d, %s", name_of(exchange), status, kind)
                    << exchange << status << body << failure << message;
            }
        }
    }
    // Cases beyond the grid.
    QTest::newRow("transcription, 403, detail not a string")
        << Exchange::Transcribe << 403 << QByteArray(R"({"detail": {"code": 7}})")
        << QStringLiteral("이 기능은 현재 플랜에서 사용할 수 없습니다.") << QString();
    // A null or non-string detail counts as none and leads to the stock text, unlike an empty
    // string, which is passed on.
    QTest::newRow("transcription, 429, null detail")
        << Exchange::Transcribe << 429 << QByteArray(R"({"detail": null})")
        << QStringLiteral("이번 달 사용 횟수를 초과했습니다.") << QString();
    // An empty body is not valid JSON, so a 200 without content is a failure and not an empty
    // result.
    QTest::newRow("transcription, 200, empty body")
        << Exchange::Transcribe << 200 << QByteArray() << not_json << QString();
    QTest::newRow("transcription, 302")
        << Exchange::Transcribe << 302 << QByteArray("{}") << http_client::status_error(302) << QString();
    // A redirect is reported by its number and not with the fixed refusal text that 400 to 500
    // give for this exchange.
    QTest::newRow("current user, 301")
        << Exchange::UserInfo << 301 << QByteArray("{}") << http_client::status_error(301) << QString();
    QTest::newRow("login, 307") << Exchange::Login << 307 << QByteArray(R"({"token": "t"})")
                                << http_client::status_error(307) << QString();
    // The server's own words are ignored for a refused login, even when they are readable.
    QTest::newRow("login, 401 with detail")
        << Exchange::Login << 401 << QByteArray(R"({"detail": "서버 문구"})")
        << QStringLiteral("이메일 또는 비밀번호가 올바르지 않습니다.") << QString();
    QTest::newRow("registration, 400, empty object")
        << Exchange::Register << 400 << QByteArray("{}") << QStringLiteral("가입 실패") << QString();
    QTest::newRow("registration, 200, empty object")
        << Exchange::Register << 200 << QByteArray("{}") << QString() << QStringLiteral("가입 완료");
    QTest::newRow("registration, 422, detail list")
        << Exchange::Register << 422 << QByteArray(R"({"detail": [{"msg": "field required"}]})")
        << QStringLiteral("가입 실패") << QString();
    // An empty message is still a string and is kept; only a missing message or one of another
    // type is replaced by the default.
    QTest::newRow("registration, 200, empty message")
        << Exchange::Register << 200 << QByteArray(R"({"message": ""})") << QString() << QString("");
    QTest::newRow("registration, 200, message not a string")
        << Exchange::Register << 200 << QByteArray(R"({"message": 1})") << QString()
        << QStringLiteral("가입 완료");
    // The exception to reading the body first: a redirect is reported by its number although the
    // body is a readable object with a message.
    QTest::newRow("registration, 301") << Exchange::Register << 301 << QByteArray(R"({"message": "ok"})")
                                       << http_client::status_error(301) << QString();
}

void TstSttClient::status_and_body_decide_the_outcome() {
    QFETCH(Exchange, exchange);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, failure);
    QFETCH(QString, message);
    Server server;
    // The reply is tied to the one method and path this exchange should use; the current user is
    // the only one of the four asked for with GET.
    server.set_reply(exchange == Exchange::UserInfo ? "GET" : "POST", path_of(exchange), {status, body});
    const Result result = run(exchange, server.url());
    // Holds for failures too: a refused call must not be repeated.
    QCOMPARE(server.request_count(), size_t(1));
    // Only this answer may cost the user a stored login; the text stays the same as for other refusals.
    QCOMPARE(result.login_rejected, exchange == Exchange::UserInfo && status == 401);

    // Tests for null and not for empty, since rows with an empty detail expect a failure with
    // empty text.
    if (failure.isNull()) {
        QVERIFY2(!result.failure, qPrintable(result.failure.value_or("")));
        if (exchange == Exchange::Register)
            QCOMPARE(result.message, message);
        else
            QCOMPARE(result.object, Json::parse(body.toStdString()));
    } else {
        QVERIFY2(result.failure, "expected a failure");
        QCOMPARE(*result.failure, failure);
        // The expected text comes from the same `status_error` the client may use, so equality
        // alone would not notice if the number were missing from it.
        if (status >= 300 && failure == http_client::status_error(status))
            QVERIFY(failure.contains(QString::number(status)));
        // Error texts are shown to the user, so neither the token nor the password may turn up in
        // them.
        QVERIFY(!result.failure->contains(TOKEN));
        QVERIFY(!result.failure->contains(PASSWORD));
    }
}

// Verification counts as required unless the service sends a plain JSON false. A missing field or
// a string such as "no" leaves it required.
void TstSttClient::registration_tells_whether_to_verify_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("required");
    QTest::newRow("not said") << QByteArray(R"({"message": "ok"})") << true;
    QTest::newRow("required") << QByteArray(R"({"verification_required": true})") << true;
    QTest::newRow("not required") << QByteArray(R"({"verification_required": false})") << false;
    QTest::newRow("not a boolean") << QByteArray(R"({"verification_required": "no"})") << true;
}

// Only a service that says so lets the program log a new account in without the mail.
void TstSttClient::registration_tells_whether_to_verify() {
    QFETCH(QByteArray, body);
    QFETCH(bool, required);
    Server server;
    // Status 201 has to be accepted as success here, besides the 200 used in the grid above.
    server.set_reply("POST", "/api/auth/register", {201, body});
    QCOMPARE(stt_client::register_account(server.url(), EMAIL, PASSWORD, NAME).verification_required,
             required);
}

// The status check goes by the body and not by the HTTP status. In rows that expect a failure, the
// last three columns are mere fillers that the test does not compare.
void TstSttClient::status_check_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<bool>("vosk");
    QTest::addColumn<QString>("model");
    QTest::addColumn<QStringList>("refiners");
    // The field is named by its full dotted path, such as "engines.vosk.available", so the text
    // shows at which level the answer falls short.
    const auto missing = [](const char* field) {
        return QStringLiteral("서버 상태 응답에 '%1' 항목이 없거나 형식이 올바르지 않습니다.").arg(field);
    };
    const QStringList both = {"mirell", "deepseek"};

    QTest::newRow("complete") << 200 << FULL_STATUS << QString() << true << "small" << both;
    // A complete body is accepted even with status 500 or 404, in contrast to the other exchanges,
    // which treat these as failures.
    QTest::newRow("status 500 with a complete body")
        << 500 << FULL_STATUS << QString() << true << "small" << both;
    QTest::newRow("status 404 with a complete body")
        << 404 << FULL_STATUS << QString() << true << "small" << both;
    QTest::newRow("vosk off, no model, no refiners")
        << 200 << QByteArray(R"({"engines": {"vosk": {"available": false}, "whisper": {}}, "refiners": []})")
        << QString() << false << "" << QStringList();
    // A value of the wrong type counts as not available, while a missing field is an error, as the
    // row "no vosk.available" shows.
    QTest::newRow("available not a boolean")
        << 200 << QByteArray(R"({"engines": {"vosk": {"available": "yes"}, "whisper": {}}, "refiners": []})")
        << QString() << false << "" << QStringList();
    QTest::newRow("extra fields") << 200
                                  << QByteArray(
                                         R"({"version": 2, "engines": {"vosk": {"available": true, "x": 1},
                                       "whisper": {"model": "large-v3", "gpu": true}}, "refiners": ["none"]})")
                                  << QString() << true << "large-v3" << QStringList{"none"};
    QTest::newRow("no engines") << 200 << QByteArray(R"({"refiners": []})") << missing("engines") << false
                                << "" << QStringList();
    // An array passes as "engines" being there, so the complaint names the next level,
    // "engines.vosk".
    QTest::newRow("engines not an object") << 200 << QByteArray(R"({"engines": [], "refiners": []})")
                                           << missing("engines.vosk") << false << "" << QStringList();
    QTest::newRow("no vosk") << 200 << QByteArray(R"({"engines": {"whisper": {}}, "refiners": []})")
                             << missing("engines.vosk") << false << "" << QStringList();
    QTest::newRow("no vosk.available")
        << 200 << QByteArray(R"({"engines": {"vosk": {}, "whisper": {}}, "refiners": []})")
        << missing("engines.vosk.available") << false << "" << QStringList();
    QTest::newRow("no whisper") << 200
                                << QByteArray(R"({"engines": {"vosk": {"available": true}}, "refiners": []})")
                                << missing("engines.whisper") << false << "" << QStringList();
    QTest::newRow("no refiners") << 200
                                 << QByteArray(R"({"engines": {"vosk": {"available": true}, "whisper": {}}})")
                                 << missing("refiners") << false << "" << QStringList();
    QTest::newRow("refiners a string")
        << 200
        << QByteArray(R"({"engines": {"vosk": {"available": true}, "whisper": {}}, "refiners": "mirell"})")
        << QStringLiteral("서버 상태 응답의 'refiners' 항목이 문자열 목록이 아닙니다.") << false << ""
        << QStringList();
    // One element that is not a string makes the whole list invalid; the valid entries are not
    // kept.
    QTest::newRow("refiners with a number")
        << 200
        << QByteArray(R"({"engines": {"vosk": {"available": true}, "whisper": {}}, "refiners": ["a", 1]})")
        << QStringLiteral("서버 상태 응답의 'refiners' 항목이 문자열 목록이 아닙니다.") << false << ""
        << QStringList();
    // The status number does not appear in the text: as the body decides, the complaint is about
    // its format.
    QTest::newRow("500 with an error page")
        << 500 << QByteArray("<h1>Internal Server Error</h1>")
        << QStringLiteral("서버 응답을 읽을 수 없습니다 (JSON 형식이 아닙니다).") << false << ""
        << QStringList();
    QTest::newRow("array") << 200 << QByteArray("[]")
                           << QStringLiteral("서버 응답의 형식이 올바르지 않습니다 (JSON 객체가 아닙니다).")
                           << false << "" << QStringList();
}

void TstSttClient::status_check() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, failure);
    QFETCH(bool, vosk);
    QFETCH(QString, model);
    QFETCH(QStringList, refiners);
    Server server;
    server.set_reply("GET", "/api/status", {status, body});
    const Result result = run(Exchange::Status, server.url());
    if (failure.isNull()) {
        QVERIFY2(!result.failure, qPrintable(result.failure.value_or("")));
        QCOMPARE(result.status.vosk_available, vosk);
        QCOMPARE(result.status.whisper_model, model);
        QCOMPARE(result.status.refiners, refiners);
    } else {
        // The substitute text makes an unexpected success readable in the output and keeps it
        // apart from a failure with empty text.
        QCOMPARE(result.failure.value_or("(no failure)"), failure);
    }
}

// Each of five exchanges meets both failures, as the connection has to fail with the same text
// whichever call is made.
void TstSttClient::transport_failures_data() {
    QTest::addColumn<Exchange>("exchange");
    QTest::addColumn<bool>("tls");
    for (Exchange exchange :
         {Exchange::Transcribe, Exchange::UserInfo, Exchange::Login, Exchange::Register, Exchange::Status}) {
        QTest::addRow("%s, connection refused", name_of(exchange)) << exchange << false;
        QTest::addRow("%s, self-signed certificate", name_of(exchange)) << exchange << true;
    }
}

void TstSttClient::transport_failures() {
    QFETCH(Exchange, exchange);
    QFETCH(bool, tls);
    if (tls) {
        // A skip, not a failure, since the limit lies in the test server and says nothing about
        // the client.
        if (!Server::tls_supported())
            QSKIP("the test server cannot serve TLS in this build (no OpenSSL in the Windows SDK)");
        Server server(Server::Mode::SelfSignedTls);
        // A good reply is ready on purpose: a client that accepted the certificate would succeed,
        // and the comparison below would then see an empty text.
        server.set_fallback({200, FULL_STATUS});
        QCOMPARE(run(exchange, server.url()).failure.value_or(""),
                 QStringLiteral("서버의 보안 인증서를 확인할 수 없어 연결을 중단했습니다."));
        // The connection must end before any request goes out, or credentials would already have
        // been sent to a server whose identity is unproven.
        QCOMPARE(server.request_count(), size_t(0));
    } else {
        const QString url = QStringLiteral("http://127.0.0.1:%1").arg(closed_port());
        const Result result = run(exchange, url);
        QCOMPARE(result.failure.value_or(""),
                 QStringLiteral("서버에 연결할 수 없습니다. 서버 주소와 서버가 실행 중인지 확인해주세요."));
        // An unreachable server says nothing about the token, so this failure must not look like a
        // rejected login.
        QVERIFY(!result.login_rejected);
    }
}

// A call is refused exactly when it would carry a password or a token. The two transcription rows
// differ only in the token and so in the outcome; the status row is let through because its token
// is never sent.
void TstSttClient::plain_http_to_another_host_sends_no_secret_data() {
    QTest::addColumn<Exchange>("exchange");
    QTest::addColumn<QString>("token");
    QTest::addColumn<bool>("refused");
    QTest::newRow("login") << Exchange::Login << TOKEN << true;
    QTest::newRow("registration") << Exchange::Register << TOKEN << true;
    QTest::newRow("current user") << Exchange::UserInfo << TOKEN << true;
    QTest::newRow("logout") << Exchange::Logout << TOKEN << true;
    QTest::newRow("transcription with token") << Exchange::Transcribe << TOKEN << true;
    QTest::newRow("transcription without token") << Exchange::Transcribe << QString() << false;
    QTest::newRow("status") << Exchange::Status << TOKEN << false;
}

void TstSttClient::plain_http_to_another_host_sends_no_secret() {
    QFETCH(Exchange, exchange);
    QFETCH(QString, token);
    QFETCH(bool, refused);
    // Only inside the private network namespace the test runs in: there "another host" is an address
    // of the namespace itself, and nothing can leave the machine.
    const QString address = qEnvironmentVariable("ONDEL_PRIVATE_NETWORK");
    if (address.isEmpty())
        QSKIP(
            "needs the private network namespace of the test run (tests/support/scripts/in_private_network)");
    // Listening on all interfaces makes the server reachable under an address other than loopback,
    // which the client treats as another host.
    Server server(Server::Mode::AllInterfaces);
    server.set_fallback({200, FULL_STATUS});
    const Result result =
        run(exchange, QStringLiteral("http://%1:%2/").arg(address).arg(server.port()), token);
    if (refused) {
        QCOMPARE(result.failure.value_or(""),
                 QStringLiteral("보안을 위해 로그인 정보는 암호화되지 않은 http:// 주소로 보내지 않습니다. "
                                "서버 주소를 https://로 시작하도록 바꿔주세요."));
        // The error text alone would not prove that nothing leaked; the count shows that the
        // refusal came before any request was sent.
        QCOMPARE(server.request_count(), size_t(0));
    } else {
        QVERIFY2(!result.failure, qPrintable(result.failure.value_or("")));
        QCOMPARE(server.request_count(), size_t(1));
    }
}

// The transcription gets its limit from the argument passed through `run`. For the others `run`
// passes none on, so 5 and 10 seconds are the client's own limits, and changing one there means
// changing its row here. Together the rows wait about 37 seconds.
void TstSttClient::unanswered_exchange_fails_at_its_time_out_data() {
    QTest::addColumn<Exchange>("exchange");
    QTest::addColumn<int>("timeout_sec");
    QTest::newRow("transcription, its argument") << Exchange::Transcribe << 2;
    QTest::newRow("status") << Exchange::Status << 5;
    QTest::newRow("current user") << Exchange::UserInfo << 10;
    QTest::newRow("login") << Exchange::Login << 10;
    QTest::newRow("registration") << Exchange::Register << 10;
}

void TstSttClient::unanswered_exchange_fails_at_its_time_out() {
    QFETCH(Exchange, exchange);
    QFETCH(int, timeout_sec);
    Server server;
    // The server takes the request and keeps silent, so the connection succeeds and only the
    // waiting time can end the call.
    server.set_fallback({200, {}, "application/json", Server::Behaviour::NeverAnswer});
    QElapsedTimer clock;
    clock.start();
    const Result result = run(exchange, server.url(), TOKEN, timeout_sec);
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(
        result.failure.value_or(""),
        QStringLiteral("서버 응답 시간(%1초)이 초과되었습니다. 잠시 후 다시 시도해주세요.").arg(timeout_sec));
    // One request only: a second try after the time-out would double the wait and could carry out
    // the same action twice.
    QCOMPARE(server.request_count(), size_t(1));
    // Allows 100 ms for ending early and 4 seconds for a slow machine. With a limit of 2 seconds,
    // anything from 1900 up to but not including 6000 ms passes.
    QVERIFY2(elapsed >= timeout_sec * 1000 - 100, qPrintable(QString::number(elapsed)));
    QVERIFY2(elapsed < timeout_sec * 1000 + 4000, qPrintable(QString::number(elapsed)));
}

// Starts six transcriptions at once, each with its own engine name, to show that calls from
// several threads do not mix up their data.
void TstSttClient::calls_run_side_by_side() {
    Server server;
    server.set_fallback({200, R"({"original_text": "ok"})"});
    const QStringList engines = {"auto", "vosk", "whisper", "e4", "e5", "e6"};
    std::vector<std::thread> workers;
    // Sized before the threads start and never resized, with each thread writing only its own
    // element, so no lock is needed.
    std::vector<QString> failures(size_t(engines.size()));
    for (int i = 0; i < engines.size(); ++i) {
        // `i` is captured by value because the loop goes on changing it while the threads run; the
        // rest is captured by reference and outlives them, as they are joined below.
        workers.emplace_back([&, i] {
            try {
                stt_client::transcribe(make_wav(800), server.url(), engines[i], "ko", "none", 30, TOKEN);
            } catch (const UserError& e) {
                // The error is stored and judged later, since an exception that left the thread
                // function would end the whole program.
                failures[size_t(i)] = user_message(e);
            }
        });
    }
    // Joining has to come before the first check. A failed QVERIFY returns from the function, and
    // destroying a thread that is still joinable ends the program; reading `failures` is also only
    // sound once the writers are done.
    for (std::thread& worker : workers)
        worker.join();
    for (const QString& failure : failures)
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    // Part 1 of the form is the engine, after the recording. Six different names must arrive; if
    // two calls shared a buffer, a name would show up twice and the set would be smaller.
    std::set<QByteArray> seen;
    for (const auto& request : server.requests())
        seen.insert(request.parts.at(1).data);
    QCOMPARE(seen.size(), size_t(engines.size()));
}

// With "auto" the language decides: Korean and Japanese need whisper, English does not. An engine
// asked for by name settles it without regard to the language, so "whisper" needs it even for
// English and "vosk" does not even for Korean.
void TstSttClient::recordings_that_need_whisper_data() {
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("language");
    QTest::addColumn<bool>("needs");
    QTest::newRow("auto, Korean") << "auto"
                                  << "ko" << true;
    QTest::newRow("auto, Japanese") << "auto"
                                    << "ja" << true;
    QTest::newRow("auto, English: heard without whisper") << "auto"
                                                          << "en" << false;
    QTest::newRow("whisper asked for, English") << "whisper"
                                                << "en" << true;
    QTest::newRow("vosk asked for, Korean: refused, not whisper's") << "vosk"
                                                                    << "ko" << false;
}

void TstSttClient::recordings_that_need_whisper() {
    QFETCH(QString, engine);
    QFETCH(QString, language);
    QFETCH(bool, needs);
    QCOMPARE(stt_client::needs_whisper(engine, language), needs);
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TstSttClient)
#include "tst_stt_client.moc"
