/*
 * Checks the desktop input and the real paste against windows of another program, judging by the
 * text that arrives in them. A case typically starts a window through the rig, waits until it
 * holds the keyboard focus, pastes, and polls the window's text, because the other program takes
 * it in on its own time. Cases that need to know or move the focus are skipped where
 * desktop_tells_windows() is false, and the last case runs only there.
 */
#include "desktop_input_contract.h"

#include "errors.h"
#include "input_controller.h"
#include "test_waits.h"

#include <QLineEdit>
#include <QtTest>

using namespace std::chrono_literals;

// An empty string means success, so callers compare with QString() and a failure prints its
// message. Exceptions other than UserError pass through.
QString TstDesktopInputContract::paste(const QString& text) {
    try {
        input_controller::type_at_cursor(text);
        return {};
    } catch (const UserError& e) {
        return user_message(e);
    }
}

void TstDesktopInputContract::image_on_clipboard_leaves_empty_text() {
    QVERIFY(copy_image());
    const auto target = start_paste_window({});
    QVERIFY(target->wait_ready());
    // Guards the starting state: an image has to read as empty text here, or the paste below would
    // test something else.
    QCOMPARE(platform_desktop_input().clipboard_text(), QString());

    QCOMPARE(paste(QStringLiteral("그림 다음 글")), QString());

    QTRY_COMPARE_WITH_TIMEOUT(target->text(), QStringLiteral("그림 다음 글"), WAIT_MS);
    check_clipboard_emptied();
}

void TstDesktopInputContract::focus_goes_back_to_remembered_window_data() {
    QTest::addColumn<bool>("own_window");
    QTest::newRow("one of the program's own windows took the focus") << true;
    QTest::newRow("another program's window took the focus") << false;
}

void TstDesktopInputContract::focus_goes_back_to_remembered_window() {
    QFETCH(bool, own_window);
    if (!desktop_tells_windows())
        QSKIP("the desktop tells no program which window has the focus");
    DesktopInput& desktop = platform_desktop_input();
    QVERIFY(copy_text(QStringLiteral("PREV")));
    const auto target = start_paste_window({"remembered target"});
    const WindowHandle target_window = target->wait_ready();
    QVERIFY(target_window);
    QTRY_COMPARE_WITH_TIMEOUT(desktop.focused_window(), target_window, WAIT_MS);
    // Taken only after the poll above has seen the target focused, so it cannot be a window that
    // held the focus earlier.
    const WindowHandle remembered = desktop.focused_window();

    QLineEdit own;
    std::unique_ptr<PasteWindow> other;
    if (own_window) {
        // As a popup that accepts focus would.
        own.setWindowTitle("own window");
        own.show();
        own.activateWindow();
        QTRY_COMPARE_WITH_TIMEOUT(desktop.focused_window(), static_cast<WindowHandle>(own.winId()), WAIT_MS);
        // Being the focused window is not enough: keys must really go there, or the restore below
        // would have nothing to take back.
        QVERIFY(wait_for_key_focus(static_cast<WindowHandle>(own.winId())));
    } else {
        other = start_paste_window({"other program"});
        const WindowHandle other_window = other->wait_ready();
        QVERIFY(other_window);
        QTRY_COMPARE_WITH_TIMEOUT(desktop.focused_window(), other_window, WAIT_MS);
    }

    QVERIFY(desktop.restore_focus(remembered, 5s));
    // Compared once, without polling: when restore_focus() returns true, the focus must already be
    // back.
    QCOMPARE(desktop.focused_window(), remembered);
    QCOMPARE(paste(QStringLiteral("포커스를 돌려받은 창")), QString());

    QTRY_COMPARE_WITH_TIMEOUT(target->text(), QStringLiteral("포커스를 돌려받은 창"), WAIT_MS);
    // Without own_window this field was never shown, so the check matters only in the first row.
    // For the other program, changes() also catches text that came and went.
    QCOMPARE(own.text(), QString());
    if (other)
        QCOMPARE(other->changes(), 0);
}

void TstDesktopInputContract::focus_on_vanished_window_is_refused() {
    DesktopInput& desktop = platform_desktop_input();
    // Declared outside the block so that the handle outlives its window, which is destroyed at the
    // closing brace.
    WindowHandle gone;
    {
        const auto target = start_paste_window({});
        gone = target->wait_ready();
        QVERIFY(gone);
    }
    // The desktop may notice the closing late. Without this wait the refusals below could be tried
    // on a window that still exists.
    QVERIFY(wait_window_gone(gone));
    QVERIFY(!desktop.restore_focus(gone, 1s));
    QVERIFY(!desktop.restore_focus(0, 1s));
    QVERIFY(!desktop.window_geometry(gone));
    QVERIFY(!desktop.window_geometry(0));
}

// The rectangle holds the window's content and, at most, its frame.
void TstDesktopInputContract::window_geometry_is_where_the_window_stands() {
    if (!desktop_tells_windows())
        QSKIP("the desktop tells no program where windows stand");
    QLineEdit own;
    own.setWindowTitle("placed window");
    // If the desktop adds no frame, the accepted rectangle lies between 300x120 at 200,150 and,
    // with 8 pixels of slack on each side, 316x136 at 192,142.
    own.setGeometry(200, 150, 300, 120);
    own.show();
    QVERIFY(QTest::qWaitForWindowExposed(&own, WAIT_MS));
    std::optional<QRect> rect;
    // The assignment inside the condition keeps the last rectangle read for the check below, and
    // && stops an empty result from being dereferenced.
    QTRY_VERIFY_WITH_TIMEOUT((rect = platform_desktop_input().window_geometry(own.winId())) &&
                                 rect->contains(own.geometry()),
                             WAIT_MS);
    // A frame's invisible resize borders may stick out a little.
    QVERIFY2(own.frameGeometry().adjusted(-8, -8, 8, 8).contains(*rect),
             qPrintable(QStringLiteral("%1,%2 %3x%4")
                            .arg(rect->x())
                            .arg(rect->y())
                            .arg(rect->width())
                            .arg(rect->height())));
}

// Where the desktop keeps the focus and the windows' places to itself, the program hears "none" rather
// than a guess, and the paste still goes to the window that has the focus.
void TstDesktopInputContract::undisclosed_focus_and_places_are_not_guessed() {
    if (desktop_tells_windows())
        QSKIP("the desktop tells which window has the focus");
    DesktopInput& desktop = platform_desktop_input();
    QVERIFY(copy_text(QStringLiteral("PREV")));
    const auto target = start_paste_window({});
    const WindowHandle window = target->wait_ready();
    QVERIFY(window);

    QCOMPARE(desktop.focused_window(), WindowHandle(0));
    QVERIFY(!desktop.window_geometry(window));
    QVERIFY(!desktop.restore_focus(window, 1s));
    // The refused restore must not stop the paste, which relies on the target still having the
    // focus.
    QCOMPARE(paste(QStringLiteral("포커스를 가진 창")), QString());

    QTRY_COMPARE_WITH_TIMEOUT(target->text(), QStringLiteral("포커스를 가진 창"), WAIT_MS);
}
