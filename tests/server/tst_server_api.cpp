// The speech service's HTTP API, against the real `ondel-server` process on a free loopback port.

#include "api_client.h"
#include "pg_cluster.h"
#include "server_process.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <sqlite3.h>
#include <thread>

namespace {

const std::string PASSWORD = "correct horse 1";

// Free plan cut to two uses so the quota is reached in a few requests.
const QByteArray CONFIG = R"({"plans": {"FREE": {"monthly_limit": 2}, "LITE": {"monthly_limit": 5}}})";

} // namespace

class TstServerApi : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void account_plan_and_quota_flow();
    void registration_is_validated_data();
    void registration_is_validated();
    void registration_of_a_taken_address_data();
    void registration_of_a_taken_address();
    void logout_ends_that_session_only();
    void logout_refuses_unknown_tokens_data();
    void logout_refuses_unknown_tokens();
    void oldest_sessions_end_past_the_bound();
    void login_failures_data();
    void login_failures();
    void expired_or_unknown_tokens_are_refused_data();
    void expired_or_unknown_tokens_are_refused();
    void bad_uploads_are_refused_data();
    void bad_uploads_are_refused();
    void oversized_upload_is_refused();
    void unknown_path_and_bad_json_answer_json_detail();
    void concurrent_transcriptions_all_succeed();
    void quota_holds_under_concurrent_requests();
    void status_reports_what_runs();
    void pricing_page_lists_plans();
    void no_verify_mode_logs_in_at_once();
    void admin_commands();
    void log_has_one_line_per_request_and_no_secrets();
    void stops_cleanly_on_sigterm_data();
    void stops_cleanly_on_sigterm();
    void stops_cleanly_when_stdin_closes_data();
    void stops_cleanly_when_stdin_closes();
    void accounts_survive_a_restart();
    void hung_database_is_answered_in_time();
    void newer_database_is_refused();
    void database_password_stays_out_of_messages();
    void postgresql_is_refused_without_its_client();
    void hangul_in_every_path();

private:
    std::string _verified_user(const std::string& email, const std::string& plan = "FREE");
    // Options for a service of its own: under PostgreSQL, a fresh database in the private cluster.
    ServerProcess::Options _options();

    std::unique_ptr<PgCluster> pg_;
    QString database_; // the shared service's PostgreSQL database, when testing PostgreSQL
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<ApiClient> api_;
    int next_user_ = 0;
};

ServerProcess::Options TstServerApi::_options() {
    ServerProcess::Options options;
    if (pg_) {
        options.database = pg_->create_database();
        if (options.database.isEmpty())
            qWarning("cannot create a database: %s", qPrintable(pg_->error()));
    }
    return options;
}

void TstServerApi::initTestCase() {
    if (testing_postgresql()) {
        pg_ = std::make_unique<PgCluster>();
        QVERIFY2(pg_->start(), qPrintable(pg_->error()));
    }
    ServerProcess::Options options = _options();
    database_ = options.database;
    options.config_json = CONFIG;
    // Two decoders, so that recognitions really run side by side, and room for one user's many uploads at
    // once, so that the concurrency and quota races below are real.
    options.extra_args = QStringList{"--decoders", "2", "--queue-per-user", "8"};
    server_ = std::make_unique<ServerProcess>(options);
    QVERIFY2(server_->start(), qPrintable(server_->error()));
    api_ = std::make_unique<ApiClient>(server_->url());
}

void TstServerApi::cleanupTestCase() {
    // A clean exit after the whole run: also no leak report when the service is a sanitizer build.
    QCOMPARE(server_->stop(), 0);
    QVERIFY2(!server_->log().contains("Sanitizer"), server_->log().constData());
    server_.reset();
    pg_.reset();
}

// A fresh, verified account with the plan; returns its token.
std::string TstServerApi::_verified_user(const std::string& email, const std::string& plan) {
    const QString e = QString::fromStdString(email);
    if (!server_->add_user(e, QStringLiteral("테스터"), QString::fromStdString(PASSWORD),
                           QString::fromStdString(plan)))
        qWarning("add-user failed: %s", qPrintable(server_->error()));
    return api_->login(email, PASSWORD);
}

