/*
 * Opens the settings dialog and works it with key strokes and clicks, then compares its widgets,
 * the caller's record, the settings file, the message boxes and the requests sent with what a test
 * row expects. Before a row runs, init() builds a new environment, HTTP server and recorders and
 * points the record cfg_ at that server. The dialog gets a pointer to cfg_, so a test copies the
 * record and the file's bytes first to prove what changed. Replies, box answers and the action for
 * the login dialog must be in place before the click that needs them, because that click returns
 * when the whole exchange is over.
 */
#include "app_paths.h"
#include "config.h"
#include "login_dialog.h"
#include "message_box.h"
#include "modal_closer.h"
#include "rendering.h"
#include "server_process.h"
#include "stt_client.h"
#include "test_env.h"
#include "test_http_server.h"
#include "test_waits.h"
#include "ui_driver.h"
#include "ui_locale.h"
#include "ui_settings.h"
#include "url_opener.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QStyleOptionComboBox>
#include <QStyleOptionSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QtTest>
#include <functional>
#include <memory>

using config::Settings;
using message_box::Kind;

namespace {

// The plan label's own style sheet while logged out. account_tab() compares it as one string, so
// different spacing or order of the same rules fails too.
const char* const LOGGED_OUT_PLAN_STYLE =
    "color:#64748b;background:#1e3a5f;border-radius:6px;padding:6px 10px;";

// Returns a copy of `base` with the patch laid over its top-level keys; `base` stays as it was.
// For example {"a":1,"b":2} patched with {"b":3} gives {"a":1,"b":3}. A null in the patch is
// stored as null and does not remove the key, which the rows with "monthly_limit":null depend on,
// and "{}" changes nothing.
Settings with(const Settings& base, const QByteArray& patch_json) {
    Settings result = base;
    const Json patch = Json::parse(patch_json.toStdString());
    for (auto it = patch.begin(); it != patch.end(); ++it)
        result[it.key()] = it.value();
    return result;
}

// On the box itself: a check box stretched by its form row only reacts on its box and text.
void tick(QCheckBox* box) {
    // Eight pixels from the left edge at half height. Without a position mouseClick aims at the
    // widget's centre, which can lie beyond the text in a stretched row. The click toggles, so the
    // outcome depends on the state before it: the tests start from a ticked box and end with an
    // unticked one.
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
}

// Switches pages through the tab bar, as a user does. The click has to go to the bar itself
// because tabRect() is given in the bar's coordinates. Tests need this before they check
// isVisible() on a page's widgets: those on a page that is not in front count as invisible.
void click_tab(QTabWidget* tabs, int index) {
    QTest::mouseClick(tabs->tabBar(), Qt::LeftButton, {}, tabs->tabBar()->tabRect(index).center());
}

// Replaces the field's text by key events. The Delete matters when `text` is empty: typing nothing
// over a selection would leave the old text, and empty_chord_is_explained() needs the field really
// cleared.
void retype(QLineEdit* edit, const QString& text) {
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    type_text(edit, text);
}

// Replaces a spin box's number. selectAll() leaves the suffix out of the selection, so the typed
// digits take the old number's place and " 개" or " 초" stays. There is no Delete here, so an empty
// `text` would change nothing.
void retype(QSpinBox* spin, const QString& text) {
    spin->setFocus();
    spin->selectAll();
    type_text(spin, text);
}

// "1" for each row of the box that can be chosen, "0" for each greyed out.
QString enabled_rows(const QComboBox* combo) {
    // A character's position is its row, so callers can compare the whole box at once or ask for
    // one row with at(). In the engine box "110" means auto and vosk can be chosen and whisper,
    // row 2, cannot.
    QString rows;
    for (int row = 0; row < combo->count(); ++row)
        rows +=
            combo->model()->index(row, 0).flags() & Qt::ItemIsEnabled ? QLatin1Char('1') : QLatin1Char('0');
    return rows;
}

// Once the status the dialog reads when it opens has arrived (or failed).
bool offer_settled(const SettingsDialog& dialog) {
    // Recognises the waiting state by the start of its message, so an empty line, as when
    // everything is served, counts as settled. If the dialog's wording changes, this turns true at
    // once and the tests would look before the reply is in.
    return !dialog.lbl_offer->text().startsWith(QStringLiteral("서비스가 제공하는 엔진을 확인하는 중"));
}

// The boxes and the offer line are not squeezed below their height: the page has a fixed size.
bool keeps_its_room(const SettingsDialog& dialog) {
    // Checks the height alone. Tests poll this with a time-out instead of asking once, since the
    // layout may follow a new text in the offer line a little later.
    for (const QWidget* widget : std::initializer_list<const QWidget*>{dialog.cb_engine, dialog.cb_lang,
                                                                       dialog.cb_refiner, dialog.lbl_offer}) {
        // A wrapped label needs more height the narrower it is, so its need is asked for at its
        // present width. Widgets without that dependence are held to their size hint.
        const int needed = widget->hasHeightForWidth() ? widget->heightForWidth(widget->width())
                                                       : widget->sizeHint().height();
        // Hidden widgets are passed over: the offer line is hidden when it has nothing to say and
        // then takes no room.
        if (widget->isVisible() && widget->height() < needed)
            return false;
    }
    return true;
}

// The exchanges other than the status reads of the dialog's offer.
std::vector<TestHttpServer::Recorded> besides_status(const TestHttpServer& server) {
    // The dialog reads the status by itself when it opens, so tests that count an action's
    // requests filter that path out. The path must match exactly. The remaining requests are
    // copied in their order of arrival, which lets login_from_settings() take index 1 as the
    // request after the login.
    std::vector<TestHttpServer::Recorded> rest;
    for (const TestHttpServer::Recorded& r : server.requests())
        if (r.path != "/api/status")
            rest.push_back(r);
    return rest;
}

// A service with vosk but no whisper, one of the two refiners, and English as its sole language.
// Both boxes then read "110" in enabled_rows(). Three tests share it, for the offer, the language
// question and the connection test, so a change here moves the expected texts of all three.
const QByteArray ENGLISH_ONLY =
    R"({"engines":{"vosk":{"available":true},"whisper":{"available":false,"model":""}},
                                    "refiners":["mirell"],"languages":["en"]})";

} // namespace

// Qt Test runs the private slots in the order they are declared. A slot ending in _data is not a
// test: it is called first and fills the table whose rows its namesake then reads with QFETCH. A
// new test must therefore be declared here as a private slot, with its _data slot spelled exactly
// alike. The class is defined in a source file, so the generated moc file has to be included at
// the end.
class TstUiSettings : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before each data row, and cleanup() after it, not once per test function.
    // Rows therefore share no server, recorder or settings file.
    void init();
    void cleanup();
    void window_and_widgets();
    void fields_line_up_data();
    void fields_line_up();
    void style_sheet_rules_data();
    void style_sheet_rules();
    void mirell_label_data();
    void mirell_label();
    void shown_values_data();
    void shown_values();
    void save_copies_the_edited_values();
    void cancel_leaves_record_and_file_data();
    void cancel_leaves_record_and_file();
    void account_tab_data();
    void account_tab();
    void service_texts_show_as_written();
    void readable_in_the_dark_palette_data();
    void readable_in_the_dark_palette();
    void list_popup_is_dark_to_its_edges_data();
    void list_popup_is_dark_to_its_edges();
    void message_boxes_are_korean_readable_and_plain();
    void invalid_chord_is_refused_at_save_data();
    void invalid_chord_is_refused_at_save();
    void empty_chord_is_explained_data();
    void empty_chord_is_explained();
    void offer_follows_the_service_data();
    void offer_follows_the_service();
    void unserved_language_is_saved_only_when_confirmed_data();
    void unserved_language_is_saved_only_when_confirmed();
    void connection_test_data();
    void connection_test();
    void logout_data();
    void logout();
    void login_from_settings_data();
    void login_from_settings();
    void failed_write_data();
    void failed_write();
    void pricing_page_uses_stored_address();
    void own_record_when_none_is_passed();
    void account_against_the_local_service();

private:
    // Runs `action` on the login dialog as soon as it is shown modally.
    void on_login_dialog(std::function<void(LoginDialog*)> action);

    // Holds the directory with settings.json that the tests read back as raw bytes. It is created
    // first and released last in cleanup(), so the other helpers live within its lifetime.
    std::unique_ptr<TestEnv> env_;
    std::unique_ptr<TestHttpServer> server_;
    // While this exists the dialog's message boxes are recorded and answered from the queue
    // instead of being shown. message_boxes_are_korean_readable_and_plain() resets it to get real
    // boxes on the screen.
    std::unique_ptr<message_box::Recorder> boxes_;
    // Collects the addresses the dialog opens, so the pricing test can compare them.
    std::unique_ptr<url_opener::Recorder> urls_;
    // Null unless the test logs in through the dialog; set by on_login_dialog().
    std::unique_ptr<WhenModal<LoginDialog>> modal_watch_;
    // The caller's record. Dialogs hold a pointer to it and write into it, so it has to outlive
    // them; the tests keep their dialogs as local variables, which end first.
    Settings cfg_;
};

// The server must exist before the record is filled, because its address goes into the record.
// Anything a test adds to the reply table comes later, before it builds its dialog.
void TstUiSettings::init() {
    env_ = std::make_unique<TestEnv>();
    server_ = std::make_unique<TestHttpServer>();
    boxes_ = std::make_unique<message_box::Recorder>();
    urls_ = std::make_unique<url_opener::Recorder>();
    // The test object lives through the whole run, so cfg_ still holds the previous row's values
    // until it is set back here.
    cfg_ = config::DEFAULT_SETTINGS;
    // Without this the status read at opening would go to the default service address instead of
    // the test server.
    cfg_["server_url"] = server_->url().toStdString();
    // Record and file start out equal. Tests that change cfg_ and then need the file to agree save
    // it again themselves.
    config::save(cfg_);
}

