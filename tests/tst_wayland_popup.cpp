// The confirmation popup on a Wayland desktop (headless sway): an overlay of the compositor's that leaves
// the keyboard with the window the user types into, while the program's dialogs stay ordinary windows.
#include "config.h"
#include "host_process.h"
#include "login_dialog.h"
#include "popup_test_kit.h"
#include "test_env.h"
#include "test_waits.h"
#include "ui_popup.h"
#include "ui_settings.h"
#include "voice_typing_app.h"
#include "wayland_desktop.h"

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QPushButton>
#include <QTextEdit>
#include <QtTest>

namespace {

// The popup's place on the test desktop's 1280 × 720 output: centred, POPUP_BOTTOM_MARGIN above the
// bottom edge (waybar stands at the top).
const QRect POPUP_PLACE(QPoint((1280 - 520) / 2, 720 - POPUP_BOTTOM_MARGIN - 220), QSize(520, 220));
const QString TARGET_TITLE = QStringLiteral("focus target");

bool click_at(const QPoint& point) {
    return wayland_desktop::input({QStringLiteral("click %1 %2").arg(point.x()).arg(point.y())});
}

// A point of the popup's on the screen: the compositor places it, so Qt does not know where it is.
QPoint on_screen(const QWidget* widget, const QPoint& local) {
    return POPUP_PLACE.topLeft() + widget->mapTo(widget->window(), local);
}

// The windows sway manages (its views, by title), and the one with the keyboard focus.
struct SwayWindows {
    QStringList titles;
    QString focused;
};

void collect_views(const QJsonObject& node, SwayWindows& windows) {
    if (node.contains(QLatin1String("shell"))) {
        windows.titles << node.value(QLatin1String("name")).toString();
        if (node.value(QLatin1String("focused")).toBool())
            windows.focused = node.value(QLatin1String("name")).toString();
    }
    for (const char* key : {"nodes", "floating_nodes"})
        for (const QJsonValue child : node.value(QLatin1String(key)).toArray())
            collect_views(child.toObject(), windows);
}

SwayWindows sway_windows() {
    const HostProcess::Result tree = HostProcess::run(QStringLiteral("swaymsg"), {"-r", "-t", "get_tree"});
    SwayWindows windows;
    collect_views(QJsonDocument::fromJson(tree.output).object(), windows);
    return windows;
}

// Starts the target and waits until it has the keyboard.
bool focused_target(FocusTarget& target) {
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < WAIT_MS) {
        if (target.shown && sway_windows().focused == TARGET_TITLE)
            return true;
        QTest::qWait(50);
    }
    return false;
}

} // namespace

class TstWaylandPopup : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void typing_stays_in_the_target_while_buttons_are_clicked_data();
    void typing_stays_in_the_target_while_buttons_are_clicked();
    void stands_at_the_bottom_centre_above_the_windows_data();
    void stands_at_the_bottom_centre_above_the_windows();
    void click_into_box_allows_editing();
    void dialogs_stay_ordinary_windows_data();
    void dialogs_stay_ordinary_windows();

private:
    TestEnv env_;
};

void TstWaylandPopup::initTestCase() {
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("wayland"));
    QVERIFY2(!qEnvironmentVariableIsEmpty("SWAYSOCK"),
             "runs on the sway desktop of scripts/headless-wayland");
    // The program's choice of Qt's shell integration is its own: the programs it starts make theirs.
    QVERIFY(!qEnvironmentVariableIsSet("QT_WAYLAND_SHELL_INTEGRATION"));
}

void TstWaylandPopup::typing_stays_in_the_target_while_buttons_are_clicked_data() {
    QTest::addColumn<bool>("confirm");
    QTest::newRow("cancel") << false;
    QTest::newRow("confirm") << true;
}

void TstWaylandPopup::typing_stays_in_the_target_while_buttons_are_clicked() {
    QFETCH(bool, confirm);
    FocusTarget target;
    QVERIFY(focused_target(target));
    ConfirmPopup popup;
    PopupReports reports;
    reports.watch(popup);
    popup.set_text(QStringLiteral("결과"));
    popup.show();
    QVERIFY(QTest::qWaitForWindowExposed(&popup, WAIT_MS));
    // The user goes on typing in their application while the popup stands; sway does not manage the
    // popup as one of its windows at all.
    QVERIFY(wayland_desktop::input({QStringLiteral("type ab")}));
    QTRY_COMPARE_WITH_TIMEOUT(target.text, QStringLiteral("ab"), WAIT_MS);
    const SwayWindows windows = sway_windows();
    QCOMPARE(windows.titles, QStringList{TARGET_TITLE});
    QCOMPARE(windows.focused, TARGET_TITLE);

    QPushButton* button = confirm ? popup.btn_confirm : popup.btn_cancel;
    QVERIFY(click_at(on_screen(button, button->rect().center())));
    QTRY_VERIFY_WITH_TIMEOUT(!popup.isVisible(), WAIT_MS);
    QCOMPARE(reports.cancels, confirm ? 0 : 1);
    QCOMPARE(reports.confirms, confirm ? QStringList{"결과"} : QStringList());
    QVERIFY(wayland_desktop::input({QStringLiteral("type c")}));
    QTRY_COMPARE_WITH_TIMEOUT(target.text, QStringLiteral("abc"), WAIT_MS);
    QCOMPARE(popup.txt->toPlainText(), QStringLiteral("결과"));
}