void TstServerApi::account_plan_and_quota_flow() {
    const std::string email = "Kim.Flow@Example.com";
    ApiReply r = api_->post_json("/api/auth/register",
                                 Json{{"email", email}, {"password", PASSWORD}, {"name", " 김철수 "}});
    QCOMPARE(r.status, 201);
    QVERIFY(!r.json().value("message", std::string()).empty());
    QCOMPARE(r.json().value("verification_required", false), true);

    // Not verified yet: the password is right but the login is refused.
    r = api_->post_json("/api/auth/login", Json{{"email", email}, {"password", PASSWORD}});
    QCOMPARE(r.status, 403);
    QCOMPARE(r.detail(), std::string("이메일 인증이 필요합니다. 메일함을 확인해주세요."));

    const QString link = server_->verification_link_for(QString::fromStdString(email));
    QVERIFY2(link.startsWith(server_->url() + "/api/auth/verify?token="), qPrintable(link));
    r = api_->get(link.mid(server_->url().size()).toStdString());
    QCOMPARE(r.status, 200);
    QVERIFY(r.content_type.rfind("text/html", 0) == 0);
    QVERIFY(r.body.find("인증") != std::string::npos);

    // Addresses compare case-insensitively.
    r = api_->post_json("/api/auth/login", Json{{"email", "kim.flow@EXAMPLE.com"}, {"password", PASSWORD}});
    QCOMPARE(r.status, 200);
    const Json login = r.json();
    const std::string token = login.value("token", std::string());
    QVERIFY(token.size() >= 43);
    const Json expected_user =
        Json{{"name", "김철수"},        {"email", email},         {"plan_code", "FREE"},
             {"plan_name", "무료"},     {"monthly_limit", 2},     {"used_count", 0},
             {"max_audio_seconds", 60}, {"allow_whisper", false}, {"allow_refiner", false},
             {"allow_deepseek", false}};
    QCOMPARE(login["user"], expected_user);

    r = api_->get("/api/auth/me", token);
    QCOMPARE(r.status, 200);
    QCOMPARE(r.json(), expected_user);

    // What the plan does not allow is refused with 403, before anything is counted.
    r = api_->transcribe(token, sound_wav(500), "whisper");
    QCOMPARE(r.status, 403);
    QVERIFY(r.detail().find("Whisper") != std::string::npos);
    r = api_->transcribe(token, sound_wav(500), "auto", "en", "mirell");
    QCOMPARE(r.status, 403);
    QCOMPARE(api_->get("/api/auth/me", token).json()["used_count"], Json(0));

    // Two uses, then the month's quota is spent: refused before the upload is read.
    for (int used = 1; used <= 2; ++used) {
        r = api_->transcribe(token, sound_wav(500));
        QCOMPARE(r.status, 200);
        const Json t = r.json();
        QCOMPARE(t["engine_used"], Json("pocketsphinx"));
        QCOMPARE(t["used_count"], Json(used));
        QCOMPARE(t["monthly_limit"], Json(2));
        QVERIFY(t["original_text"].is_string());
        QCOMPARE(t["refined_text"], t["original_text"]); // refiner "none"
        QVERIFY(t["processing_ms"].is_number_integer());
    }
    r = api_->transcribe(token, sound_wav(500));
    QCOMPARE(r.status, 429);
    QVERIFY2(r.detail().find("이번 달") != std::string::npos, r.detail().c_str());
    QCOMPARE(api_->get("/api/auth/me", token).json()["used_count"], Json(2));

    // On a plan that allows it, Whisper is refused as missing here, never faked; 403, whose detail the
    // program shows.
    int code = -1;
    server_->admin({"set-plan", QString::fromStdString(email), "lite"}, &code);
    QCOMPARE(code, 0);
    r = api_->transcribe(token, sound_wav(500), "whisper");
    QCOMPARE(r.status, 403);
    QVERIFY(r.detail().find("Whisper") != std::string::npos);
    r = api_->transcribe(token, sound_wav(500), "vosk", "ko");
    QCOMPARE(r.status, 403);
    QVERIFY(r.detail().find("English") != std::string::npos);
    r = api_->transcribe(token, sound_wav(500), "vosk");
    QCOMPARE(r.status, 200);
    QCOMPARE(r.json()["used_count"], Json(3)); // the month's count carries over to the new plan
    QCOMPARE(r.json()["monthly_limit"], Json(5));

    server_->admin({"set-plan", QString::fromStdString(email), "STANDARD"}, &code);
    r = api_->transcribe(token, sound_wav(500), "auto", "en", "deepseek");
    QCOMPARE(r.status, 403);
    r = api_->transcribe(token, sound_wav(500), "auto", "en", "mirell");
    QCOMPARE(r.status, 200);

    server_->admin({"set-plan", QString::fromStdString(email), "PRO"}, &code);
    r = api_->transcribe(token, sound_wav(500), "auto", "en", "deepseek");
    QCOMPARE(r.status, 403);
    QVERIFY(r.detail().find("DeepSeek") != std::string::npos);
    const Json me = api_->get("/api/auth/me", token).json();
    QCOMPARE(me["plan_name"], Json("프로"));
    QVERIFY(me["monthly_limit"].is_null());
    QCOMPARE(me["allow_deepseek"], Json(true));
    QCOMPARE(me["max_audio_seconds"], Json(600));

    // A token that was never issued.
    r = api_->transcribe(token + "x", sound_wav(500));
    QCOMPARE(r.status, 401);
    QVERIFY(!r.detail().empty());
}

