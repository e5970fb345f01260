/*
 * Tests ConfirmPopup at two levels: its widgets, style sheet and reports inside the process, and
 * its place, colours and focus on a real desktop. For the desktop part, xdotool sends mouse and
 * key input, DesktopProbe asks the windowing system what really happened, and FocusTarget plays
 * the user's application. PopupReports gathers the confirms and cancels and is attached before the
 * popup is used. Input and window changes arrive asynchronously, so those tests poll up to WAIT_MS
 * before they compare. The expected positions rest on a 1280 × 800 screen and a 520 × 220 popup.
 */
#include "desktop_probe.h"
#include "host_process.h"
#include "platform/desktop_input.h"
#include "popup_test_kit.h"
#include "rendering.h"
#include "test_waits.h"
#include "ui_popup.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QtTest>

namespace {

// The status expected after set_text, even when the text set is empty.
const QString REVIEW_TEXT = QStringLiteral("✅ 인식 완료 — 수정 후 [입력] 버튼을 누르세요");

// Runs xdotool (synthetic input through XTest, as a user's mouse and keyboard).
bool xdotool(const QStringList& args) {
    // Only exit code 0 counts as success, so a failed xdotool call makes the QVERIFY around it
    // fail at once instead of letting a later wait run out.
    return HostProcess::run(QStringLiteral("xdotool"), args).exit_code == 0;
}

// Moves and clicks in a single xdotool call. With --sync the click waits until the pointer has
// moved, otherwise it could land at the old place.
bool click_at(const QPoint& global) {
    return xdotool(
        {"mousemove", "--sync", QString::number(global.x()), QString::number(global.y()), "click", "1"});
}

// The result rests on where Qt believes the window is, so call this only after the window has been
// shown and placed.
QPoint centre_of(const QWidget* widget) {
    return widget->mapToGlobal(widget->rect().center());
}

// Stands in for the tray menu entry that starts a dictation: a real click on a window of this program
// right before the popup is shown, so the popup is shown with a fresh user time, as in use (a window
// manager hands the focus to a window shown right after the user's click unless it declines).
bool click_trigger() {
    // A local object, so the trigger window is gone again when the function returns and the popup
    // is shown.
    QPushButton trigger(QStringLiteral("start"));
    // The window must not take the focus, neither when shown nor when clicked:
    // show_over_focused_target expects the focus to be in the target all along.
    trigger.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
    trigger.setAttribute(Qt::WA_ShowWithoutActivating);
    // The bottom right corner of the 1280 × 800 screen, clear of the popup, which spans x 380 to
    // 899 when centred. The click offset (40, 20) is half of 80 × 40, the middle of the button.
    trigger.setGeometry(1180, 740, 80, 40);
    bool clicked = false;
    QObject::connect(&trigger, &QPushButton::clicked, [&clicked] { clicked = true; });
    trigger.show();
    // Qt may not know yet where the window manager put the window; the windowing system does.
    if (!QTest::qWaitForWindowExposed(&trigger, WAIT_MS) ||
        !click_at(DesktopProbe().position(trigger.winId()) + QPoint(40, 20)))
        return false;
    // xdotool returning does not mean Qt has seen the click. QTest::qWait runs the event loop,
    // which is what lets the lambda set the flag; a plain sleep would never see it.
    QElapsedTimer waited;
    waited.start();
    while (!clicked && waited.elapsed() < WAIT_MS)
        QTest::qWait(10);
    // False here means the wait ran out without a click.
    return clicked;
}

// Allows a difference of 3 in each channel for rounding on the way to the screen and ignores
// alpha. For an expected red of 0x1e (30), 33 passes and 34 fails.
bool is_close(QRgb actual, QRgb expected) {
    return qAbs(qRed(actual) - qRed(expected)) <= 3 && qAbs(qGreen(actual) - qGreen(expected)) <= 3 &&
           qAbs(qBlue(actual) - qBlue(expected)) <= 3;
}

// The colour the X server shows at a point of the popup.
QRgb screen_pixel(const ConfirmPopup& popup, const QPoint& local) {
    // Grabs from the screen rather than rendering the widget, so the result includes what the
    // window system made of the window. The global point can be used directly because the primary
    // screen starts at (0, 0).
    const QPoint global = popup.mapToGlobal(local);
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, global.x(), global.y(), 1, 1)
        .toImage()
        .pixel(0, 0);
}

} // namespace

