// The failed-login counts of the service, on a clock the test moves: who waits after whose failures.

#include "login_guard.h"

#include <QtTest>

class TstLoginGuard : public QObject {
    Q_OBJECT

private slots:
    void waits_data();
    void waits();
    void memory_is_bounded();
};

void TstLoginGuard::waits_data() {
    // Steps, one per string:
    //   "fail ACCOUNT ADDRESS N"   N failed logins
    //   "spread ACCOUNT N"         one failed login on ACCOUNT from each of N further addresses 10.9.0.1, ...
    //   "spray ADDRESS N"          one failed login from ADDRESS on each of N accounts a1, a2, ...
    //   "ok ACCOUNT ADDRESS"       a successful login
    //   "after SECONDS"            the clock moves on
    //   "expect ACCOUNT ADDRESS W" wait_seconds() is W
    QTest::addColumn<QStringList>("steps");
    QTest::newRow("a stranger's failures do not hold the owner") << QStringList{
        "fail owner 203.0.113.66 40", "expect owner 198.51.100.1 0", "expect owner 203.0.113.66 900"};
    QTest::newRow("one address on one account: five free failures, then 2 s") << QStringList{
        "fail owner 198.51.100.1 5",   "expect owner 198.51.100.1 0", "fail owner 198.51.100.1 1",
        "expect owner 198.51.100.1 2", "expect other 198.51.100.1 0", "expect owner 198.51.100.2 0"};
    QTest::newRow("the pair's wait doubles up to 60 s")
        << QStringList{"fail owner 198.51.100.1 7", "expect owner 198.51.100.1 4",
                       "fail owner 198.51.100.1 5", "expect owner 198.51.100.1 60"};
    QTest::newRow("one address on many accounts: twenty free failures, then every account waits")
        << QStringList{"spray 203.0.113.7 20",        "expect fresh 203.0.113.7 0", "spray 203.0.113.7 1",
                       "expect fresh 203.0.113.7 2",  "expect fresh 203.0.113.8 0", "spray 203.0.113.7 30",
                       "expect fresh 203.0.113.7 900"};
    QTest::newRow("many addresses on one account: those that failed wait, the owner does not")
        << QStringList{"spread owner 10", "expect owner 10.9.0.1 0", "spread owner 1",
                       "expect owner 10.9.0.1 2", "expect owner 198.51.100.1 0"};
    QTest::newRow("the owner who failed once waits while the account is under attack")
        << QStringList{"fail owner 198.51.100.1 1", "spread owner 11", "expect owner 198.51.100.1 4",
                       "after 4", "expect owner 198.51.100.1 0"};
    QTest::newRow("a success clears the pair only")
        << QStringList{"fail owner 198.51.100.1 6",   "after 2",
                       "ok owner 198.51.100.1",       "fail owner 198.51.100.1 1",
                       "expect owner 198.51.100.1 0", "spray 198.51.100.1 14",
                       "expect fresh 198.51.100.1 2"};
    QTest::newRow("the wait ends") << QStringList{"fail owner 198.51.100.1 6", "after 1",
                                                  "expect owner 198.51.100.1 1", "after 1",
                                                  "expect owner 198.51.100.1 0"};
    QTest::newRow("counts are forgotten 15 minutes after the last failure") << QStringList{
        "spray 203.0.113.7 40",       "fail owner 203.0.113.7 20", "after 901",
        "expect fresh 203.0.113.7 0", "fail owner 203.0.113.7 1",  "expect owner 203.0.113.7 0",
        "expect fresh 203.0.113.7 0"};
    QTest::newRow("an overlong e-mail counts like its first 254 characters")
        << QStringList{QStringLiteral("fail %1x 198.51.100.1 6").arg(QString(254, 'a')),
                       QStringLiteral("expect %1y 198.51.100.1 2").arg(QString(254, 'a'))};
}

void TstLoginGuard::waits() {
    QFETCH(QStringList, steps);
    LoginGuard::Clock::time_point now{std::chrono::hours(1)};
    LoginGuard guard([&] { return now; });
    int sprayed = 0;
    int spread = 0;
    for (const QString& step : steps) {
        const QStringList w = step.split(' ');
        if (w[0] == "fail") {
            for (int i = 0; i < w[3].toInt(); ++i)
                guard.failed(w[1].toStdString(), w[2].toStdString());
        } else if (w[0] == "spread") {
            for (int i = 0; i < w[2].toInt(); ++i)
                guard.failed(w[1].toStdString(), "10.9.0." + std::to_string(++spread));
        } else if (w[0] == "spray") {
            for (int i = 0; i < w[2].toInt(); ++i)
                guard.failed("a" + std::to_string(++sprayed), w[1].toStdString());
        } else if (w[0] == "ok") {
            guard.succeeded(w[1].toStdString(), w[2].toStdString());
        } else if (w[0] == "after") {
            now += std::chrono::seconds(w[1].toInt());
        } else if (w[0] == "expect") {
            QVERIFY2(guard.wait_seconds(w[1].toStdString(), w[2].toStdString()) == w[3].toInt(),
                     qPrintable(step + QStringLiteral(": waits %1 s")
                                           .arg(guard.wait_seconds(w[1].toStdString(), w[2].toStdString()))));
        } else {
            QFAIL(qPrintable("unknown step " + step));
        }
    }
}

void TstLoginGuard::memory_is_bounded() {
    LoginGuard::Clock::time_point now{std::chrono::hours(1)};
    LoginGuard guard([&] { return now; });
    // Made-up addresses and e-mails, faster than the counts are forgotten.
    const std::size_t flood = 3 * LoginGuard::MAX_ENTRIES;
    for (std::size_t i = 0; i < flood; ++i) {
        const std::string n = std::to_string(i);
        guard.failed("victim" + n + "@example.com", "10." + std::to_string(i / 65536) + "." +
                                                        std::to_string(i / 256 % 256) + "." +
                                                        std::to_string(i % 256));
    }
    QVERIFY2(guard.entries() <= 3 * LoginGuard::MAX_ENTRIES, qPrintable(QString::number(guard.entries())));
    // What failed last is still counted.
    for (int i = 0; i < 6; ++i)
        guard.failed("owner", "198.51.100.1");
    QCOMPARE(guard.wait_seconds("owner", "198.51.100.1"), 2);
    // Once everything is forgotten, the next failure leaves the tables nearly empty.
    now += std::chrono::minutes(16);
    guard.failed("owner", "198.51.100.1");
    QCOMPARE(guard.entries(), std::size_t(3));
}

QTEST_GUILESS_MAIN(TstLoginGuard)
#include "tst_login_guard.moc"
