/*
 * Tests how the app handles the stored login, the plan and the account entry of its tray menu,
 * from start-up through offline retries, background refresh, settings and logout. A typical test
 * sets up a scripted HTTP server and a handler for the expected dialog, then starts the app
 * through a rig and compares menu text, notes, settings and recorded requests. The handlers must
 * exist before the action that opens their dialog, since modal dialogs hold up the calling code
 * until they close. Timers of the app are brought forward so that long pauses need not be waited
 * out.
 */
#include "app_rig.h"
#include "config.h"
#include "login_dialog.h"
#include "message_box.h"
#include "modal_closer.h"
#include "server_process.h"
#include "stt_client.h"
#include "test_http_server.h"
#include "test_waits.h"
#include "ui_settings.h"
#include "url_opener.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>
#include <algorithm>
#include <functional>
#include <memory>

namespace {

QByteArray json_bytes(const Json& value) {
    return QByteArray::fromStdString(value.dump());
}

// A loopback address where nothing listens.
QString closed_address() {
    // The system picks a free port, and the probe gives it up on return, so a connection to it is
    // refused.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return QStringLiteral("http://127.0.0.1:%1").arg(probe.serverPort());
}

// The app under test plus a recorder for the addresses it opens. The account entry is read as the
// first action of the tray menu, so the tests depend on that position.
struct Rig : AppRig {
    explicit Rig(const Json& settings) : AppRig(settings) {}

    QString account_entry() const { return probe().tray()->contextMenu()->actions().first()->text(); }

    url_opener::Recorder urls;
};

} // namespace

class TstAccountState : public QObject {
    Q_OBJECT

private slots:
    void no_token_opens_the_start_up_dialog_without_a_request_data();
    void no_token_opens_the_start_up_dialog_without_a_request();
    void failed_start_up_check_data();
    void failed_start_up_check();
    void offline_login_is_checked_again_at_the_next_use_data();
    void offline_login_is_checked_again_at_the_next_use();
    void stored_login_is_confirmed_and_greeted_data();
    void stored_login_is_confirmed_and_greeted();
    void login_at_start_up_against_the_real_service();
    void tray_login_cancelled_shows_nothing();
    void background_refresh_data();
    void background_refresh();
    void pricing_address_keeps_the_stored_slashes();
    void accepted_settings_are_applied_at_once();
    void logout_in_settings_shows_in_the_tray_whichever_button_closes();
};

void TstAccountState::no_token_opens_the_start_up_dialog_without_a_request_data() {
    QTest::addColumn<bool>("notifications_on");
    QTest::newRow("notifications on") << true;
    QTest::newRow("notifications off") << false;
}

void TstAccountState::no_token_opens_the_start_up_dialog_without_a_request() {
    QFETCH(bool, notifications_on);
    TestHttpServer server;
    QElapsedTimer since_start;
    since_start.start();
    // Starts out of range, so the check on the delay below cannot pass unless the handler has run.
    qint64 opened_after = -1;
    bool had_skip = false;
    // Set up before the rig because the dialog opens by itself after start-up, and only this
    // handler closes it.
    WhenModal<LoginDialog> skip([&](LoginDialog* dialog) {
        opened_after = since_start.elapsed();
        had_skip = dialog->btn_skip != nullptr;
        QTest::mouseClick(dialog->btn_skip, Qt::LeftButton);
    });
    Rig rig(Json{{"server_url", server.url().toStdString()}, {"show_notification", notifications_on}});
    QTRY_VERIFY_WITH_TIMEOUT(skip.seen == 1, WAIT_MS);
    // The dialog must not open straight away. The clock starts before the app is built, so the
    // measured time includes the app's construction.
    QVERIFY2(opened_after >= 450, qPrintable(QString::number(opened_after)));
    QVERIFY(had_skip);
    // The note about running without a login follows the setting: one with notifications on, none
    // with them off.
    QTRY_COMPARE_WITH_TIMEOUT(rig.notes_titled(QStringLiteral("Ondel \u2014 로그인 필요")).size(),
                              notifications_on ? 1 : 0, WAIT_MS);
    if (notifications_on)
        QCOMPARE(rig.notes_titled(QStringLiteral("Ondel \u2014 로그인 필요")).first(),
                 QStringLiteral("로그인 없이 실행 중입니다.\n트레이 메뉴 > 설정에서 로그인하세요."));
    QCOMPARE(server.request_count(), size_t(0));
    // Compared byte for byte: skipping the dialog must leave the settings file as the rig wrote
    // it, without added defaults.
    QCOMPARE(rig.env.read("settings.json"), json_bytes(Json{{"server_url", server.url().toStdString()},
                                                            {"show_notification", notifications_on}}));
}