// The order matters. The watch goes first so that its action cannot meet another dialog, and the
// server goes before the wait for the login workers. The recorders and the environment stay until
// no worker is left that could still use them.
void TstUiSettings::cleanup() {
    modal_watch_.reset();
    server_.reset();
    // Polls while events are processed, since a worker may end a little after its dialog has
    // closed. On a time-out the macro fails the test and leaves the function here.
    QTRY_COMPARE_WITH_TIMEOUT(LoginDialog::running_workers(), 0, WAIT_MS);
    urls_.reset();
    boxes_.reset();
    env_.reset();
}

// Must be called before the click that opens the login dialog: that click stays inside the modal
// dialog until it closes. So the action also has to bring about the end of the dialog, by logging
// in or by Escape, or the click would not return. A second call replaces the earlier action.
void TstUiSettings::on_login_dialog(std::function<void(LoginDialog*)> action) {
    modal_watch_ = std::make_unique<WhenModal<LoginDialog>>(std::move(action));
}

// Pins down the parts of the dialog that do not depend on the record: its fixed size, the order of
// tabs and rows, ranges, suffixes and object names.
void TstUiSettings::window_and_widgets() {
    SettingsDialog dialog(nullptr, &cfg_);
    show_and_wait(dialog);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Ondel 설정"));
    QCOMPARE(dialog.size(), QSize(480, 560));
    // Equal minimum and maximum make the window's size fixed. This is why long texts in the offer
    // line can squeeze other widgets, which keeps_its_room() watches for.
    QCOMPARE(dialog.minimumSize(), dialog.maximumSize());
    QVERIFY(!(dialog.windowFlags() & Qt::WindowContextHelpButtonHint));
    QVERIFY(dialog.windowFlags() & Qt::WindowCloseButtonHint);
    QCOMPARE(dialog.tabs->count(), 3);
    QCOMPARE(dialog.tabs->tabText(0), QStringLiteral("엔진 / 교정"));
    QCOMPARE(dialog.tabs->tabText(1), QStringLiteral("단축키 / 기타"));
    QCOMPARE(dialog.tabs->tabText(2), QStringLiteral("계정"));
    // On X11 the program registers the chords itself: the tab explains no desktop setup.
    QVERIFY(!dialog.lbl_chord_setup && !dialog.findChild<QLabel*>("chord_setup"));

    // The order of the rows carries meaning: a row's index is looked up in ENGINE_VALS, LANG_VALS
    // or REFINER_VALS to get the value that is saved. Reordering the texts without the tables
    // would store the wrong choice.
    QStringList engines;
    for (int i = 0; i < dialog.cb_engine->count(); ++i)
        engines << dialog.cb_engine->itemText(i);
    QCOMPARE(engines,
             QStringList({"auto (자동 선택)", "vosk (빠름\u00B7오프라인)", "whisper (정확\u00B7서버)"}));
    QStringList languages;
    for (int i = 0; i < dialog.cb_lang->count(); ++i)
        languages << dialog.cb_lang->itemText(i);
    QCOMPARE(languages, QStringList({"한국어", "English", "日本語", "中文"}));
    // Row 1 is left out of the text checks because its label contains the service's host;
    // mirell_label() covers it.
    QCOMPARE(dialog.cb_refiner->count(), 3);
    QCOMPARE(dialog.cb_refiner->itemText(0), QStringLiteral("사용 안 함"));
    QCOMPARE(dialog.cb_refiner->itemText(2), QStringLiteral("DeepSeek AI"));

    QCOMPARE(dialog.sp_history->minimum(), 10);
    QCOMPARE(dialog.sp_history->maximum(), 200);
    QCOMPARE(dialog.sp_history->suffix(), QStringLiteral(" 개"));
    QCOMPARE(dialog.sp_timeout->minimum(), 5);
    QCOMPARE(dialog.sp_timeout->maximum(), 120);
    QCOMPARE(dialog.sp_timeout->suffix(), QStringLiteral(" 초"));
    QCOMPARE(dialog.chk_notify->text(), QStringLiteral("입력 완료 알림 표시"));

    QCOMPARE(dialog.btn_cancel->width(), 90);
    QCOMPARE(dialog.btn_save->width(), 90);
    QVERIFY(dialog.btn_save->x() > dialog.btn_cancel->x());
    QCOMPARE(dialog.btn_pricing->text(), QStringLiteral("💎 요금제 업그레이드 (브라우저 열기)"));
    // The object names are what selectors such as QLabel#plan_info and QPushButton#btn_login
    // match. A renamed widget would lose its colours although the style sheet is unchanged.
    QCOMPARE(dialog.lbl_plan->objectName(), QStringLiteral("plan_info"));
    QCOMPARE(dialog.btn_login_act->objectName(), QStringLiteral("btn_login"));
    QCOMPARE(dialog.btn_logout_act->objectName(), QStringLiteral("btn_logout"));

    // Return in a text field presses no button: the one status read is the dialog's own, at opening.
    QTRY_VERIFY_WITH_TIMEOUT(offer_settled(dialog), WAIT_MS);
    // The opening read has settled by now, so the count below is final. If Return pressed a
    // button, it would show: Save would close the dialog, and the connection test would add a
    // request and a box.
    QTest::keyClick(dialog.ed_url, Qt::Key_Return);
    QVERIFY(dialog.isVisible());
    QVERIFY(boxes_->shown().empty());
    QCOMPARE(server_->request_count(), size_t(1));
}

// The label takes the host part alone: scheme, port 8443 and the trailing slash of the first
// address are dropped. An address without a host gives the name without brackets.
void TstUiSettings::mirell_label_data() {
    QTest::addColumn<QString>("server_url");
    QTest::addColumn<QString>("label");
    QTest::newRow("host of the service address") << "https://stt.example.com:8443/"
                                                 << "Mirell AI (stt.example.com)";
    QTest::newRow("local service") << "http://127.0.0.1:8790"
                                   << "Mirell AI (127.0.0.1)";
    QTest::newRow("no host") << ""
                             << "Mirell AI";
}

void TstUiSettings::mirell_label() {
    QFETCH(QString, server_url);
    QFETCH(QString, label);
    cfg_["server_url"] = server_url.toStdString();
    // The dialog is not shown here: the label is already right when the constructor returns.
    SettingsDialog dialog(nullptr, &cfg_);
    QCOMPARE(dialog.cb_refiner->itemText(1), label);
}

// Both columns are patches for with(). `stored` goes over the record before the dialog opens and
// `saved` over that result, so a key missing from `saved` must come through Save unchanged. Byte
// array columns need QByteArray around the literal, since a bare literal is stored as a QString
// and would not fit the column's type.
void TstUiSettings::shown_values_data() {
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<QByteArray>("saved"); // what Save writes back without any edit
    QTest::newRow("values of the tables")
        << QByteArray(R"({"stt_engine":"whisper","language":"ja","refiner":"deepseek","max_history":120,
                         "timeout_sec":45,"show_notification":false,"hotkey_new":"alt+n"})")
        << QByteArray(R"({"stt_engine":"whisper","language":"ja","refiner":"deepseek","max_history":120,
                         "timeout_sec":45,"show_notification":false,"hotkey_new":"alt+n"})");
    // A value that is not in its table selects the first row, and Save then writes that row's
    // value: "google" becomes "auto", "fr" becomes "ko" and "gpt" becomes "none".
    QTest::newRow("unknown choices show row 0")
        << QByteArray(R"({"stt_engine":"google","language":"fr","refiner":"gpt"})")
        << QByteArray(R"({"stt_engine":"auto","language":"ko","refiner":"none"})");
    // The spin boxes clamp to their ranges, 10 to 200 and 5 to 120. So 5 is raised to 10 and 300
    // lowered to 120, and Save stores the clamped numbers.
    QTest::newRow("history 5 and time-out 300 show the bounds")
        << QByteArray(R"({"max_history":5,"timeout_sec":300})")
        << QByteArray(R"({"max_history":10,"timeout_sec":120})");
    // The opposite ends of the same ranges: 9999 becomes 200 and -1 becomes 5.
    QTest::newRow("history 9999 and time-out -1 show the bounds")
        << QByteArray(R"({"max_history":9999,"timeout_sec":-1})")
        << QByteArray(R"({"max_history":200,"timeout_sec":5})");
    // A value of the wrong JSON type is replaced by the default for its key and not by row 0 or a
    // bound: the history shows 50 and the time-out 30. The address falls back as well, so this
    // dialog does not talk to the test server.
    QTest::newRow("wrong types show the defaults")
        << QByteArray(R"({"stt_engine":7,"language":null,"max_history":"many","timeout_sec":[30],
                         "show_notification":"no","hotkey_new":false,"server_url":{}})")
        << QByteArray(R"({"stt_engine":"auto","language":"ko","max_history":50,"timeout_sec":30,
                         "show_notification":true,"hotkey_new":"ctrl+shift+m","server_url":"http://127.0.0.1:8790"})");
}

