// The service in-process, where the store it is given can be watched: an upload is authenticated once,
// before its body is read, and its handler goes on with that account.

#include "api_client.h"
#include "credentials.h"
#include "speech_service.h"
#include "sql_account_store.h"
#include "sqlite_database.h"

#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <thread>

namespace {

// Counts the lookups of session tokens, which is what authenticating a request costs.
class CountingStore : public SqlAccountStore {
public:
    explicit CountingStore(const std::string& path)
        : SqlAccountStore(std::make_unique<SqliteDatabase>(path)) {}
    // Counts the call before passing it on, so a token that isn't found counts as well. Lookups of
    // other token kinds go through uncounted.
    std::optional<std::int64_t> user_for_token(const std::string& digest, TokenKind kind,
                                               std::int64_t now) override {
        if (kind == TokenKind::session)
            ++session_lookups;
        return SqlAccountStore::user_for_token(digest, kind, now);
    }
    // Atomic because the server's threads raise it while the test's thread reads it.
    std::atomic<int> session_lookups{0};
};

} // namespace

// Each member is declared after those it is built on: the service uses the store and the outbox,
// and the server calls the service's handlers. Members are destroyed in reverse order, so nothing
// outlives what it uses. The listener thread must be joined before that, as destroying a running
// std::thread ends the program.
class TstSpeechService : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void upload_authenticated_once_data();
    void upload_authenticated_once();

private:
    QTemporaryDir dir_;
    std::unique_ptr<CountingStore> store_;
    std::unique_ptr<Outbox> outbox_;
    std::unique_ptr<SpeechService> service_;
    std::unique_ptr<HttpServer> server_;
    std::thread listener_;
    std::string url_;
    std::string token_;
};

void TstSpeechService::initTestCase() {
    QVERIFY(dir_.isValid());
    credentials::init();
    store_ = std::make_unique<CountingStore>(dir_.filePath("accounts.sqlite3").toStdString());
    outbox_ = std::make_unique<Outbox>(dir_.filePath("outbox").toStdString());
    const auto id = store_->add_user("listener@example.com", "청취자", credentials::hash_password("12345678"),
                                     true, "PRO");
    QVERIFY(id);
    token_ = credentials::new_token();
    // The store gets only the digest, while token_ keeps the plain token that the request has to
    // send.
    store_->add_token(credentials::token_digest(token_), *id, TokenKind::session, unix_now() + 3600);

    // No recognition model: an admitted upload is answered 503 once its fields are read.
    const ServerOptions options;
    service_ = std::make_unique<SpeechService>(options, *store_, *outbox_, nullptr);
    HttpServer::Limits limits;
    limits.workers = SpeechService::http_threads(options);
    server_ = std::make_unique<HttpServer>(limits);
    // The handlers are installed before the listener starts, so that no request can arrive without
    // one.
    service_->install(*server_);
    // Any free port will do, so runs side by side don't collide. Binding here and not in the
    // thread makes the port known before url_ is built.
    const int port = server_->bind_to_any_port("127.0.0.1");
    QVERIFY(port > 0);
    url_ = "http://127.0.0.1:" + std::to_string(port);
    // Listening blocks until stop() is called, hence the thread of its own.
    listener_ = std::thread([this] { server_->listen_after_bind(); });
}

void TstSpeechService::cleanupTestCase() {
    // Not joinable if initTestCase failed before it started the thread.
    if (listener_.joinable()) {
        // A stop() sent before the listener is up could be missed, and join() would then wait for
        // ever.
        while (!server_->is_running())
            std::this_thread::yield();
        server_->stop();
        listener_.join();
    }
    server_.reset();
    service_.reset();
}

void TstSpeechService::upload_authenticated_once_data() {
    QTest::addColumn<bool>("known_token");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("detail");
    QTest::newRow("known token, handled") << true << 503 << "음성 인식 모델을 불러오지 못해";
    QTest::newRow("unknown token, refused before the body") << false << 401 << "로그인이 필요합니다";
}

void TstSpeechService::upload_authenticated_once() {
    QFETCH(bool, known_token);
    QFETCH(int, status);
    QFETCH(QString, detail);
    const int before = store_->session_lookups;
    // The unknown token is freshly made but never stored, so it has the right form and only the
    // lookup can refuse it. The upload is 1600 zero samples, enough as nothing gets recognized.
    const ApiReply r = ApiClient(QString::fromStdString(url_))
                           .transcribe(known_token ? token_ : credentials::new_token(),
                                       make_wav(std::vector<std::int16_t>(1600)));
    QCOMPARE(r.status, status);
    QVERIFY2(QString::fromStdString(r.detail()).contains(detail), r.body.c_str());
    // Taken as a difference because the rows share one store. A handler that looked the token up
    // again would make it 2.
    QCOMPARE(store_->session_lookups - before, 1);
}

QTEST_GUILESS_MAIN(TstSpeechService)
#include "tst_speech_service.moc"