void TstAccountState::failed_start_up_check_data() {
    QTest::addColumn<QString>("failure");
    QTest::newRow("401: the token is not valid") << "401";
    QTest::newRow("connection refused") << "refused";
    QTest::newRow("time-out") << "time-out";
    QTest::newRow("503") << "503";
}

// Only the service's own word that the token is not valid ends the stored login. When it does not
// answer, the login waits (shown as offline) and is confirmed by itself once the service is back.
void TstAccountState::failed_start_up_check() {
    QFETCH(QString, failure);
    const QByteArray me_path = "/api/auth/me";
    TestHttpServer server;
    if (failure == "401")
        server.set_reply("GET", me_path, TestHttpServer::Reply(401, R"({"detail":"invalid token"})"));
    else if (failure == "503")
        server.set_reply("GET", me_path, TestHttpServer::Reply(503, R"({"detail":"busy"})"));
    else if (failure == "time-out")
        server.set_reply(
            "GET", me_path,
            TestHttpServer::Reply(200, "{}", "application/json", TestHttpServer::Behaviour::NeverAnswer));
    // In the refused row the app gets a dead address, and the scripted server stays unused until
    // the service is "back".
    const QString address = failure == "refused" ? closed_address() : server.url();
    // Closes the login dialog if it comes up. Its counter tells the outcomes apart: 1 after a 401,
    // 0 in the other rows.
    WhenModal<LoginDialog> skip([](LoginDialog* dialog) { dialog->reject(); });
    Rig rig(Json{{"server_url", address.toStdString()},
                 {"token", "kept"},
                 {"hotkey_new", "alt+f9"},
                 {"user_name", "kim"},
                 {"plan_name", "라이트"},
                 {"monthly_limit", 100},
                 {"used_count", 40}});
    // The app's own retry timer: active while an unconfirmed login waits for its next check.
    QTimer* retry = rig.probe().login_retry_timer();

    if (failure == "401") {
        QTRY_VERIFY_WITH_TIMEOUT(skip.seen == 1, WAIT_MS);
        QCOMPARE(rig.probe().cfg()["token"], Json(""));
        // The token is emptied in memory and in the file, while the account's name and plan stay.
        const config::Settings stored = config::load();
        QCOMPARE(stored["token"], Json(""));
        QCOMPARE(stored["user_name"], Json("kim"));
        // 100 allowed less 40 used leaves 60, taken from the stored settings, as the 401 brought
        // no record.
        QCOMPARE(rig.account_entry(), QStringLiteral("👤 kim  [라이트]  남은 횟수: 60회 (100회 중)"));
        // A rejected token is final, so no further check is scheduled.
        QVERIFY(!retry->isActive());
        // Dictation is refused for want of a token while the menu still shows the account.
        rig.app->_start(false);
        QCOMPARE(rig.notes_titled(QStringLiteral("로그인 필요")).size(), 1);
        return;
    }

    // The time-out row waits for the client's 10-second bound.
    QTRY_VERIFY_WITH_TIMEOUT(retry->isActive(), WAIT_MS);
    // The first pause is 5 s.
    QCOMPARE(retry->interval(), 5000);
    QCOMPARE(rig.probe().cfg()["token"], Json("kept"));
    QCOMPARE(config::load()["token"], Json("kept"));
    QCOMPARE(rig.account_entry(), QStringLiteral("📴 음성 인식 서버에 연결할 수 없습니다"));
    QCOMPARE(rig.probe().tray()->toolTip(),
             QStringLiteral("Ondel 음성 입력기\n📴 오프라인: 음성 인식 서버에 연결할 수 없습니다"));
    QCOMPARE(rig.note_count(), 0); // no greeting, no login notice
    QCOMPARE(skip.seen, 0);

    // Still not answering at the next try: the pause doubles.
    retry->start(0);
    // start(0) has set the interval to 0, so 10000 can only come from the app scheduling again
    // after another failure, with 5000 doubled.
    QTRY_VERIFY_WITH_TIMEOUT(retry->isActive() && retry->interval() == 10000, WAIT_MS);
    QCOMPARE(rig.probe().cfg()["token"], Json("kept"));

    // The service is back (a restarted one may come back on another port): the next try logs in.
    TestHttpServer back;
    // The count differs from the stored 40, so 59 left in the menu below proves that the fresh
    // record was applied.
    const TestHttpServer::Reply record(
        200, R"({"name":"kim","email":"k@x.kr","plan_name":"라이트","monthly_limit":100,"used_count":41})");
    server.set_reply("GET", me_path, record);
    back.set_reply("GET", me_path, record);
    // The refused row has no server at its old address, so the app is pointed at the new one; the
    // other rows get the good reply from the server they already use.
    if (failure == "refused")
        rig.probe().cfg()["server_url"] = back.url().toStdString();
    retry->start(0); // the pause, brought forward
    // The greeting is the sign that the login went through. It spells the stored chord "alt+f9" as
    // Alt+F9.
    QTRY_COMPARE_WITH_TIMEOUT(
        rig.notes_titled(QStringLiteral("Ondel")),
        QStringList{QStringLiteral("안녕하세요, kim님!\n플랜: 라이트 | Alt+F9 : 새로 입력")}, WAIT_MS);
    QCOMPARE(rig.account_entry(), QStringLiteral("👤 kim  [라이트]  남은 횟수: 59회 (100회 중)"));
    QCOMPARE(rig.probe().tray()->toolTip(), QStringLiteral("Ondel 음성 입력기\nkim · 라이트"));
    QVERIFY(!retry->isActive());
    QCOMPARE(config::load()["token"], Json("kept"));
    QCOMPARE(skip.seen, 0);
}