// The rules of the dialog's look, as the design gives them.
void TstUiSettings::style_sheet_rules_data() {
    QTest::addColumn<QString>("selector");
    QTest::addColumn<QString>("property");
    QTest::addColumn<QString>("value");
    // Selector, property and value as style_value() has to find them. A group such as "QLineEdit,
    // QComboBox, QSpinBox" is looked up as one selector, so splitting it in the style sheet means
    // splitting its rows here. Selector and property together form the row's name and should stay
    // unique.
    const char* const rules[][3] = {
        {"QDialog", "background", "#1e293b"},
        {"QDialog", "color", "#e2e8f0"},
        {"QTabWidget::pane", "border", "1px solid #334155"},
        {"QTabWidget::pane", "background", "#1e293b"},
        {"QTabBar::tab", "background", "#0f172a"},
        {"QTabBar::tab", "color", "#64748b"},
        {"QTabBar::tab", "padding", "8px 16px"},
        {"QTabBar::tab:selected", "background", "#1e293b"},
        {"QTabBar::tab:selected", "color", "#38bdf8"},
        {"QTabBar::tab:selected", "font-weight", "700"},
        {"QTabBar::tab:selected", "border-bottom", "2px solid #38bdf8"},
        {"QGroupBox", "color", "#94a3b8"},
        {"QGroupBox", "border", "1px solid #334155"},
        {"QGroupBox", "border-radius", "8px"},
        {"QGroupBox", "margin-top", "8px"},
        {"QGroupBox", "padding-top", "14px"},
        {"QGroupBox::title", "subcontrol-origin", "margin"},
        {"QGroupBox::title", "left", "10px"},
        {"QGroupBox::title", "color", "#38bdf8"},
        {"QGroupBox::title", "padding", "0 6px"},
        {"QLabel", "color", "#e2e8f0"},
        {"QLabel#plan_info", "color", "#4ade80"},
        {"QLabel#plan_info", "font-weight", "700"},
        {"QLabel#plan_info", "padding", "6px 10px"},
        {"QLabel#plan_info", "background", "#14532d"},
        {"QLabel#plan_info", "border-radius", "6px"},
        {"QLabel#hint", "color", "#64748b"},
        {"QLabel#hint", "font-size", "11px"},
        {"QLineEdit, QComboBox, QSpinBox", "background", "#0f172a"},
        {"QLineEdit, QComboBox, QSpinBox", "color", "#e2e8f0"},
        {"QLineEdit, QComboBox, QSpinBox", "border", "1px solid #334155"},
        {"QLineEdit, QComboBox, QSpinBox", "border-radius", "6px"},
        {"QLineEdit, QComboBox, QSpinBox", "padding", "7px 10px"},
        {"QComboBox::drop-down", "border", "none"},
        {"QCheckBox", "color", "#e2e8f0"},
        {"QCheckBox", "spacing", "6px"},
        {"QPushButton", "border", "none"},
        {"QPushButton", "border-radius", "8px"},
        {"QPushButton", "padding", "9px 20px"},
        {"QPushButton", "font-weight", "700"},
        {"QPushButton#btn_save", "background", "#2563eb"},
        {"QPushButton#btn_save", "color", "white"},
        {"QPushButton#btn_cancel", "background", "#475569"},
        {"QPushButton#btn_cancel", "color", "white"},
        {"QPushButton#btn_test", "background", "#0f766e"},
        {"QPushButton#btn_test", "color", "white"},
        {"QPushButton#btn_login", "background", "#38bdf8"},
        {"QPushButton#btn_login", "color", "#0f172a"},
        {"QPushButton#btn_logout", "background", "#7f1d1d"},
        {"QPushButton#btn_logout", "color", "#fca5a5"},
        {"QPushButton#btn_pricing", "background", "#1e3a5f"},
        {"QPushButton#btn_pricing", "color", "#38bdf8"},
    };
    for (const auto& rule : rules)
        QTest::addRow("%s %s", rule[0], rule[1]) << rule[0] << rule[1] << rule[2];
}

// Compares the text of the style sheet and needs no visible window. Whether the result can be read
// on the screen is measured from pixels in readable_in_the_dark_palette().
void TstUiSettings::style_sheet_rules() {
    QFETCH(QString, selector);
    QFETCH(QString, property);
    QFETCH(QString, value);
    SettingsDialog dialog(nullptr, &cfg_);
    QCOMPARE(style_value(dialog.styleSheet(), selector, property), value);
}

// The widgets show what they can of the record; Save writes back exactly what they show.
void TstUiSettings::shown_values() {
    QFETCH(QByteArray, stored);
    QFETCH(QByteArray, saved);
    // The changed record is not written to the file, so the file agrees with it at the end only if
    // Save wrote it.
    cfg_ = with(cfg_, stored);
    SettingsDialog dialog(nullptr, &cfg_);
    show_and_wait(dialog);
    // Built before the click on Save, because Save changes cfg_ through the dialog's pointer.
    const Settings expected = with(cfg_, saved);
    auto str = [&](const char* key) { return QString::fromStdString(expected[key].get<std::string>()); };
    QCOMPARE(dialog.ed_url->text(), str("server_url"));
    // Turns the selected row back into the stored value, the same mapping that Save has to apply.
    // at() needs a valid row, so a box without a selection would stop the test here.
    QCOMPARE(ui_settings::ENGINE_VALS.at(dialog.cb_engine->currentIndex()), str("stt_engine"));
    QCOMPARE(ui_settings::LANG_VALS.at(dialog.cb_lang->currentIndex()), str("language"));
    QCOMPARE(ui_settings::REFINER_VALS.at(dialog.cb_refiner->currentIndex()), str("refiner"));
    QCOMPARE(dialog.ed_hk_new->text(), str("hotkey_new"));
    QCOMPARE(dialog.sp_history->value(), expected["max_history"].get<int>());
    QCOMPARE(dialog.sp_timeout->value(), expected["timeout_sec"].get<int>());
    QCOMPARE(dialog.chk_notify->isChecked(), expected["show_notification"].get<bool>());

    click(dialog.btn_save);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(!dialog.isVisible());
    // The whole record is compared and not just the patched keys, so a key that Save altered by
    // mistake fails too. The next check proves that the file gives back the same record.
    QCOMPARE(cfg_, expected);
    QCOMPARE(config::load(), expected);
}

void TstUiSettings::save_copies_the_edited_values() {
    // The dialog has no fields for these two keys. They show that Save keeps what it does not
    // edit.
    cfg_["token"] = "tok";
    cfg_["user_name"] = "Kim";
    const Settings before = cfg_;
    SettingsDialog dialog(nullptr, &cfg_);
    show_and_wait(dialog);
    retype(dialog.ed_url, QStringLiteral("  http://10.0.0.5:8790//  "));
    // Down moves one row per key press. From the defaults the engine goes from auto over vosk to
    // whisper, the language from Korean to English and the refiner from none to Mirell.
    QTest::keyClick(dialog.cb_engine, Qt::Key_Down);
    QTest::keyClick(dialog.cb_engine, Qt::Key_Down);
    QTest::keyClick(dialog.cb_lang, Qt::Key_Down);
    QTest::keyClick(dialog.cb_refiner, Qt::Key_Down);
    click_tab(dialog.tabs, 1);
    retype(dialog.ed_hk_new, QStringLiteral("  ctrl+alt+k "));
    // Blanks alone count as an empty chord. Save then asks for confirmation, which the answer
    // queued below provides.
    retype(dialog.ed_hk_append, QStringLiteral("   "));
    retype(dialog.sp_history, QStringLiteral("77"));
    retype(dialog.sp_timeout, QStringLiteral("12"));
    tick(dialog.chk_notify);
    QCOMPARE(cfg_, before);                 // nothing reaches the record before Save
    boxes_->queue_answer(QMessageBox::Yes); // to go without the append chord
    click(dialog.btn_save);

    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    Settings expected = before;
    expected["server_url"] = "http://10.0.0.5:8790//";
    expected["stt_engine"] = "whisper";
    expected["language"] = "en";
    expected["refiner"] = "mirell";
    expected["hotkey_new"] = "ctrl+alt+k";
    expected["hotkey_append"] = "";
    expected["max_history"] = 77;
    expected["timeout_sec"] = 12;
    expected["show_notification"] = false;
    QCOMPARE(cfg_, expected);
    QCOMPARE(config::load(), expected);
    // The raw file is searched for the quoted value. load() has just returned the token in clear,
    // so the file must hold it in another form.
    QVERIFY(!env_->read("settings.json").contains("\"tok\"")); // the token stays protected
}

void TstUiSettings::cancel_leaves_record_and_file_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("cancel button") << "cancel";
    QTest::newRow("Escape") << "escape";
    QTest::newRow("window closed") << "close";
}

void TstUiSettings::cancel_leaves_record_and_file() {
    QFETCH(QString, how);
    // Copies of both the record and the file's bytes, since Cancel must leave both alone.
    // Comparing bytes also catches a rewrite that loads to the same values but is stored
    // differently.
    const Settings before = cfg_;
    const QByteArray file_before = env_->read("settings.json");
    SettingsDialog dialog(nullptr, &cfg_);
    show_and_wait(dialog);
    retype(dialog.ed_url, QStringLiteral("http://elsewhere"));
    QTest::keyClick(dialog.cb_engine, Qt::Key_Down);
    click_tab(dialog.tabs, 1);
    retype(dialog.ed_hk_new, QStringLiteral("ctrl+q"));
    retype(dialog.sp_timeout, QStringLiteral("99"));
    tick(dialog.chk_notify);
    // The three ways out have to end alike, as a rejection without a write. A handler attached to
    // the Cancel button alone would miss the other two.
    if (how == QLatin1String("cancel"))
        click(dialog.btn_cancel);
    else if (how == QLatin1String("escape"))
        QTest::keyClick(&dialog, Qt::Key_Escape);
    else
        QVERIFY(dialog.close());
    // Rejected is also the result a QDialog has before it is closed, so this line proves little by
    // itself. The check that the window is gone shows that the dialog really ended.
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QVERIFY(!dialog.isVisible());
    QCOMPARE(cfg_, before);
    QCOMPARE(env_->read("settings.json"), file_before);
}