// The target window has the focus; the popup is shown from the tray, as the program shows it, and the
// focus must stay in the target.
void show_over_focused_target(DesktopProbe& desktop, const FocusTarget& target, ConfirmPopup& popup) {
    // QVERIFY and its kin only return from the function they stand in. After calling this helper a
    // test must check QTest::currentTestFailed() and return, or it would go on with a popup that
    // was never shown.
    QTRY_VERIFY_WITH_TIMEOUT(target.window != 0, WAIT_MS);
    QTRY_COMPARE_WITH_TIMEOUT(desktop.focused_window(), target.window, WAIT_MS);
    QVERIFY(click_trigger());
    popup.show();
    QVERIFY(QTest::qWaitForWindowExposed(&popup, WAIT_MS));
    // Lets the window manager finish with the new window first. Compared earlier, the focus could
    // still look right just before it was handed to the popup.
    QVERIFY(desktop.sync_with_window_manager());
    QCOMPARE(desktop.focused_window(), target.window);
}

// The class has no fields: a test gets its input from the table that its _data slot fills. What
// does carry over between tests is the desktop itself, such as the pointer, the focus and the
// usable screen area.
class TstUiPopup : public QObject {
    Q_OBJECT

private slots:
    void construction_data();
    void construction();
    void style_sheet_rules_data();
    void style_sheet_rules();
    void confirm_trims_white_space_data();
    void confirm_trims_white_space();
    void each_button_reports_once_data();
    void each_button_reports_once();
    void recording_time_line_data();
    void recording_time_line();
    void text_and_status_data();
    void text_and_status();
    void window_manager_close_counts_as_cancel();
    void placed_at_the_bottom_of_area_left_by_panel_data();
    void placed_at_the_bottom_of_area_left_by_panel();
    void position_on_the_screen_of_the_window_data();
    void position_on_the_screen_of_the_window();
    void placed_clear_of_the_focused_window();
    void style_renders();
    void focus_stays_in_target_while_buttons_are_clicked_data();
    void focus_stays_in_target_while_buttons_are_clicked();
    void click_into_box_allows_editing();
};

void TstUiPopup::construction_data() {
    QTest::addColumn<bool>("append_mode");
    QTest::addColumn<QString>("status");
    QTest::newRow("new input") << false << "🎙 말하는 중... | 🎤 새로 입력 모드";
    QTest::newRow("append")
        << true << "🎙 말하는 중... | ➕ 이어쓰기 모드 (앞 입력에 이어 붙임)";
}

