// The one reading of Content-Length shared by the poller (raw head), the server and the request checks.

#include "content_length.h"

#include <QtTest>

namespace {

// "none", "malformed" or the length.
QString reading(const DeclaredLength& length) {
    if (!length.declared)
        return QStringLiteral("none");
    return length.bytes ? QString::number(*length.bytes) : QStringLiteral("malformed");
}

} // namespace

class TstContentLength : public QObject {
    Q_OBJECT

private slots:
    void values_data();
    void values();
};

void TstContentLength::values_data() {
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QString>("expected");
    QTest::newRow("absent") << QStringList() << "none";
    QTest::newRow("plain") << QStringList{"1234"} << "1234";
    QTest::newRow("zero") << QStringList{"0"} << "0";
    QTest::newRow("leading zeros") << QStringList{"007"} << "7";
    QTest::newRow("blanks around") << QStringList{" \t42\t "} << "42";
    QTest::newRow("18 digits") << QStringList{"999999999999999999"} << "999999999999999999";
    QTest::newRow("19 digits") << QStringList{"1000000000000000000"} << "malformed";
    QTest::newRow("empty") << QStringList{""} << "malformed";
    QTest::newRow("sign") << QStringList{"+5"} << "malformed";
    QTest::newRow("negative") << QStringList{"-5"} << "malformed";
    QTest::newRow("list") << QStringList{"5, 5"} << "malformed";
    QTest::newRow("blank inside") << QStringList{"1 2"} << "malformed";
    QTest::newRow("hex") << QStringList{"0x10"} << "malformed";
    QTest::newRow("twice, same") << QStringList{"5", "5"} << "malformed";
    QTest::newRow("twice, one bad") << QStringList{"x", "5"} << "malformed";
}

// The same values give the same reading from a list, from a parsed request and from a raw head.
void TstContentLength::values() {
    QFETCH(QStringList, values);
    QFETCH(QString, expected);
    std::vector<std::string> list;
    httplib::Request req;
    std::string head = "POST /api/auth/login HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < values.size(); ++i) {
        const std::string value = values[i].toStdString();
        list.push_back(value);
        req.headers.emplace("Content-Length", value);
        head += (i % 2 ? "content-LENGTH:" : "Content-Length:") + value + "\r\n";
    }
    head += "Content-Type: application/json\r\n\r\n";
    QCOMPARE(reading(declared_length(list)), expected);
    QCOMPARE(reading(declared_length(req)), expected);
    QCOMPARE(reading(declared_length_in_head(head)), expected);
}

QTEST_GUILESS_MAIN(TstContentLength)
#include "tst_content_length.moc"