void TstUiSettings::account_tab_data() {
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<QString>("account");
    QTest::addColumn<QString>("plan"); // empty: logged out
    const QString kim = QStringLiteral("👤 김철수\nkim@example.com");
    // A fragment without braces: the rows put "{" in front and append further keys with the
    // closing brace.
    const QByteArray kim_json = R"("user_name":"김철수","user_email":"kim@example.com","token":"t")";
    // The remaining number is the limit minus the used count: 100 - 40 = 60.
    QTest::newRow("logged in with quota")
        << "{" + kim_json + R"(,"plan_name":"스탠다드","monthly_limit":100,"used_count":40})" << kim
        << "  스탠다드 플랜  |  이번 달 사용: 40회 / 100회 (남은 횟수 60회)  ";
    // A limit of null drops the whole usage part, and so does 0 in the next row. The plan's name
    // then stands alone.
    QTest::newRow("limit null") << "{" + kim_json + R"(,"plan_name":"프로","monthly_limit":null})" << kim
                                << "  프로 플랜  ";
    QTest::newRow("limit 0") << "{" + kim_json + R"(,"monthly_limit":0,"used_count":5})" << kim
                             << "  무료 플랜  ";
    // 30 - 45 would be -15; the remaining number stops at 0 while the used count is shown as it
    // is. The row has no plan name, so the default name appears.
    QTest::newRow("used above the limit") << "{" + kim_json + R"(,"monthly_limit":30,"used_count":45})" << kim
                                          << "  무료 플랜  |  이번 달 사용: 45회 / 30회 (남은 횟수 0회)  ";
    // The user name decides whether the account counts as logged in, not the token. Here a name
    // with an empty token shows the logged-in look; the row "token without name" further down
    // shows the reverse.
    QTest::newRow("name without token") << QByteArray(R"({"user_name":"Kim","token":""})") << "👤 Kim\n"
                                        << "  무료 플랜  |  이번 달 사용: 0회 / 30회 (남은 횟수 30회)  ";
    // Values of the wrong type fall back one by one: the valid name stays, the e-mail becomes
    // empty, and plan, limit and count take their defaults.
    QTest::newRow("wrong types show defaults")
        << "{" + kim_json + R"(,"plan_name":5,"monthly_limit":"lots","used_count":"x","user_email":1})"
        << "👤 김철수\n"
        << "  무료 플랜  |  이번 달 사용: 0회 / 30회 (남은 횟수 30회)  ";
    QTest::newRow("token without name")
        << QByteArray(R"({"user_name":"","token":"t"})")
        << "로그인되지 않았습니다.\n로그인하면 음성 변환을 사용할 수 있습니다."
        << "";
    QTest::newRow("defaults") << QByteArray("{}")
                              << "로그인되지 않았습니다.\n로그인하면 음성 변환을 사용할 수 있습니다."
                              << "";
}

void TstUiSettings::account_tab() {
    QFETCH(QByteArray, stored);
    QFETCH(QString, account);
    QFETCH(QString, plan);
    cfg_ = with(cfg_, stored);
    SettingsDialog dialog(nullptr, &cfg_);
    show_and_wait(dialog);
    // The account page must be in front, or isVisible() would be false for both buttons whatever
    // the login state.
    click_tab(dialog.tabs, 2);
    QCOMPARE(dialog.lbl_account->text(), account);
    // The empty `plan` column doubles as the logged-out mark, so a row for a logged-in user must
    // give the full plan text.
    const bool logged_in = !plan.isEmpty();
    QCOMPARE(dialog.lbl_plan->text(), logged_in ? plan : QStringLiteral("  로그인 필요  "));
    // Logged in, the label has no style sheet of its own and takes its colours from the dialog's
    // QLabel#plan_info rule. Logged out, its own sheet overrides that rule.
    QCOMPARE(dialog.lbl_plan->styleSheet(),
             logged_in ? QString() : QString::fromLatin1(LOGGED_OUT_PLAN_STYLE));
    QCOMPARE(dialog.btn_logout_act->isVisible(), logged_in);
    QCOMPARE(dialog.btn_login_act->isVisible(), !logged_in);
    QVERIFY(dialog.btn_pricing->isVisible());
}

// The names come from the service and may contain markup. A QLabel left at its default text format
// would take such a string for rich text, hiding the tags or laying out an image, so both labels
// are checked for showing the characters themselves.
void TstUiSettings::service_texts_show_as_written() {
    cfg_ = with(cfg_, R"({"user_name":"<b>Kim</b>","user_email":"","token":"t","plan_name":"<img src=x>",
                          "monthly_limit":null})");
    SettingsDialog dialog(nullptr, &cfg_);
    show_and_wait(dialog);
    click_tab(dialog.tabs, 2);
    QVERIFY(shows_as_written(dialog.lbl_account, QStringLiteral("<b>Kim</b>")));
    QVERIFY(shows_as_written(dialog.lbl_plan, QStringLiteral("<img src=x> 플랜")));
}

void TstUiSettings::fields_line_up_data() {
    QTest::addColumn<int>("tab");
    QTest::newRow("engine / correction") << 0;
    QTest::newRow("shortcuts / other") << 1;
}

// Every field of a page, in whichever group box, starts at the same left edge and ends at the same right.
void TstUiSettings::fields_line_up() {
    QFETCH(int, tab);
    SettingsDialog dialog(nullptr, &cfg_);
    show_and_wait(dialog);
    click_tab(dialog.tabs, tab);
    const QList<QWidget*> fields =
        tab == 0
            ? QList<QWidget*>{dialog.ed_url, dialog.cb_engine, dialog.cb_lang, dialog.cb_refiner}
            : QList<QWidget*>{dialog.ed_hk_new, dialog.ed_hk_append, dialog.sp_history, dialog.sp_timeout};
    // Gives a field's left and right edge as text, so that a failed comparison prints both
    // positions. A field at x 120 that is 320 wide gives "120..440". The position is mapped to the
    // dialog because fields in different group boxes have different parents, and their own x
    // values cannot be compared.
    const auto edges = [&dialog](QWidget* field) {
        const QPoint left = field->mapTo(&dialog, QPoint(0, 0));
        return QStringLiteral("%1..%2").arg(left.x()).arg(left.x() + field->width());
    };
    for (QWidget* field : fields)
        QCOMPARE(edges(field), edges(fields.first()));
}

void TstUiSettings::readable_in_the_dark_palette_data() {
    QTest::addColumn<QString>("part");
    QTest::addColumn<double>("needed"); // contrast: 4.5 for text, 3 for arrows
    QTest::newRow("address field") << "address field" << 4.5;
    QTest::newRow("engine box") << "engine box" << 4.5;
    QTest::newRow("engine box arrow") << "engine box arrow" << 3.0;
    QTest::newRow("engine list item") << "engine list item" << 4.5;
    QTest::newRow("history spin box") << "history spin box" << 4.5;
    QTest::newRow("spin box arrows") << "spin box arrows" << 3.0;
    QTest::newRow("check box") << "check box" << 4.5;
}

// Renders one part of the dialog to an image and measures the contrast between its ink and its
// background. A part is cropped so that it holds a single kind of ink: text and arrows have
// different limits and must not lend each other contrast.
void TstUiSettings::readable_in_the_dark_palette() {
    QFETCH(QString, part);
    QFETCH(double, needed);
    SettingsDialog dialog(nullptr, &cfg_);
    show_and_wait(dialog);
    QComboBox* combo = dialog.cb_engine;
    QSpinBox* spin = dialog.sp_history;
    // Where the style puts the arrows, asked of the widgets as they are laid out on screen.
    const auto combo_arrow = [combo] {
        // initFrom() fills in the general state and the widget's rectangle; the style then
        // computes the arrow's place from them. The dialog has to be shown first, or the rectangle
        // would not be the laid-out one.
        QStyleOptionComboBox option;
        option.initFrom(combo);
        option.subControls = QStyle::SC_All;
        return combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxArrow, combo);
    };
    const auto spin_arrows = [spin] {
        // initFrom() sets just the fields common to all widgets. Frame, button symbols and enabled
        // steps belong to the spin box option and are filled in by hand, as the style may use them
        // to place the buttons.
        QStyleOptionSpinBox option;
        option.initFrom(spin);
        option.subControls = QStyle::SC_All;
        option.frame = true;
        option.buttonSymbols = spin->buttonSymbols();
        option.stepEnabled = QAbstractSpinBox::StepUpEnabled | QAbstractSpinBox::StepDownEnabled;
        const QStyle* style = spin->style();
        // For rectangles | gives the smallest one that encloses both, so the crop covers the up
        // and the down arrow together.
        return style->subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxUp, spin) |
               style->subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxDown, spin);
    };

    QImage image;
    if (part == "address field") {
        image = rendering_of(dialog.ed_url);
    } else if (part == "engine box") {
        // Cut off at the arrow's left edge, so that a well visible arrow cannot hide unreadable
        // text.
        image = rendering_of(combo, QRect(0, 0, combo_arrow().left(), combo->height()));
    } else if (part == "engine box arrow") {
        // An arrow rectangle that reaches outside the box would crop something other than the
        // arrow.
        QVERIFY(combo->rect().contains(combo_arrow()));
        image = rendering_of(combo, combo_arrow());
    } else if (part == "engine list item") {
        combo->showPopup();
        QAbstractItemView* view = combo->view();
        QVERIFY(QTest::qWaitForWindowExposed(view->window(), WAIT_MS));
        // Exposed does not mean painted; the short wait gives the list time to draw its rows.
        QTest::qWait(100);
        // A row that is not highlighted: the highlight has its own colours.
        const QModelIndex row = view->model()->index((combo->currentIndex() + 1) % combo->count(), 0);
        // The row after the current one was picked, wrapping round at the end: with three rows 0
        // leads to 1 and 2 leads to 0. This confirms that it does not carry the highlight.
        QVERIFY(view->currentIndex() != row);
        image = rendering_of(view->viewport(), view->visualRect(row));
        combo->hidePopup();
    } else {
        // The remaining three parts are on the second page, which has to be in front to be laid
        // out and painted.
        click_tab(dialog.tabs, 1);
        if (part == "history spin box") {
            image = rendering_of(spin, QRect(0, 0, spin_arrows().left(), spin->height()));
        } else if (part == "spin box arrows") {
            QVERIFY(spin->rect().contains(spin_arrows()));
            image = rendering_of(spin, spin_arrows());
        } else {
            image = rendering_of(dialog.chk_notify);
        }
    }
    QVERIFY(!image.isNull());
    const double contrast = ink_contrast(image);
    QVERIFY2(contrast >= needed, qPrintable(QStringLiteral("%1: contrast %2 on %3")
                                                .arg(part)
                                                .arg(contrast, 0, 'f', 2)
                                                .arg(background_of(image).name())));
}

void TstUiSettings::list_popup_is_dark_to_its_edges_data() {
    QTest::addColumn<QString>("box");
    QTest::newRow("engine") << "engine";
    QTest::newRow("language") << "language";
    QTest::newRow("refiner") << "refiner";
}

