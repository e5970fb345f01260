/*
 * Tests the history window at two levels. The first cases build a HistoryWindow directly on a
 * HistoryManager and check its rows, search, copy, delete and the signals it emits for kept
 * recordings. The later ones run a whole VoiceTypingApp and open the window through its tray
 * entry, so that a chosen row has to travel from the window through the application to a paste
 * target or the clipboard. In those, the window to paste into must have the focus before the
 * history window opens.
 */
#include "app_paths.h"
#include "app_rig.h"
#include "desktop_probe.h"
#include "history_manager.h"
#include "history_window.h"
#include "modal_closer.h"
#include "paste_target_client.h"
#include "platform/x11/x11_desktop_input.h"
#include "test_env.h"
#include "test_http_server.h"
#include "test_waits.h"
#include "test_wav.h"
#include "ui_driver.h"

#include <QAction>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

namespace {

// The waving hand carries a skin tone and the flag is a pair of code points, so cutting or
// converting the text carelessly changes its bytes. The line break shows whether the stored text
// or its one-line row form was used.
const QString MULTILINE = QStringLiteral("안녕하세요 👋🏽 받아쓰기\n둘째 줄 🇰🇷 끝");

// The first line of each shown row, top to bottom.
QStringList shown_rows(const HistoryWindow& window) {
    QStringList rows;
    for (int i = 0; i < window.list->count(); ++i) {
        // Rows filtered out by a search stay in the list as hidden items, so count() alone would
        // include them.
        if (!window.list->item(i)->isHidden())
            rows << window.list->item(i)->text().section(QLatin1Char('\n'), 0, 0);
    }
    return rows;
}

// The texts of history.json, oldest first.
QStringList file_texts(const TestEnv& env) {
    QStringList texts;
    const std::optional<Json> parsed = json_util::parse(env.read("history.json"));
    if (parsed && parsed->is_array()) {
        for (const Json& record : *parsed)
            texts << json_util::string_field(record, "text").value_or(QString());
    }
    return texts;
}

// The CLIPBOARD as another program reads it. The event loop runs meanwhile: the owner may be this
// process, which answers from it.
QByteArray clipboard_bytes() {
    QProcess xclip;
    xclip.start("xclip", {"-selection", "clipboard", "-o"});
    QElapsedTimer waited;
    waited.start();
    // Polling with qWait keeps this process's event loop running. A blocking wait would leave
    // xclip without an answer when the application itself owns the clipboard.
    while (xclip.state() != QProcess::NotRunning && waited.elapsed() < WAIT_MS)
        QTest::qWait(10);
    // The marker differs from the texts expected here, so a timeout or an empty clipboard fails
    // the comparison instead of passing as empty text.
    if (xclip.state() != QProcess::NotRunning || xclip.exitCode() != 0)
        return "<xclip failed>";
    return xclip.readAllStandardOutput();
}

// Finds the entry by its visible label, and returns null when the menu has none.
QAction* history_entry(VoiceTypingApp& app) {
    for (QAction* action : AppProbe(app).tray()->contextMenu()->actions()) {
        if (action->text() == QStringLiteral("📜  히스토리"))
            return action;
    }
    return nullptr;
}

// Hidden top-level widgets are listed too, so a second window would be found even if it was never
// shown.
QList<HistoryWindow*> history_windows() {
    QList<HistoryWindow*> windows;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* window = qobject_cast<HistoryWindow*>(widget))
            windows << window;
    }
    return windows;
}

} // namespace

class TstHistoryWindow : public QObject {
    Q_OBJECT

    // No login is stored in the controller tests: the start-up login dialog is dismissed as it opens.
    ModalDialogCloser closer_;

private slots:
    void rows_newest_first_and_search_filters_data();
    void rows_newest_first_and_search_filters();
    void copy_puts_the_exact_text_on_the_clipboard_data();
    void copy_puts_the_exact_text_on_the_clipboard();
    void delete_rewrites_the_file();
    void kept_recordings_are_sent_again();
    void tray_entry_opens_one_window_and_raises_it();
    void paste_again_lands_in_the_window_typed_in();
    void paste_again_without_a_known_window_leaves_the_text_on_the_clipboard();
    void kept_recording_sent_again_from_the_window_is_pasted();
};

