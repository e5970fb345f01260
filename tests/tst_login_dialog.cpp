/*
 * Drives a LoginDialog with simulated clicks and keystrokes and checks what it shows, what it
 * sends over HTTP and how it ends. Most tests use a TestHttpServer with scripted replies; some
 * start a ServerProcess instead, and one runs this same executable again as a child. The dialog
 * takes the service address from the saved settings when it is built, so a test must store an
 * address first; init() does so for the scripted server. Requests run in workers that can outlive
 * their dialog, so cleanup() waits for them. Outcomes arrive through the event loop: running
 * states are checked right after the click, results by polling.
 */
#include "app_paths.h"
#include "config.h"
#include "http_client.h"
#include "login_dialog.h"
#include "rendering.h"
#include "server_process.h"
#include "test_env.h"
#include "test_http_server.h"
#include "test_waits.h"
#include "ui_driver.h"

#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QtTest>
#include <memory>

namespace {

// These three are compared with styleSheet() character for character, so even a changed space in
// the dialog's style string fails the tests.
const QString ERROR_STYLE = QStringLiteral("color:#fca5a5;font-size:11px;");
const QString OK_STYLE = QStringLiteral("color:#4ade80;font-size:11px;");
const QString PLAIN_STYLE = QStringLiteral("color:#64748b;font-size:11px;");
// Kept without the "❌ " that the dialog puts in front; the tests add that prefix when they
// compare.
const QString BAD_CREDENTIALS = QStringLiteral("이메일 또는 비밀번호가 올바르지 않습니다.");

// The saved object is built from the defaults, not from what was stored before, so the address is
// the only value that differs from them. Call it before building the dialog that should use the
// address.
void store_server_url(const QString& url) {
    config::Settings settings = config::DEFAULT_SETTINGS;
    settings["server_url"] = url.toStdString();
    config::save(settings);
}

// Gives a reply that leaves the exchange hanging, which keeps a worker running until the test
// destroys the server. Tests use it to hold the dialog in its running state for as long as they
// need.
TestHttpServer::Reply never_answer() {
    TestHttpServer::Reply r;
    r.behaviour = TestHttpServer::Behaviour::NeverAnswer;
    return r;
}

// Parses the body of the request at this index, counted from 0 in order of arrival. A missing
// request and a body that is not JSON both give a null Json, on which value() would throw, so the
// callers compare request_count() first.
Json request_body(const TestHttpServer& server, size_t index) {
    const auto requests = server.requests();
    if (index >= requests.size())
        return Json();
    return json_util::parse(requests[index].body).value_or(Json());
}

// Clicks the middle of the tab's rectangle instead of setting the index, so the page changes the
// way it does for a user.
void click_tab(QTabWidget* tabs, int index) {
    QTest::mouseClick(tabs->tabBar(), Qt::LeftButton, {}, tabs->tabBar()->tabRect(index).center());
}

// Fills the two login fields and sends nothing. The caller starts the request, by the button or by
// Return in ed_pw, because both ways are under test.
void type_login(LoginDialog& dialog, const QString& email, const QString& password) {
    type_text(dialog.ed_email, email);
    type_text(dialog.ed_pw, password);
}

// Switches to the registration page first so that the typing goes into visible fields. It stays on
// that page and leaves the click on btn_register to the caller.
void fill_registration(LoginDialog& dialog, const QString& name, const QString& email, const QString& pw,
                       const QString& pw2) {
    click_tab(dialog.tabs, 1);
    type_text(dialog.ed_name, name);
    type_text(dialog.ed_reg_email, email);
    type_text(dialog.ed_reg_pw, pw);
    type_text(dialog.ed_reg_pw2, pw2);
}

} // namespace

// Qt Test runs the private slots as tests, feeds each one from the slot with the same name plus
// _data where there is one, and calls init() and cleanup() around every data row. No row therefore
// sees the server or the settings of another.
class TstLoginDialog : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void window_and_fields_data();
    void window_and_fields();
    void fields_show_their_text_whole_data();
    void fields_show_their_text_whole();
    void placeholders_are_muted();
    void editing_clears_an_error_data();
    void editing_clears_an_error();
    void login_input_data();
    void login_input();
    void registration_input_data();
    void registration_input();
    void registration_keeps_message_line_while_running();
    void registration_outcome_data();
    void registration_outcome();
    void login_reply_data();
    void login_reply();
    void login_uses_address_saved_when_opened();
    void second_request_is_refused_while_one_runs();
    void ending_while_a_request_runs_data();
    void ending_while_a_request_runs();
    void register_verify_and_log_in_at_the_local_service();
    void register_without_verification_logs_in_at_once();
    void lock_out_shows_the_services_wait();
    void service_down();
    void quitting_while_a_request_runs_waits_for_it();

private:
    // Declared before server_, so it is also destroyed after it if cleanup() did not get to the
    // end.
    std::unique_ptr<TestEnv> env_;
    std::unique_ptr<TestHttpServer> server_;
};

// The order matters: the environment has to be in place before settings are saved, and the server
// has to exist before its address can be stored.
void TstLoginDialog::init() {
    env_ = std::make_unique<TestEnv>();
    server_ = std::make_unique<TestHttpServer>();
    store_server_url(server_->url());
}

// Destroying the server comes first because it ends exchanges that never_answer() left hanging;
// otherwise the worker count might not reach 0 in time. The environment goes last, when no worker
// is left. Tests that already dropped server_ themselves are fine here, as reset() on an empty
// pointer does nothing.
void TstLoginDialog::cleanup() {
    server_.reset();
    QTRY_COMPARE_WITH_TIMEOUT(LoginDialog::running_workers(), 0, WAIT_MS);
    env_.reset();
}

// These rows also serve fields_show_their_text_whole(), so a new column or row here affects both
// tests.
void TstLoginDialog::window_and_fields_data() {
    QTest::addColumn<bool>("allow_skip");
    QTest::newRow("start-up, with skip button") << true;
    QTest::newRow("from the menu, without skip button") << false;
}