// The open list as the screen shows it: above its first row and below its last nothing light, only
// the dark field colour and the border.
void TstUiSettings::list_popup_is_dark_to_its_edges() {
    // Looks at the pixels of the screen and not at a rendering of the list view, because the
    // margins above and below the rows belong to the popup window around the view.
    QFETCH(QString, box);
    SettingsDialog dialog(nullptr, &cfg_);
    show_and_wait(dialog);
    QComboBox* combo = box == "engine"     ? dialog.cb_engine
                       : box == "language" ? dialog.cb_lang
                                           : dialog.cb_refiner;
    combo->showPopup();
    QAbstractItemView* view = combo->view();
    QWidget* popup = view->window();
    QVERIFY(QTest::qWaitForWindowExposed(popup, WAIT_MS));
    QTest::qWait(200); // the list's opening animation
    // visualRect() answers in the coordinates of the view's viewport. Both edges are then mapped
    // to the popup window, whose top left corner is also that of the screenshot.
    const QRect first = view->visualRect(view->model()->index(0, 0));
    const QRect last = view->visualRect(view->model()->index(combo->count() - 1, 0));
    const int rows_top = view->viewport()->mapTo(popup, first.topLeft()).y();
    const int rows_bottom = view->viewport()->mapTo(popup, last.bottomLeft()).y();
    // The grab covers the whole screen as window 0, so the popup has to be given by its global
    // position. Rows of the image are later compared with widget coordinates, which agree at a
    // scale factor of 1.
    const QPoint origin = popup->mapToGlobal(QPoint(0, 0));
    const QImage shot = QGuiApplication::primaryScreen()
                            ->grabWindow(0, origin.x(), origin.y(), popup->width(), popup->height())
                            .toImage();
    // Closed before the checks, since a failing check leaves the function at once and would leave
    // the popup open.
    combo->hidePopup();
    QVERIFY(!shot.isNull());
    for (int y = 0; y < shot.height(); ++y) {
        if (y >= rows_top && y <= rows_bottom)
            continue;
        for (int x = 0; x < shot.width(); ++x) {
            const QColor colour = shot.pixelColor(x, y);
            // Lightness runs from 0 for black to 255 for white. The first pixel that is too light
            // ends the test, and its colour and place are reported along with the band of the
            // rows.
            QVERIFY2(colour.lightness() < 100, qPrintable(QStringLiteral("%1 at %2,%3 of %4x%5 (rows %6..%7)")
                                                              .arg(colour.name())
                                                              .arg(x)
                                                              .arg(y)
                                                              .arg(shot.width())
                                                              .arg(shot.height())
                                                              .arg(rows_top)
                                                              .arg(rows_bottom)));
        }
    }
}

void TstUiSettings::message_boxes_are_korean_readable_and_plain() {
    // Real boxes, over the dialog whose style they inherit.
    boxes_.reset();
    // The dialog has to be on the screen as the boxes' parent, since the colours measured below
    // come from its style sheet.
    SettingsDialog dialog(nullptr, &cfg_);
    show_and_wait(dialog);
    const QString text = QStringLiteral("<b>굵게</b> <img src=x>");
    QStringList buttons;
    QStringList unreadable;
    bool as_written = false;
    QTimer watch;
    // question() blocks in the modal box's own event loop, so the box has to be examined from a
    // timer that fires inside that loop. The lambda may refer to local variables because
    // question() returns before they go out of scope.
    connect(&watch, &QTimer::timeout, &watch, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // The timer can fire before the box is up; the next tick tries again.
        if (!box || !box->isVisible())
            return;
        // Stopped before the wait: qWait() processes events, and a timer still running would enter
        // this lambda a second time.
        watch.stop();
        QTest::qWait(100);
        for (QAbstractButton* button : box->buttons()) {
            // Removes the mnemonic marker from the button's text, so that "예(&Y)" is compared as
            // "예(Y)".
            buttons << button->text().remove(QLatin1Char('&'));
            const double contrast = ink_contrast(rendering_of(button));
            // Collected instead of checked on the spot. A failing check would leave the lambda
            // before the click on No, and question() would go on waiting.
            if (contrast < 4.5)
                unreadable << QStringLiteral("%1: %2").arg(button->text()).arg(contrast, 0, 'f', 2);
        }
        // "qt_msgbox_label" is the object name Qt gives to the text label of a QMessageBox.
        as_written = shows_as_written(box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label")), text);
        // Ends the modal loop; the answer travels back through question() to the comparison after
        // the start of the timer.
        box->button(QMessageBox::No)->click();
    });
    watch.start(20);
    QCOMPARE(message_box::question(&dialog, QStringLiteral("로그아웃"), text), QMessageBox::No);
    // The order of a box's buttons depends on the platform's style, so the texts are sorted before
    // they are compared.
    buttons.sort();
    QCOMPARE(buttons, (QStringList{QStringLiteral("아니요(N)"), QStringLiteral("예(Y)")}));
    QVERIFY2(unreadable.isEmpty(), qPrintable(unreadable.join(", ")));
    QVERIFY(as_written);
}

// The reasons are compared word for word, and the text names the chord as it was typed. The last
// row differs: it shows the keys in normal form.
void TstUiSettings::invalid_chord_is_refused_at_save_data() {
    QTest::addColumn<QString>("new_chord");
    QTest::addColumn<QString>("append_chord");
    QTest::addColumn<QString>("reason");
    QTest::newRow("unknown key") << "ctrl+shift+banana"
                                 << "ctrl+shift+a"
                                 << "단축키 'ctrl+shift+banana'의 'banana'은(는) 알 수 없는 키 이름입니다.";
    // Two plus signs in a row leave an empty key name between them.
    QTest::newRow("malformed append") << "ctrl+shift+m"
                                      << "ctrl++a"
                                      << "단축키 'ctrl++a'의 형식이 잘못되었습니다: '+' 앞뒤에 키 이름이 "
                                         "있어야 합니다.";
    QTest::newRow("plain letter") << "m"
                                  << "ctrl+shift+a"
                                  << "단축키 'm'은(는) 평소 입력과 겹칩니다: ctrl, alt, super 중 하나를 함께 "
                                     "쓰세요 (F1~F24는 단독으로 쓸 수 있습니다).";
    // The chords are compared as keys and not as text: the leading space, the case and the order
    // of the modifiers make no difference, so " Shift+CTRL+m" equals "ctrl+shift+m".
    QTest::newRow("the same keys twice") << "ctrl+shift+m"
                                         << " Shift+CTRL+m"
                                         << "새로 입력과 이어쓰기에 같은 단축키(Ctrl+Shift+M)를 지정할 수 "
                                            "없습니다. 둘 중 하나를 바꿔주세요.";
}

void TstUiSettings::invalid_chord_is_refused_at_save() {
    QFETCH(QString, new_chord);
    QFETCH(QString, append_chord);
    QFETCH(QString, reason);
    const QByteArray file_before = env_->read("settings.json");
    SettingsDialog dialog(nullptr, &cfg_);
    show_and_wait(dialog);
    // The first page stays in front while the chords are typed. Page 1 being current at the end
    // therefore shows that the refused Save switched to the chords.
    retype(dialog.ed_hk_new, new_chord);
    retype(dialog.ed_hk_append, append_chord);
    // A valid edit next to the invalid chord. Neither the record nor the file may take it over: a
    // refused Save stores none of the fields.
    retype(dialog.ed_url, QStringLiteral("http://elsewhere.example"));
    click(dialog.btn_save);
    QVERIFY(dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QCOMPARE(boxes_->shown().size(), size_t(1));
    QCOMPARE(boxes_->shown().at(0).kind, Kind::Critical);
    QCOMPARE(boxes_->shown().at(0).title, QStringLiteral("단축키 오류"));
    QCOMPARE(boxes_->shown().at(0).text,
             reason + QStringLiteral("\n\n설정을 저장하지 않았습니다. 지금까지의 단축키가 그대로 쓰입니다."));
    QCOMPARE(dialog.tabs->currentIndex(), 1);
    QCOMPARE(env_->read("settings.json"), file_before);
    QCOMPARE(cfg_["hotkey_new"], Json("ctrl+shift+m"));
    QCOMPARE(cfg_["server_url"], Json(server_->url().toStdString()));
}

void TstUiSettings::empty_chord_is_explained_data() {
    QTest::addColumn<QString>("new_chord");
    QTest::addColumn<QString>("append_chord");
    QTest::addColumn<bool>("yes");
    QTest::addColumn<QString>("named"); // the actions the question names
    QTest::newRow("append empty, saved") << "ctrl+shift+m"
                                         << "" << true << "'이어쓰기'";
    // Blanks alone are treated like an empty field, so the question appears for them too.
    QTest::newRow("new empty, not saved") << "  "
                                          << "ctrl+shift+a" << false << "'새로 입력'";
    // Two empty chords give one question that names both actions, joined by a comma.
    QTest::newRow("both empty, saved") << ""
                                       << "" << true << "'새로 입력', '이어쓰기'";
}

// An empty chord is allowed, but the user is told which action then starts from the tray menu alone.
void TstUiSettings::empty_chord_is_explained() {
    QFETCH(QString, new_chord);
    QFETCH(QString, append_chord);
    QFETCH(bool, yes);
    QFETCH(QString, named);
    const QByteArray file_before = env_->read("settings.json");
    SettingsDialog dialog(nullptr, &cfg_);
    show_and_wait(dialog);
    click_tab(dialog.tabs, 1);
    retype(dialog.ed_hk_new, new_chord);
    retype(dialog.ed_hk_append, append_chord);
    // Queued before the click, because the question is asked and answered while the click is being
    // handled.
    boxes_->queue_answer(yes ? QMessageBox::Yes : QMessageBox::No);
    click(dialog.btn_save);

    QCOMPARE(boxes_->shown().size(), size_t(1));
    QCOMPARE(boxes_->shown()[0].kind, Kind::Question);
    QCOMPARE(boxes_->shown()[0].title, QStringLiteral("단축키 없음"));
    QCOMPARE(boxes_->shown()[0].text,
             QStringLiteral("단축키가 비어 있습니다: %1\n저장하면 이 동작은 트레이 메뉴에서만 시작할 수 "
                            "있습니다.\n\n이대로 저장하시겠습니까?")
                 .arg(named));
    // Yes closes the dialog and No keeps it open, with the file untouched, so the chord can still
    // be filled in.
    QCOMPARE(dialog.isVisible(), !yes);
    if (!yes) {
        QCOMPARE(env_->read("settings.json"), file_before);
        QCOMPARE(dialog.tabs->currentIndex(), 1);
        return;
    }
    // Read back from the file and trimmed, as Save stores chords without outer blanks.
    QCOMPARE(config::get_string(config::load(), "hotkey_new"), new_chord.trimmed());
    QCOMPARE(config::get_string(config::load(), "hotkey_append"), append_chord.trimmed());
}

void TstUiSettings::offer_follows_the_service_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("engines");  // enabled_rows of the engine box
    QTest::addColumn<QString>("refiners"); // enabled_rows of the refiner box
    QTest::addColumn<QString>("line");     // under the engine box
    // The rows of the boxes are auto, vosk, whisper and none, Mirell, DeepSeek. With whisper and
    // DeepSeek missing, both boxes lose their third row and give "110".
    QTest::newRow("without whisper") << 200 << ENGLISH_ONLY << "110"
                                     << "110"
                                     << "이 서비스에 없음: whisper, DeepSeek AI";
    // Without refiners the first row, which turns correction off, can still be chosen, hence
    // "100".
    QTest::newRow("without refiners")
        << 200
        << QByteArray(R"({"engines":{"vosk":{"available":true},"whisper":{"available":true,"model":"base"}},
                          "refiners":[],"languages":["en","ko","ja","zh"]})")
        << "111"
        << "100"
        << "이 서비스에 없음: Mirell AI, DeepSeek AI";
    // auto needs at least one engine to pick from, so it is greyed out together with the last of
    // them.
    QTest::newRow("without any engine")
        << 200 << QByteArray(R"({"engines":{"vosk":{"available":false},"whisper":{"available":false}},
                          "refiners":["mirell","deepseek"]})")
        << "000"
        << "111"
        << "이 서비스에 없음: auto, vosk, whisper";
    QTest::newRow("everything served")
        << 200
        << QByteArray(R"({"engines":{"vosk":{"available":true},"whisper":{"available":true,"model":"base"}},
                          "refiners":["mirell","deepseek"]})")
        << "111"
        << "111"
        << "";
    // The reply cannot be read as a status, so the rows stay enabled and the line explains why
    // instead of naming what is missing.
    QTest::newRow("status unreadable") << 404 << QByteArray(R"({"detail":"not found"})") << "111"
                                       << "111"
                                       << "서비스 상태를 읽지 못해 모든 항목을 그대로 둡니다.";
}

