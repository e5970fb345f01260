// The whisper engine of the real `ondel-server`, driven over HTTP with whisper.cpp's weightless test
// model: it loads and runs the whole recognition, and hears no words, so the checks are on what the
// service does around it (routing, plans, languages, counting, the status report), never on the words.

#include "api_client.h"
#include "server_process.h"
#include "test_speech.h"

#include <QTemporaryDir>
#include <QtTest>
#include <thread>

namespace {

// Starts one real server with the test model and sends it the same synthesized clip under
// different accounts, engines and languages, then compares the JSON replies. initTestCase must run
// first: it fills the server, the client, the two session tokens and the clip that the later slots
// read. The slots share the accounts' usage counters, so they compare a count with one read just
// before and not with a fixed number. model_file_at_start borrows only the clip and starts a
// server of its own for each row, because the model is chosen at start.
const std::string PASSWORD = "whisper softly";
// The macro must expand to a string literal, as QStringLiteral takes nothing else.
const QString TEST_MODEL = QStringLiteral(ONDEL_WHISPER_TEST_MODEL);

// The server's stderr lines that say what became of the whisper model at start.
QStringList whisper_lines(const QByteArray& log) {
    QStringList lines;
    for (const QString& line : QString::fromUtf8(log).split('\n')) {
        // The match is case-sensitive, so a line with only a lower-case "whisper", such as an
        // option's name, is not counted. model_file_at_start relies on this count being exactly
        // one.
        if (line.contains(QStringLiteral("Whisper")))
            lines << line;
    }
    return lines;
}

// True only if the file opened and took all the bytes; an empty array counts as success, as 0 ==
// 0, and leaves an empty file. The folder must exist already. The destructor of QFile closes and
// flushes the file, so a server started afterwards reads the full content.
bool write_file(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Gives an empty array when the model can't be opened; the caller checks the size before it cuts
// pieces from it.
QByteArray test_model_bytes() {
    QFile f(TEST_MODEL);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// Qt Test runs the private slots in the order they are declared, and calls a slot's _data partner
// first to build its rows. _user stands outside the slots section so that it is not run as a test.
class TstServerWhisper : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void engines_are_chosen_data();
    void engines_are_chosen();
    void plan_gate_data();
    void plan_gate();
    void languages_are_checked_data();
    void languages_are_checked();
    void concurrent_recognitions_all_succeed();
    void status_reports_the_model();
    void model_file_at_start_data();
    void model_file_at_start();

private:
    std::string _user(ServerProcess& server, const std::string& email, const std::string& plan);

    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<ApiClient> api_;
    // Session tokens of a PRO and a FREE account on the shared server; they mean nothing to the
    // servers that model_file_at_start starts.
    std::string pro_;
    std::string free_;
    // The whole WAV file, header included, which is why the length sums take 44 bytes off.
    std::string speech_;
    QTemporaryDir dir_;
};

void TstServerWhisper::initTestCase() {
    // Checked before the server starts, so that a wrong path is reported by name and not as a
    // string of odd replies later.
    QVERIFY2(QFileInfo(TEST_MODEL).isFile(), qPrintable(TEST_MODEL));
    ServerProcess::Options options;
    options.verify_email = false;
    // One thread per recognition, so that two cores run two recognitions side by side.
    // One user sends several recognitions at once here, more than a user's usual share.
    options.extra_args =
        QStringList{"--whisper-model", TEST_MODEL, "--whisper-threads", "1", "--queue-per-user", "8"};
    server_ = std::make_unique<ServerProcess>(options);
    QVERIFY2(server_->start(), qPrintable(server_->error()));
    api_ = std::make_unique<ApiClient>(server_->url());
    pro_ = _user(*server_, "pro@example.com", "PRO");
    free_ = _user(*server_, "free@example.com", "FREE");
    QVERIFY(!pro_.empty() && !free_.empty());
    speech_ = speak_wav(dir_.path(), QStringLiteral("hello world"));
    // 44 bytes of header and 16000 bytes of 16-bit samples: at 16000 samples a second, the clip
    // must be longer than half a second.
    QVERIFY2(speech_.size() > 44 + 16000, "espeak-ng and sox made no speech");
}

void TstServerWhisper::cleanupTestCase() {
    // The server is stopped before its log is searched, because some sanitizer reports, such as
    // leaks, are written only when the process exits.
    QCOMPARE(server_->stop(), 0);
    QVERIFY2(!server_->log().contains("Sanitizer"), server_->log().constData());
    server_.reset();
}

// Adds the account, then logs in over HTTP and returns the session token. It takes the server as a
// parameter so that it also serves the ones started for a single row. A failed add only warns,
// since QVERIFY can't be used in a function that returns a value; initTestCase catches the failure
// by checking for an empty token.
std::string TstServerWhisper::_user(ServerProcess& server, const std::string& email,
                                    const std::string& plan) {
    if (!server.add_user(QString::fromStdString(email), QStringLiteral("속삭임"),
                         QString::fromStdString(PASSWORD), QString::fromStdString(plan)))
        qWarning("add-user failed: %s", qPrintable(server.error()));
    return ApiClient(server.url()).login(email, PASSWORD);
}

void TstServerWhisper::engines_are_chosen_data() {
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("language");
    // The name in the reply, which can differ from the one asked for: a request for "vosk" is
    // answered by "pocketsphinx".
    QTest::addColumn<QString>("engine_used");
    QTest::newRow("whisper, Korean") << "whisper"
                                     << "ko"
                                     << "whisper";
    QTest::newRow("whisper, English") << "whisper"
                                      << "en"
                                      << "whisper";
    QTest::newRow("whisper, language detected") << "whisper"
                                                << "auto"
                                                << "whisper";
    QTest::newRow("auto, Korean goes to whisper") << "auto"
                                                  << "ko"
                                                  << "whisper";
    QTest::newRow("auto, Japanese goes to whisper") << "auto"
                                                    << "ja"
                                                    << "whisper";
    QTest::newRow("auto, detection goes to whisper") << "auto"
                                                     << "auto"
                                                     << "whisper";
    QTest::newRow("auto, English stays on pocketsphinx") << "auto"
                                                         << "en"
                                                         << "pocketsphinx";
    QTest::newRow("vosk, English") << "vosk"
                                   << "en"
                                   << "pocketsphinx";
}

void TstServerWhisper::engines_are_chosen() {
    QFETCH(QString, engine);
    QFETCH(QString, language);
    QFETCH(QString, engine_used);
    // Read again for each row, as every earlier recognition on this account has already raised it.
    const int used_before = api_->get("/api/auth/me", pro_).json()["used_count"].get<int>();

    const ApiReply r = api_->transcribe(pro_, speech_, engine.toStdString(), language.toStdString());
    QVERIFY2(r.status == 200, r.body.c_str());
    const Json t = r.json();
    QCOMPARE(t["engine_used"], Json(engine_used.toStdString()));
    QVERIFY(t["original_text"].is_string());
    QVERIFY(t["refined_text"].is_string());
    // Bytes to milliseconds, in whole numbers: a file of 64044 bytes has 64000 bytes of sound,
    // 32000 samples, so 2000 ms. The cast makes the subtraction signed, and multiplying before
    // dividing keeps the milliseconds. A fraction is dropped, so the server has to round down too.
    QCOMPARE(t["audio_ms"], Json((static_cast<std::int64_t>(speech_.size()) - 44) / 2 * 1000 / 16000));
    QCOMPARE(t["used_count"], Json(used_before + 1));
    const std::string answered = t["language"].get<std::string>();
    if (language == "auto") {
        // What whisper detected, one of the languages the status names.
        const Json known = api_->get("/api/status").json()["engines"]["whisper"]["languages"];
        QVERIFY2(std::find(known.begin(), known.end(), Json(answered)) != known.end(), answered.c_str());
    } else {
        // A language that was asked for by code comes back unchanged, whichever engine did the
        // work.
        QCOMPARE(QString::fromStdString(answered), language);
    }
}

void TstServerWhisper::plan_gate_data() {
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("language");
    QTest::addColumn<int>("status");
    // Compared as a whole and not as a fragment, so a change of wording on the server must be made
    // here too. It is empty for the row that succeeds.
    QTest::addColumn<QString>("detail");
    QTest::newRow("whisper asked for")
        << "whisper"
        << "en" << 403 << "Whisper 엔진은 라이트 이상 플랜에서 사용할 수 있습니다. (현재: 무료)";
    // The user did not name Whisper here, so the refusal first says why the language needs it and
    // then goes on as in the row above.
    QTest::newRow("auto, Korean needs whisper") << "auto"
                                                << "ko" << 403
                                                << "영어(English) 외의 언어는 Whisper 엔진으로 인식합니다. "
                                                   "Whisper 엔진은 라이트 이상 플랜에서 사용할 "
                                                   "수 있습니다. (현재: 무료)";
    QTest::newRow("auto, English on the free engine") << "auto"
                                                      << "en" << 200 << "";
}

void TstServerWhisper::plan_gate() {
    QFETCH(QString, engine);
    QFETCH(QString, language);
    QFETCH(int, status);
    QFETCH(QString, detail);
    const int used_before = api_->get("/api/auth/me", free_).json()["used_count"].get<int>();

    const ApiReply r = api_->transcribe(free_, speech_, engine.toStdString(), language.toStdString());
    QCOMPARE(r.status, status);
    QCOMPARE(QString::fromStdString(r.detail()), detail);
    // A refusal costs nothing.
    const int used_after = api_->get("/api/auth/me", free_).json()["used_count"].get<int>();
    // With 3 uses before, the rows answered 403 must still show 3 and the row answered 200 must
    // show 4.
    QCOMPARE(used_after, used_before + (status == 200 ? 1 : 0));
}

void TstServerWhisper::languages_are_checked_data() {
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("language");
    // A fragment of the refusal. An unknown language, an unsuitable engine and a plan too low are
    // all answered 403, so only the text tells which check refused.
    QTest::addColumn<QString>("detail");
    // Has the form of a code, so the refusal names the engine that doesn't know it; "korean" below
    // gets the general message.
    QTest::newRow("unknown code to whisper") << "whisper"
                                             << "xx"
                                             << "Whisper 엔진이 알지 못하는 언어입니다: xx";
    QTest::newRow("language name, not code") << "whisper"
                                             << "korean"
                                             << "알지 못하는 언어입니다: korean";
    QTest::newRow("empty language, auto") << "auto"
                                          << ""
                                          << "알지 못하는 언어입니다";
    QTest::newRow("Korean to pocketsphinx") << "vosk"
                                            << "ko"
                                            << "영어(English) 음성만";
    // Refused like Korean: "auto" as a language is not taken to mean English when the engine is
    // fixed.
    QTest::newRow("detection to pocketsphinx") << "vosk"
                                               << "auto"
                                               << "영어(English) 음성만";
}

void TstServerWhisper::languages_are_checked() {
    QFETCH(QString, engine);
    QFETCH(QString, language);
    QFETCH(QString, detail);
    // Sent with the PRO account, so that the plan can't be the reason for the 403.
    const ApiReply r = api_->transcribe(pro_, speech_, engine.toStdString(), language.toStdString());
    QCOMPARE(r.status, 403);
    QVERIFY2(QString::fromStdString(r.detail()).contains(detail), r.body.c_str());
}

void TstServerWhisper::concurrent_recognitions_all_succeed() {
    // More requests than states: the ones without a state wait for one, none shares one.
    const int n = 4;
    // Sized before the threads start, so each thread writes its own element without a lock and
    // nothing moves meanwhile. The index is captured by value because the loop goes on changing
    // its own.
    std::vector<ApiReply> replies(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            replies[static_cast<std::size_t>(i)] =
                api_->transcribe(pro_, speech_, "whisper", i % 2 ? "ko" : "en");
        });
    // All threads are joined before the first check: a failed QVERIFY returns from the slot, and
    // destroying a std::thread that is still joinable ends the program.
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < n; ++i) {
        const ApiReply& r = replies[static_cast<std::size_t>(i)];
        QVERIFY2(r.status == 200, r.body.c_str());
        QCOMPARE(r.json()["engine_used"], Json("whisper"));
        // Requests 0 and 2 asked for English, 1 and 3 for Korean, so a reply built from another
        // request's settings can show up here.
        QCOMPARE(r.json()["language"], Json(i % 2 ? "ko" : "en"));
    }
    QVERIFY(server_->is_running());
}