void TstLoginDialog::window_and_fields() {
    QFETCH(bool, allow_skip);
    LoginDialog dialog(nullptr, allow_skip);
    show_and_wait(dialog);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Ondel 로그인"));
    // 480 high when everything fits; the start-up page's extra button makes it taller.
    QCOMPARE(dialog.width(), 400);
    if (allow_skip)
        QVERIFY(dialog.height() >= 480);
    else
        QCOMPARE(dialog.height(), 480);
    // Equal minimum and maximum sizes mean that the user cannot resize the window.
    QCOMPARE(dialog.minimumSize(), dialog.maximumSize());
    // Without this flag a Windows title bar shows no question-mark button.
    QVERIFY(!(dialog.windowFlags() & Qt::WindowContextHelpButtonHint));
    QCOMPARE(dialog.tabs->count(), 2);
    QCOMPARE(dialog.tabs->tabText(0), QStringLiteral("로그인"));
    QCOMPARE(dialog.tabs->tabText(1), QStringLiteral("회원가입"));
    QCOMPARE(dialog.ed_pw->echoMode(), QLineEdit::Password);
    QCOMPARE(dialog.ed_reg_pw->placeholderText(), QStringLiteral("비밀번호 (8자 이상)"));
    QCOMPARE(dialog.ed_reg_pw2->echoMode(), QLineEdit::Password);
    QCOMPARE(dialog.btn_register->text(), QStringLiteral("가입하기"));
    // Both message lines start empty and wrap, since the window cannot grow wider than its 400
    // pixels to fit a long message.
    for (QLabel* hint : {dialog.lbl_login_msg, dialog.lbl_reg_msg}) {
        QVERIFY(hint->text().isEmpty());
        QCOMPARE(hint->objectName(), QStringLiteral("hint"));
        QVERIFY(hint->wordWrap());
    }
    // Until a login succeeds the results are an empty string and an empty JSON object. The object
    // matters: a null Json would not compare equal to it.
    QCOMPARE(dialog.result_token, QString());
    QCOMPARE(dialog.result_user, Json::object());

    // Without allow_skip the button does not exist at all and the pointer is null, so code that
    // uses btn_skip has to check it.
    QCOMPARE(dialog.btn_skip != nullptr, allow_skip);
    if (allow_skip) {
        QCOMPARE(dialog.btn_skip->text(), QStringLiteral("로그인 없이 계속 (기능 제한)"));
        // Skipping ends the dialog as Rejected, the same result that Escape and closing the window
        // give.
        click(dialog.btn_skip);
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QVERIFY(!dialog.isVisible());
    }
    // Neither opening the dialog nor skipping the login may contact the service.
    QCOMPARE(server_->request_count(), size_t(0));
}

void TstLoginDialog::fields_show_their_text_whole_data() {
    window_and_fields_data();
}

// Runs through both pages in both variants, because the extra skip button takes height that the
// fields might otherwise have.
void TstLoginDialog::fields_show_their_text_whole() {
    QFETCH(bool, allow_skip);
    LoginDialog dialog(nullptr, allow_skip);
    show_and_wait(dialog);
    for (int tab = 0; tab < dialog.tabs->count(); ++tab) {
        // The page has to be shown before measuring, as a page that is still hidden may not have
        // its final layout.
        click_tab(dialog.tabs, tab);
        for (QLineEdit* edit : dialog.tabs->widget(tab)->findChildren<QLineEdit*>()) {
            // Fields that show their text get Hangul, the password fields get plain letters that
            // are masked anyway.
            const QString text = edit->echoMode() == QLineEdit::Normal
                                     ? QStringLiteral("홍길동 비밀번호 확인")
                                     : QStringLiteral("password");
            edit->setText(text);
            // Lets the event loop run so that pending layout work is done before the height is
            // read.
            QTest::qWait(20);
            // A field squeezed below its size cuts the bottom of Hangul off.
            QVERIFY2(edit->height() >= edit->sizeHint().height(),
                     qPrintable(QStringLiteral("%1: %2 px high, needs %3")
                                    .arg(edit->placeholderText())
                                    .arg(edit->height())
                                    .arg(edit->sizeHint().height())));
        }
    }
}

// An empty field must not look filled in: its placeholder is drawn far fainter than typed text.
void TstLoginDialog::placeholders_are_muted() {
    LoginDialog dialog;
    show_and_wait(dialog);
    dialog.ed_email->setFocus(); // the measured field shows no text cursor
    // A password field draws its eight letters as mask characters, so the second measurement
    // compares those with the placeholder.
    QLineEdit* field = dialog.ed_pw;
    // Four pixels are cut from each side to keep the field's border out of the measurement.
    const QRect inside = field->rect().adjusted(4, 4, -4, -4);
    const double placeholder = ink_contrast(rendering_of(field, inside));
    // Set directly instead of typed, so the focus stays on ed_email and no cursor appears in the
    // measured field.
    field->setText(QStringLiteral("abcdefgh"));
    const double typed = ink_contrast(rendering_of(field, inside));
    // Text #e2e8f0 on #0f172a has a contrast of about 15, the muted #64748b about 4.
    QVERIFY2(typed > 10.0, qPrintable(QString::number(typed)));
    // The upper bound keeps the placeholder faint; the lower one fails if it is so faint that it
    // can hardly be seen.
    QVERIFY2(placeholder >= 2.0 && placeholder < 6.0, qPrintable(QString::number(placeholder)));
}

// The numbers are the tab indexes: 0 is the login page, 1 the registration page.
void TstLoginDialog::editing_clears_an_error_data() {
    QTest::addColumn<int>("tab");
    QTest::newRow("login page") << 0;
    QTest::newRow("registration page") << 1;
}