void TstAccountState::offline_login_is_checked_again_at_the_next_use_data() {
    QTest::addColumn<QString>("use");
    QTest::newRow("tray menu opened") << "menu";
    QTest::newRow("dictation started") << "dictation";
}

void TstAccountState::offline_login_is_checked_again_at_the_next_use() {
    QFETCH(QString, use);
    TestHttpServer server;
    server.set_reply("GET", "/api/auth/me", TestHttpServer::Reply(503, R"({"detail":"busy"})"));
    WhenModal<LoginDialog> skip([](LoginDialog* dialog) { dialog->reject(); });
    Rig rig(Json{{"server_url", server.url().toStdString()}, {"token", "kept"}, {"user_name", "kim"}});
    QTimer* retry = rig.probe().login_retry_timer();
    QTRY_VERIFY_WITH_TIMEOUT(retry->isActive(), WAIT_MS);
    // Exactly one check so far, so the second request awaited below must come from the use under
    // test.
    QCOMPARE(server.request_count(), size_t(1));

    // The service recovers before the use, so the very next check succeeds.
    server.set_reply("GET", "/api/auth/me",
                     TestHttpServer::Reply(200, R"({"name":"kim","plan_name":"프로"})"));
    retry->stop(); // so that only the use itself can ask again
    // Emitting the signal stands in for opening the menu, without a popup that would have to be
    // closed again.
    if (use == "menu")
        emit rig.probe().tray()->contextMenu()->aboutToShow();
    else
        rig.app->_start(false);
    QVERIFY(server.wait_for_requests(2, WAIT_MS));
    QTRY_COMPARE_WITH_TIMEOUT(rig.account_entry(), QStringLiteral("👤 kim  [프로]"), WAIT_MS);
    // One greeting in all: the failed first check gave none.
    QCOMPARE(rig.notes_titled(QStringLiteral("Ondel")).size(), 1);
    QVERIFY(!retry->isActive());
    QCOMPARE(skip.seen, 0);
    // Starting a dictation may leave its popup open; it is closed so that it does not outlast the
    // row.
    if (ConfirmPopup* popup = rig.probe().popup())
        popup->close();
}

