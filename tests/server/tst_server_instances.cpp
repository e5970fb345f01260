// Two `ondel-server` instances on one PostgreSQL database behind a real nginx on loopback: an account made
// through one instance works through the other, the monthly quota holds across both, and the instances tell
// the clients behind nginx apart.

#include "api_client.h"
#include "nginx_proxy.h"
#include "pg_cluster.h"
#include "server_process.h"

#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <thread>
#include <unistd.h>

namespace {

const std::string PASSWORD = "correct horse 1";
// Must equal monthly_limit in CONFIG below: the servers enforce that value, while the assertions
// count with this one.
const int FREE_LIMIT = 3;
const QByteArray CONFIG = R"({"plans": {"FREE": {"monthly_limit": 3}}})";

} // namespace

// Qt Test runs initTestCase first, then the test slots in the order declared here, then
// cleanupTestCase. All tests share one database, two servers and one proxy, so each registers its
// own email address; reusing one would turn the expected 201 into 409 and carry over its
// used_count.
class TstServerInstances : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void account_made_on_one_instance_works_on_the_other();
    void quota_holds_across_instances();
    void database_restart_is_survived();
    void one_client_failures_do_not_refuse_another();

private:
    // Members are destroyed in reverse order, so the proxy and the servers go before the database
    // cluster they depend on.
    PgCluster pg_;
    std::unique_ptr<ServerProcess> first_, second_;
    std::unique_ptr<NginxProxy> nginx_;
};

void TstServerInstances::initTestCase() {
    QVERIFY2(pg_.start(), qPrintable(pg_.error()));
    ServerProcess::Options options;
    options.database = pg_.create_database();
    QVERIFY2(!options.database.isEmpty(), qPrintable(pg_.error()));
    // The tests log in straight after registering, with no verification step between.
    options.verify_email = false;
    options.config_json = CONFIG;
    // nginx names the client (tests/support/service/nginx_proxy.cpp), as the packaged set-up does.
    options.extra_args = QStringList{"--trusted-proxy", "127.0.0.1"};
    // Both processes get the same options, and so the same database; that shared database is what
    // the tests rely on to link them.
    first_ = std::make_unique<ServerProcess>(options);
    second_ = std::make_unique<ServerProcess>(options);
    QVERIFY2(first_->start(), qPrintable(first_->error()));
    QVERIFY2(second_->start(), qPrintable(second_->error()));
    nginx_ = std::make_unique<NginxProxy>();
    // The proxy needs the URLs of both instances, so it starts last.
    QVERIFY2(nginx_->start({first_->url(), second_->url()}), qPrintable(nginx_->error()));
}

void TstServerInstances::cleanupTestCase() {
    // Taken down in the reverse of the start order: proxy, servers, then database. The null checks
    // cover an initTestCase that returned early from a failed check, and each server must exit
    // with code 0.
    nginx_.reset();
    if (first_)
        QCOMPARE(first_->stop(), 0);
    if (second_)
        QCOMPARE(second_->stop(), 0);
    pg_.stop();
}

void TstServerInstances::account_made_on_one_instance_works_on_the_other() {
    const ApiClient first(first_->url());
    const ApiClient second(second_->url());
    const std::string email = "both@example.com";
    QCOMPARE(
        first.post_json("/api/auth/register", Json{{"email", email}, {"password", PASSWORD}, {"name", "김"}})
            .status,
        201);
    // The address is taken on the other instance as well.
    QCOMPARE(
        second.post_json("/api/auth/register", Json{{"email", email}, {"password", PASSWORD}, {"name", "이"}})
            .status,
        409);
    // The token is issued by the second instance, then used on the first and through nginx.
    const std::string token = second.login(email, PASSWORD);
    QVERIFY(!token.empty());
    QCOMPARE(first.get("/api/auth/me", token).json()["email"], Json(email));
    QCOMPARE(ApiClient(nginx_->url()).get("/api/auth/me", token).status, 200);
    // A use counted by one is seen by the other.
    QCOMPARE(first.transcribe(token, sound_wav(300)).status, 200);
    QCOMPARE(second.get("/api/auth/me", token).json()["used_count"], Json(1));
}