// An error about the input stops being true once the user changes a field; a hint stays.
void TstLoginDialog::editing_clears_an_error() {
    QFETCH(int, tab);
    LoginDialog dialog;
    show_and_wait(dialog);
    // Each page is represented by its last field and its own message line; the two lines are
    // separate labels.
    QLineEdit* edit = tab == 0 ? dialog.ed_pw : dialog.ed_reg_pw2;
    QLabel* line = tab == 0 ? dialog.lbl_login_msg : dialog.lbl_reg_msg;
    click_tab(dialog.tabs, tab);
    // Clicking with all fields empty is the quickest way to an input error, and it needs no reply
    // from the server.
    click(tab == 0 ? dialog.btn_login : dialog.btn_register);
    QVERIFY(!line->text().isEmpty());
    QCOMPARE(line->styleSheet(), ERROR_STYLE);

    // One character is enough to clear the line and to take the error colour back. That a hint
    // survives typing is checked at the end of registration_outcome().
    type_text(edit, QStringLiteral("a"));
    QCOMPARE(line->text(), QString());
    QCOMPARE(line->styleSheet(), PLAIN_STYLE);
}

// The column "sent" tells whether the input passes the dialog's own check. The e-mail is trimmed
// before it is tested for emptiness and the password is not: an e-mail of three spaces is refused,
// a password of three spaces goes out.
void TstLoginDialog::login_input_data() {
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("by_return");
    QTest::addColumn<bool>("sent");
    QTest::newRow("both empty") << ""
                                << "" << false << false;
    QTest::newRow("e-mail of spaces only") << "   "
                                           << "secret12" << true << false;
    QTest::newRow("password empty") << "kim@example.com"
                                    << "" << true << false;
    QTest::newRow("password of spaces only counts as filled") << "kim@example.com"
                                                              << "   " << true << true;
    QTest::newRow("e-mail trimmed, password as typed, by click") << "  kim@example.com "
                                                                 << " pass word " << false << true;
}

// Input errors send nothing; a sent login that the service answers with 401 shows the fixed text in
// the error colour and keeps everything the user typed.
void TstLoginDialog::login_input() {
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(bool, by_return);
    QFETCH(bool, sent);
    // Set for every row, also those that must send nothing; these are told apart by a request
    // count of 0. The detail text must not appear, because a 401 gets the dialog's own wording.
    server_->set_reply("POST", "/api/auth/login", TestHttpServer::Reply(401, R"({"detail":"ignored"})"));
    LoginDialog dialog;
    show_and_wait(dialog);
    type_login(dialog, email, password);
    if (by_return)
        QTest::keyClick(dialog.ed_pw, Qt::Key_Return);
    else
        click(dialog.btn_login);

    if (!sent) {
        QCOMPARE(dialog.lbl_login_msg->text(), QStringLiteral("이메일과 비밀번호를 입력해주세요."));
        QCOMPARE(dialog.lbl_login_msg->styleSheet(), ERROR_STYLE);
        QVERIFY(dialog.btn_login->isEnabled());
        // With no request running, the count of 0 below cannot merely mean that a request is still
        // on its way.
        QVERIFY(!dialog.request_running());
        QCOMPARE(server_->request_count(), size_t(0));
        return;
    }
    // These two checks must stay ahead of any waiting macro: the outcome restores the button, and
    // it is delivered only once the event loop runs.
    QVERIFY(!dialog.btn_login->isEnabled());
    QCOMPARE(dialog.btn_login->text(), QStringLiteral("로그인 중..."));
    QTRY_COMPARE_WITH_TIMEOUT(dialog.lbl_login_msg->text(), QStringLiteral("❌ ") + BAD_CREDENTIALS, WAIT_MS);
    QCOMPARE(dialog.lbl_login_msg->styleSheet(), ERROR_STYLE);
    QVERIFY(dialog.btn_login->isEnabled());
    QCOMPARE(dialog.btn_login->text(), QStringLiteral("로그인"));
    // The field keeps the raw text even though the request carries the trimmed one.
    QCOMPARE(dialog.ed_email->text(), email);
    QCOMPARE(dialog.ed_pw->text(), password);
    QVERIFY(dialog.isVisible());
    QCOMPARE(server_->request_count(), size_t(1));
    const Json body = request_body(*server_, 0);
    QCOMPARE(body.value("email", ""), email.trimmed().toStdString());
    QCOMPARE(body.value("password", ""), password.toStdString());
}

// The rows also fix the order of the checks: missing entries first, then the length, then the
// comparison of the two passwords. Name and e-mail count as missing when only spaces are left; the
// passwords are taken as typed, so eight spaces pass.
void TstLoginDialog::registration_input_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("repeated");
    QTest::addColumn<QString>("message"); // empty: the request is sent
    const QString all = QStringLiteral("모든 항목을 입력해주세요.");
    const QString length = QStringLiteral("비밀번호는 8자 이상이어야 합니다.");
    const QString mismatch = QStringLiteral("비밀번호가 일치하지 않습니다.");
    QTest::newRow("name of spaces only") << "   "
                                         << "kim@example.com"
                                         << "abcdefgh"
                                         << "abcdefgh" << all;
    QTest::newRow("e-mail of spaces only") << "Kim"
                                           << "  "
                                           << "abcdefgh"
                                           << "abcdefgh" << all;
    QTest::newRow("repetition empty") << "Kim"
                                      << "kim@example.com"
                                      << "abcdefgh"
                                      << "" << all;
    QTest::newRow("7 characters") << "Kim"
                                  << "kim@example.com"
                                  << "abcdefg"
                                  << "abcdefg" << length;
    // Both the length and the comparison would fail here; the length is checked first, so its
    // message is the one expected.
    QTest::newRow("5 characters that also differ") << "Kim"
                                                   << "kim@example.com"
                                                   << "abcde"
                                                   << "vwxyz" << length;
    // The two differ only in the case of the last letter, so the comparison has to be
    // case-sensitive.
    QTest::newRow("8 characters that differ") << "Kim"
                                              << "kim@example.com"
                                              << "abcdefgh"
                                              << "abcdefgH" << mismatch;
    QTest::newRow("8 characters") << " Kim "
                                  << " kim@example.com "
                                  << "abcdefgh"
                                  << "abcdefgh"
                                  << "";
    // Length is counted in characters: these eight syllables make 8, although they take 24 bytes
    // in UTF-8.
    QTest::newRow("8 Hangul syllables") << "김철수"
                                        << "kim@example.com"
                                        << "가나다라마바사아"
                                        << "가나다라마바사아"
                                        << "";
    QTest::newRow("8 spaces") << "Kim"
                              << "kim@example.com"
                              << "        "
                              << "        "
                              << "";
}