void TstWaylandPopup::stands_at_the_bottom_centre_above_the_windows_data() {
    QTest::addColumn<QPoint>("point");
    QTest::addColumn<bool>("border"); // the popup's border colour there, or any colour but the popup's
    const QRect& p = POPUP_PLACE;
    const int middle_y = p.center().y();
    QTest::newRow("left border") << QPoint(p.left(), middle_y) << true;
    QTest::newRow("right border") << QPoint(p.right(), middle_y) << true;
    QTest::newRow("top border") << QPoint(p.center().x(), p.top()) << true;
    QTest::newRow("bottom border") << QPoint(p.center().x(), p.bottom()) << true;
    QTest::newRow("left of it") << QPoint(p.left() - 1, middle_y) << false;
    QTest::newRow("right of it") << QPoint(p.right() + 1, middle_y) << false;
    QTest::newRow("above it") << QPoint(p.center().x(), p.top() - 1) << false;
    QTest::newRow("below it") << QPoint(p.center().x(), p.bottom() + 1) << false;
}

void TstWaylandPopup::stands_at_the_bottom_centre_above_the_windows() {
    QFETCH(QPoint, point);
    QFETCH(bool, border);
    // A tiled window fills the screen under the popup.
    FocusTarget target;
    QVERIFY(focused_target(target));
    ConfirmPopup popup;
    popup.show();
    QVERIFY(QTest::qWaitForWindowExposed(&popup, WAIT_MS));
    const QColor popup_border("#334155");
    const QColor popup_background("#1e293b");
    QColor seen;
    QElapsedTimer waited;
    waited.start();
    do {
        QTest::qWait(50);
        seen = wayland_desktop::screenshot().pixelColor(point);
    } while (border && seen != popup_border && waited.elapsed() < WAIT_MS);
    if (border)
        QCOMPARE(seen.name(), popup_border.name());
    else
        QVERIFY2(seen != popup_border && seen != popup_background, qPrintable(seen.name()));
}

void TstWaylandPopup::click_into_box_allows_editing() {
    FocusTarget target;
    QVERIFY(focused_target(target));
    ConfirmPopup popup;
    PopupReports reports;
    reports.watch(popup);
    popup.set_text(QStringLiteral("결과"));
    popup.show();
    QVERIFY(QTest::qWaitForWindowExposed(&popup, WAIT_MS));
    // Below the only line: the cursor goes to the end of the text.
    QVERIFY(click_at(on_screen(popup.txt, QPoint(popup.txt->width() / 2, popup.txt->height() - 12))));
    QTRY_VERIFY_WITH_TIMEOUT(popup.isActiveWindow(), WAIT_MS);
    QVERIFY(wayland_desktop::input({QStringLiteral("type  ok")}));
    QTRY_COMPARE_WITH_TIMEOUT(popup.txt->toPlainText(), QStringLiteral("결과 ok"), WAIT_MS);
    QVERIFY(target.text.isEmpty());

    QVERIFY(click_at(on_screen(popup.btn_confirm, popup.btn_confirm->rect().center())));
    QTRY_COMPARE_WITH_TIMEOUT(reports.confirms, QStringList{"결과 ok"}, WAIT_MS);
    QTRY_VERIFY_WITH_TIMEOUT(!popup.isVisible(), WAIT_MS);
    // With the popup gone the compositor gives the keyboard back: the paste lands in the target.
    QVERIFY(wayland_desktop::input({QStringLiteral("type c")}));
    QTRY_COMPARE_WITH_TIMEOUT(target.text, QStringLiteral("c"), WAIT_MS);
}

void TstWaylandPopup::dialogs_stay_ordinary_windows_data() {
    QTest::addColumn<bool>("settings");
    QTest::newRow("login dialog") << false;
    QTest::newRow("settings dialog") << true;
}

void TstWaylandPopup::dialogs_stay_ordinary_windows() {
    QFETCH(bool, settings);
    ConfirmPopup popup;
    popup.show();
    QVERIFY(QTest::qWaitForWindowExposed(&popup, WAIT_MS));
    config::Settings cfg = config::load();
    std::unique_ptr<QDialog> dialog;
    if (settings)
        dialog = std::make_unique<SettingsDialog>(nullptr, &cfg);
    else
        dialog = std::make_unique<LoginDialog>();
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog.get(), WAIT_MS));
    // sway manages the dialog like any window and gives it the keyboard; the popup stays outside.
    QTRY_COMPARE_WITH_TIMEOUT(sway_windows().focused, dialog->windowTitle(), WAIT_MS);
    QCOMPARE(sway_windows().titles, QStringList{dialog->windowTitle()});
    QTRY_VERIFY_WITH_TIMEOUT(dialog->isActiveWindow(), WAIT_MS);
}

int main(int argc, char** argv) {
    // The program's own application object, with what the program sets up around it.
    const std::unique_ptr<QApplication> app = make_program_application(argc, argv);
    TstWaylandPopup test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_wayland_popup.moc"
