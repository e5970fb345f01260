// The one reading of Content-Length shared by the poller (raw head), the server and the request checks, and
// the poller's reading of a whole head.

#include "content_length.h"

#include <QtTest>

namespace {

// "none", "malformed" or the length.
QString reading(const DeclaredLength& length) {
    // Tests declared first, because an absent header and an unreadable one both leave no byte
    // count to show.
    if (!length.declared)
        return QStringLiteral("none");
    return length.bytes ? QString::number(*length.bytes) : QStringLiteral("malformed");
}

} // namespace

// Three tables drive three levels of reading: single Content-Length values, whole heads with their
// refusal status, and heads still arriving. The first two share reading(), which turns a
// DeclaredLength into text so that absent, malformed and numeric results fit one column.
class TstContentLength : public QObject {
    Q_OBJECT

private slots:
    void values_data();
    void values();
    void heads_data();
    void heads();
    void head_received_so_far_data();
    void head_received_so_far();
};

void TstContentLength::values_data() {
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QString>("expected");
    QTest::newRow("absent") << QStringList() << "none";
    QTest::newRow("plain") << QStringList{"1234"} << "1234";
    QTest::newRow("zero") << QStringList{"0"} << "0";
    QTest::newRow("leading zeros") << QStringList{"007"} << "7";
    QTest::newRow("blanks around") << QStringList{" \t42\t "} << "42";
    // The longest length accepted. The next row is larger by one and has 19 digits; it would still
    // fit a signed 64-bit integer, so the limit is on digits, not on overflow.
    QTest::newRow("18 digits") << QStringList{"999999999999999999"} << "999999999999999999";
    QTest::newRow("19 digits") << QStringList{"1000000000000000000"} << "malformed";
    QTest::newRow("empty") << QStringList{""} << "malformed";
    QTest::newRow("sign") << QStringList{"+5"} << "malformed";
    QTest::newRow("negative") << QStringList{"-5"} << "malformed";
    QTest::newRow("list") << QStringList{"5, 5"} << "malformed";
    QTest::newRow("blank inside") << QStringList{"1 2"} << "malformed";
    QTest::newRow("hex") << QStringList{"0x10"} << "malformed";
    // Repeating the header is refused even when both values agree, just as the list form "5, 5"
    // is.
    QTest::newRow("twice, same") << QStringList{"5", "5"} << "malformed";
    // The valid second value must not make up for the bad first one.
    QTest::newRow("twice, one bad") << QStringList{"x", "5"} << "malformed";
}

// The same values give the same reading from a list, from a parsed request and from a raw head.
void TstContentLength::values() {
    QFETCH(QStringList, values);
    QFETCH(QString, expected);
    std::vector<std::string> list;
    httplib::Request req;
    std::string head = "POST /api/auth/login HTTP/1.1\r\nHost: x\r\n";
    // Builds the three inputs side by side. For {"5", "5"} the head gets "Content-Length:5" and
    // then "content-LENGTH:5", so a repeat is also a test of ignoring the name's case. No blank
    // follows the colon, which leaves the row's own blanks as the only ones.
    for (int i = 0; i < values.size(); ++i) {
        const std::string value = values[i].toStdString();
        list.push_back(value);
        req.headers.emplace("Content-Length", value);
        head += (i % 2 ? "content-LENGTH:" : "Content-Length:") + value + "\r\n";
    }
    head += "Content-Type: application/json\r\n\r\n";
    QCOMPARE(reading(declared_length(list)), expected);
    QCOMPARE(reading(declared_length(req)), expected);
    QCOMPARE(reading(frame_head(head).length), expected);
    // An absent length is no reason for refusal; only a malformed one gives 400.
    QCOMPARE(frame_head(head).refusal, expected == "malformed" ? 400 : 0);
}