void TstServerWhisper::status_reports_the_model() {
    const ApiReply r = api_->get("/api/status");
    QCOMPARE(r.status, 200);
    const Json s = r.json();
    // A reference into `s`, which has to stay alive as long as `w` is used.
    const Json& w = s["engines"]["whisper"];
    QCOMPARE(w["available"], Json(true));
    QCOMPARE(w["engine"], Json("whisper.cpp"));
    QCOMPARE(w["model"], Json(QFileInfo(TEST_MODEL).fileName().toStdString()));
    QCOMPARE(w["model_type"], Json("tiny"));
    QCOMPARE(w["detects_language"], Json(true));
    // Each code must be in both lists, the engine's own and the one for the service as a whole.
    for (const char* code : {"ko", "en", "ja", "zh"}) {
        QVERIFY2(std::find(w["languages"].begin(), w["languages"].end(), Json(code)) != w["languages"].end(),
                 code);
        QVERIFY2(std::find(s["languages"].begin(), s["languages"].end(), Json(code)) != s["languages"].end(),
                 code);
    }
    QCOMPARE(s["engines"]["vosk"]["available"], Json(true));
    // The folder of the model stays on the server.
    QVERIFY(r.body.find(QFileInfo(TEST_MODEL).absolutePath().toStdString()) == std::string::npos);
}