void TstUiPopup::construction() {
    QFETCH(bool, append_mode);
    QFETCH(QString, status);
    ConfirmPopup popup(append_mode);
    // Construction must not show the window, since the caller still sets the text or the place
    // first.
    QVERIFY(!popup.isVisible());
    QCOMPARE(popup.objectName(), QStringLiteral("popup"));
    QVERIFY(popup.isWindow());
    QVERIFY(!popup.parentWidget());
    const Qt::WindowFlags flags = popup.windowFlags();
    QVERIFY(flags.testFlag(Qt::FramelessWindowHint));
    QVERIFY(flags.testFlag(Qt::WindowStaysOnTopHint));
    // The window type is a value of several bits, not a single flag. Qt::SplashScreen contains the
    // bits of Qt::Tool too, so testFlag could not tell them apart; the masked value can.
    QCOMPARE(flags & Qt::WindowType_Mask, Qt::Tool);
    QVERIFY(popup.testAttribute(Qt::WA_ShowWithoutActivating));
    QCOMPARE(popup.windowModality(), Qt::NonModal);
    // Equal minimum and maximum fix the size. The position tests calculate with these same
    // numbers, so a new size means new expected points there.
    QCOMPARE(popup.minimumSize(), QSize(520, 220));
    QCOMPARE(popup.maximumSize(), QSize(520, 220));

    QCOMPARE(popup.lbl_status->text(), status);
    QCOMPARE(popup.lbl_status->objectName(), QStringLiteral("status"));
    QCOMPARE(popup.lbl_status->alignment(), Qt::AlignCenter);
    QCOMPARE(popup.txt->placeholderText(), QStringLiteral("음성 인식 결과가 여기에 표시됩니다..."));
    QVERIFY(popup.txt->toPlainText().isEmpty());
    QVERIFY(!popup.txt->isReadOnly());
    QCOMPARE(popup.btn_cancel->text(), QStringLiteral("❌  취소"));
    QCOMPARE(popup.btn_cancel->objectName(), QStringLiteral("btn_cancel"));
    QCOMPARE(popup.btn_confirm->text(), QStringLiteral("✅  입력"));
    QCOMPARE(popup.btn_confirm->objectName(), QStringLiteral("btn_confirm"));

    auto* layout = qobject_cast<QVBoxLayout*>(popup.layout());
    QVERIFY(layout);
    QCOMPARE(layout->contentsMargins(), QMargins(16, 16, 16, 16));
    QCOMPARE(layout->spacing(), 10);
    // A hidden widget keeps its item in the layout, so the time line counts among the four.
    QCOMPARE(layout->count(), 4);
    QCOMPARE(layout->itemAt(0)->widget(), popup.lbl_status);
    // The recording's time line, hidden until a recording runs.
    QCOMPARE(layout->itemAt(1)->widget(), popup.lbl_time);
    // isHidden() tells whether the label itself was hidden. isVisible() would be false for each
    // child here, because the popup has not been shown.
    QVERIFY(popup.lbl_time->isHidden());
    QCOMPARE(layout->itemAt(2)->widget(), popup.txt);
    auto* row = qobject_cast<QHBoxLayout*>(layout->itemAt(3)->layout());
    QVERIFY(row);
    QCOMPARE(row->count(), 2); // no spacers
    QCOMPARE(row->itemAt(0)->widget(), popup.btn_cancel);
    QCOMPARE(row->itemAt(1)->widget(), popup.btn_confirm);
}

// The rules of the popup's look, as the design gives them.
void TstUiPopup::style_sheet_rules_data() {
    QTest::addColumn<QString>("selector");
    QTest::addColumn<QString>("property");
    QTest::addColumn<QString>("value");
    const char* const rules[][3] = {
        {"QWidget#popup", "background", "#1e293b"},
        {"QWidget#popup", "border", "2px solid #334155"},
        {"QWidget#popup", "border-radius", "12px"},
        {"QLabel#status", "color", "#94a3b8"},
        {"QLabel#status", "font-size", "13px"},
        {"QLabel#status", "padding", "4px 0"},
        {"QTextEdit", "background", "#0f172a"},
        {"QTextEdit", "color", "#4ade80"},
        {"QTextEdit", "border", "1px solid #334155"},
        {"QTextEdit", "border-radius", "8px"},
        {"QTextEdit", "font-size", "14px"},
        {"QTextEdit", "padding", "6px"},
        {"QPushButton", "border", "none"},
        {"QPushButton", "border-radius", "8px"},
        {"QPushButton", "padding", "10px 20px"},
        {"QPushButton", "font-size", "14px"},
        {"QPushButton", "font-weight", "700"},
        {"QPushButton#btn_cancel", "background", "#dc2626"},
        {"QPushButton#btn_cancel", "color", "white"},
        {"QPushButton#btn_confirm", "background", "#16a34a"},
        {"QPushButton#btn_confirm", "color", "white"},
        {"QPushButton#btn_cancel:hover", "background", "#ef4444"},
        {"QPushButton#btn_confirm:hover", "background", "#22c55e"},
    };
    // Makes one row per declaration, named for example "QTextEdit padding", so a failure points at
    // the exact rule and the other rows still run.
    for (const auto& rule : rules)
        QTest::addRow("%s %s", rule[0], rule[1]) << rule[0] << rule[1] << rule[2];
}

void TstUiPopup::style_sheet_rules() {
    QFETCH(QString, selector);
    QFETCH(QString, property);
    QFETCH(QString, value);
    ConfirmPopup popup;
    // Compares what the sheet declares, not what is drawn; style_renders looks at the pixels for a
    // few of these colours.
    QCOMPARE(style_value(popup.styleSheet(), selector, property), value);
}