void TstServerApi::registration_is_validated_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("detail");
    const auto row = [](const char* name, const Json& body, int status, const char* detail) {
        QTest::newRow(name) << QByteArray::fromStdString(body.dump()) << status << QString::fromUtf8(detail);
    };
    const std::string pw = "12345678";
    row("no at sign", Json{{"email", "kim.example.com"}, {"password", pw}, {"name", "김"}}, 400,
        "이메일 형식");
    row("two at signs", Json{{"email", "a@b@example.com"}, {"password", pw}, {"name", "김"}}, 400,
        "이메일 형식");
    row("no domain dot", Json{{"email", "kim@localhost"}, {"password", pw}, {"name", "김"}}, 400,
        "이메일 형식");
    row("space inside", Json{{"email", "ki m@example.com"}, {"password", pw}, {"name", "김"}}, 400,
        "이메일 형식");
    row("blank email", Json{{"email", "   "}, {"password", pw}, {"name", "김"}}, 400, "이메일을 입력");
    row("7 characters", Json{{"email", "p7@example.com"}, {"password", "1234567"}, {"name", "김"}}, 400,
        "8자 이상");
    row("7 Hangul syllables",
        Json{{"email", "h7@example.com"}, {"password", "가나다라마바사"}, {"name", "김"}}, 400, "8자 이상");
    row("blank name", Json{{"email", "n@example.com"}, {"password", pw}, {"name", " \t "}}, 400,
        "이름을 입력");
    row("name too long", Json{{"email", "n@example.com"}, {"password", pw}, {"name", std::string(51, 'x')}},
        400, "50자");
    row("password missing", Json{{"email", "m@example.com"}, {"name", "김"}}, 400, "password");
    row("password a number", Json{{"email", "m@example.com"}, {"password", 12345678}, {"name", "김"}}, 400,
        "password");
    row("array body", Json::array({"m@example.com"}), 400, "JSON");
    QTest::newRow("not json") << QByteArray("{\"email\": ") << 400 << QStringLiteral("JSON");
    QTest::newRow("empty body") << QByteArray() << 400 << QStringLiteral("JSON");
}

void TstServerApi::registration_is_validated() {
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QString, detail);
    const int mails_before = server_->outbox_files().size();
    const ApiReply r = api_->post_raw("/api/auth/register", body.toStdString(), "application/json");
    QCOMPARE(r.status, status);
    QVERIFY2(QString::fromStdString(r.detail()).contains(detail), r.detail().c_str());
    QCOMPARE(server_->outbox_files().size(), mails_before);
}

void TstServerApi::registration_of_a_taken_address_data() {
    QTest::addColumn<bool>("verify");
    QTest::addColumn<QString>("email"); // "taken@example.com" has an account
    QTest::newRow("verification on, new address") << true << "fresh@example.com";
    QTest::newRow("verification on, taken address in other case") << true << "TAKEN@example.com";
    QTest::newRow("no verification, new address") << false << "fresh@example.com";
    QTest::newRow("no verification, taken address in other case") << false << "TAKEN@example.com";
}

void TstServerApi::registration_of_a_taken_address() {
    QFETCH(bool, verify);
    QFETCH(QString, email);
    ServerProcess::Options options = _options();
    options.verify_email = verify;
    ServerProcess local(options);
    QVERIFY2(local.start(), qPrintable(local.error()));
    const ApiClient api(local.url());
    QVERIFY(local.add_user("taken@example.com", "주인", QString::fromStdString(PASSWORD)));
    const bool taken = email.toLower() == "taken@example.com";

    const ApiReply r =
        api.post_json("/api/auth/register",
                      Json{{"email", email.toStdString()}, {"password", "someone else's 1"}, {"name", "남"}});
    const QStringList mails = local.outbox_files();
    if (!verify) {
        // The local service of one user: its register page shows the refusal.
        QCOMPARE(r.status, taken ? 409 : 201);
        if (taken)
            QCOMPARE(r.detail(), std::string("이미 가입된 이메일입니다."));
        QVERIFY(mails.isEmpty());
    } else {
        // The same answer for both, so that it does not tell which addresses have accounts.
        QCOMPARE(r.status, 201);
        QCOMPARE(r.json(), Json({{"message", "가입 완료! " + email.toStdString() +
                                                 " 로 보낸 인증 메일의 링크를 열어주세요."},
                                 {"verification_required", true}}));
        QCOMPARE(mails.size(), 1);
        QFile file(mails.first());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString mail = QString::fromUtf8(file.readAll());
        QVERIFY2(mail.contains(
                     QStringLiteral("\nTo: %1\n").arg(taken ? QStringLiteral("taken@example.com") : email)),
                 qPrintable(mail));
        // The owner hears of the attempt, with nothing in the mail to use.
        QCOMPARE(mail.contains("가입 시도"), taken);
        QCOMPARE(mail.contains("/api/auth/verify?token="), !taken);
        if (taken) {
            // Registering again and again tells the owner once, rather than filling their mailbox.
            for (int i = 0; i < 3; ++i)
                QCOMPARE(api.post_json("/api/auth/register", Json{{"email", email.toStdString()},
                                                                  {"password", "someone else's 1"},
                                                                  {"name", "남"}})
                             .status,
                         201);
            QCOMPARE(local.outbox_files().size(), 1);
        }
    }
    // The owner's account is as it was.
    QVERIFY(!api.login("taken@example.com", PASSWORD).empty());
    if (taken)
        QVERIFY(api.login("taken@example.com", "someone else's 1").empty());
}

void TstServerApi::logout_ends_that_session_only() {
    const std::string email = "logout@example.com";
    const std::string token = _verified_user(email);
    const std::string other = api_->login(email, PASSWORD);
    QVERIFY(!token.empty() && !other.empty());
    const ApiReply r = api_->post_raw("/api/auth/logout", "", "application/json", token);
    QCOMPARE(r.status, 200);
    QVERIFY(!r.json().value("message", std::string()).empty());
    QCOMPARE(api_->get("/api/auth/me", token).status, 401);
    // The user's other session, say on another computer, goes on.
    QCOMPARE(api_->get("/api/auth/me", other).status, 200);
}