// An empty greeting means that no note may appear. In the first row, 300 allowed less 12 used
// gives the 288 in the menu; rows without a limit show no count at all.
void TstAccountState::stored_login_is_confirmed_and_greeted_data() {
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<bool>("notifications_on");
    QTest::addColumn<QString>("greeting");
    QTest::addColumn<QString>("account_entry");
    QTest::newRow("full record")
        << QByteArray(
               R"({"name":"kim","email":"k@x.kr","plan_code":"LITE","plan_name":"라이트","monthly_limit":300,"used_count":12,"allow_whisper":true})")
        << true << "안녕하세요, kim님!\n플랜: 라이트 | Alt+F9 : 새로 입력"
        << "👤 kim  [라이트]  남은 횟수: 288회 (300회 중)";
    QTest::newRow("no limit, no plan name") << QByteArray(R"({"name":"lee","email":"l@x.kr"})") << true
                                            << "안녕하세요, lee님!\n플랜: 무료 | Alt+F9 : 새로 입력"
                                            << "👤 lee  [무료]";
    QTest::newRow("notifications off")
        << QByteArray(R"({"name":"kim","plan_name":"프로","monthly_limit":null})") << false << ""
        << "👤 kim  [프로]";
    // Without a name the greeting falls back to the address, but the menu entry goes by the name
    // alone and still asks for a login.
    QTest::newRow("no name: greeted by address")
        << QByteArray(R"({"email":"park@x.kr","plan_name":"무료","monthly_limit":30})") << true
        << "안녕하세요, park@x.kr님!\n플랜: 무료 | Alt+F9 : 새로 입력"
        << "🔑 로그인 필요";
}

void TstAccountState::stored_login_is_confirmed_and_greeted() {
    QFETCH(QByteArray, record);
    QFETCH(bool, notifications_on);
    QFETCH(QString, greeting);
    QFETCH(QString, account_entry);
    TestHttpServer server;
    server.set_reply("GET", "/api/auth/me", TestHttpServer::Reply(200, record));
    // The stored limit of 55 is there to be replaced: a record without a limit must clear it, not
    // leave the old number standing.
    Rig rig(Json{{"server_url", server.url().toStdString()},
                 {"token", "tok-9"},
                 {"hotkey_new", "alt+f9"},
                 {"show_notification", notifications_on},
                 {"monthly_limit", 55}});
    // The record is applied and saved once the answer is in (the token then stands protected in the file).
    QTRY_VERIFY_WITH_TIMEOUT(rig.env.read("settings.json").contains("ondel:sbox1:"), WAIT_MS);
    QCOMPARE(rig.account_entry(), account_entry);
    // The stored token goes out as a bearer token with the first request.
    QCOMPARE(server.requests().at(0).header("authorization"), QByteArray("Bearer tok-9"));
    QCOMPARE(rig.notes_titled("Ondel"), greeting.isEmpty() ? QStringList() : QStringList{greeting});

    const Json info = json_util::parse(record).value();
    const config::Settings stored = config::load();
    // The file holds the token in sealed form, and loading the settings gives the plain one back.
    QCOMPARE(stored["token"], Json("tok-9"));
    // A field missing from the record is stored with its default, so the second row ends with the
    // free plan, no limit and 0 used.
    QCOMPARE(stored["plan_name"], info.value("plan_name", Json("무료")));
    QCOMPARE(stored["plan_code"], info.value("plan_code", Json("FREE")));
    QCOMPARE(stored["monthly_limit"], info.value("monthly_limit", Json(nullptr)));
    QCOMPARE(stored["used_count"], info.value("used_count", Json(0)));
    QCOMPARE(stored["allow_whisper"], info.value("allow_whisper", Json(false)));
    QCOMPARE(stored["user_email"], info.value("email", Json("")));
}

void TstAccountState::login_at_start_up_against_the_real_service() {
    ServerProcess service;
    QVERIFY2(service.start(), qPrintable(service.error()));
    QVERIFY2(service.add_user("kim@example.com", "김철수", "password-123", "LITE"),
             qPrintable(service.error()));

    WhenModal<LoginDialog> log_in([](LoginDialog* dialog) {
        // The spaces around the address are deliberate: the stored address is checked below
        // without them.
        QTest::keyClicks(dialog->ed_email, "  kim@example.com ");
        QTest::keyClicks(dialog->ed_pw, "password-123");
        QTest::keyClick(dialog->ed_pw, Qt::Key_Return);
    });
    // Notifications are off, yet the note about the successful login is still expected.
    Rig rig(Json{{"server_url", service.url().toStdString()}, {"show_notification", false}});
    QTRY_COMPARE_WITH_TIMEOUT(rig.notes_titled(QStringLiteral("로그인 성공")),
                              QStringList{QStringLiteral("김철수님, 환영합니다!")}, WAIT_MS);
    QVERIFY(!config::get_string(rig.probe().cfg(), "token").isEmpty());
    // Only the start of the entry is compared, because the rest depends on the limit the service
    // gives this plan.
    QTRY_VERIFY_WITH_TIMEOUT(rig.account_entry().startsWith(QStringLiteral("👤 김철수  [라이트]")), WAIT_MS);
    QCOMPARE(rig.probe().tray()->toolTip(), QStringLiteral("Ondel 음성 입력기\n김철수 · 라이트"));
    const config::Settings stored = config::load();
    QCOMPARE(stored["user_email"], Json("kim@example.com"));
    QCOMPARE(stored["plan_code"], Json("LITE"));
    // The plain token must not appear anywhere in the file.
    QVERIFY(!rig.env.read("settings.json").contains(stored["token"].get<std::string>().c_str()));
}