void TstUiPopup::recording_time_line_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("warning");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<QString>("colour");
    // The popup shows the text as it is given; the warning flag, not the wording, chooses the
    // colour.
    QTest::newRow("time") << "⏱ 0:12 / 1:00" << false << true << "#64748b";
    QTest::newRow("warning") << "⏱ 0:52 / 1:00  ⚠ 8초 후" << true << true << "#fca5a5";
    // An empty text is the way to hide the line. The colour still has to be the normal one, since
    // the test comes from the warning state.
    QTest::newRow("none: hidden") << "" << false << false << "#64748b";
}

void TstUiPopup::recording_time_line() {
    QFETCH(QString, text);
    QFETCH(bool, warning);
    QFETCH(bool, shown);
    QFETCH(QString, colour);
    ConfirmPopup popup;
    // Needed for the visibility check below: a child of a window that is not shown is never
    // visible, whatever its own state.
    popup.show();
    // From the other state, so that the change itself is what restyles the line.
    popup.set_recording_time(QStringLiteral("⏱ 0:00 / 1:00"), !warning);
    popup.set_recording_time(text, warning);
    QCOMPARE(popup.lbl_time->text(), text);
    QCOMPARE(popup.lbl_time->isVisible(), shown);
    QCOMPARE(popup.lbl_time->palette().color(popup.lbl_time->foregroundRole()), QColor(colour));
    // The time line and the status are separate labels, so updating the time must leave the status
    // as the constructor set it.
    QCOMPARE(popup.lbl_status->text(), QStringLiteral("🎙 말하는 중... | 🎤 새로 입력 모드"));
    popup.close();
}

void TstUiPopup::confirm_trims_white_space_data() {
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("expected");
    // Confirming an empty box is still a confirm, with an empty string, not a cancel.
    QTest::newRow("empty box") << ""
                               << "";
    QTest::newRow("only spaces, tabs and line breaks") << " \t \n\n  \t"
                                                       << "";
    QTest::newRow("two lines, leading spaces, final line break") << "   첫 줄\n둘째 줄\n"
                                                                 << "첫 줄\n둘째 줄";
    QTest::newRow("inner white space kept") << "a \t b\n\n c"
                                            << "a \t b\n\n c";
    // Trimming has to know Unicode white space. A trim of ASCII blanks alone would leave U+3000,
    // U+2003, U+00A0 and U+205F in place.
    QTest::newRow("ideographic and no-break spaces at the ends")
        << QString::fromUtf8("\u3000\u2003안녕\u00a0\u205f") << "안녕";
    QTest::newRow("text without white space") << "그대로"
                                              << "그대로";
}

void TstUiPopup::confirm_trims_white_space() {
    QFETCH(QString, box);
    QFETCH(QString, expected);
    ConfirmPopup popup;
    PopupReports reports;
    reports.watch(popup);
    popup.show();
    QVERIFY(QTest::qWaitForWindowExposed(&popup, WAIT_MS));
    // Fills the box directly instead of through set_text, as a user's edit would: what counts is
    // the content of the box when the button is pressed.
    popup.txt->setPlainText(box);
    QTest::mouseClick(popup.btn_confirm, Qt::LeftButton);
    // Comparing the whole list checks both the text and that there was exactly one confirm.
    QCOMPARE(reports.confirms, QStringList{expected});
    QCOMPARE(reports.cancels, 0);
    // The order matters: the report must come while the popup is still visible, and only then may
    // it hide. QTest::mouseClick delivers the event directly, so both have happened when it
    // returns.
    QVERIFY(reports.visible_while_reported);
    QVERIFY(!popup.isVisible());
}

void TstUiPopup::each_button_reports_once_data() {
    QTest::addColumn<bool>("confirm");
    QTest::newRow("cancel") << false;
    QTest::newRow("confirm") << true;
}

void TstUiPopup::each_button_reports_once() {
    QFETCH(bool, confirm);
    ConfirmPopup popup;
    PopupReports reports;
    reports.watch(popup);
    popup.set_text("결과");
    popup.show();
    QVERIFY(QTest::qWaitForWindowExposed(&popup, WAIT_MS));
    QPushButton* button = confirm ? popup.btn_confirm : popup.btn_cancel;
    QTest::mouseClick(button, Qt::LeftButton);
    // The total is checked besides the single counts, so a button that reports both a confirm and
    // a cancel fails.
    QCOMPARE(reports.total(), 1);
    QCOMPARE(reports.cancels, confirm ? 0 : 1);
    QCOMPARE(reports.confirms, confirm ? QStringList{"결과"} : QStringList());
    QVERIFY(reports.visible_while_reported);
    QVERIFY(!popup.isVisible());

    // Nothing more is reported for the same popup: not a second press, not a later close.
    button->click();
    // Closing an unanswered popup counts as a cancel, so after an answer the popup has to remember
    // that it has already reported. Without that, this close would raise the total to 2.
    popup.close();
    QCOMPARE(reports.total(), 1);
}