void TstServerApi::logout_refuses_unknown_tokens_data() {
    QTest::addColumn<QString>("token"); // ENDED: a token that was logged out
    QTest::newRow("never issued") << "never-issued-token-0123456789abcdefghijklmnopq";
    QTest::newRow("logged out already") << "ENDED";
    QTest::newRow("no token") << "";
}

void TstServerApi::logout_refuses_unknown_tokens() {
    QFETCH(QString, token);
    static int n = 0;
    const std::string email = "logout.unknown" + std::to_string(++n) + "@example.com";
    const std::string session = _verified_user(email);
    std::string sent = token.toStdString();
    if (token == "ENDED") {
        sent = api_->login(email, PASSWORD);
        QCOMPARE(api_->post_raw("/api/auth/logout", "", "application/json", sent).status, 200);
    }
    const ApiReply r = api_->post_raw("/api/auth/logout", "", "application/json", sent);
    QCOMPARE(r.status, 401);
    QVERIFY(!r.detail().empty());
    QCOMPARE(api_->get("/api/auth/me", session).status, 200);
}

void TstServerApi::oldest_sessions_end_past_the_bound() {
    const std::string email = "many.logins@example.com";
    std::vector<std::string> tokens{_verified_user(email)};
    for (int i = 1; i < 21; ++i)
        tokens.push_back(api_->login(email, PASSWORD));
    // Twenty live sessions at most: the 21st login ended the first.
    QCOMPARE(api_->get("/api/auth/me", tokens[0]).status, 401);
    for (std::size_t i = 1; i < tokens.size(); ++i)
        QVERIFY2(api_->get("/api/auth/me", tokens[i]).status == 200, qPrintable(QString::number(i)));
    tokens.push_back(api_->login(email, PASSWORD));
    QCOMPARE(api_->get("/api/auth/me", tokens[1]).status, 401);
    QCOMPARE(api_->get("/api/auth/me", tokens[2]).status, 200);
    QCOMPARE(api_->get("/api/auth/me", tokens.back()).status, 200);
}

void TstServerApi::login_failures_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    const std::string email = "login.fail@example.com";
    QTest::newRow("wrong password") << QByteArray::fromStdString(
                                           Json{{"email", email}, {"password", "wrong pass"}}.dump())
                                    << 401;
    QTest::newRow("unknown address")
        << QByteArray::fromStdString(Json{{"email", "nobody@example.com"}, {"password", PASSWORD}}.dump())
        << 401;
    QTest::newRow("password missing") << QByteArray::fromStdString(Json{{"email", email}}.dump()) << 400;
    QTest::newRow("not json") << QByteArray("email=a&password=b") << 400;
}

void TstServerApi::login_failures() {
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    static bool created = false;
    if (!created)
        QVERIFY(created =
                    server_->add_user("login.fail@example.com", "김", QString::fromStdString(PASSWORD)));
    const ApiReply r = api_->post_raw("/api/auth/login", body.toStdString(), "application/json");
    QCOMPARE(r.status, status);
    QVERIFY(!r.detail().empty());
    QVERIFY(!r.json().contains("token"));
}

void TstServerApi::expired_or_unknown_tokens_are_refused_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("no header") << "none";
    QTest::newRow("unknown token") << "unknown";
    QTest::newRow("expired token") << "expired";
    QTest::newRow("basic scheme") << "basic";
}