void TstServerWhisper::model_file_at_start_data() {
    QTest::addColumn<QString>("file");       // under the test's folder; "" for none
    QTest::addColumn<QByteArray>("content"); // written to `file` unless it is the test model's path
    QTest::addColumn<bool>("loaded");
    QTest::addColumn<QString>("line"); // in the one line about whisper
    const QByteArray model = test_model_bytes();
    // Stops before the rows are made if the model couldn't be read; the cut rows would otherwise
    // be empty files and test something else.
    QVERIFY(model.size() > 1000);
    QTest::newRow("test model") << "m/tiny.bin" << model << true << "Whisper 모델 tiny.bin (tiny";
    QTest::newRow("missing file") << "" << QByteArray() << false << "Whisper 모델 파일이 없습니다";
    QTest::newRow("empty file") << "m/empty.bin" << QByteArray() << false << "bad magic";
    QTest::newRow("not a model") << "m/notes.bin" << QByteArray("hello\n") << false << "bad magic";
    // This row and the next keep the real start of the model, so they are expected to get past the
    // magic number and be reported as cut short, not as "bad magic".
    QTest::newRow("cut in the vocabulary")
        << "m/cut.bin" << model.left(model.size() / 2) << false << "잘렸습니다";
    QTest::newRow("cut after the header") << "m/header.bin" << model.left(48) << false << "잘렸습니다";
}