void TstUiPopup::text_and_status_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("set_text");
    QTest::addColumn<QString>("then_status");
    QTest::addColumn<QString>("status");
    // An empty then_status means that set_status is not called, so the row expects the status that
    // set_text itself puts there.
    QTest::newRow("set_text replaces the user's edits") << "typed by user"
                                                        << "인식 결과"
                                                        << "" << REVIEW_TEXT;
    QTest::newRow("empty set_text brings back the placeholder") << "abc"
                                                                << ""
                                                                << "" << REVIEW_TEXT;
    QTest::newRow("set_status after set_text replaces the review text") << ""
                                                                        << "결과"
                                                                        << "✅ 입력 완료"
                                                                        << "✅ 입력 완료";
    // Errors quote the service, whose text may hold anything.
    QTest::newRow("a status with markup shows as written") << ""
                                                           << ""
                                                           << "❌ 오류: <b>한도</b> <img src=x>"
                                                           << "❌ 오류: <b>한도</b> <img src=x>";
}

void TstUiPopup::text_and_status() {
    QFETCH(QString, typed);
    QFETCH(QString, set_text);
    QFETCH(QString, then_status);
    QFETCH(QString, status);
    ConfirmPopup popup;
    popup.show();
    QVERIFY(QTest::qWaitForWindowExposed(&popup, WAIT_MS));
    QTest::keyClicks(popup.txt, typed);
    // Makes sure the typing reached the box; otherwise the check that set_text replaces it would
    // prove nothing.
    QCOMPARE(popup.txt->toPlainText(), typed);
    popup.set_text(set_text);
    if (!then_status.isEmpty())
        popup.set_status(then_status);
    QCOMPARE(popup.txt->toPlainText(), set_text);
    QCOMPARE(popup.lbl_status->text(), status);
    // QLabel::text() returns the same string whether the label draws it as plain or rich text, so
    // the comparison above cannot notice markup being interpreted. Only statuses with a "<" need
    // the extra check.
    if (status.contains(QLatin1Char('<')))
        QVERIFY(shows_as_written(popup.lbl_status, status));
    QCOMPARE(popup.txt->document()->isEmpty(), set_text.isEmpty()); // an empty document shows the placeholder
    QVERIFY(popup.isVisible());                                     // neither call closes the popup
}

void TstUiPopup::window_manager_close_counts_as_cancel() {
    DesktopProbe desktop;
    QVERIFY(desktop.is_open());
    ConfirmPopup popup;
    PopupReports reports;
    reports.watch(popup);
    popup.show();
    QVERIFY(QTest::qWaitForWindowExposed(&popup, WAIT_MS));
    // The request comes from outside, as from a window manager, and not through popup.close(). It
    // arrives as an event, hence the wait below.
    desktop.request_close(popup.winId());
    QTRY_VERIFY_WITH_TIMEOUT(!popup.isVisible(), WAIT_MS);
    QCOMPARE(reports.cancels, 1);
    QVERIFY(reports.confirms.isEmpty());
    QVERIFY(reports.visible_while_reported);
}

// Without a panel x is (1280 - 520) / 2 = 380 and y is 800 - 220 - 24 = 556. A top panel moves
// neither, because the bottom edge stays. A left panel of 91 leaves 1189, so x is 91 + (1189 -
// 520) / 2 = 91 + 334 = 425, the half pixel dropped.
void TstUiPopup::placed_at_the_bottom_of_area_left_by_panel_data() {
    QTest::addColumn<bool>("top");
    QTest::addColumn<int>("thickness");
    QTest::addColumn<QRect>("area");
    QTest::addColumn<QPoint>("position");
    // The headless screen is 1280 × 800; the popup is 520 × 220 and stands 24 above the bottom.
    QTest::newRow("no panel") << true << 0 << QRect(0, 0, 1280, 800) << QPoint(380, 556);
    QTest::newRow("panel at the top") << true << 60 << QRect(0, 60, 1280, 740) << QPoint(380, 556);
    QTest::newRow("panel at the left") << false << 91 << QRect(91, 0, 1189, 800) << QPoint(425, 556);
}