void TstServerApi::expired_or_unknown_tokens_are_refused() {
    QFETCH(QString, kind);
    const std::string email = "tok" + std::to_string(++next_user_) + "@example.com";
    std::string token = _verified_user(email);
    QVERIFY(!token.empty());
    QCOMPARE(api_->get("/api/auth/me", token).status, 200);

    httplib::Headers headers;
    if (kind == "unknown")
        headers.emplace("Authorization", "Bearer " + std::string(43, 'A'));
    else if (kind == "basic")
        headers.emplace("Authorization", "Basic " + token);
    else if (kind == "expired") {
        // Age every token in the database as if its lifetime had passed.
        if (pg_) {
            QVERIFY2(pg_->exec(database_, QStringLiteral("UPDATE tokens SET expires_at = 1")),
                     qPrintable(pg_->error()));
        } else {
            sqlite3* db = nullptr;
            const QString path = server_->data_dir() + "/accounts.sqlite3";
            QCOMPARE(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
            std::unique_ptr<sqlite3, int (*)(sqlite3*)> owner(db, sqlite3_close);
            sqlite3_busy_timeout(db, 10000);
            QCOMPARE(sqlite3_exec(db, "UPDATE tokens SET expires_at = 1", nullptr, nullptr, nullptr),
                     SQLITE_OK);
        }
        headers.emplace("Authorization", "Bearer " + token);
    }
    httplib::Client cli(server_->url().toStdString());
    const auto me = cli.Get("/api/auth/me", headers);
    QVERIFY(me);
    QCOMPARE(me->status, 401);
    const auto tr =
        cli.Post("/api/transcribe", headers,
                 httplib::MultipartFormDataItems{{"audio", sound_wav(200), "recording.wav", "audio/wav"}});
    QVERIFY(tr);
    QCOMPARE(tr->status, 401);
}

void TstServerApi::bad_uploads_are_refused_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("content_type");
    QTest::addColumn<QString>("detail");
    const std::vector<std::int16_t> tone(1600, 1000);
    const auto form = [](const std::string& audio) {
        return QByteArray::fromStdString("--XyZ\r\nContent-Disposition: form-data; name=\"audio\"; "
                                         "filename=\"recording.wav\"\r\nContent-Type: audio/wav\r\n\r\n" +
                                         audio + "\r\n--XyZ--\r\n");
    };
    const QString multipart = "multipart/form-data; boundary=XyZ";
    QTest::newRow("not a wav") << form("hello, this is text") << multipart << "WAV 파일이 아닙니다";
    QTest::newRow("empty file") << form("") << multipart << "WAV 파일이 아닙니다";
    QTest::newRow("8 kHz") << form(make_wav(tone, 8000)) << multipart << "8000 Hz";
    QTest::newRow("44.1 kHz") << form(make_wav(tone, 44100)) << multipart << "44100 Hz";
    QTest::newRow("stereo") << form(make_wav(tone, 16000, 2)) << multipart << "2채널";
    QTest::newRow("8-bit") << form(make_wav(tone, 16000, 1, 8)) << multipart << "8비트";
    QTest::newRow("float samples") << form(make_wav(tone, 16000, 1, 16, 3)) << multipart << "코드 3";
    QTest::newRow("header cut short") << form(make_wav(tone).substr(0, 30)) << multipart << "fmt";
    QTest::newRow("no data chunk") << form(make_wav({}).substr(0, 36)) << multipart << "data";
    QTest::newRow("no samples") << form(make_wav({})) << multipart << "길이 0";
    std::string one_byte = make_wav({}) + "a";
    one_byte[40] = 1; // the data chunk holds that one byte
    QTest::newRow("one byte of samples") << form(one_byte) << multipart << "길이 0";
    QTest::newRow("no audio part")
        << QByteArray("--XyZ\r\nContent-Disposition: form-data; name=\"engine\"\r\n\r\nauto\r\n--XyZ--\r\n")
        << multipart << "audio";
    QTest::newRow("raw body, no form") << QByteArray::fromStdString(make_wav(tone)) << "audio/wav"
                                       << "multipart";
    QTest::newRow("unterminated form") << form(make_wav(tone)).left(200) << multipart << "잘못된 요청";
    QTest::newRow("no boundary") << form(make_wav(tone)) << "multipart/form-data"
                                 << "잘못된 요청";
}

void TstServerApi::bad_uploads_are_refused() {
    QFETCH(QByteArray, body);
    QFETCH(QString, content_type);
    QFETCH(QString, detail);
    static std::string token;
    if (token.empty())
        token = _verified_user("uploads@example.com", "PRO");
    QVERIFY(!token.empty());
    const ApiReply r =
        api_->post_raw("/api/transcribe", body.toStdString(), content_type.toStdString(), token);
    QCOMPARE(r.status, 400);
    QVERIFY2(QString::fromStdString(r.detail()).contains(detail), r.detail().c_str());
    // Nothing was counted and the service still answers.
    const ApiReply me = api_->get("/api/auth/me", token);
    QCOMPARE(me.status, 200);
    QCOMPARE(me.json()["used_count"], Json(0));
}

void TstServerApi::oversized_upload_is_refused() {
    const std::string token = _verified_user("big@example.com", "PRO");
    // 26 MB of samples: one more than the default 25 MB limit.
    const std::string wav = make_wav(std::vector<std::int16_t>(13 * 1024 * 1024, 7));
    const ApiReply r = api_->transcribe(token, wav);
    QCOMPARE(r.status, 413);
    QVERIFY2(r.detail().find("25 MB") != std::string::npos, r.detail().c_str());
    QCOMPARE(api_->get("/api/auth/me", token).json()["used_count"], Json(0));
    QCOMPARE(api_->transcribe(token, sound_wav(300)).status, 200);
}

void TstServerApi::unknown_path_and_bad_json_answer_json_detail() {
    ApiReply r = api_->get("/api/nothing");
    QCOMPARE(r.status, 404);
    QVERIFY(!r.detail().empty());
    r = api_->post_raw("/api/auth/login", "\xff\xfe{}", "application/json");
    QCOMPARE(r.status, 400);
    QVERIFY(!r.detail().empty());
}

void TstServerApi::concurrent_transcriptions_all_succeed() {
    const std::string token = _verified_user("many@example.com", "PRO");
    const std::string wav = sound_wav(1000);
    const int n = 8;
    std::vector<int> statuses(n, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back(
            [&, i] { statuses[static_cast<std::size_t>(i)] = api_->transcribe(token, wav).status; });
    // Login, status and the current user keep answering while recognitions run.
    QCOMPARE(api_->get("/api/status").status, 200);
    QCOMPARE(api_->get("/api/auth/me", token).status, 200);
    for (auto& t : threads)
        t.join();
    QCOMPARE(statuses, std::vector<int>(n, 200));
    QCOMPARE(api_->get("/api/auth/me", token).json()["used_count"], Json(n));
}

void TstServerApi::quota_holds_under_concurrent_requests() {
    const std::string token = _verified_user("race@example.com", "FREE"); // 2 a month here
    const std::string wav = sound_wav(300);
    std::atomic<int> ok{0}, over{0}, other{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            const int s = api_->transcribe(token, wav).status;
            (s == 200 ? ok : s == 429 ? over : other)++;
        });
    for (auto& t : threads)
        t.join();
    QCOMPARE(ok.load(), 2);
    QCOMPARE(over.load(), 4);
    QCOMPARE(other.load(), 0);
}