void TstAccountState::tray_login_cancelled_shows_nothing() {
    TestHttpServer server;
    server.set_reply("GET", "/api/auth/me", TestHttpServer::Reply(200, R"({"name":"kim"})"));
    Rig rig(Json{{"server_url", server.url().toStdString()}, {"token", "t"}});
    QTRY_COMPARE_WITH_TIMEOUT(rig.account_entry(), QStringLiteral("👤 kim  [무료]"), WAIT_MS);
    // Drops the greeting from start-up, so the count below covers only what the cancelled login
    // causes.
    rig.forget_notes();
    // Starts as true so that the check below fails unless the handler saw a dialog without a skip
    // button.
    bool had_skip = true;
    WhenModal<LoginDialog> cancel([&](LoginDialog* dialog) {
        had_skip = dialog->btn_skip != nullptr;
        dialog->reject();
    });
    rig.app->_show_login();
    // Can be checked straight away, as the call returns only after the dialog has closed.
    QCOMPARE(cancel.seen, 1);
    QVERIFY(!had_skip);
    QCOMPARE(rig.note_count(), 0);
    // Cancelling keeps the login that was already there.
    QCOMPARE(rig.probe().cfg()["token"], Json("t"));
}

// The counts follow from the records: 30 less 5 is 25 from the first login, 1000 less 100 is 900
// after a refresh that worked.
void TstAccountState::background_refresh_data() {
    QTest::addColumn<QString>("token");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("account_entry");
    QTest::newRow("no token: nothing sent") << "" << 200 << "👤 kim  [무료]  남은 횟수: 25회 (30회 중)";
    QTest::newRow("refreshed") << "t" << 200 << "👤 kim  [스탠다드]  남은 횟수: 900회 (1000회 중)";
    QTest::newRow("failure changes nothing") << "t" << 500 << "👤 kim  [무료]  남은 횟수: 25회 (30회 중)";
}

void TstAccountState::background_refresh() {
    QFETCH(QString, token);
    QFETCH(int, status);
    QFETCH(QString, account_entry);
    TestHttpServer server;
    server.set_reply("GET", "/api/auth/me",
                     TestHttpServer::Reply(200, R"({"name":"kim","monthly_limit":30,"used_count":5})"));
    WhenModal<LoginDialog> skip([](LoginDialog* dialog) { dialog->reject(); });
    Rig rig(Json{{"server_url", server.url().toStdString()}, {"token", "t"}, {"user_name", "kim"}});
    // Every row starts from the same confirmed login, and only then are the token and the reply
    // changed.
    QTRY_COMPARE_WITH_TIMEOUT(rig.account_entry(), QStringLiteral("👤 kim  [무료]  남은 횟수: 25회 (30회 중)"),
                              WAIT_MS);
    // Changed in memory only, so the row without a token tests the timer and not the start-up.
    rig.probe().cfg()["token"] = token.toStdString();
    // Forgets the start-up check, so any request counted below comes from the timer.
    server.clear_requests();
    server.set_reply(
        "GET", "/api/auth/me",
        TestHttpServer::Reply(
            status, R"({"name":"kim","plan_name":"스탠다드","monthly_limit":1000,"used_count":100})"));
    QSignalSpy rebuilt(rig.probe().bridge(), &Bridge::refresh_menu);
    rig.probe().plan_timer()->setInterval(10); // the 30-minute timer, brought forward
    // The row without a token has no request to wait for and passes at once.
    QTRY_VERIFY_WITH_TIMEOUT(token.isEmpty() || server.request_count() >= 1, WAIT_MS);
    // Gives an answer time to be applied and, without a token, lets the 10 ms timer fire many
    // times so that an unwanted request would show.
    QTest::qWait(300);
    rig.probe().plan_timer()->stop();
    QCOMPARE(rig.account_entry(), account_entry);
    QCOMPARE(server.request_count() > 0, !token.isEmpty());
    QCOMPARE(rig.probe().cfg()["token"], Json(token.toStdString()));
    // The menu is rebuilt only when a token was sent and the answer was 200; the other two rows
    // must leave it alone.
    QCOMPARE(rebuilt.isEmpty(), status != 200 || token.isEmpty());
    // A failed refresh in the background must not bring up the login dialog.
    QCOMPARE(skip.seen, 0);
}