void TstUiPopup::placed_at_the_bottom_of_area_left_by_panel() {
    QFETCH(bool, top);
    QFETCH(int, thickness);
    QFETCH(QRect, area);
    QFETCH(QPoint, position);
    // Fails early and clearly on a display of another size, where the expected points would be
    // wrong.
    QCOMPARE(QGuiApplication::primaryScreen()->geometry(), QRect(0, 0, 1280, 800));
    if (thickness > 0 && !StrutPanel::is_supported())
        QSKIP("the panel is an X11 dock window with a strut; a Windows program cannot make one");
    // Held by pointer so that the panel can be removed before the test ends, and is also removed
    // when a failed check returns early.
    std::unique_ptr<StrutPanel> panel;
    if (thickness > 0)
        panel = std::make_unique<StrutPanel>(top ? StrutPanel::Edge::Top : StrutPanel::Edge::Left, thickness);
    // Qt learns of the changed area only after the window manager has handled the panel. The popup
    // takes its position in the constructor, so it must not be built before that.
    QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::primaryScreen()->availableGeometry(), area, WAIT_MS);

    ConfirmPopup popup;
    QCOMPARE(popup.pos(), position);
    popup.show();
    QVERIFY(QTest::qWaitForWindowExposed(&popup, WAIT_MS));
    // Where the window really stands, with the window manager's say, and with no frame around it.
    DesktopProbe desktop;
    QTRY_COMPARE_WITH_TIMEOUT(desktop.position(popup.winId()), position, WAIT_MS);
    QCOMPARE(popup.frameGeometry(), QRect(position, QSize(520, 220)));
    popup.close();
    // Removes the panel and waits until the whole screen is usable again; otherwise a later test
    // could still place its popup by the reduced area.
    panel.reset();
    QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::primaryScreen()->availableGeometry(), QRect(0, 0, 1280, 800),
                              WAIT_MS);
}

void TstUiPopup::position_on_the_screen_of_the_window_data() {
    QTest::addColumn<QRect>("window"); // null: no window known
    QTest::addColumn<QPoint>("position");
    // The screens of the test below; the primary has a task bar of 40 at its bottom.
    QTest::newRow("no window: the primary") << QRect() << QPoint(700, 796);
    QTest::newRow("window on the second screen") << QRect(2000, 100, 800, 600) << QPoint(2300, 780);
    // The centre decides, not the overlap: half of 1500 to 2099 is 1799, left of the second
    // screen's edge at 1920.
    QTest::newRow("window across both, its centre on the primary")
        << QRect(1500, 100, 600, 400) << QPoint(700, 796);
    QTest::newRow("window on no screen") << QRect(5000, 5000, 100, 100) << QPoint(700, 796);
    // The bottom rule would give 1080 + 200 - 220 - 24 = 1036, above this screen, so y is held at
    // the screen's top, 1080.
    QTest::newRow("screen lower than the popup: at its top")
        << QRect(100, 1100, 300, 100) << QPoint(60, 1080);
    // The window's centre is (3699, 1399). Only the device rectangle, 1600 high, contains it; Qt's
    // 800 would miss it and fall back to the primary. The result is in Qt's units: 3200 + 380 =
    // 3580 and 800 - 220 - 24 = 556.
    QTest::newRow("scaled screen: found by its device pixels")
        << QRect(3500, 1200, 400, 400) << QPoint(3580, 556);
}

void TstUiPopup::position_on_the_screen_of_the_window() {
    QFETCH(QRect, window);
    QFETCH(QPoint, position);
    // The first rectangle of a screen is matched against the window, the second is the area the
    // popup is placed in. The first entry serves as the primary, the fallback when no screen
    // matches.
    const std::vector<PopupScreen> screens = {
        {QRect(0, 0, 1920, 1080), QRect(0, 0, 1920, 1040)},
        {QRect(1920, 0, 1280, 1024), QRect(1920, 0, 1280, 1024)},
        {QRect(0, 1080, 640, 200), QRect(0, 1080, 640, 200)},
        // Twice the scale: 2560 × 1600 device pixels are 1280 × 800 of Qt's.
        {QRect(3200, 0, 2560, 1600), QRect(3200, 0, 1280, 800)},
    };
    // A null rectangle in the table stands for "no window known" and becomes an empty optional,
    // which is different from a window that lies on no screen.
    const std::optional<QRect> known = window.isNull() ? std::nullopt : std::optional<QRect>(window);
    QCOMPARE(popup_position(QSize(520, 220), screens, known), position);
}