// What the service does not serve is greyed out with its reason as the row's tooltip, and named under
// the engine box, whose tooltip gathers the reasons; a status that cannot be read locks nothing and
// says so.
void TstUiSettings::offer_follows_the_service() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, engines);
    QFETCH(QString, refiners);
    QFETCH(QString, line);
    // Set before the dialog is built, because the dialog asks for the status when it opens.
    server_->set_reply("GET", "/api/status", TestHttpServer::Reply(status, body));
    // English is in the language list wherever a row sends one. With the default Korean the line
    // could also carry the language warning and would not equal the expected text.
    cfg_["language"] = "en";
    SettingsDialog dialog(nullptr, &cfg_);
    show_and_wait(dialog);
    QTRY_VERIFY_WITH_TIMEOUT(offer_settled(dialog), WAIT_MS);
    QCOMPARE(enabled_rows(dialog.cb_engine), engines);
    QCOMPARE(enabled_rows(dialog.cb_refiner), refiners);
    QCOMPARE(dialog.lbl_offer->text(), line);
    QCOMPARE(dialog.lbl_offer->isVisible(), !line.isEmpty());
    QCOMPARE(dialog.lbl_offer->toolTip().isEmpty(), line.isEmpty());
    for (QComboBox* box : {dialog.cb_engine, dialog.cb_refiner}) {
        for (int row = 0; row < box->count(); ++row) {
            const QString tip = box->itemData(row, Qt::ToolTipRole).toString();
            // A row has a reason exactly when it is greyed out: a tooltip on an enabled row fails
            // here as much as a missing one on a disabled row.
            QCOMPARE(!tip.isEmpty(), !(box->model()->index(row, 0).flags() & Qt::ItemIsEnabled));
            // For enabled rows `tip` is empty and the check passes without effect; for the others
            // it makes the line's tooltip repeat the reason.
            QVERIFY(dialog.lbl_offer->toolTip().contains(tip));
        }
    }
    QTRY_VERIFY_WITH_TIMEOUT(keeps_its_room(dialog), WAIT_MS);
}

void TstUiSettings::unserved_language_is_saved_only_when_confirmed_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("answer"); // 0: no question expected
    QTest::newRow("not served, confirmed") << ENGLISH_ONLY << int(QMessageBox::Yes);
    QTest::newRow("not served, declined") << ENGLISH_ONLY << int(QMessageBox::No);
    QTest::newRow("served") << QByteArray(
                                   R"({"engines":{"vosk":{"available":true},"whisper":{"available":true}},
                                             "refiners":[],"languages":["en","ko"]})")
                            << 0;
    // With status 200 but a body that is no JSON the languages stay unknown, and an unknown list
    // must not raise the question.
    QTest::newRow("status unreadable") << QByteArray("<html>") << 0;
}

void TstUiSettings::unserved_language_is_saved_only_when_confirmed() {
    QFETCH(QByteArray, body);
    QFETCH(int, answer);
    server_->set_reply("GET", "/api/status", TestHttpServer::Reply(200, body));
    // Starts from a served language that is also in the file, so a declined Save can be told from
    // a stored one by "en" against "ko".
    cfg_["language"] = "en";
    config::save(cfg_);
    const QByteArray file_before = env_->read("settings.json");
    SettingsDialog dialog(nullptr, &cfg_);
    show_and_wait(dialog);
    QTRY_VERIFY_WITH_TIMEOUT(offer_settled(dialog), WAIT_MS);
    // English is row 1, so one Up selects row 0. From here on the record still says "en" and the
    // box says Korean.
    QTest::keyClick(dialog.cb_lang, Qt::Key_Up); // 한국어
    const QString warning =
        QStringLiteral("한국어: 이 서비스가 인식하지 않는 언어입니다. (인식하는 언어: English)");
    // Said under the box as soon as it is chosen, and asked at Save.
    QCOMPARE(
        dialog.lbl_offer->text().contains(QStringLiteral("선택한 언어는 이 서비스가 인식하지 않습니다.")),
        answer != 0);
    QCOMPARE(dialog.lbl_offer->toolTip().contains(warning), answer != 0);
    QTRY_VERIFY_WITH_TIMEOUT(keeps_its_room(dialog), WAIT_MS);
    if (answer != 0)
        boxes_->queue_answer(QMessageBox::StandardButton(answer));
    click(dialog.btn_save);

    if (answer == 0) {
        QVERIFY(boxes_->shown().empty());
    } else {
        QCOMPARE(boxes_->shown().size(), size_t(1));
        QCOMPARE(boxes_->shown()[0].kind, Kind::Question);
        QCOMPARE(boxes_->shown()[0].title, QStringLiteral("언어 확인"));
        QCOMPARE(boxes_->shown()[0].text,
                 warning +
                     QStringLiteral("\n이대로 저장하면 받아쓰기가 거절됩니다.\n\n그래도 저장하시겠습니까?"));
    }
    // Rows without a question save as well: both 0 and Yes give true, and No alone leaves the
    // dialog open with the old file.
    const bool saved = answer != int(QMessageBox::No);
    QCOMPARE(dialog.isVisible(), !saved);
    QCOMPARE(config::get_string(config::load(), "language"),
             saved ? QStringLiteral("ko") : QStringLiteral("en"));
    if (!saved)
        QCOMPARE(env_->read("settings.json"), file_before);
}

void TstUiSettings::connection_test_data() {
    QTest::addColumn<QString>("address"); // "{url}" stands for the test server's address
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("info"); // empty: the test fails with the "연결 실패" box
    const QByteArray full =
        R"({"engines":{"vosk":{"available":true},"whisper":{"available":true,"model":"base"}},
                                "refiners":["mirell","deepseek"]})";
    QTest::newRow("all engines") << "{url}" << 200 << full
                                 << "✅ 연결 성공\nVosk: ✅\nWhisper: ✅ (model: base)\n교정: mirell, deepseek";
    QTest::newRow("spaces and trailing slashes around the address")
        << "  {url}//  " << 200 << full
        << "✅ 연결 성공\nVosk: ✅\nWhisper: ✅ (model: base)\n교정: mirell, deepseek";
    QTest::newRow("whisper unavailable")
        << "{url}" << 200 << ENGLISH_ONLY << "✅ 연결 성공\nVosk: ✅\nWhisper: ❌\n교정: mirell";
    // A whisper entry without "available" is shown as not available and the test still succeeds.
    // An empty list of refiners leaves the label with nothing after it.
    QTest::newRow("vosk unavailable, whisper unsaid, no refiners")
        << "{url}" << 200
        << QByteArray(R"({"engines":{"vosk":{"available":false},"whisper":{}},"refiners":[]})")
        << "✅ 연결 성공\nVosk: ❌\nWhisper: ❌\n교정: ";
    // The body decides and not the HTTP status: a complete status document counts as a connection
    // even with code 500.
    QTest::newRow("status 500 with a complete body")
        << "{url}" << 500 << full << "✅ 연결 성공\nVosk: ✅\nWhisper: ✅ (model: base)\n교정: mirell, deepseek";
    QTest::newRow("no engines") << "{url}" << 200 << QByteArray(R"({"refiners":[]})") << "";
    // vosk is stricter than whisper: if its "available" is missing, the test as a whole fails.
    QTest::newRow("no vosk availability")
        << "{url}" << 200 << QByteArray(R"({"engines":{"vosk":{},"whisper":{}},"refiners":[]})") << "";
    QTest::newRow("refiners not a list")
        << "{url}" << 200
        << QByteArray(R"({"engines":{"vosk":{"available":true},"whisper":{}},"refiners":"x"})") << "";
    QTest::newRow("body not JSON") << "{url}" << 200 << QByteArray("<html></html>") << "";
    QTest::newRow("empty address") << "" << 200 << full << "";
    // Port 9 on the local machine is expected to have no listener, so the connection itself fails
    // and not the reading of a reply.
    QTest::newRow("nothing listening") << "http://127.0.0.1:9" << 200 << full << "";
}