void TstHistoryWindow::rows_newest_first_and_search_filters_data() {
    QTest::addColumn<QStringList>("texts"); // added oldest first
    QTest::addColumn<QString>("search");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QString>("status");

    const QStringList texts = {"first words", "둘째 기록입니다", "Third line\nwith a break"};
    // In a row the line break of the stored text is shown as " ↵ ", which keeps the text on the
    // first line of the item.
    const QString third = QStringLiteral("Third line ↵ with a break");
    QTest::newRow("no search: newest first")
        << texts << "" << QStringList{third, "둘째 기록입니다", "first words"} << "";
    QTest::newRow("Hangul part") << texts << "기록" << QStringList{"둘째 기록입니다"} << "";
    QTest::newRow("other case") << texts << "THIRD" << QStringList{third} << "";
    // The letter occurs in "first words" and in "Third line"; the matches stay newest first.
    QTest::newRow("found in two") << texts << "r" << QStringList{third, "first words"} << "";
    QTest::newRow("nothing found") << texts << "없는 말" << QStringList{} << "검색 결과가 없습니다.";
    QTest::newRow("empty history") << QStringList{} << "" << QStringList{} << "저장된 기록이 없습니다.";
}

void TstHistoryWindow::rows_newest_first_and_search_filters() {
    QFETCH(QStringList, texts);
    QFETCH(QString, search);
    QFETCH(QStringList, rows);
    QFETCH(QString, status);
    TestEnv env;
    HistoryManager history;
    // The records are added before the window exists. No reload follows, so the constructor itself
    // has to fill the list.
    for (const QString& text : texts)
        history.add(text, "auto", "none");
    HistoryWindow window(history);
    type_text(window.ed_search, search);

    QCOMPARE(shown_rows(window), rows);
    QCOMPARE(window.lbl_status->text(), status);
    // The selection stays on a shown row: what Enter, Delete and Ctrl+C act on is always in sight.
    const QListWidgetItem* current = window.list->currentItem();
    // value(0) gives an empty string when no rows are expected, which matches the empty string
    // used for a missing or hidden current item.
    QCOMPARE(current && !current->isHidden() ? current->text().section('\n', 0, 0) : QString(),
             rows.value(0));
    QCOMPARE(window.btn_paste->isEnabled(), !rows.isEmpty());
}

void TstHistoryWindow::copy_puts_the_exact_text_on_the_clipboard_data() {
    QTest::addColumn<bool>("by_key");
    QTest::newRow("Ctrl+C in the search field") << true;
    QTest::newRow("copy button") << false;
}

void TstHistoryWindow::copy_puts_the_exact_text_on_the_clipboard() {
    QFETCH(bool, by_key);
    TestEnv env;
    HistoryManager history;
    history.add(MULTILINE, "auto", "none");
    history.add("newest", "auto", "none");
    HistoryWindow window(history);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, WAIT_MS));
    // "newest" is at row 0, so one step down selects the multi-line text at row 1.
    QTest::keyClick(window.ed_search, Qt::Key_Down); // the list moves while the search field keeps the keys
    QCOMPARE(window.list->currentRow(), 1);
    if (by_key)
        QTest::keyClick(window.ed_search, Qt::Key_C, Qt::ControlModifier);
    else
        click(window.btn_copy);
    // The clipboard must hold the stored text with its real line break, not the text of the row.
    QCOMPARE(clipboard_bytes(), MULTILINE.toUtf8());
    QCOMPARE(window.ed_search->text(), QString());
}

void TstHistoryWindow::delete_rewrites_the_file() {
    TestEnv env;
    HistoryManager history;
    for (const char* text : {"t1", "t2", "t3"})
        history.add(text, "auto", "none");
    HistoryWindow window(history);
    // The rows are t3, t2, t1, so row 1 is the middle record. Deleting it checks that the row is
    // matched to the right record in a file of opposite order.
    window.list->setCurrentRow(1); // t2
    QTest::keyClick(window.list, Qt::Key_Delete);

    QCOMPARE(file_texts(env), (QStringList{"t1", "t3"}));
    QCOMPARE(shown_rows(window), (QStringList{"t3", "t1"}));
    // The selection stays at the same position: t1 moved up into row 1 when t2 went.
    QCOMPARE(window.list->currentItem()->text().section('\n', 0, 0), QStringLiteral("t1"));
    QCOMPARE(HistoryManager().size(), 2); // what a restart reads
}

