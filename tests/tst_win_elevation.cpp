// Whether the program's synthetic keys reach the focused window, decided from the access tokens. Windows
// drops input sent to a program with more rights (UIPI) without an error; wine has no such barrier and
// runs every program with the same token, so the decision is tested with made-up answers of a fake
// token query, and the real query only for the answers wine can give.
#include "platform/win/win_elevation.h"

#include <QtTest>

#include <windows.h>

using win_elevation::Rights;

Q_DECLARE_METATYPE(Rights)

namespace {

class FakeTokenQuery : public win_elevation::TokenQuery {
public:
    FakeTokenQuery(Rights own, Rights target) : own_(own), target_(target) {}
    Rights own() override { return own_; }
    Rights of_process(unsigned long process_id) override {
        asked_ = process_id;
        return target_;
    }
    unsigned long asked() const { return asked_; }

private:
    Rights own_;
    Rights target_;
    unsigned long asked_ = 0;
};

} // namespace

class TstWinElevation : public QObject {
    Q_OBJECT

private slots:
    void keys_reach_only_as_far_as_our_rights_data();
    void keys_reach_only_as_far_as_our_rights();
    void unknown_window_gets_the_keys();
    void system_query_answers_for_a_process_like_ours();
};

void TstWinElevation::keys_reach_only_as_far_as_our_rights_data() {
    QTest::addColumn<Rights>("own");
    QTest::addColumn<Rights>("target");
    QTest::addColumn<bool>("reach");
    QTest::newRow("both ordinary") << Rights::ORDINARY << Rights::ORDINARY << true;
    QTest::newRow("target elevated") << Rights::ORDINARY << Rights::ELEVATED << false;
    QTest::newRow("target refuses the question") << Rights::ORDINARY << Rights::HIGHER << false;
    QTest::newRow("we are elevated too") << Rights::ELEVATED << Rights::ELEVATED << true;
    QTest::newRow("we are elevated, target ordinary") << Rights::ELEVATED << Rights::ORDINARY << true;
    QTest::newRow("we are elevated, target refuses") << Rights::ELEVATED << Rights::HIGHER << false;
    QTest::newRow("our own rights unknown, target elevated") << Rights::UNKNOWN << Rights::ELEVATED << false;
    QTest::newRow("target gone") << Rights::ORDINARY << Rights::UNKNOWN << true;
}

void TstWinElevation::keys_reach_only_as_far_as_our_rights() {
    QFETCH(Rights, own);
    QFETCH(Rights, target);
    QFETCH(bool, reach);
    FakeTokenQuery query(own, target);
    QCOMPARE(win_elevation::keys_reach(query, 4242), reach);
    QCOMPARE(query.asked(), 4242ul);
}

// No foreground window, or none whose process could be learned: the paste is tried as before.
void TstWinElevation::unknown_window_gets_the_keys() {
    FakeTokenQuery query(Rights::ORDINARY, Rights::HIGHER);
    QVERIFY(win_elevation::keys_reach(query, 0));
    QCOMPARE(query.asked(), 0ul);
}

// The real questions: our own process has the same rights as we do, and a process id nobody has is
// unknown, never "higher".
void TstWinElevation::system_query_answers_for_a_process_like_ours() {
    win_elevation::TokenQuery& query = win_elevation::system_token_query();
    const Rights own = query.own();
    QVERIFY(own == Rights::ORDINARY || own == Rights::ELEVATED);
    QCOMPARE(query.of_process(GetCurrentProcessId()), own);
    QVERIFY(win_elevation::keys_reach(query, GetCurrentProcessId()));
    QCOMPARE(query.of_process(0xFFFFFFF0ul), Rights::UNKNOWN);
}

QTEST_GUILESS_MAIN(TstWinElevation)
#include "tst_win_elevation.moc"