void TstServerApi::status_reports_what_runs() {
    const ApiReply r = api_->get("/api/status");
    QCOMPARE(r.status, 200);
    const Json s = r.json();
    QCOMPARE(s["engines"]["vosk"]["available"], Json(true));
    QCOMPARE(s["engines"]["vosk"]["engine"], Json("pocketsphinx"));
    QCOMPARE(s["engines"]["whisper"]["available"], Json(false));
    QCOMPARE(s["engines"]["whisper"]["model"], Json(""));
    QCOMPARE(s["refiners"], Json::array({"mirell"}));
}

void TstServerApi::pricing_page_lists_plans() {
    const ApiReply r = api_->get("/pricing.html");
    QCOMPARE(r.status, 200);
    QVERIFY(r.content_type.rfind("text/html", 0) == 0);
    for (const char* text : {"무료", "라이트", "스탠다드", "프로", "월 2회", "월 5회", "월 1000회",
                             "월 무제한", "기본 음성 인식", "AI 텍스트 교정"})
        QVERIFY2(r.body.find(text) != std::string::npos, text);
    // Nothing this service lacks is offered: it has no whisper model, and no DeepSeek.
    for (const char* text : {"Whisper", "DeepSeek"})
        QVERIFY2(r.body.find(text) == std::string::npos, text);
}

void TstServerApi::no_verify_mode_logs_in_at_once() {
    ServerProcess::Options options = _options();
    options.verify_email = false;
    ServerProcess local(options);
    QVERIFY2(local.start(), qPrintable(local.error()));
    const ApiClient api(local.url());
    const ApiReply r = api.post_json(
        "/api/auth/register", Json{{"email", "solo@example.com"}, {"password", PASSWORD}, {"name", "나"}});
    QCOMPARE(r.status, 201);
    // The program logs the new user in at once when told that no mail needs to be answered first.
    QCOMPARE(r.json().value("verification_required", true), false);
    QVERIFY(!api.login("solo@example.com", PASSWORD).empty());
    QVERIFY(local.outbox_files().isEmpty());
}

void TstServerApi::admin_commands() {
    QVERIFY(
        server_->add_user("admin.case@example.com", "관리 대상", QString::fromStdString(PASSWORD), "LITE"));
    int code = -1;
    QString out = server_->admin({"list-users"}, &code);
    QCOMPARE(code, 0);
    QVERIFY2(out.contains("admin.case@example.com\t관리 대상\tLITE\tyes\t0/5"), qPrintable(out));

    const std::string token = api_->login("admin.case@example.com", PASSWORD);
    QCOMPARE(api_->transcribe(token, sound_wav(300)).json()["used_count"], Json(1));
    server_->admin({"reset-usage", "ADMIN.case@example.com"}, &code);
    QCOMPARE(code, 0);
    QCOMPARE(api_->get("/api/auth/me", token).json()["used_count"], Json(0));

    // Registered through the API, verified by the admin instead of the link.
    api_->post_json("/api/auth/register",
                    Json{{"email", "by.admin@example.com"}, {"password", PASSWORD}, {"name", "김"}});
    QVERIFY(api_->login("by.admin@example.com", PASSWORD).empty());
    server_->admin({"verify", "by.admin@example.com"}, &code);
    QCOMPARE(code, 0);
    QVERIFY(!api_->login("by.admin@example.com", PASSWORD).empty());

    out = server_->admin({"verify", "nobody@example.com"}, &code);
    QCOMPARE(code, 1);
    QVERIFY(out.contains("nobody@example.com"));
    server_->admin({"set-plan", "by.admin@example.com", "GOLD"}, &code);
    QCOMPARE(code, 1);
    server_->admin({"set-plan", "by.admin@example.com"}, &code);
    QCOMPARE(code, 2);
}

void TstServerApi::log_has_one_line_per_request_and_no_secrets() {
    const std::string token = _verified_user("logged@example.com");
    QVERIFY(!token.empty());
    api_->get("/api/auth/me", token);
    api_->get("/api/auth/verify?token=secretverifytoken");
    // A line is written once its reply has gone out, so the last one may still be on its way.
    const auto all_logged = [&] {
        const QByteArray log = server_->log();
        return log.contains(" GET /api/auth/verify 400 ") && log.contains(" GET /api/auth/me 200 ") &&
               log.contains(" POST /api/auth/login 200 ");
    };
    QTRY_VERIFY_WITH_TIMEOUT(all_logged(), 10000);
    const QByteArray log = server_->log();
    QVERIFY(!log.contains(QByteArray::fromStdString(token)));
    QVERIFY(!log.contains(QByteArray::fromStdString(PASSWORD)));
    QVERIFY(!log.contains("secretverifytoken"));
    static const QRegularExpression line(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ [A-Z]+ /\S* \d{3} \d+ ms$)");
    for (const QByteArray& l : log.split('\n')) {
        if (!l.isEmpty())
            QVERIFY2(line.match(QString::fromUtf8(l)).hasMatch(), l.constData());
    }
}

void TstServerApi::stops_cleanly_on_sigterm_data() {
    QTest::addColumn<bool>("request_first");
    QTest::newRow("as soon as it listens") << false;
    QTest::newRow("after a request") << true;
}