void TstLoginDialog::registration_input() {
    QFETCH(QString, name);
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(QString, repeated);
    QFETCH(QString, message);
    server_->set_reply("POST", "/api/auth/register",
                       TestHttpServer::Reply(200, R"({"message":"인증 메일을 보냈습니다."})"));
    LoginDialog dialog;
    show_and_wait(dialog);
    fill_registration(dialog, name, email, password, repeated);
    click(dialog.btn_register);

    // An input error must leave the user on the registration page with a working button and
    // nothing sent.
    if (!message.isEmpty()) {
        QCOMPARE(dialog.lbl_reg_msg->text(), message);
        QCOMPARE(dialog.lbl_reg_msg->styleSheet(), ERROR_STYLE);
        QVERIFY(dialog.btn_register->isEnabled());
        QCOMPARE(dialog.tabs->currentIndex(), 1);
        QCOMPARE(server_->request_count(), size_t(0));
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(dialog.lbl_reg_msg->text(), QStringLiteral("✅ 인증 메일을 보냈습니다."),
                              WAIT_MS);
    QCOMPARE(server_->request_count(), size_t(1));
    const Json body = request_body(*server_, 0);
    // Name and e-mail arrive trimmed, so " Kim " is sent as "Kim"; the password is sent unchanged.
    QCOMPARE(body.value("name", ""), name.trimmed().toStdString());
    QCOMPARE(body.value("email", ""), email.trimmed().toStdString());
    QCOMPARE(body.value("password", ""), password.toStdString());
}

// Unlike the login, a registration leaves the message line alone when its request starts.
void TstLoginDialog::registration_keeps_message_line_while_running() {
    // The empty object has no message, so the first registration ends with the dialog's own
    // default text.
    server_->set_reply("POST", "/api/auth/register", TestHttpServer::Reply(200, "{}"));
    LoginDialog dialog;
    show_and_wait(dialog);
    fill_registration(dialog, "Kim", "kim@example.com", "abcdefgh", "abcdefgh");
    click(dialog.btn_register);
    QTRY_COMPARE_WITH_TIMEOUT(dialog.lbl_reg_msg->text(), QStringLiteral("✅ 가입 완료"), WAIT_MS);
    // The second reply has a different text, which makes the old message and the new outcome
    // distinguishable.
    server_->set_reply("POST", "/api/auth/register",
                       TestHttpServer::Reply(200, R"({"message":"다시 가입"})"));
    // The first success moved the dialog to the login page, so the test has to go back. The fields
    // still hold their contents and need no retyping.
    click_tab(dialog.tabs, 1);
    click(dialog.btn_register);
    // The outcome arrives only through the event loop, so this is the running state.
    QVERIFY(!dialog.btn_register->isEnabled());
    QCOMPARE(dialog.btn_register->text(), QStringLiteral("처리 중..."));
    QCOMPARE(dialog.lbl_reg_msg->text(), QStringLiteral("✅ 가입 완료"));
    QTRY_COMPARE_WITH_TIMEOUT(dialog.lbl_reg_msg->text(), QStringLiteral("✅ 다시 가입"), WAIT_MS);
}

// On success the service's "message" is shown, on refusal its "detail", and each has a default
// text for a body without it. The status decides which: 200 and 201 count as success, 400 and 409
// as refusal.
void TstLoginDialog::registration_outcome_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("reg_msg");
    QTest::newRow("message of the service")
        << 200 << QByteArray(R"({"message":"가입 신청 완료"})") << "✅ 가입 신청 완료";
    QTest::newRow("no message") << 201 << QByteArray("{}") << "✅ 가입 완료";
    QTest::newRow("refused with detail")
        << 400 << QByteArray(R"({"detail":"이미 가입된 이메일입니다."})") << "❌ 이미 가입된 이메일입니다.";
    QTest::newRow("refused without detail") << 409 << QByteArray("{}") << "❌ 가입 실패";
    // QLabel by default detects markup and formats it, so text from the service could turn bold or
    // load an image. This row demands that the tags stay visible as text.
    QTest::newRow("detail with markup shows as written")
        << 400 << QByteArray(R"({"detail":"<b>이미</b> 가입됨 <img src=x>"})")
        << "❌ <b>이미</b> 가입됨 <img src=x>";
}

// Success switches to the login page with the verification hint; failure stays on the registration
// page; in both cases the fields keep their contents and the button is back.
void TstLoginDialog::registration_outcome() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, reg_msg);
    server_->set_reply("POST", "/api/auth/register", TestHttpServer::Reply(status, body));
    LoginDialog dialog;
    show_and_wait(dialog);
    // The leading space shows whether the address handed over to the login page is the trimmed
    // one.
    fill_registration(dialog, "Kim", " kim@example.com", "abcdefgh", "abcdefgh");
    click(dialog.btn_register);
    QTRY_COMPARE_WITH_TIMEOUT(dialog.lbl_reg_msg->text(), reg_msg, WAIT_MS);
    // text() returns the same string whether or not the label formats it, so the comparison above
    // cannot notice interpreted markup and the drawn result is checked too.
    if (reg_msg.contains(QLatin1Char('<')))
        QVERIFY(shows_as_written(dialog.lbl_reg_msg, reg_msg));
    const bool ok = status < 400;
    QCOMPARE(dialog.lbl_reg_msg->styleSheet(), ok ? OK_STYLE : ERROR_STYLE);
    QVERIFY(dialog.btn_register->isEnabled());
    QCOMPARE(dialog.btn_register->text(), QStringLiteral("가입하기"));
    QCOMPARE(dialog.tabs->currentIndex(), ok ? 0 : 1);
    // A refusal leaves the login page's message empty; only a success writes the hint there.
    QCOMPARE(dialog.lbl_login_msg->text(),
             ok ? QStringLiteral("가입 완료! 이메일 인증 후 로그인해주세요.") : QString());
    QCOMPARE(dialog.ed_name->text(), QStringLiteral("Kim"));
    QCOMPARE(dialog.ed_reg_pw2->text(), QStringLiteral("abcdefgh"));
    // The new account's address waits on the login page; only the password is left to type.
    QCOMPARE(dialog.ed_email->text(), ok ? QStringLiteral("kim@example.com") : QString());
    QCOMPARE(dialog.ed_pw->text(), QString());
    QVERIFY(dialog.isVisible());
    // None of these replies contains a token, so registering must not count as a login.
    QCOMPARE(dialog.result_token, QString());
    if (ok) {
        // Typing clears errors only. The hint about verification is still true after a keystroke
        // and has to remain.
        type_text(dialog.ed_pw, QStringLiteral("abc"));
        QCOMPARE(dialog.lbl_login_msg->text(), QStringLiteral("가입 완료! 이메일 인증 후 로그인해주세요."));
    }
}