// The test uses the typed address, not the stored one, and stores nothing whatever the outcome.
void TstUiSettings::connection_test() {
    QFETCH(QString, address);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, info);
    server_->set_reply("GET", "/api/status", TestHttpServer::Reply(status, body));
    // The status read at opening goes to this dead address. The test server then sees nothing but
    // the request made by the button, so a count of exactly 1 can be expected.
    cfg_["server_url"] = "http://127.0.0.1:9/stored";
    config::save(cfg_);
    const Settings before = cfg_;
    const QByteArray file_before = env_->read("settings.json");
    SettingsDialog dialog(nullptr, &cfg_);
    show_and_wait(dialog);
    // replace() changes the string it is called on, so it works on a copy. `address` keeps its
    // "{url}", which decides further down whether the server's requests are checked.
    retype(dialog.ed_url, QString(address).replace(QStringLiteral("{url}"), server_->url()));
    click(dialog.btn_test);

    QCOMPARE(boxes_->shown().size(), size_t(1));
    const message_box::Shown& box = boxes_->shown().front();
    if (info.isEmpty()) {
        QCOMPARE(box.kind, Kind::Critical);
        QCOMPARE(box.title, QStringLiteral("연결 실패"));
        QVERIFY(!box.text.trimmed().isEmpty());
    } else {
        QCOMPARE(box.kind, Kind::Information);
        QCOMPARE(box.title, QStringLiteral("서버 연결 테스트"));
        QCOMPARE(box.text, info);
    }
    if (address.contains(QStringLiteral("{url}"))) {
        QCOMPARE(server_->request_count(), size_t(1));
        QCOMPARE(server_->requests()[0].path, QByteArray("/api/status"));
        // The typed address may belong to a service other than the one the user is logged in to,
        // so the request must not carry the token.
        QVERIFY(!server_->requests()[0].has_header("Authorization"));
    }
    // The boxes offer what the tested service serves; everything when it could not be read.
    QCOMPARE(enabled_rows(dialog.cb_engine).at(2) == QLatin1Char('1'),
             info.isEmpty() || info.contains(QStringLiteral("Whisper: ✅")));
    QVERIFY(dialog.isVisible());
    // The cursor must be back to normal after failures as well as after successes.
    QCOMPARE(QApplication::overrideCursor(), nullptr);
    QCOMPARE(cfg_, before);
    QCOMPARE(env_->read("settings.json"), file_before);
}

void TstUiSettings::logout_data() {
    QTest::addColumn<bool>("yes");
    QTest::newRow("Yes logs out") << true;
    QTest::newRow("No changes nothing") << false;
}

void TstUiSettings::logout() {
    QFETCH(bool, yes);
    // Fills the account keys with values to be cleared and sets the engine to whisper, which is
    // not an account key and has to survive the logout.
    cfg_ = with(cfg_, R"({"token":"tok","user_name":"Kim","user_email":"kim@example.com","plan_code":"PRO",
                          "plan_name":"프로","monthly_limit":null,"used_count":9,"allow_whisper":true,
                          "allow_refiner":true,"allow_deepseek":true,"stt_engine":"whisper"})");
    config::save(cfg_);
    const Settings before = cfg_;
    const QByteArray file_before = env_->read("settings.json");
    SettingsDialog dialog(nullptr, &cfg_);
    show_and_wait(dialog);
    click_tab(dialog.tabs, 2);
    boxes_->queue_answer(yes ? QMessageBox::Yes : QMessageBox::No);
    click(dialog.btn_logout_act);

    QCOMPARE(boxes_->shown().size(), size_t(1));
    QCOMPARE(boxes_->shown()[0].kind, Kind::Question);
    QCOMPARE(boxes_->shown()[0].title, QStringLiteral("로그아웃"));
    QCOMPARE(boxes_->shown()[0].text, QStringLiteral("로그아웃 하시겠습니까?"));
    if (!yes) {
        QCOMPARE(cfg_, before);
        QCOMPARE(env_->read("settings.json"), file_before);
        QVERIFY(dialog.btn_logout_act->isVisible());
        return;
    }
    // Logging out sets these ten keys to their defaults and leaves the rest alone. A new account
    // key in the settings has to be added to this list, or the comparison fails as soon as the
    // dialog clears it.
    Settings expected = before;
    for (const char* key : {"token", "user_name", "user_email", "plan_code", "plan_name", "monthly_limit",
                            "used_count", "allow_whisper", "allow_refiner", "allow_deepseek"})
        expected[key] = config::DEFAULT_SETTINGS[key];
    QCOMPARE(cfg_, expected);
    QCOMPARE(config::load(), expected);
    QCOMPARE(dialog.lbl_plan->text(), QStringLiteral("  로그인 필요  "));
    QVERIFY(dialog.btn_login_act->isVisible());
    QVERIFY(!dialog.btn_logout_act->isVisible());
    // Logging out is a local matter: apart from the status reads, the service hears nothing of it.
    QVERIFY(besides_status(*server_).empty());

    // Cancel afterwards keeps the logout.
    click(dialog.btn_cancel);
    QCOMPARE(cfg_, expected);
    QCOMPARE(config::load(), expected);
}

void TstUiSettings::login_from_settings_data() {
    QTest::addColumn<QByteArray>("login_reply");
    QTest::addColumn<int>("me_status");
    QTest::addColumn<QByteArray>("me_body");
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<QByteArray>("changes"); // null: the record stays as it was
    const QByteArray kim = R"({"token":"tok-1","user":{"name":"김철수","email":"kim@example.com"}})";
    // Name and e-mail come from the login reply. The "name" and "email" in the user info differ on
    // purpose here and must not replace them; the plan keys come from the user info.
    QTest::newRow("user info copied")
        << kim << 200 << QByteArray(R"({"name":"other","email":"o@x","plan_code":"STD",
            "plan_name":"스탠다드","monthly_limit":null,"used_count":3,"allow_whisper":true,
            "allow_refiner":true,"allow_deepseek":false})")
        << false << QByteArray(R"({"token":"tok-1","user_name":"김철수",
            "user_email":"kim@example.com","plan_code":"STD","plan_name":"스탠다드","monthly_limit":null,
            "used_count":3,"allow_whisper":true,"allow_refiner":true,"allow_deepseek":false})");
    // Keys missing from the user info keep their earlier values: the limit stays 10 and the count
    // 2, while the plan's name changes.
    QTest::newRow("user info with some keys") << kim << 200 << QByteArray(R"({"plan_name":"라이트"})")
                                              << false << QByteArray(R"({"token":"tok-1","user_name":"김철수",
            "user_email":"kim@example.com","plan_name":"라이트"})");
    QTest::newRow("user info fails: earlier plan values stay")
        << kim << 500 << QByteArray("{}") << false
        << QByteArray(R"({"token":"tok-1","user_name":"김철수","user_email":"kim@example.com"})");
    QTest::newRow("user info not JSON")
        << kim << 200 << QByteArray("<html>") << false << QByteArray(R"({"token":"tok-1","user_name":"김철수",
            "user_email":"kim@example.com"})");
    // A name that is not a string and a missing e-mail are both stored as empty text. The token is
    // still kept.
    QTest::newRow("user without name and e-mail")
        << QByteArray(R"({"token":"tok-2","user":{"name":7}})") << 500 << QByteArray("{}") << false
        << QByteArray(R"({"token":"tok-2","user_name":"","user_email":""})");
    // The last column is a null byte array and not an empty one; the test tells by isNull() that
    // the record must not change.
    QTest::newRow("empty token is no login") << QByteArray(R"({"token":"","user":{"name":"Kim"}})") << 200
                                             << QByteArray("{}") << false << QByteArray();
    QTest::newRow("login dialog closed") << kim << 200 << QByteArray("{}") << true << QByteArray();
}

void TstUiSettings::login_from_settings() {
    QFETCH(QByteArray, login_reply);
    QFETCH(int, me_status);
    QFETCH(QByteArray, me_body);
    QFETCH(bool, cancel);
    QFETCH(QByteArray, changes);
    server_->set_reply("POST", "/api/auth/login", TestHttpServer::Reply(200, login_reply));
    server_->set_reply("GET", "/api/auth/me", TestHttpServer::Reply(me_status, me_body));
    // Plan values from an earlier account make it visible which keys a login replaces and which it
    // leaves.
    cfg_ = with(cfg_, R"({"plan_code":"OLD","plan_name":"예전","monthly_limit":10,"used_count":2})");
    config::save(cfg_);
    const Settings before = cfg_;
    const QByteArray file_before = env_->read("settings.json");
    SettingsDialog dialog(nullptr, &cfg_);
    show_and_wait(dialog);
    click_tab(dialog.tabs, 2);
    // An address typed but not saved is not the one the login uses.
    click_tab(dialog.tabs, 0);
    // If the login used this typed address, its requests would not reach the test server, and the
    // later count of two would fail.
    retype(dialog.ed_url, QStringLiteral("http://127.0.0.1:9"));
    click_tab(dialog.tabs, 2);

    // Proves that the action ran. Without it, a click that opened no dialog could pass the rows
    // that expect no change.
    bool seen = false;
    on_login_dialog([&seen, cancel](LoginDialog* login) {
        seen = true;
        // A login opened from the settings has no skip button; Escape is the way to leave without
        // logging in.
        QCOMPARE(login->btn_skip, nullptr);
        if (cancel) {
            QTest::keyClick(login, Qt::Key_Escape);
            return;
        }
        type_text(login->ed_email, QStringLiteral("kim@example.com"));
        type_text(login->ed_pw, QStringLiteral("abcdefgh"));
        QTest::keyClick(login->ed_pw, Qt::Key_Return);
    });
    click(dialog.btn_login_act); // returns once the login dialog and the fetch are over
    QVERIFY(seen);
    QVERIFY(dialog.isVisible());
    QVERIFY(boxes_->shown().empty());
    QCOMPARE(QApplication::overrideCursor(), nullptr);

    if (changes.isNull()) {
        QCOMPARE(cfg_, before);
        QCOMPARE(env_->read("settings.json"), file_before);
        QVERIFY(dialog.btn_login_act->isVisible());
        return;
    }
    const Settings expected = with(before, changes);
    QCOMPARE(cfg_, expected);
    QCOMPARE(config::load(), expected);
    const auto requests = besides_status(*server_);
    // One request for the login and one for the user info, in this order. The second must carry
    // the token that the first has just returned.
    QCOMPARE(requests.size(), size_t(2));
    QCOMPARE(requests[1].path, QByteArray("/api/auth/me"));
    QCOMPARE(requests[1].header("Authorization"),
             QByteArray("Bearer ") + QByteArray::fromStdString(expected["token"].get<std::string>()));

    // A login without a user name stores its token but still shows the logged-out look, because
    // the name decides what the account page shows.
    const bool named = !expected["user_name"].get<std::string>().empty();
    QCOMPARE(dialog.btn_logout_act->isVisible(), named);
    QCOMPARE(dialog.lbl_plan->styleSheet().isEmpty(), named); // the logged-in look
    if (named)
        QVERIFY(dialog.lbl_account->text().startsWith(QStringLiteral("👤 김철수\n")));
    // The other tabs still show what they showed.
    QCOMPARE(dialog.ed_url->text(), QStringLiteral("http://127.0.0.1:9"));
}

