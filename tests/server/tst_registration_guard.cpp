// The registrations per client address, on a clock the test moves.

#include "registration_guard.h"

#include <QtTest>

class TstRegistrationGuard : public QObject {
    Q_OBJECT

private slots:
    void waits_data();
    void waits();
    void memory_is_bounded();
};

void TstRegistrationGuard::waits_data() {
    // Steps, one per string:
    //   "take ADDRESS N W"  N registrations from ADDRESS, each answered W (0: counted)
    //   "after SECONDS"     the clock moves on
    QTest::addColumn<QStringList>("steps");
    QTest::newRow("five an hour, then the rest of the hour") << QStringList{
        "take 203.0.113.7 5 0", "take 203.0.113.7 1 3600", "after 600", "take 203.0.113.7 1 3000"};
    QTest::newRow("other addresses are not held") << QStringList{
        "take 203.0.113.7 5 0", "take 203.0.113.7 1 3600", "take 203.0.113.8 5 0", "take 203.0.113.8 1 3600"};
    QTest::newRow("refusals do not lengthen the wait") << QStringList{
        "take 203.0.113.7 5 0", "after 1800", "take 203.0.113.7 20 1800", "after 1799",
        "take 203.0.113.7 1 1", "after 1",    "take 203.0.113.7 5 0",     "take 203.0.113.7 1 3600"};
    QTest::newRow("the hour starts with the first registration")
        << QStringList{"take 203.0.113.7 1 0",   "after 3000", "take 203.0.113.7 4 0",
                       "take 203.0.113.7 1 600", "after 600",  "take 203.0.113.7 1 0"};
}

void TstRegistrationGuard::waits() {
    QFETCH(QStringList, steps);
    RegistrationGuard::Clock::time_point now{std::chrono::hours(1)};
    RegistrationGuard guard([&] { return now; });
    for (const QString& step : steps) {
        const QStringList w = step.split(' ');
        if (w[0] == "take") {
            for (int i = 0; i < w[2].toInt(); ++i) {
                const int wait = guard.take(w[1].toStdString());
                QVERIFY2(wait == w[3].toInt(),
                         qPrintable(step + QStringLiteral(": #%1 waits %2 s").arg(i + 1).arg(wait)));
            }
        } else if (w[0] == "after") {
            now += std::chrono::seconds(w[1].toInt());
        } else {
            QFAIL(qPrintable("unknown step " + step));
        }
    }
}

void TstRegistrationGuard::memory_is_bounded() {
    RegistrationGuard::Clock::time_point now{std::chrono::hours(1)};
    RegistrationGuard guard([&] { return now; });
    // Made-up addresses, faster than their hours pass.
    const std::size_t flood = 3 * RegistrationGuard::MAX_ENTRIES;
    for (std::size_t i = 0; i < flood; ++i)
        guard.take("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                   std::to_string(i % 256));
    QCOMPARE(guard.entries(), RegistrationGuard::MAX_ENTRIES);
    // What came last is still counted.
    for (int i = 0; i < 5; ++i)
        guard.take("198.51.100.1");
    QCOMPARE(guard.take("198.51.100.1"), 3600);
    // Once the hour has passed, the next registration leaves the table nearly empty.
    now += std::chrono::minutes(61);
    QCOMPARE(guard.take("198.51.100.1"), 0);
    QCOMPARE(guard.entries(), std::size_t(1));
}

QTEST_GUILESS_MAIN(TstRegistrationGuard)
#include "tst_registration_guard.moc"