// The user's window has the focus: the popup stands at the bottom of its screen, clear of its middle.
void TstUiPopup::placed_clear_of_the_focused_window() {
    DesktopProbe desktop;
    FocusTarget target;
    QTRY_VERIFY_WITH_TIMEOUT(target.window != 0, WAIT_MS);
    QTRY_COMPARE_WITH_TIMEOUT(desktop.focused_window(), target.window, WAIT_MS);
    const std::optional<QRect> window = platform_desktop_input().window_geometry(desktop.focused_window());
    QVERIFY(window.has_value());
    // Checks the program's own reading against the probe's, so that a wrong window rectangle is
    // not blamed on the placing.
    QCOMPARE(window->topLeft(), desktop.position(target.window));

    ConfirmPopup popup;
    // Has to come before show(), so that the window appears in its final place.
    popup.place_for_window(window);
    popup.show();
    QVERIFY(QTest::qWaitForWindowExposed(&popup, WAIT_MS));
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // QRect::bottom() is y + height - 1, for example 799 for a height of 800 from 0, so the + 1
    // gives the real edge.
    const QPoint expected(area.x() + (area.width() - 520) / 2, area.bottom() + 1 - 220 - POPUP_BOTTOM_MARGIN);
    QTRY_COMPARE_WITH_TIMEOUT(desktop.position(popup.winId()), expected, WAIT_MS);
    QVERIFY(!QRect(expected, QSize(520, 220)).contains(window->center()));
}

void TstUiPopup::style_renders() {
    ConfirmPopup popup;
    popup.show();
    QVERIFY(QTest::qWaitForWindowExposed(&popup, WAIT_MS));
    QVERIFY(xdotool({"mousemove", "--sync", "1275", "795"})); // no hover colours
    // Six pixels in from the left at half height lies inside the 20px side padding, so neither the
    // label nor the rounded corners are hit. geometry() is relative to the popup, as screen_pixel
    // expects.
    const QPoint cancel = popup.btn_cancel->geometry().topLeft() + QPoint(6, popup.btn_cancel->height() / 2);
    const QPoint confirm =
        popup.btn_confirm->geometry().topLeft() + QPoint(6, popup.btn_confirm->height() / 2);
    const QPoint box = popup.txt->geometry().center() + QPoint(0, 20);
    struct Sample {
        const char* what;
        QPoint at;
        QRgb colour;
    };
    // y 110 is half the popup's height, away from the rounded corners. At that height x 0 falls on
    // the 2px border, and x 8 falls between the border and the 16px margin's inner edge.
    const Sample samples[] = {
        {"window background", QPoint(8, 110), qRgb(0x1e, 0x29, 0x3b)},
        {"window border", QPoint(0, 110), qRgb(0x33, 0x41, 0x55)},
        {"text box background", box, qRgb(0x0f, 0x17, 0x2a)},
        {"cancel button red", cancel, qRgb(0xdc, 0x26, 0x26)},
        {"confirm button green", confirm, qRgb(0x16, 0xa3, 0x4a)},
    };
    for (const Sample& sample : samples) {
        // Polls because an exposed window may not be painted on the screen yet. The message reads
        // the pixel anew and masks off alpha to print it as a hexadecimal RGB value.
        QTRY_VERIFY2_WITH_TIMEOUT(is_close(screen_pixel(popup, sample.at), sample.colour),
                                  qPrintable(QStringLiteral("%1: #%2")
                                                 .arg(sample.what)
                                                 .arg(screen_pixel(popup, sample.at) & 0xffffff, 6, 16)),
                                  WAIT_MS);
    }
}

void TstUiPopup::focus_stays_in_target_while_buttons_are_clicked_data() {
    QTest::addColumn<bool>("confirm");
    QTest::newRow("cancel") << false;
    QTest::newRow("confirm") << true;
}