void TstUiSettings::failed_write_data() {
    QTest::addColumn<QString>("action");
    QTest::newRow("save") << "save";
    QTest::newRow("logout") << "logout";
    QTest::newRow("login") << "login";
}

// A settings file that cannot be written is reported; the record keeps the account change and the
// dialog stays open, and a failed Save leaves the record as the file still has it.
void TstUiSettings::failed_write() {
    QFETCH(QString, action);
    server_->set_reply("POST", "/api/auth/login",
                       TestHttpServer::Reply(200, R"({"token":"tok","user":{"name":"Kim"}})"));
    server_->set_reply("GET", "/api/auth/me", TestHttpServer::Reply(200, R"({"plan_name":"프로"})"));
    cfg_ = with(cfg_, R"({"token":"old","user_name":"Old"})");
    config::save(cfg_);
    // The login button is visible only while logged out, so the record loses its account here. The
    // file keeps the old one, and cfg_ alone is what the dialog works on.
    if (action == QLatin1String("login"))
        cfg_ = with(cfg_, R"({"token":"","user_name":""})");
    const Settings before = cfg_;
    SettingsDialog dialog(nullptr, &cfg_);
    show_and_wait(dialog);
    // A directory in the way of the file fails every write, also for root.
    QVERIFY(QDir(env_->app_dir()).mkdir(QStringLiteral("blocked")));
    app_paths::set_app_dir(env_->path(QStringLiteral("blocked/settings.json")));

    if (action == QLatin1String("save")) {
        retype(dialog.ed_url, QStringLiteral("http://new"));
        click(dialog.btn_save);
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        // The edited address must not stay in the record when the file could not take it, yet the
        // field keeps the text so that the user can try again.
        QCOMPARE(cfg_, before);
        QCOMPARE(dialog.ed_url->text(), QStringLiteral("http://new"));
    } else if (action == QLatin1String("logout")) {
        click_tab(dialog.tabs, 2);
        boxes_->queue_answer(QMessageBox::Yes);
        click(dialog.btn_logout_act);
        QCOMPARE(config::get_string(cfg_, "token"), QString());
        QVERIFY(dialog.btn_login_act->isVisible());
    } else {
        click_tab(dialog.tabs, 2);
        // The login dialog reads the address from the real file.
        app_paths::set_app_dir(env_->app_dir());
        // The directory is switched again inside the action: by then the login dialog is open with
        // its address read, and the write after the login still meets the obstacle.
        on_login_dialog([this](LoginDialog* login) {
            app_paths::set_app_dir(env_->path(QStringLiteral("blocked/settings.json")));
            type_text(login->ed_email, QStringLiteral("kim@example.com"));
            type_text(login->ed_pw, QStringLiteral("abcdefgh"));
            QTest::keyClick(login->ed_pw, Qt::Key_Return);
        });
        click(dialog.btn_login_act);
        // Token and plan are in the record although storing them failed, so the session can go on
        // with the new account.
        QCOMPARE(config::get_string(cfg_, "token"), QStringLiteral("tok"));
        QCOMPARE(config::get_string(cfg_, "plan_name"), QStringLiteral("프로"));
        QVERIFY(dialog.btn_logout_act->isVisible());
    }
    const auto shown = boxes_->shown();
    // Logging out asks its question first, which gives two boxes with the error last. The other
    // two actions show the error alone.
    const size_t questions = action == QLatin1String("logout") ? 1 : 0;
    QCOMPARE(shown.size(), questions + 1);
    QCOMPARE(shown.back().kind, Kind::Critical);
    QCOMPARE(shown.back().title, QStringLiteral("설정 저장 실패"));
    QVERIFY(shown.back().text.contains(QStringLiteral("저장하지 못했습니다")));
    app_paths::set_app_dir(env_->app_dir());
}

void TstUiSettings::pricing_page_uses_stored_address() {
    cfg_["server_url"] = "https://stt.example.com/";
    SettingsDialog dialog(nullptr, &cfg_);
    show_and_wait(dialog);
    retype(dialog.ed_url, QStringLiteral("http://typed.example.com"));
    click_tab(dialog.tabs, 2);
    click(dialog.btn_pricing);
    // "/pricing.html" is appended to the stored address as it stands. That address ends in a
    // slash, hence the two slashes; the typed address plays no part.
    QCOMPARE(urls_->opened(), QStringList{QStringLiteral("https://stt.example.com//pricing.html")});
    QVERIFY(dialog.isVisible());
}

// Without a record from the caller the dialog loads the file and saves to it.
void TstUiSettings::own_record_when_none_is_passed() {
    cfg_["language"] = "zh";
    config::save(cfg_);
    // Built without a pointer, so cfg_ is not involved and the dialog works on its own member
    // `cfg`.
    SettingsDialog dialog;
    QCOMPARE(ui_settings::LANG_VALS.at(dialog.cb_lang->currentIndex()), QStringLiteral("zh"));
    show_and_wait(dialog);
    // Chinese is row 3, so one Up selects row 2, Japanese, and Save has to bring it both into the
    // file and into the dialog's own record.
    QTest::keyClick(dialog.cb_lang, Qt::Key_Up);
    click(dialog.btn_save);
    QCOMPARE(config::get_string(config::load(), "language"), QStringLiteral("ja"));
    QCOMPARE(dialog.cfg, config::load());
}

// Connection test, login with the plan of the account, and logout against the real local service.
void TstUiSettings::account_against_the_local_service() {
    // Declared before the dialog, so it is destroyed after it and the service is there for as long
    // as the dialog can ask it.
    ServerProcess service;
    QVERIFY2(service.start(), qPrintable(service.error()));
    QVERIFY2(service.add_user(QStringLiteral("lee@example.com"), QStringLiteral("이영희"),
                              QStringLiteral("abcdefgh"), QStringLiteral("STANDARD")),
             qPrintable(service.error()));
    // Replaces the test server's address; the prepared replies of server_ play no part in this
    // test.
    cfg_["server_url"] = service.url().toStdString();
    config::save(cfg_);
    SettingsDialog dialog(nullptr, &cfg_);
    show_and_wait(dialog);
    // The service runs without a whisper model: the dialog offers no whisper, and its test says so.
    QTRY_COMPARE_WITH_TIMEOUT(enabled_rows(dialog.cb_engine), QStringLiteral("110"), WAIT_MS);

    click(dialog.btn_test);
    QCOMPARE(boxes_->shown().size(), size_t(1));
    QCOMPARE(boxes_->shown()[0].kind, Kind::Information);
    QVERIFY2(boxes_->shown()[0].text.startsWith(QStringLiteral("✅ 연결 성공\nVosk: ✅\nWhisper: ❌\n")),
             qPrintable(boxes_->shown()[0].text));
    boxes_->clear();

    click_tab(dialog.tabs, 2);
    on_login_dialog([](LoginDialog* login) {
        type_text(login->ed_email, QStringLiteral("lee@example.com"));
        type_text(login->ed_pw, QStringLiteral("abcdefgh"));
        click(login->btn_login);
    });
    click(dialog.btn_login_act);
    const QString token = config::get_string(cfg_, "token");
    QVERIFY(!token.isEmpty());
    QCOMPARE(config::get_string(cfg_, "user_name"), QStringLiteral("이영희"));
    // Asks the service directly for the same account, so the seven plan keys are compared with
    // what it really says and not with numbers copied into the test.
    const Json info = stt_client::fetch_user_info(service.url(), token);
    for (const char* key : {"plan_code", "plan_name", "monthly_limit", "used_count", "allow_whisper",
                            "allow_refiner", "allow_deepseek"})
        QCOMPARE(cfg_[key], info[key]);
    QCOMPARE(config::get_string(cfg_, "plan_code"), QStringLiteral("STANDARD"));
    QCOMPARE(config::load(), cfg_);
    // The text is checked up to the slash: the count must be 0 for a new user, while the limit is
    // left to the service.
    QVERIFY2(dialog.lbl_plan->text().startsWith(QStringLiteral("  스탠다드 플랜  |  이번 달 사용: 0회 / ")),
             qPrintable(dialog.lbl_plan->text()));
    QVERIFY(dialog.btn_logout_act->isVisible());

    boxes_->queue_answer(QMessageBox::Yes);
    click(dialog.btn_logout_act);
    QCOMPARE(config::get_string(config::load(), "token"), QString());
    QVERIFY(dialog.btn_login_act->isVisible());
    // Cancel after the logout must not bring the account back into the record.
    click(dialog.btn_cancel);
    QCOMPARE(config::get_string(cfg_, "user_name"), QString());
}

// The application object has to exist before widgets are created, and the translation is installed
// on it before the tests start. Without that translation the buttons of the real message boxes
// would not have the Korean texts that message_boxes_are_korean_readable_and_plain() expects.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ui_locale::install_qt_translation(app);
    TstUiSettings test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_ui_settings.moc"