void TstServerInstances::quota_holds_across_instances() {
    const ApiClient front(nginx_->url());
    const std::string email = "edge@example.com";
    QCOMPARE(
        front.post_json("/api/auth/register", Json{{"email", email}, {"password", PASSWORD}, {"name", "박"}})
            .status,
        201);
    const std::string token = front.login(email, PASSWORD);
    QVERIFY(!token.empty());
    // The logs keep growing and already hold requests from earlier tests, so their present lengths
    // mark where this burst begins.
    const QByteArray before_first = first_->log(), before_second = second_->log();

    const std::string wav = sound_wav(300);
    const int n = 10;
    std::atomic<int> ok{0}, over{0}, other{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&] {
            const int s = front.transcribe(token, wav).status;
            (s == 200 ? ok : s == 429 ? over : other)++;
        });
    for (auto& t : threads)
        t.join();
    // Any status besides 200 and 429 fails here first. With 10 requests and a limit of 3, exactly
    // 3 must pass and 7 be refused, however they interleave across the instances.
    QCOMPARE(other.load(), 0);
    QCOMPARE(ok.load(), FREE_LIMIT);
    QCOMPARE(over.load(), n - FREE_LIMIT);
    // Refused requests must not be counted: after ten tries the stored figure is still 3.
    QCOMPARE(front.get("/api/auth/me", token).json()["used_count"], Json(FREE_LIMIT));
    // nginx really spread the burst over both instances.
    const auto transcriptions = [](const QByteArray& log, const QByteArray& before) {
        // Skips what was logged before the burst. The trailing space ends the path, so longer
        // paths with the same beginning don't match.
        return log.mid(before.size()).count("POST /api/transcribe ");
    };
    QVERIFY(transcriptions(first_->log(), before_first) > 0);
    QVERIFY(transcriptions(second_->log(), before_second) > 0);
}

void TstServerInstances::database_restart_is_survived() {
    const ApiClient front(nginx_->url());
    const std::string email = "restart@example.com";
    QCOMPARE(
        front.post_json("/api/auth/register", Json{{"email", email}, {"password", PASSWORD}, {"name", "최"}})
            .status,
        201);
    const std::string token = front.login(email, PASSWORD);
    QVERIFY(!token.empty());
    // Both instances hold pooled connections now; the restart breaks them all.
    QCOMPARE(ApiClient(first_->url()).get("/api/auth/me", token).status, 200);
    QCOMPARE(ApiClient(second_->url()).get("/api/auth/me", token).status, 200);
    QVERIFY2(pg_.restart(), qPrintable(pg_.error()));
    // The first request to each instance after the restart must already succeed; nothing here
    // retries.
    QCOMPARE(ApiClient(first_->url()).get("/api/auth/me", token).status, 200);
    QCOMPARE(ApiClient(second_->url()).get("/api/auth/me", token).status, 200);
    // Writes through one instance and reads through the other, so both paths are proved after the
    // restart. The account is new, hence a count of 1.
    QCOMPARE(ApiClient(first_->url()).transcribe(token, sound_wav(300)).status, 200);
    QCOMPARE(ApiClient(second_->url()).get("/api/auth/me", token).json()["used_count"], Json(1));
}

void TstServerInstances::one_client_failures_do_not_refuse_another() {
    const ApiClient front(nginx_->url());
    const std::string owner = "guessed@example.com";
    QCOMPARE(
        front.post_json("/api/auth/register", Json{{"email", owner}, {"password", PASSWORD}, {"name", "주"}})
            .status,
        201);
    // One client guessing: the owner's password, then any account's; spread over both instances, more
    // than each counts for free per address.
    const ApiClient attacker = front.from("127.0.0.2");
    // Returns only the status. The password is wrong for the owner's account, so 200 would mean a
    // broken login.
    const auto guess = [&](const std::string& email) {
        return attacker.post_json("/api/auth/login", Json{{"email", email}, {"password", "guess"}}).status;
    };
    // Only success is ruled out, so the loop holds whether a try is rejected as wrong or already
    // slowed with 429.
    for (int i = 0; i < 12; ++i)
        QVERIFY(guess(owner) != 200);
    // Each address is new, nobody0 to nobody49, so no single account gathers these failures; what
    // they share is the client. With the 12 above that makes 62, or about 31 per instance when
    // spread evenly.
    for (int i = 0; i < 50; ++i)
        QVERIFY(guess("nobody" + std::to_string(i) + "@example.com") != 200);
    // Slowed on both instances, round robin: every try now waits.
    QCOMPARE(guess("nobody@example.com"), 429);
    QCOMPARE(guess("nobody@example.com"), 429);
    // Another client gets in, through either instance.
    const ApiClient other = front.from("127.0.0.3");
    // Two logins for the same reason, one per instance. They use the very account that was guessed
    // at, with its right password, so neither the 12 failures against it nor the other client's
    // 429 may keep its owner out.
    for (int i = 0; i < 2; ++i) {
        const ApiReply r = other.post_json("/api/auth/login", Json{{"email", owner}, {"password", PASSWORD}});
        QVERIFY2(r.status == 200,
                 qPrintable(QString::number(r.status) + " " + QString::fromStdString(r.detail())));
    }
}

// Runs the tests under QCoreApplication, so no display is needed. The moc include after it is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TstServerInstances)
#include "tst_server_instances.moc"