void TstServerApi::stops_cleanly_on_sigterm() {
    QFETCH(bool, request_first);
    ServerProcess local(_options());
    QVERIFY2(local.start(), qPrintable(local.error()));
    if (request_first)
        QCOMPARE(ApiClient(local.url()).get("/api/status").status, 200);
    QCOMPARE(local.stop(), 0);
    QVERIFY(!local.is_running());
}

void TstServerApi::stops_cleanly_when_stdin_closes_data() {
    QTest::addColumn<bool>("starter_killed"); // else the starter closes the pipe
    QTest::newRow("pipe closed") << false;
    QTest::newRow("starter killed") << true;
}

void TstServerApi::stops_cleanly_when_stdin_closes() {
    QFETCH(bool, starter_killed);
    QTemporaryDir dir;
    QStringList args{"--port", "0", "--data-dir", ServerProcess::service_path(dir.filePath("data")),
                     "--until-stdin-closes"};
    const ServerProcess::Options options = _options();
    if (!options.database.isEmpty())
        args << "--database" << options.database;
    // The starter: this test itself, or a process whose standard output is the service's input.
    QProcess starter;
    QProcess service;
    if (starter_killed) {
        starter.setStandardOutputProcess(&service);
        starter.start("sleep", {"600"});
        QVERIFY(starter.waitForStarted());
    }
    QStringList command = ServerProcess::command(args);
    service.start(command.takeFirst(), command);
    QVERIFY(service.waitForStarted());
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += service.readAllStandardOutput()).startsWith("listening on "), 30000);
    QCOMPARE(service.state(), QProcess::Running);
    if (starter_killed)
        starter.kill();
    else
        service.closeWriteChannel();
    QVERIFY2(service.waitForFinished(10000), service.readAllStandardError().constData());
    QCOMPARE(service.exitStatus(), QProcess::NormalExit);
    QCOMPARE(service.exitCode(), 0);
    starter.waitForFinished();
}

void TstServerApi::accounts_survive_a_restart() {
    ServerProcess::Options options = _options();
    options.verify_email = false;
    ServerProcess local(options);
    QVERIFY2(local.start(), qPrintable(local.error()));
    const std::string email = "durable@example.com";
    QCOMPARE(
        ApiClient(local.url())
            .post_json("/api/auth/register", Json{{"email", email}, {"password", PASSWORD}, {"name", "김"}})
            .status,
        201);
    const std::string token = ApiClient(local.url()).login(email, PASSWORD);
    QVERIFY(!token.empty());
    QCOMPARE(ApiClient(local.url()).transcribe(token, sound_wav(300)).status, 200);
    QCOMPARE(local.stop(), 0);

    QVERIFY2(local.start(), qPrintable(local.error()));
    const ApiClient api(local.url());
    const Json me = api.get("/api/auth/me", token).json(); // the token outlives the process
    QCOMPARE(me["email"], Json(email));
    QCOMPARE(me["used_count"], Json(1));
    QVERIFY(!api.login(email, PASSWORD).empty());
    // Only the owner may enter the data directory: it holds the accounts and the mails with their links.
    // (On Windows the folder inherits the ACL of the user's %LOCALAPPDATA%; the mode wine gives it says
    // nothing about that.)
    if (!ServerProcess::is_windows_build())
        QCOMPARE(QFileInfo(local.data_dir()).permissions() &
                     (QFileDevice::ReadOther | QFileDevice::ReadGroup),
                 QFileDevice::Permissions());
}

void TstServerApi::hung_database_is_answered_in_time() {
    if (!pg_)
        QSKIP("a hung database is a PostgreSQL matter (the PostgreSQL lane)");
    ServerProcess::Options options = _options();
    options.verify_email = false;
    ServerProcess local(options);
    QVERIFY2(local.start(), qPrintable(local.error()));
    const ApiClient api(local.url(), 60);
    const std::string email = "hung@example.com";
    QCOMPARE(
        api.post_json("/api/auth/register", Json{{"email", email}, {"password", PASSWORD}, {"name", "김"}})
            .status,
        201);
    QVERIFY(!api.login(email, PASSWORD).empty()); // leaves a pooled connection to the stopped server

    QVERIFY2(pg_->pause(), qPrintable(pg_->error()));
    struct Resume {
        PgCluster& pg;
        ~Resume() { pg.resume(); }
    } resume_on_failure{*pg_};
    // As many logins as the service has workers (16), each waiting on the database: a request that needs
    // no database must still get a worker.
    std::vector<ApiReply> logins(16);
    std::vector<std::thread> threads;
    QElapsedTimer took;
    took.start();
    for (ApiReply& r : logins)
        threads.emplace_back([&] {
            r = api.post_json("/api/auth/login", Json{{"email", email}, {"password", PASSWORD}});
        });
    QTest::qWait(500);
    const ApiReply status = api.get("/api/status");
    for (std::thread& t : threads)
        t.join();
    const qint64 all_answered_ms = took.elapsed();
    qInfo("16 logins against the stopped database answered within %lld ms", all_answered_ms);
    QCOMPARE(status.status, 200);
    for (const ApiReply& r : logins) {
        QCOMPARE(r.status, 503);
        QCOMPARE(r.detail(), std::string("데이터베이스가 응답하지 않습니다. 잠시 후 다시 시도해주세요."));
        QCOMPARE(r.retry_after, std::string("10"));
    }
    // Generous: a bound, not a speed.
    QVERIFY2(all_answered_ms < 15000, qPrintable(QString::number(all_answered_ms)));

    QVERIFY2(pg_->resume(), qPrintable(pg_->error()));
    QVERIFY(!api.login(email, PASSWORD).empty());
    QCOMPARE(api.get("/api/auth/me", api.login(email, PASSWORD)).json()["email"], Json(email));
}