// Rows are either accepted, refused with a fixed text, or refused with a text that only has to be
// non-empty, which an empty message stands for.
void TstLoginDialog::login_reply_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("message"); // shown after "❌ "; empty: any non-empty text
    QTest::newRow("token and user") << 200 << QByteArray(R"({"token":"t-1","user":{"name":"김","x":1}})")
                                    << true << "";
    // The token's presence and type are what counts, not its content: "" is a string and is
    // accepted, while the number 5 further down is treated like a missing token.
    QTest::newRow("empty token still ends the dialog")
        << 200 << QByteArray(R"({"token":"","user":{}})") << true << "";
    QTest::newRow("no token") << 200 << QByteArray(R"({"user":{"name":"김"}})") << false
                              << "서버 응답에 로그인 정보가 없습니다. 잠시 후 다시 시도해주세요.";
    QTest::newRow("no user") << 200 << QByteArray(R"({"token":"t-1"})") << false
                             << "서버 응답에 로그인 정보가 없습니다. 잠시 후 다시 시도해주세요.";
    QTest::newRow("token not a string") << 200 << QByteArray(R"({"token":5,"user":{}})") << false
                                        << "서버 응답에 로그인 정보가 없습니다. 잠시 후 다시 시도해주세요.";
    // A user of the wrong type has its own message, unlike a token of the wrong type, which shares
    // the one for missing login data.
    QTest::newRow("user not an object") << 200 << QByteArray(R"({"token":"t-1","user":"김"})") << false
                                        << "서버가 보낸 사용자 정보가 올바르지 않습니다. 잠시 후 다시 "
                                           "시도해주세요.";
    QTest::newRow("body not JSON") << 200 << QByteArray("<html>oops</html>") << false << "";
    QTest::newRow("body a JSON array") << 200 << QByteArray("[1]") << false << "";
    // The service's "no" must not be shown; a 401 leads to the fixed text whatever the detail
    // says.
    QTest::newRow("401 with detail") << 401 << QByteArray(R"({"detail":"no"})") << false << BAD_CREDENTIALS;
    QTest::newRow("403 unverified") << 403 << QByteArray("{}") << false
                                    << "이메일 인증이 필요합니다. 메일함을 확인해주세요.";
    QTest::newRow("500") << 500 << QByteArray("{}") << false << "";
}

// A reply the dialog cannot take a login from leaves it usable: the next try with a good reply logs in.
void TstLoginDialog::login_reply() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, accepted);
    QFETCH(QString, message);
    server_->set_reply("POST", "/api/auth/login", TestHttpServer::Reply(status, body));
    LoginDialog dialog;
    show_and_wait(dialog);
    type_login(dialog, "kim@example.com", "abcdefgh");
    QTest::keyClick(dialog.ed_pw, Qt::Key_Return);

    if (accepted) {
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), WAIT_MS);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        // The expectation is read from the same body that the server sent. The whole user object
        // is compared, so fields the dialog does not know, such as "x" in the first row, must be
        // kept.
        const Json expected = Json::parse(body.toStdString());
        QCOMPARE(dialog.result_token.toStdString(), expected["token"].get<std::string>());
        QCOMPARE(dialog.result_user, expected["user"]);
        // After a success the button stays in its running state, since the dialog is finished. An
        // enabled btn_login therefore signals a failed login, which is what other tests poll for.
        QVERIFY(!dialog.btn_login->isEnabled());
        QCOMPARE(dialog.btn_login->text(), QStringLiteral("로그인 중..."));
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(dialog.btn_login->isEnabled(), WAIT_MS);
    const QString shown = dialog.lbl_login_msg->text();
    // The prefix "❌ " is two characters long, so a size above 2 means that some text follows it.
    QVERIFY2(shown.startsWith(QStringLiteral("❌ ")) && shown.size() > 2, qPrintable(shown));
    if (!message.isEmpty())
        QCOMPARE(shown, QStringLiteral("❌ ") + message);
    QCOMPARE(dialog.lbl_login_msg->styleSheet(), ERROR_STYLE);
    QCOMPARE(dialog.btn_login->text(), QStringLiteral("로그인"));
    QVERIFY(dialog.isVisible());
    QCOMPARE(dialog.result_token, QString());

    // The same dialog is used again with its fields untouched, so a leftover running flag or a
    // disabled button would make this second try fail.
    server_->set_reply("POST", "/api/auth/login",
                       TestHttpServer::Reply(200, R"({"token":"t-2","user":{"name":"Kim"}})"));
    click(dialog.btn_login);
    QVERIFY(dialog.lbl_login_msg->text().isEmpty()); // cleared when the request starts
    QCOMPARE(dialog.lbl_login_msg->styleSheet(), PLAIN_STYLE);
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), WAIT_MS);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    // The token "t-2" occurs only in the second reply, so nothing from the first one was kept.
    QCOMPARE(dialog.result_token, QStringLiteral("t-2"));
}

