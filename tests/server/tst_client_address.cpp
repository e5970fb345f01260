// Which address a request is counted under: the peer's, or the client a trusted proxy names.

#include "client_address.h"
#include "errors.h"

#include <QtTest>

// Table-driven checks of ClientAddress: of_data() describes a connection and its headers, and of()
// builds the request and compares the address chosen. The rows rest on one rule: headers count
// only when the peer itself is trusted, and the forwarded list is read from its right end.
class TstClientAddress : public QObject {
    Q_OBJECT

private slots:
    void of_data();
    void of();
    void proxies_must_be_addresses();
};

void TstClientAddress::of_data() {
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QStringList>("trusted");
    QTest::addColumn<QStringList>("forwarded"); // one X-Forwarded-For line each
    QTest::addColumn<QString>("real_ip");       // X-Real-IP, or empty for none
    QTest::addColumn<QString>("expected");
    const QStringList local{"127.0.0.1"};
    QTest::newRow("no proxy") << "198.51.100.7" << QStringList() << QStringList() << ""
                              << "198.51.100.7";
    QTest::newRow("forged headers without a trusted proxy")
        << "198.51.100.7" << QStringList() << QStringList{"203.0.113.9"} << "203.0.113.9"
        << "198.51.100.7";
    // The headers name the trusted address, but the peer is not on the list. Trust comes from the
    // connection, not from what a header says.
    QTest::newRow("forged headers from an address that is not the proxy")
        << "198.51.100.7" << local << QStringList{"127.0.0.1"} << "127.0.0.1"
        << "198.51.100.7";
    QTest::newRow("the proxy names the client") << "127.0.0.1" << local << QStringList{"203.0.113.9"} << ""
                                                << "203.0.113.9";
    // Of the three entries only the rightmost is taken. The two before it could have been sent by
    // the client itself.
    QTest::newRow("what the client wrote left of it is not taken")
        << "127.0.0.1" << local << QStringList{"10.0.0.1, 192.0.2.44, 203.0.113.9"} << ""
        << "203.0.113.9";
    // Read from the right, the third entry is trusted and skipped, the second is the answer, and
    // the first is never used. The missing blank after the second comma must not matter.
    QTest::newRow("trusted hops are passed over") << "127.0.0.1" << QStringList{"127.0.0.1", "192.0.2.10"}
                                                  << QStringList{"10.0.0.1, 203.0.113.9,192.0.2.10"} << ""
                                                  << "203.0.113.9";
    // The lines act as one list, so the last line supplies the rightmost entry.
    QTest::newRow("several header lines in order")
        << "127.0.0.1" << local << QStringList{"10.0.0.1", "203.0.113.9"} << ""
        << "203.0.113.9";
    QTest::newRow("X-Forwarded-For before X-Real-IP")
        << "127.0.0.1" << local << QStringList{"203.0.113.9"} << "10.0.0.1"
        << "203.0.113.9";
    // The blanks around the value must be trimmed.
    QTest::newRow("X-Real-IP alone") << "127.0.0.1" << local << QStringList() << " 203.0.113.9 "
                                     << "203.0.113.9";
    // With every named hop trusted, no untrusted client is left to find. Peer and entry are equal
    // here, so the row does not tell which of them was returned.
    QTest::newRow("the client is a proxy itself") << "127.0.0.1" << local << QStringList{"127.0.0.1"} << ""
                                                  << "127.0.0.1";
    // An unreadable rightmost entry ends the search. The valid address to its left must not be
    // used instead, and the result falls back to the peer.
    QTest::newRow("not an address: the proxy's own")
        << "127.0.0.1" << local << QStringList{"203.0.113.9, unknown"} << ""
        << "127.0.0.1";
    QTest::newRow("nothing named: the proxy's own") << "127.0.0.1" << local << QStringList() << ""
                                                    << "127.0.0.1";
    // The IPv4-mapped peer has to match the plain IPv4 entry in the list, and the client comes
    // back in lower case with its zeros shortened, so one address has one spelling.
    QTest::newRow("IPv6 written two ways")
        << "::ffff:127.0.0.1" << local << QStringList{"2001:DB8::0:1"} << ""
        << "2001:db8::1";
}

void TstClientAddress::of() {
    QFETCH(QString, peer);
    QFETCH(QStringList, trusted);
    QFETCH(QStringList, forwarded);
    QFETCH(QString, real_ip);
    QFETCH(QString, expected);
    std::vector<std::string> proxies;
    for (const QString& t : trusted)
        proxies.push_back(t.toStdString());
    const ClientAddress client(proxies);
    httplib::Request req;
    req.remote_addr = peer.toStdString();
    for (const QString& line : forwarded)
        req.headers.emplace("X-Forwarded-For", line.toStdString());
    // Header names ignore case, so the lower-case spelling must be found as well.
    if (!real_ip.isEmpty())
        req.headers.emplace("x-real-ip", real_ip.toStdString());
    QCOMPARE(QString::fromStdString(client.of(req)), expected);
}

void TstClientAddress::proxies_must_be_addresses() {
    try {
        // The first entry is valid, so the message must name the second, the one that is a host
        // name.
        ClientAddress client({"127.0.0.1", "proxy.example"});
        QFAIL("accepted");
    } catch (const UserError& e) {
        QVERIFY2(user_message(e).contains("proxy.example"), e.what());
    }
}

QTEST_GUILESS_MAIN(TstClientAddress)
#include "tst_client_address.moc"