void TstAccountState::pricing_address_keeps_the_stored_slashes() {
    // No token is stored, so the start-up dialog may open during the test and has to be closed.
    WhenModal<LoginDialog> skip([](LoginDialog* dialog) { dialog->reject(); });
    Rig rig(Json{{"server_url", "https://speech.example.org/"}, {"user_name", "kim"}});
    const QList<QAction*> actions = rig.probe().tray()->contextMenu()->actions();
    // Found by its text, so the test does not depend on its place in the menu.
    const auto pricing = std::find_if(actions.begin(), actions.end(), [](QAction* a) {
        return a->text() == QStringLiteral("💎  요금제 관리");
    });
    QVERIFY(pricing != actions.end());
    (*pricing)->trigger();
    // The stored address ends in a slash and the path begins with one; both are expected in the
    // result.
    QCOMPARE(rig.urls.opened(), QStringList{"https://speech.example.org//pricing.html"});
}

void TstAccountState::accepted_settings_are_applied_at_once() {
    TestHttpServer server;
    server.set_reply("GET", "/api/auth/me",
                     TestHttpServer::Reply(200, R"({"name":"kim","plan_name":"프로","monthly_limit":null})"));
    Rig rig(Json{{"server_url", server.url().toStdString()}, {"token", "t"}, {"user_name", "kim"}});
    QTRY_COMPARE_WITH_TIMEOUT(rig.account_entry(), QStringLiteral("👤 kim  [프로]"), WAIT_MS);
    // The settings name no chords, so these are the defaults, and only the first is edited below.
    QCOMPARE(rig.hotkeys.registered(), (QStringList{"ctrl+shift+m", "ctrl+shift+a"}));
    server.clear_requests();

    WhenModal<SettingsDialog> edit([](SettingsDialog* dialog) {
        // The spaces must be gone from the chord that is stored and registered.
        dialog->ed_hk_new->setText(QStringLiteral(" alt+f7 "));
        dialog->cb_lang->setCurrentIndex(1);
        QTest::mouseClick(dialog->btn_save, Qt::LeftButton);
    });
    rig.app->_show_settings();
    QCOMPARE(edit.seen, 1);
    QCOMPARE(rig.probe().cfg()["hotkey_new"], Json("alt+f7"));
    QCOMPARE(rig.probe().cfg()["language"], Json("en"));
    QCOMPARE(rig.hotkeys.registered(), (QStringList{"alt+f7", "ctrl+shift+a"}));
    // The new chord reaches one handler and the old one none, so the old registration was released
    // and not just joined by the new.
    QCOMPARE(rig.hotkeys.press("alt+f7"), 1);
    QCOMPARE(rig.hotkeys.press("ctrl+shift+m"), 0);
    QVERIFY(rig.probe().tray()->contextMenu()->actions().at(2)->text().endsWith(QStringLiteral("(Alt+F7)")));
    // With a token stored, the plan is refreshed after the dialog (which reads the service's status too).
    const auto plan_fetches = [&server] {
        // Counts by path because the dialog sends requests of its own, which must not be taken for
        // plan refreshes.
        const auto requests = server.requests();
        return static_cast<int>(
            std::count_if(requests.begin(), requests.end(),
                          [](const TestHttpServer::Recorded& r) { return r.path == "/api/auth/me"; }));
    };
    QTRY_COMPARE_WITH_TIMEOUT(plan_fetches(), 1, WAIT_MS);

    // A cancelled dialog changes nothing.
    WhenModal<SettingsDialog> cancel([](SettingsDialog* dialog) {
        dialog->ed_hk_new->setText(QStringLiteral("alt+f8"));
        QTest::mouseClick(dialog->btn_cancel, Qt::LeftButton);
    });
    rig.app->_show_settings();
    QCOMPARE(cancel.seen, 1);
    QCOMPARE(rig.hotkeys.registered(), (QStringList{"alt+f7", "ctrl+shift+a"}));
    // Read back from the file, so a cancelled edit that was written but not applied would be
    // noticed too.
    QCOMPARE(config::load()["hotkey_new"], Json("alt+f7"));

    // A chord the parser refuses is refused at Save; the working chords stay.
    message_box::Recorder boxes;
    // After the refused Save the dialog must still be open with one message shown. Cancel then
    // closes it, without which _show_settings() would not return.
    WhenModal<SettingsDialog> invalid([&boxes](SettingsDialog* dialog) {
        dialog->ed_hk_new->setText(QStringLiteral("ctrl+shift+banana"));
        QTest::mouseClick(dialog->btn_save, Qt::LeftButton);
        QVERIFY(dialog->isVisible());
        QCOMPARE(boxes.shown().size(), size_t(1));
        QTest::mouseClick(dialog->btn_cancel, Qt::LeftButton);
    });
    rig.app->_show_settings();
    QCOMPARE(invalid.seen, 1);
    QCOMPARE(boxes.shown().at(0).title, QStringLiteral("단축키 오류"));
    QCOMPARE(rig.hotkeys.registered(), (QStringList{"alt+f7", "ctrl+shift+a"}));
    // Pressing the chord shows that it still works after the refusal, beyond being listed as
    // registered.
    QCOMPARE(rig.hotkeys.press("alt+f7"), 1);
    QCOMPARE(config::load()["hotkey_new"], Json("alt+f7"));
}