// The address comes from the settings file as it was when the dialog was built.
void TstLoginDialog::login_uses_address_saved_when_opened() {
    server_->set_reply("POST", "/api/auth/login", TestHttpServer::Reply(200, R"({"token":"t","user":{}})"));
    LoginDialog dialog;
    // Saved after the dialog was built. If the dialog read the settings only when sending, the
    // request would go to this address and never reach server_.
    store_server_url(QStringLiteral("http://127.0.0.1:9/"));
    show_and_wait(dialog);
    type_login(dialog, "kim@example.com", "pw");
    click(dialog.btn_login);
    QTRY_COMPARE_WITH_TIMEOUT(dialog.result(), int(QDialog::Accepted), WAIT_MS);
    QCOMPARE(server_->request_count(), size_t(1));
    QCOMPARE(server_->requests()[0].path, QByteArray("/api/auth/login"));
}

void TstLoginDialog::second_request_is_refused_while_one_runs() {
    // The fallback covers paths without a reply of their own, so a registration that slipped
    // through would be counted and hang as well.
    server_->set_fallback(never_answer());
    server_->set_reply("POST", "/api/auth/login", never_answer());
    LoginDialog dialog;
    show_and_wait(dialog);
    type_login(dialog, "kim@example.com", "abcdefgh");
    QTest::keyClick(dialog.ed_pw, Qt::Key_Return);
    // The first request has to be at the server before the others are tried, so that the count
    // below starts from a known 1.
    QVERIFY(server_->wait_for_requests(1, WAIT_MS));

    // The login button is disabled now, which leaves Return, the keypad's Enter and the other
    // page's button as ways to start a second request.
    QTest::keyClick(dialog.ed_pw, Qt::Key_Return);
    QTest::keyClick(dialog.ed_pw, Qt::Key_Enter);
    click_tab(dialog.tabs, 1);
    type_text(dialog.ed_name, QStringLiteral("Kim"));
    type_text(dialog.ed_reg_email, QStringLiteral("kim@example.com"));
    type_text(dialog.ed_reg_pw, QStringLiteral("abcdefgh"));
    type_text(dialog.ed_reg_pw2, QStringLiteral("abcdefgh"));
    click(dialog.btn_register);
    // A second request would have reached the server by now; give it a generous chance to show up.
    QVERIFY(!server_->wait_for_requests(2, 1500));
    // The refused click leaves no trace: btn_register stays enabled with its normal text, and the
    // running login is still shown as running.
    QCOMPARE(dialog.btn_register->text(), QStringLiteral("가입하기"));
    QVERIFY(dialog.btn_register->isEnabled());
    QCOMPARE(dialog.btn_login->text(), QStringLiteral("로그인 중..."));
    QVERIFY(dialog.request_running());

    // The service goes away: the running login fails and the dialog is usable again.
    server_.reset();
    QTRY_VERIFY_WITH_TIMEOUT(dialog.btn_login->isEnabled(), WAIT_MS);
    QVERIFY(dialog.lbl_login_msg->text().startsWith(QStringLiteral("❌ ")));
    // The refusal itself is silent, and the failure of the login is reported on the login page
    // only.
    QVERIFY(dialog.lbl_reg_msg->text().isEmpty());
    QVERIFY(!dialog.request_running());
}

// "how" names the way the dialog is ended. "answers" tells whether the server replies afterwards
// or stays silent, which picks one of the two halves of the test.
void TstLoginDialog::ending_while_a_request_runs_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("answers");
    QTest::newRow("Escape, service silent") << "escape" << false;
    QTest::newRow("skip button, service silent") << "skip" << false;
    QTest::newRow("window closed, service silent") << "close" << false;
    QTest::newRow("Escape, login succeeds after the end") << "escape" << true;
    QTest::newRow("window closed, registration succeeds after the end") << "close-register" << true;
}

// The dialog ends at once; the worker runs on without the dialog and its outcome is dropped.
void TstLoginDialog::ending_while_a_request_runs() {
    QFETCH(QString, how);
    QFETCH(bool, answers);
    if (answers) {
        server_->set_reply("POST", "/api/auth/login",
                           TestHttpServer::Reply(200, R"({"token":"late","user":{}})"));
        server_->set_reply("POST", "/api/auth/register", TestHttpServer::Reply(200, "{}"));
    } else {
        server_->set_fallback(never_answer());
    }
    // Held by pointer so that the test can destroy it in the middle of a request. The skip button
    // is switched on because one row clicks it.
    auto dialog = std::make_unique<LoginDialog>(nullptr, true);
    show_and_wait(*dialog);
    if (how == QLatin1String("close-register")) {
        fill_registration(*dialog, "Kim", "kim@example.com", "abcdefgh", "abcdefgh");
        click(dialog->btn_register);
    } else {
        type_login(*dialog, "kim@example.com", "abcdefgh");
        click(dialog->btn_login);
    }
    // Makes sure that a request really is under way; otherwise the rest would only show that an
    // idle dialog can be closed.
    QVERIFY(dialog->request_running());

    if (how == QLatin1String("escape"))
        QTest::keyClick(dialog.get(), Qt::Key_Escape);
    else if (how == QLatin1String("skip"))
        click(dialog->btn_skip);
    else
        QVERIFY(dialog->close());
    QVERIFY(!dialog->isVisible());
    QCOMPARE(dialog->result(), int(QDialog::Rejected));

    if (answers) {
        // The request still reaches the server although the dialog has ended, so ending does not
        // call it back.
        QVERIFY(server_->wait_for_requests(1, WAIT_MS));
        QTRY_COMPARE_WITH_TIMEOUT(LoginDialog::running_workers(), 0, WAIT_MS);
        // A finished worker may have left its outcome waiting in the event queue. Delivering it
        // now gives a wrongly applied result the chance to show up in the checks below.
        QCoreApplication::processEvents();
        QCOMPARE(dialog->result(), int(QDialog::Rejected));
        // The server's token is "late"; an empty result shows that it was dropped.
        QCOMPARE(dialog->result_token, QString());
        QCOMPARE(dialog->result_user, Json::object());
        QVERIFY(dialog->lbl_reg_msg->text().isEmpty());
        QVERIFY(!dialog->isVisible());
        return;
    }
    QVERIFY(server_->wait_for_requests(1, WAIT_MS));
    // The exact count relies on cleanup() having waited for the workers of earlier tests.
    QCOMPARE(LoginDialog::running_workers(), 1);
    dialog.reset(); // the worker is still running and must outlive its dialog
    // Breaks the hanging exchange, so the worker can finish and the count falls from 1 to 0
    // although its dialog no longer exists.
    server_.reset();
    QTRY_COMPARE_WITH_TIMEOUT(LoginDialog::running_workers(), 0, WAIT_MS);
}