void TstContentLength::heads_data() {
    QTest::addColumn<QByteArray>("fields"); // the header lines after the request line, before the empty line
    QTest::addColumn<int>("refusal");
    // An empty string here means that the length is not compared, as in most rows refused for the
    // shape of their lines.
    QTest::addColumn<QString>("length"); // as reading() gives it, for a head taken
    QTest::addColumn<bool>("expects_continue");
    QTest::newRow("plain") << QByteArray("Host: x\r\nContent-Length: 12\r\n") << 0 << "12" << false;
    QTest::newRow("no length") << QByteArray("Host: x\r\n") << 0 << "none" << false;
    QTest::newRow("no header at all") << QByteArray() << 0 << "none" << false;
    // A reader that accepts a bare LF as a line end would see a length of 8000 here, while one
    // that splits at CRLF would see only a longer X-A value. Refusing the head avoids that
    // disagreement.
    QTest::newRow("bare LF before the length")
        << QByteArray("Host: x\r\nX-A: b\nContent-Length: 8000\r\n") << 400 << "" << false;
    QTest::newRow("bare CR inside a line")
        << QByteArray("Host: x\rContent-Length: 5\r\n") << 400 << "" << false;
    QTest::newRow("folded line") << QByteArray("Host: x\r\nX-A: b\r\n c\r\n") << 400 << "" << false;
    QTest::newRow("folded length") << QByteArray("Host: x\r\nContent-Length:\r\n 5\r\n") << 400 << ""
                                   << false;
    // %38 encodes the digit 8, so decoding would turn this into 8000. The value must be judged as
    // it was sent.
    QTest::newRow("percent-encoded length")
        << QByteArray("Host: x\r\nContent-Length: %38000\r\n") << 400 << "malformed" << false;
    QTest::newRow("blank before the colon")
        << QByteArray("Host: x\r\nContent-Length : 5\r\n") << 400 << "" << false;
    QTest::newRow("line without a colon")
        << QByteArray("Host: x\r\nContent-Length 5\r\n") << 400 << "" << false;
    QTest::newRow("name with a slash") << QByteArray("Host: x\r\nX/A: b\r\n") << 400 << "" << false;
    QTest::newRow("empty name") << QByteArray("Host: x\r\n: b\r\n") << 400 << "" << false;
    // The explicit size is needed because the constructor would otherwise stop at the NUL: 9 bytes
    // for the Host line and 10 for the X-A line, CRLFs included.
    QTest::newRow("NUL in a value") << QByteArray("Host: x\r\nX-A: a\0b\r\n", 19) << 400 << "" << false;
    QTest::newRow("tab in a value") << QByteArray("Host: x\r\nX-A: a\tb\r\n") << 0 << "none" << false;
    // The three bytes are one Hangul syllable in UTF-8; bytes above ASCII are allowed in a value.
    QTest::newRow("Hangul in a value")
        << QByteArray("Host: x\r\nX-A: \xea\xb0\x80\r\n") << 0 << "none" << false;
    // The length itself reads as 5; the refusal comes from having two ways to frame one body.
    QTest::newRow("length and chunks")
        << QByteArray("Host: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n") << 400 << "5"
        << false;
    QTest::newRow("chunks alone") << QByteArray("Host: x\r\nTransfer-Encoding: chunked\r\n") << 0 << "none"
                                  << false;
    QTest::newRow("expect continue") << QByteArray("Host: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n")
                                     << 0 << "5" << true;
    // Covers a missing blank after the colon, a trailing blank and mixed case in one row.
    QTest::newRow("expect continue, other case")
        << QByteArray("Host: x\r\nexpect:100-Continue \r\n") << 0 << "none" << true;
    // The whole value has to match, so a longer word with the right beginning gets 417.
    QTest::newRow("expect something else")
        << QByteArray("Host: x\r\nExpect: 100-continue2\r\n") << 417 << "none" << false;
    // %2D encodes the hyphen. As with the length, the value is not decoded before it is compared.
    QTest::newRow("expect percent-encoded")
        << QByteArray("Host: x\r\nExpect: 100%2Dcontinue\r\n") << 417 << "none" << false;
    // A repeated header is a malformed head, hence 400, and not an unmet expectation, which would
    // be 417.
    QTest::newRow("expect twice") << QByteArray("Host: x\r\nExpect: 100-continue\r\nExpect: 100-continue\r\n")
                                  << 400 << "none" << false;
}

// The head as the poller reads it: taken only when cpp-httplib, reading it on a worker, frames it the same.
void TstContentLength::heads() {
    QFETCH(QByteArray, fields);
    QFETCH(int, refusal);
    QFETCH(QString, length);
    QFETCH(bool, expects_continue);
    // The fields bring their own line ends. With none at all, the request line is followed
    // directly by the empty line.
    const std::string head = "POST /api/auth/login HTTP/1.1\r\n" + fields.toStdString() + "\r\n";
    const HeadFraming framing = frame_head(head);
    QCOMPARE(framing.refusal, refusal);
    // A detail text must come with each refusal and be absent when the head is taken.
    QCOMPARE(framing.detail.empty(), refusal == 0);
    if (!length.isEmpty())
        QCOMPARE(reading(framing.length), length);
    QCOMPARE(framing.expects_continue, expects_continue);
}

void TstContentLength::head_received_so_far_data() {
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<bool>("stray");
    QTest::newRow("lines so far") << QByteArray("POST / HTTP/1.1\r\nHost: x\r\n") << false;
    // A CR at the very end may be the first half of a CRLF split between two reads, so it cannot
    // be judged yet. In the "bare CR" row an X follows it, which settles the matter.
    QTest::newRow("CR, LF yet to come") << QByteArray("POST / HTTP/1.1\r\nHost: x\r") << false;
    QTest::newRow("bare LF") << QByteArray("POST / HTTP/1.1\r\nHost: x\nX-A: b") << true;
    QTest::newRow("LF first") << QByteArray("\nPOST / HTTP/1.1") << true;
    QTest::newRow("bare CR") << QByteArray("POST / HTTP/1.1\r\nHost: x\rX") << true;
    // This head never contains CRLF CRLF, so a reader waiting for that ending would wait on; the
    // stray LF is what gives it away.
    QTest::newRow("head ending at LF LF") << QByteArray("GET / HTTP/1.1\nHost: x\n\n") << true;
}

void TstContentLength::head_received_so_far() {
    QFETCH(QByteArray, received);
    QFETCH(bool, stray);
    QCOMPARE(stray_line_break(received.toStdString()), stray);
}

QTEST_GUILESS_MAIN(TstContentLength)
#include "tst_content_length.moc"