void TstUiPopup::focus_stays_in_target_while_buttons_are_clicked() {
    QFETCH(bool, confirm);
    DesktopProbe desktop;
    QVERIFY(desktop.is_open());
    FocusTarget target;
    ConfirmPopup popup;
    PopupReports reports;
    // Watching starts before the popup is shown, so that an unwanted early report would be counted
    // too.
    reports.watch(popup);
    popup.set_text("결과");
    show_over_focused_target(desktop, target, popup);
    // A failed check in the helper has only left the helper, so the test must stop itself here.
    if (QTest::currentTestFailed())
        return;
    // The user goes on typing in their application while the popup stands.
    QVERIFY(xdotool({"type", "--delay", "20", "ab"}));
    QTRY_COMPARE_WITH_TIMEOUT(target.text, QStringLiteral("ab"), WAIT_MS);

    // Press the button and hold it: once the window manager has handled everything the press caused,
    // the focus must still be in the target. Then release to click.
    QPushButton* button = confirm ? popup.btn_confirm : popup.btn_cancel;
    // Taken after the popup is on the screen, since mapToGlobal needs its final position.
    const QPoint at = centre_of(button);
    QVERIFY(
        xdotool({"mousemove", "--sync", QString::number(at.x()), QString::number(at.y()), "mousedown", "1"}));
    // Shows that the press really reached the button; otherwise an unchanged focus would say
    // nothing about clicking.
    QTRY_VERIFY_WITH_TIMEOUT(button->isDown(), WAIT_MS);
    QVERIFY(desktop.sync_with_window_manager());
    QCOMPARE(desktop.focused_window(), target.window);
    QVERIFY(xdotool({"mouseup", "1"}));
    QTRY_COMPARE_WITH_TIMEOUT(reports.total(), 1, WAIT_MS);
    QCOMPARE(reports.cancels, confirm ? 0 : 1);
    QCOMPARE(reports.confirms, confirm ? QStringList{"결과"} : QStringList());
    QVERIFY(reports.visible_while_reported);
    QTRY_VERIFY_WITH_TIMEOUT(!popup.isVisible(), WAIT_MS);

    // Hiding the popup can move the focus as well, so it is checked again. Typing "c" then shows
    // that the target really receives keys: "ab" becomes "abc".
    QCOMPARE(desktop.focused_window(), target.window);
    QVERIFY(xdotool({"type", "--delay", "20", "c"}));
    QTRY_COMPARE_WITH_TIMEOUT(target.text, QStringLiteral("abc"), WAIT_MS);
    // None of the typed letters may have ended up in the popup's box.
    QCOMPARE(popup.txt->toPlainText(), QStringLiteral("결과"));
}

void TstUiPopup::click_into_box_allows_editing() {
    DesktopProbe desktop;
    FocusTarget target;
    ConfirmPopup popup;
    PopupReports reports;
    reports.watch(popup);
    popup.set_text("결과");
    show_over_focused_target(desktop, target, popup);
    if (QTest::currentTestFailed())
        return;
    // Below the only line: the cursor goes to the end of the text.
    QVERIFY(click_at(popup.txt->mapToGlobal(QPoint(popup.txt->width() / 2, popup.txt->height() - 12))));
    // The opposite of the button case: a click into the box must give the popup the focus, or the
    // keys below would go to the target.
    QTRY_COMPARE_WITH_TIMEOUT(desktop.focused_window(), quint64(popup.winId()), WAIT_MS);
    QVERIFY(xdotool({"type", "--delay", "20", " ok"}));
    QTRY_COMPARE_WITH_TIMEOUT(popup.txt->toPlainText(), QStringLiteral("결과 ok"), WAIT_MS);
    // The keys must reach only one window, so the target has to stay empty.
    QVERIFY(target.text.isEmpty());

    // The popup holds the focus this time, and the button must still report the edited text: "결과"
    // plus " ok" gives "결과 ok".
    QVERIFY(click_at(centre_of(popup.btn_confirm)));
    QTRY_COMPARE_WITH_TIMEOUT(reports.confirms, QStringList{"결과 ok"}, WAIT_MS);
    QCOMPARE(reports.cancels, 0);
}

// Widgets need a QApplication and a display, unlike the text tests.
QTEST_MAIN(TstUiPopup)
#include "tst_ui_popup.moc"