// The whole road of a new user against the real local service, typed into the dialog.
void TstLoginDialog::register_verify_and_log_in_at_the_local_service() {
    ServerProcess service;
    QVERIFY2(service.start(), qPrintable(service.error()));
    // The added slash checks that an address saved with one at its end works too; the other tests
    // store it as url() returns it.
    store_server_url(service.url() + QStringLiteral("/"));
    const QString email = QStringLiteral("kim@example.com");
    // Hangul, spaces and a digit together show that the password survives the whole way to the
    // service and back to the login unchanged.
    const QString password = QStringLiteral("비밀 password 1");
    LoginDialog dialog(nullptr, true);
    show_and_wait(dialog);

    fill_registration(dialog, QStringLiteral("김철수"), QStringLiteral(" kim@example.com "), password,
                      password);
    click(dialog.btn_register);
    // Polling the button works as a sign of the end only because the click disables it before it
    // returns. If the button were disabled later, this would pass at once and read an old message.
    QTRY_VERIFY_WITH_TIMEOUT(dialog.btn_register->isEnabled(), WAIT_MS);
    // Only the prefix is compared, as the words after it come from the service.
    QVERIFY2(dialog.lbl_reg_msg->text().startsWith(QStringLiteral("✅ ")),
             qPrintable(dialog.lbl_reg_msg->text()));
    QCOMPARE(dialog.tabs->currentIndex(), 0);
    QCOMPARE(dialog.lbl_login_msg->text(), QStringLiteral("가입 완료! 이메일 인증 후 로그인해주세요."));

    // The same address again: a service that mails its users answers it like a new registration (so
    // that nobody learns which addresses have accounts) and tells the owner by mail instead.
    click_tab(dialog.tabs, 1);
    click(dialog.btn_register);
    QTRY_VERIFY_WITH_TIMEOUT(dialog.btn_register->isEnabled(), WAIT_MS);
    QVERIFY2(dialog.lbl_reg_msg->text().startsWith(QStringLiteral("✅ ")),
             qPrintable(dialog.lbl_reg_msg->text()));

    click_tab(dialog.tabs, 0);
    // The address was filled in by the successful registration, without the spaces typed around
    // it.
    QCOMPARE(dialog.ed_email->text(), email);
    type_text(dialog.ed_pw, password);
    // The password is right but the address is not verified yet, so the refusal must name the
    // verification and not the credentials.
    QTest::keyClick(dialog.ed_pw, Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(dialog.btn_login->isEnabled(), WAIT_MS);
    QCOMPARE(dialog.lbl_login_msg->text(),
             QStringLiteral("❌ 이메일 인증이 필요합니다. 메일함을 확인해주세요."));

    const QString link = service.verification_link_for(email);
    QVERIFY2(!link.isEmpty(), "no verification mail in the outbox");
    // Opens the link as the user's browser would; the call returns when the response is there, so
    // the account is verified before the next login.
    http_client::Request verify;
    verify.url = link;
    QVERIFY(http_client::send(verify).status < 400);

    // The failed login kept the password in the field, so this adds one character and makes it
    // wrong.
    QTest::keyClicks(dialog.ed_pw, QStringLiteral("x"));
    QTest::keyClick(dialog.ed_pw, Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(dialog.btn_login->isEnabled(), WAIT_MS);
    QCOMPARE(dialog.lbl_login_msg->text(), QStringLiteral("❌ ") + BAD_CREDENTIALS);
    QCOMPARE(dialog.ed_pw->text(), password + QStringLiteral("x"));

    // Removing the x restores the right password without typing it again.
    QTest::keyClick(dialog.ed_pw, Qt::Key_Backspace);
    QTest::keyClick(dialog.ed_pw, Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), WAIT_MS);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(!dialog.result_token.isEmpty());
    // The Korean name comes back exactly as it was typed into the registration.
    QCOMPARE(json_util::string_field(dialog.result_user, "name"),
             std::optional<QString>(QStringLiteral("김철수")));
    QCOMPARE(json_util::string_field(dialog.result_user, "email"), std::optional<QString>(email));
}

// A service that needs no e-mail verification lets the new user in with the registration itself.
void TstLoginDialog::register_without_verification_logs_in_at_once() {
    ServerProcess::Options options;
    // With verification off, the reply to the registration itself has to lead to a login, so the
    // test never touches the login page.
    options.verify_email = false;
    ServerProcess service(options);
    QVERIFY2(service.start(), qPrintable(service.error()));
    store_server_url(service.url());
    LoginDialog dialog;
    show_and_wait(dialog);
    fill_registration(dialog, QStringLiteral("김철수"), QStringLiteral(" kim@example.com "),
                      QStringLiteral("abcdefgh"), QStringLiteral("abcdefgh"));
    click(dialog.btn_register);
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), WAIT_MS);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    // The token's value is chosen by the service and cannot be predicted, so only its presence is
    // checked.
    QVERIFY(!dialog.result_token.isEmpty());
    QCOMPARE(json_util::string_field(dialog.result_user, "email"),
             std::optional<QString>(QStringLiteral("kim@example.com")));
}