void TstAccountState::logout_in_settings_shows_in_the_tray_whichever_button_closes() {
    TestHttpServer server;
    server.set_reply("GET", "/api/auth/me",
                     TestHttpServer::Reply(200, R"({"name":"kim","plan_name":"프로","monthly_limit":null})"));
    Rig rig(Json{{"server_url", server.url().toStdString()}, {"token", "t"}, {"user_name", "kim"}});
    QTRY_COMPARE_WITH_TIMEOUT(rig.account_entry(), QStringLiteral("👤 kim  [프로]"), WAIT_MS);
    QVERIFY(rig.probe().tray()->toolTip().contains(QStringLiteral("kim")));

    message_box::Recorder boxes;
    // Queued in advance, because the logout asks for confirmation while the handler below is still
    // running.
    boxes.queue_answer(QMessageBox::Yes);
    WhenModal<SettingsDialog> logout([](SettingsDialog* dialog) {
        dialog->tabs->setCurrentIndex(2);
        QTest::mouseClick(dialog->btn_logout_act, Qt::LeftButton);
        // Closing with Cancel discards edits but must not undo the logout, which took effect when
        // its button was clicked.
        QTest::mouseClick(dialog->btn_cancel, Qt::LeftButton);
    });
    rig.app->_show_settings();
    QCOMPARE(logout.seen, 1);
    // The entry and the tooltip must have lost the account by the time the dialog call returns.
    QCOMPARE(rig.account_entry(), QStringLiteral("🔑 로그인 필요"));
    QCOMPARE(rig.probe().tray()->toolTip(), QStringLiteral("Ondel 음성 입력기"));
    QCOMPARE(config::load()["token"], Json(""));
    // The session ends at the service too, on a worker after the local logout.
    const auto logouts = [&] {
        // Collects the authorization of each logout request, so one comparison checks both that
        // there was a single request and which token it carried.
        QByteArrayList authorizations;
        for (const TestHttpServer::Recorded& r : server.requests())
            if (r.method == "POST" && r.path == "/api/auth/logout")
                authorizations << r.header("Authorization");
        return authorizations;
    };
    // The token is already gone from the settings here, so the worker must have been given the old
    // one for this request.
    QTRY_COMPARE_WITH_TIMEOUT(logouts(), QByteArrayList{"Bearer t"}, WAIT_MS);
}

QTEST_MAIN(TstAccountState)
#include "tst_account_state.moc"
