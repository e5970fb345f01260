// The service's rule-based correction step.

#include "text_refiner.h"

#include <QtTest>

class TstTextRefiner : public QObject {
    Q_OBJECT

private slots:
    void refines_data();
    void refines();
};

// Qt Test runs this before refines() and then calls refines() once for each row. The column names
// must match the QFETCH names there.
void TstTextRefiner::refines_data() {
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("out");
    QTest::newRow("recogniser output") << "hello world"
                                       << "Hello world.";
    QTest::newRow("empty stays empty") << ""
                                       << "";
    // No full stop is added when trimming leaves nothing.
    QTest::newRow("white space only") << " \t\n "
                                      << "";
    QTest::newRow("trim and collapse") << "  hello \t  big\n\nworld  "
                                       << "Hello big world.";
    QTest::newRow("each sentence capitalised") << "one. two! three? four"
                                               << "One. Two! Three? Four.";
    QTest::newRow("end punctuation kept") << "is it done?"
                                          << "Is it done?";
    QTest::newRow("space before comma removed") << "yes , and no ."
                                                << "Yes, and no.";
    // The comma is replaced, not followed: "Well." and not "Well,.".
    QTest::newRow("trailing comma becomes full stop") << "well,"
                                                      << "Well.";
    // The digit takes the place of the sentence's first letter, so "apples" stays small, while
    // "ok" after the full stop gets its capital.
    QTest::newRow("digits start a sentence") << "2 apples. ok"
                                             << "2 apples. Ok.";
    // The dot in 3.14 has a digit right after it, so it must neither split the number nor start a
    // sentence.
    QTest::newRow("decimal point is no sentence end") << "pi is 3.14 roughly"
                                                      << "Pi is 3.14 roughly.";
    // The capital goes to the first letter behind the opening quote.
    QTest::newRow("quoted start") << "\"hello\" she said"
                                  << "\"Hello\" she said.";
    // Hangul has no case, so only the spacing and the added full stop change.
    QTest::newRow("Hangul untouched but ended") << "  안녕하세요   여러분 "
                                                << "안녕하세요 여러분.";
    QTest::newRow("ideographic full stop kept") << "こんにちは。"
                                                << "こんにちは。";
    QTest::newRow("ellipsis kept") << "and then…"
                                   << "And then…";
}

void TstTextRefiner::refines() {
    QFETCH(QString, in);
    QFETCH(QString, out);
    QCOMPARE(QString::fromStdString(refine_text(in.toStdString())), out);
}

QTEST_GUILESS_MAIN(TstTextRefiner)
#include "tst_text_refiner.moc"