// Too many wrong passwords: the service's own words, with the wait, reach the user.
void TstLoginDialog::lock_out_shows_the_services_wait() {
    ServerProcess service;
    QVERIFY2(service.start(), qPrintable(service.error()));
    store_server_url(service.url());
    QVERIFY(service.add_user(QStringLiteral("kim@example.com"), QStringLiteral("Kim"),
                             QStringLiteral("abcdefgh")));
    LoginDialog dialog;
    show_and_wait(dialog);
    type_login(dialog, QStringLiteral("kim@example.com"), QStringLiteral("wrong-password"));
    // The beginning of the service's message; it also serves as the loop's stop condition. The
    // limit of 12 tries makes a service that never locks out fail the check after the loop instead
    // of running forever.
    const QString locked_out = QStringLiteral("❌ 로그인 시도가 너무 많습니다. ");
    // A few failures are free; then each one makes the next try wait, so the refusal comes soon.
    for (int attempt = 0; attempt < 12 && !dialog.lbl_login_msg->text().startsWith(locked_out); ++attempt) {
        // The wrong password stays in the field after each failure, so Return alone repeats the
        // attempt.
        QTest::keyClick(dialog.ed_pw, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(dialog.btn_login->isEnabled(), WAIT_MS);
    }
    const QString shown = dialog.lbl_login_msg->text();
    // The number of seconds in the middle varies, so only the text before and after it is
    // compared.
    QVERIFY2(shown.startsWith(locked_out) && shown.endsWith(QStringLiteral("초 후에 다시 시도해주세요.")),
             qPrintable(shown));
}

void TstLoginDialog::service_down() {
    ServerProcess service;
    QVERIFY2(service.start(), qPrintable(service.error()));
    store_server_url(service.url());
    QVERIFY(service.add_user(QStringLiteral("kim@example.com"), QStringLiteral("Kim"),
                             QStringLiteral("abcdefgh")));
    // Starting the service and stopping it again gives a well-formed address at which nothing
    // answers any more.
    service.stop();
    LoginDialog dialog;
    show_and_wait(dialog);
    type_login(dialog, QStringLiteral("kim@example.com"), QStringLiteral("abcdefgh"));
    QTest::keyClick(dialog.ed_pw, Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(dialog.btn_login->isEnabled(), WAIT_MS);
    const QString shown = dialog.lbl_login_msg->text();
    QVERIFY2(shown.startsWith(QStringLiteral("❌ ")) && shown.size() > 4, qPrintable(shown));
    QCOMPARE(dialog.btn_login->text(), QStringLiteral("로그인"));
    QVERIFY(dialog.isVisible());
    // The message may describe the failure but must not repeat the password that was part of the
    // request.
    QVERIFY(!shown.contains(QStringLiteral("abcdefgh")));
}

// Run as a child process of the test below: ends a dialog whose login is still running and quits.
int run_quit_probe(int argc, char** argv) {
    QApplication app(argc, argv);
    // Points this process at the parent's directory, where init() saved the test server's address.
    // It must happen before the dialog is built, because that is when the address is read.
    app_paths::set_app_dir(qEnvironmentVariable("ONDEL_QUIT_PROBE_DIR"));
    {
        // The inner block destroys the dialog while the application object still exists, so the
        // count printed below covers workers without a dialog.
        LoginDialog dialog;
        dialog.show();
        type_login(dialog, QStringLiteral("kim@example.com"), QStringLiteral("abcdefgh"));
        click(dialog.btn_login);
        dialog.reject();
    }
    // Qt::endl also flushes, so the parent can read the line while this process is still held up
    // at its end.
    QTextStream(stdout) << "dialog gone, running workers: " << LoginDialog::running_workers() << Qt::endl;
    // Leaving the function destroys the application object, and that is the point where the
    // running worker has to be waited for.
    return 0;
}

// A worker still running when the application object goes away is waited for, not torn down.
void TstLoginDialog::quitting_while_a_request_runs_waits_for_it() {
    server_->set_fallback(never_answer());
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The variable does two jobs: its presence sends the child's main() into run_quit_probe(), and
    // its value tells the child where the settings are.
    environment.insert(QStringLiteral("ONDEL_QUIT_PROBE_DIR"), env_->app_dir());
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(child.waitForStarted(WAIT_MS));
    // The child's request must have arrived before the server is destroyed further down, or there
    // would be no hanging exchange to wait for.
    QVERIFY(server_->wait_for_requests(1, WAIT_MS));
    // The second condition ends the wait early if the child dies without printing anything.
    QTRY_VERIFY_WITH_TIMEOUT(child.canReadLine() || child.state() == QProcess::NotRunning, WAIT_MS);
    QCOMPARE(child.readLine().trimmed(), QByteArray("dialog gone, running workers: 1"));
    // The exchange still hangs, so the child must still be waiting for its worker.
    QVERIFY(!child.waitForFinished(500));
    // Ends the exchange, which lets the child's worker finish and the child exit by itself.
    server_.reset();
    QVERIFY(child.waitForFinished(WAIT_MS));
    // A crash shows what the child wrote (in a sanitizer build, a report aborts it at its exit).
    const QByteArray errors = child.readAllStandardError();
    // Checked before the exit code, which has no meaning after a crash.
    QVERIFY2(child.exitStatus() == QProcess::NormalExit, errors.constData());
    QCOMPARE(child.exitCode(), 0);
    // Qt prints a warning that names QThread when a thread object is destroyed while its thread
    // still runs; a clean exit code alone would not reveal that.
    QVERIFY2(!errors.contains("QThread"), errors.constData());
}

// Written out instead of using QTEST_MAIN, because the probe has to branch off before any
// application object exists.
int main(int argc, char** argv) {
    // run_quit_probe() creates its own QApplication, and a process may hold only one at a time, so
    // this test comes first.
    if (qEnvironmentVariableIsSet("ONDEL_QUIT_PROBE_DIR"))
        return run_quit_probe(argc, argv);
    QApplication app(argc, argv);
    // A fixed 96 DPI keeps font sizes, and with them the pixel heights the tests compare,
    // independent of the screen's setting.
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TstLoginDialog test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_login_dialog.moc"