void TstHistoryWindow::kept_recordings_are_sent_again() {
    TestEnv env;
    HistoryManager history;
    history.add("pasted", "auto", "none");
    HistoryWindow window(history);
    // The entry is filled in by hand, with no recording behind it. The window only needs these
    // fields to show a row and to name the recording in its signals.
    KeptRecordings::Entry kept;
    kept.id = "rec-1";
    kept.recorded_at = QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7));
    kept.seconds = 12.5;
    kept.reason = "서버 응답 시간 초과";
    window.reload({kept});
    QSignalSpy resend(&window, &HistoryWindow::resend_requested);
    QSignalSpy remove(&window, &HistoryWindow::remove_kept_requested);
    QSignalSpy paste(&window, &HistoryWindow::paste_requested);

    // Kept recordings come before the texts. The first line shows the length, the second the time
    // and the reason for the failure.
    QCOMPARE(window.list->item(0)->text(),
             QStringLiteral("⚠️ 인식하지 못한 녹음 (12.5초)\n2026-03-04 "
                            "05:06:07  ·  서버 응답 시간 초과"));
    window.start_over();
    QCOMPARE(window.list->currentRow(), 0);
    QVERIFY(window.btn_resend->isEnabled());
    QVERIFY(!window.btn_paste->isEnabled());
    // Return on a recording asks for it to be sent again and does not paste, and Delete asks for
    // its removal. The window only emits the requests with the recording's id; carrying them out
    // is left to whoever is connected.
    QTest::keyClick(window.ed_search, Qt::Key_Return);
    QTest::keyClick(window.list, Qt::Key_Delete);
    QCOMPARE(resend.size(), 1);
    QCOMPARE(resend.at(0).at(0).toString(), QStringLiteral("rec-1"));
    QCOMPARE(remove.size(), 1);
    QCOMPARE(paste.size(), 0);
    QCOMPARE(history.size(), 1); // a recording's delete leaves the texts alone
}

void TstHistoryWindow::tray_entry_opens_one_window_and_raises_it() {
    AppRig rig(Json::object());
    rig.probe().history().add("pasted", "auto", "none");
    DesktopProbe desktop;
    QAction* entry = history_entry(*rig.app);
    QVERIFY(entry);

    entry->trigger();
    HistoryWindow* window = rig.probe().history_window();
    QVERIFY(window);
    QVERIFY(QTest::qWaitForWindowActive(window, WAIT_MS));
    // Qt's own view of the active window is checked first, then the focus as the desktop reports
    // it, which may follow a little later.
    QTRY_COMPARE_WITH_TIMEOUT(desktop.focused_window(), quint64(window->winId()), WAIT_MS);
    QCOMPARE(shown_rows(*window), QStringList{"pasted"});

    // Another application takes the focus; the second opening brings the same window back to the front.
    {
        PasteTarget other;
        QVERIFY(other.wait_ready() != 0);
        QTRY_VERIFY_WITH_TIMEOUT(!window->isActiveWindow(), WAIT_MS);
        // Added while the window is already open, so the second trigger must refresh the rows as
        // well as raise the window.
        rig.probe().history().add("newer", "auto", "none");
        entry->trigger();
        QCOMPARE(history_windows(), QList<HistoryWindow*>{window});
        QTRY_COMPARE_WITH_TIMEOUT(desktop.focused_window(), quint64(window->winId()), WAIT_MS);
        QCOMPARE(shown_rows(*window), (QStringList{"newer", "pasted"}));
    }

    QTest::keyClick(window->ed_search, Qt::Key_Escape);
    QVERIFY(!window->isVisible());
    entry->trigger();
    // Escape only hides the window; the next opening shows the same object again.
    QCOMPARE(rig.probe().history_window(), window);
    QVERIFY(QTest::qWaitForWindowExposed(window, WAIT_MS));
}

