/*
 * Checks which separator text_util::append_separator picks between an earlier text and the next
 * one. Qt Test runs append_separator_data first to fill a table, then append_separator once per
 * row. A row expects either one space or an empty string, the latter where a space would be
 * doubled or does not belong.
 */
#include "text_util.h"

#include <QtTest>

class TstTextUtil : public QObject {
    Q_OBJECT

private slots:
    void append_separator_data();
    void append_separator();
};

void TstTextUtil::append_separator_data() {
    QTest::addColumn<QString>("earlier");
    QTest::addColumn<QString>("next");
    QTest::addColumn<QString>("separator");
    QTest::newRow("two words") << "five"
                               << "we"
                               << " ";
    // Korean puts spaces between words, unlike Japanese and Thai below, so one rule for the East
    // Asian scripts together would break this row.
    QTest::newRow("Hangul takes a space") << "안녕하세요"
                                          << "반갑습니다"
                                          << " ";
    QTest::newRow("after a full stop") << "Done."
                                       << "Next"
                                       << " ";
    QTest::newRow("after a space") << "five "
                                   << "we"
                                   << "";
    QTest::newRow("after a line break") << "five\n"
                                        << "we"
                                        << "";
    QTest::newRow("next starts with white space") << "five"
                                                  << " we"
                                                  << "";
    QTest::newRow("next closes the sentence") << "five"
                                              << ", we"
                                              << "";
    QTest::newRow("Japanese on both sides") << "今日は"
                                            << "晴れです"
                                            << "";
    // The Japanese side alone is enough to drop the space, even though Latin text follows.
    QTest::newRow("after an ideographic full stop") << "はい。"
                                                    << "OK"
                                                    << "";
    QTest::newRow("Thai") << "สวัสดี"
                          << "ครับ"
                          << "";
    QTest::newRow("nothing before") << ""
                                    << "we"
                                    << "";
    // The emoji takes two QChars, a surrogate pair, so the last QChar alone is only half a
    // character.
    QTest::newRow("emoji before") << "good 👍"
                                  << "we"
                                  << " ";
}

void TstTextUtil::append_separator() {
    QFETCH(QString, earlier);
    QFETCH(QString, next);
    QFETCH(QString, separator);
    QCOMPARE(text_util::append_separator(earlier, next), separator);
}

// No window is opened, so a QCoreApplication is enough and no display is needed.
QTEST_GUILESS_MAIN(TstTextUtil)
#include "tst_text_util.moc"