void TstServerApi::newer_database_is_refused() {
    ServerProcess::Options options = _options();
    ServerProcess local(options);
    QVERIFY2(local.start(), qPrintable(local.error()));
    QCOMPARE(local.stop(), 0);
    if (pg_) {
        QVERIFY2(pg_->exec(options.database, QStringLiteral("UPDATE schema_version SET version = 99")),
                 qPrintable(pg_->error()));
    } else {
        sqlite3* db = nullptr;
        QCOMPARE(sqlite3_open((local.data_dir() + "/accounts.sqlite3").toUtf8().constData(), &db), SQLITE_OK);
        std::unique_ptr<sqlite3, int (*)(sqlite3*)> owner(db, sqlite3_close);
        QCOMPARE(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
    }

    QVERIFY(!local.start(20000));
    QVERIFY2(local.error().contains("더 새로운 버전"), qPrintable(local.error()));
    QCOMPARE(local.stop(), 1);
}

void TstServerApi::database_password_stays_out_of_messages() {
    if (ServerProcess::is_windows_build())
        QSKIP("PostgreSQL is for the Linux build only");
    // Nothing listens on the port: the service must say where it failed to connect, without the password,
    // and the admin command likewise.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close();
    ServerProcess::Options options;
    options.database =
        QStringLiteral("postgresql://ondel:hush-pw-7@127.0.0.1:%1/accounts?password=hush-pw-8").arg(port);
    ServerProcess local(options);
    QVERIFY(!local.start(20000));
    QVERIFY2(local.error().contains(QStringLiteral("127.0.0.1:%1").arg(port)), qPrintable(local.error()));
    QVERIFY2(local.error().contains("****"), qPrintable(local.error()));
    QVERIFY2(!local.error().contains("hush-pw"), qPrintable(local.error()));
    int code = -1;
    const QString out = local.admin({"list-users"}, &code);
    QCOMPARE(code, 1);
    QVERIFY2(out.contains("****") && !out.contains("hush-pw"), qPrintable(out));
}

void TstServerApi::postgresql_is_refused_without_its_client() {
    if (!ServerProcess::is_windows_build())
        QSKIP("the Linux build has the PostgreSQL client");
    QTemporaryDir dir;
    const QString uri = "postgresql://ondel:hush-pw-9@127.0.0.1:5432/accounts";
    const QString data = ServerProcess::service_path(dir.filePath("data"));
    for (const QStringList& args : {QStringList{"--port", "0", "--data-dir", data, "--database", uri},
                                    QStringList{"admin", "--database", uri, "list-users"}}) {
        QStringList command = ServerProcess::command(args);
        QProcess service;
        service.start(command.takeFirst(), command);
        QVERIFY(service.waitForFinished(60000));
        QCOMPARE(service.exitCode(), 2);
        const QString err = QString::fromUtf8(service.readAllStandardError());
        QVERIFY2(err.contains("이 빌드는 PostgreSQL을 지원하지 않습니다."), qPrintable(err));
        QVERIFY2(!err.contains("hush-pw"), qPrintable(err));
        QVERIFY(!service.readAllStandardOutput().contains("listening"));
    }
}

void TstServerApi::hangul_in_every_path() {
    // A Korean user name puts Hangul into every path of the service on Windows (%LOCALAPPDATA%, the
    // folder of the exe): arguments, the model, the accounts and the mails.
    QTemporaryDir dir;
    const QString top = dir.filePath("사용자");
    QVERIFY(QDir().mkpath(top));
    const QString model = top + "/음성 모델";
    QVERIFY(QFile::link("/usr/share/pocketsphinx/model/en-us", model));
    const QString data = top + "/데이터";
    ServerProcess::Options options = _options();
    options.extra_args = QStringList{"--data-dir", ServerProcess::service_path(data), "--model-dir",
                                     ServerProcess::service_path(model)};
    ServerProcess local(options);
    QVERIFY2(local.start(), qPrintable(local.error()));
    const ApiClient api(local.url());
    const Json status = api.get("/api/status").json();
    QCOMPARE(status["engines"]["vosk"]["available"], Json(true));
    QVERIFY2(
        QString::fromStdString(status["engines"]["vosk"]["model"].get<std::string>()).contains("음성 모델"),
        status.dump().c_str());
    QCOMPARE(api.post_json("/api/auth/register",
                           Json{{"email", "hangul@example.com"}, {"password", PASSWORD}, {"name", "김"}})
                 .status,
             201);
    QCOMPARE(QDir(data + "/outbox").entryList({"*.eml"}, QDir::Files).size(), 1);
    if (options.database.isEmpty())
        QVERIFY(QFileInfo::exists(data + "/accounts.sqlite3"));
    QCOMPARE(local.stop(), 0);
}

QTEST_GUILESS_MAIN(TstServerApi)
#include "tst_server_api.moc"