void TstHistoryWindow::paste_again_lands_in_the_window_typed_in() {
    TestEnv env;
    // One record is loaded from the file and two are added below, which makes the three counted at
    // the end. The rows are then newest, the multi-line text, older.
    env.write("history.json", R"([{"ts": "2026-01-01 00:00:00", "text": "older", "engine": "auto"}])");
    FakeHotkeyHook hotkeys;
    X11DesktopInput x11;
    VoiceTypingApp app(test_argc(), test_argv(), AppServices{&hotkeys, &x11});
    AppProbe look(app);
    look.history().add(MULTILINE, "auto", "none");
    look.history().add("newest", "auto", "none");
    // The target has to be ready before the tray entry is triggered, because the paste must go
    // back to the window that was in use when the history opened.
    PasteTarget target;
    QVERIFY(target.wait_ready() != 0);

    history_entry(app)->trigger();
    HistoryWindow* window = look.history_window();
    QVERIFY(QTest::qWaitForWindowActive(window, WAIT_MS));
    // Only the multi-line text contains this part, so the search moves the selection off "newest"
    // and Return pastes the match.
    type_text(window->ed_search, QStringLiteral("받아"));
    QTest::keyClick(window->ed_search, Qt::Key_Return);

    QVERIFY(!window->isVisible());
    QTRY_COMPARE_WITH_TIMEOUT(target.text(), MULTILINE, WAIT_MS);
    // The text must arrive as a single change, so pasting twice or in pieces would be noticed.
    QCOMPARE(target.changes(), 1);
    QCOMPARE(look.history().size(), 3); // pasting again adds no record
}

void TstHistoryWindow::paste_again_without_a_known_window_leaves_the_text_on_the_clipboard() {
    AppRig rig(Json::object()); // its desktop has no focused window to return to
    rig.probe().history().add(MULTILINE, "auto", "none");
    history_entry(*rig.app)->trigger();
    HistoryWindow* window = rig.probe().history_window();
    QTest::keyClick(window->list, Qt::Key_Return);

    QVERIFY(!window->isVisible());
    // With no window to return to, no paste keys are sent. The user gets one failure notice, and
    // the text waits on the clipboard to be pasted by hand.
    QCOMPARE(rig.desktop.log.count(QStringLiteral("chord")), 0);
    QCOMPARE(rig.notes_titled(QStringLiteral("붙여넣기 실패")).size(), 1);
    QCOMPARE(clipboard_bytes(), MULTILINE.toUtf8());
}

void TstHistoryWindow::kept_recording_sent_again_from_the_window_is_pasted() {
    TestHttpServer service;
    // The replies are set before the application starts, so they are in place for a request made
    // at any point after that.
    service.set_reply("GET", "/api/auth/me", TestHttpServer::Reply(200, R"({"name": "kim"})"));
    service.set_reply("POST", "/api/transcribe",
                      TestHttpServer::Reply(200, R"({"original_text": "said before"})"));
    AppRig rig({{"server_url", service.url().toStdString()}, {"token", "tok-1"}, {"user_name", "kim"}});
    // The recording is on disk before the window opens, so the tray entry finds it and offers it
    // as the first row. Its samples can all be zero because the recognised text comes from the
    // prepared reply.
    KeptRecordings(app_paths::kept_recordings_dir())
        .keep(wav_from_pcm(QByteArray(32000, '\0')), 1.0, QStringLiteral("서버 응답 시간 초과"));

    // An arbitrary handle is enough, because the rig's desktop only has to report it as focused
    // and accept it back.
    const WindowHandle typed_in = 4242;
    rig.desktop.restore_focus(typed_in, {});
    history_entry(*rig.app)->trigger();
    HistoryWindow* window = rig.probe().history_window();
    QVERIFY(window->list->item(0)->text().startsWith(QStringLiteral("⚠️ 인식하지 못한 녹음")));
    // The window hides as it sends; the desktop has not moved the focus away from it yet.
    rig.desktop.restore_focus(window->winId(), {});
    QTest::keyClick(window->ed_search, Qt::Key_Return);

    QTRY_COMPARE_WITH_TIMEOUT(rig.desktop.target_text, QStringLiteral("said before"), WAIT_MS);
    // The paste went to the window noted at opening, not to the history window, which still had
    // the focus when Return was pressed.
    QCOMPARE(rig.desktop.focused_window(), typed_in);
    // The window follows: the text is in the history and the recording is no longer offered.
    QTRY_COMPARE_WITH_TIMEOUT(shown_rows(*window), QStringList{"said before"}, WAIT_MS);
    // A new KeptRecordings reads the directory again, so this shows that the recording is gone
    // from disk and not just from the list.
    QCOMPARE(KeptRecordings(app_paths::kept_recordings_dir()).entries().size(), 0);
}

// Widgets are created here, so this main sets up a full GUI application, unlike the history
// manager tests.
QTEST_MAIN(TstHistoryWindow)
#include "tst_history_window.moc"