void TstServerWhisper::model_file_at_start() {
    QFETCH(QString, file);
    QFETCH(QByteArray, content);
    QFETCH(bool, loaded);
    QFETCH(QString, line);
    QTemporaryDir dir;
    const QString path = dir.filePath(file.isEmpty() ? QStringLiteral("m/missing.bin") : file);
    // The folder is made even for the missing file, so that the file itself is the only thing
    // absent.
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    if (!file.isEmpty())
        QVERIFY(write_file(path, content));

    // The model named in a config file, relative to it.
    const QString config = dir.filePath(QStringLiteral("config.json"));
    // For <dir>/m/tiny.bin the setting holds just "m/tiny.bin".
    const Json settings{{"whisper_model", QDir(dir.path()).relativeFilePath(path).toStdString()}};
    QVERIFY(write_file(config, QByteArray::fromStdString(settings.dump())));
    ServerProcess::Options options;
    options.verify_email = false;
    options.extra_args = QStringList{"--config", config};
    ServerProcess server(options);
    // Start must succeed in every row: a model that can't be loaded costs the server Whisper, not
    // its life.
    QVERIFY2(server.start(), qPrintable(server.error()));

    const QStringList lines = whisper_lines(server.log());
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines[0].contains(line), qPrintable(lines[0]));
    QCOMPARE(lines[0].contains(QStringLiteral("Whisper 없이 시작합니다")), !loaded);
    // The config gave only the relative path, so the full path in the line shows that it was
    // resolved against the config's folder.
    if (!loaded)
        QVERIFY2(lines[0].contains(path), qPrintable(lines[0]));

    const Json status = ApiClient(server.url()).get("/api/status").json();
    QCOMPARE(status["engines"]["whisper"]["available"], Json(loaded));
    QCOMPARE(status["engines"]["vosk"]["available"], Json(true));
    const std::string page = ApiClient(server.url()).get("/pricing.html").body;
    // The page offers whisper only when a model is loaded, and never DeepSeek, which no server has.
    QCOMPARE(page.find("Whisper") != std::string::npos, loaded);
    QVERIFY(page.find("DeepSeek") == std::string::npos);

    // Without whisper, a whisper request is refused as missing and English still works.
    const std::string token = _user(server, "start@example.com", "PRO");
    const ApiClient api(server.url());
    const ApiReply r = api.transcribe(token, speech_, "whisper", "ko");
    // The account is PRO, so a 403 here comes from the missing engine and not from the plan.
    QCOMPARE(r.status, loaded ? 200 : 403);
    if (!loaded)
        QVERIFY2(r.detail().find("이 서버에는 Whisper 엔진이 없습니다") != std::string::npos, r.body.c_str());
    QCOMPARE(api.transcribe(token, speech_, "auto", "en").json()["engine_used"], Json("pocketsphinx"));
    QCOMPARE(server.stop(), 0);
}

QTEST_GUILESS_MAIN(TstServerWhisper)
#include "tst_server_whisper.moc"
