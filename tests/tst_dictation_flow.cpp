/*
 * Drives the dictation controller through whole dictations and checks what the user would notice:
 * popup, tray icon, notifications, pasted text, history and saved settings. A start opens the
 * popup and records from a virtual microphone, a confirm posts the audio to /api/transcribe, and
 * the answer is pasted, or shown for review if a newer popup is open. Most tests build a fresh
 * Rig, which scripts the service's answers and lets the start-up login check finish before icon
 * changes are recorded. The microphone is shared by all the tests, so one that silences or removes
 * it has to bring it back. Checks that something did not happen wait a moment first, because
 * requests and answers pass through the event loop.
 */
#include "app_paths.h"
#include "app_rig.h"
#include "config.h"
#include "fake_mic.h"
#include "kept_recordings.h"
#include "level_meter.h"
#include "modal_closer.h"
#include "server_process.h"
#include "stt_client.h"
#include "test_http_server.h"
#include "test_waits.h"
#include "test_wav.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTextEdit>
#include <QtTest>
#include <cmath>
#include <memory>
#include <unistd.h>

namespace {

// Compared with the popup's label character for character; in append mode the label holds this
// text plus a suffix.
const QString RECORDING = QStringLiteral("⏺ 녹음 중... 말씀하세요");
const QString TRANSCRIBING = QStringLiteral("⏳ 서버 인식 중...");

// What the microphone hears while the user speaks: for ten minutes, 150 ms of a 440 Hz tone at a speaking
// level (about -20 dB of full scale) and 150 ms of silence in turn, so that any recording of half a second
// or more holds both sound and quiet.
QByteArray voice_wav() {
    return wav_from_pcm(voice_like_pcm(10 * 60));
}

// Serialises the fields as the body of a scripted reply. Tests that need a body exactly as
// written, such as one with a null in it, pass raw JSON to set_reply instead.
QByteArray result_body(const Json& fields) {
    return QByteArray::fromStdString(fields.dump());
}

// The scripted speech service comes first: the settings name its address.
struct ServiceHolder {
    // Held in a base class, not in a member of Rig: bases are constructed before members and in
    // the order listed, so server.url() can be read while Rig is still preparing the settings for
    // AppRig. Destruction runs the other way round, so the controller goes before the service it
    // talks to.
    TestHttpServer server;
};

// Builds the settings of a logged-in user whose service is the scripted one.
Json settings_for(const TestHttpServer& server, const Json& overrides) {
    Json settings = {{"server_url", server.url().toStdString()},
                     {"token", "tok-1"},
                     {"user_name", "kim"},
                     {"user_email", "kim@example.com"},
                     {"language", "en"}};
    // An override replaces the default of the same key and leaves the rest: {"token": ""} gives a
    // user without a login who still has the name, the address and the language. Keys without a
    // default, such as timeout_sec, are added.
    settings.update(overrides);
    return settings;
}

// A controller with a scripted speech service and fakes for the hotkey hook and the paste target;
// recording runs for real through PortAudio.
struct Rig : ServiceHolder, AppRig {
    // Records each tray icon change from the end of the constructor on. Tests compare the whole
    // list, so a change recorded during start-up would shift every expected sequence.
    std::unique_ptr<QSignalSpy> icons;

    // The default answer carries a text and usage counts, so a test that does not care about the
    // answer can expect "hello" to be pasted.
    explicit Rig(const Json& overrides = Json::object(),
                 const Json& result = {{"original_text", "hello"},
                                       {"engine_used", "pocketsphinx"},
                                       {"processing_ms", 12},
                                       {"used_count", 5},
                                       {"monthly_limit", 30}})
        : AppRig(settings_for(server, overrides)) {
        // The start-up check applies this record: it carries the counts of the settings above. It
        // runs 500 ms after start, so the reply is in place in time.
        Json me = {{"name", "kim"}, {"email", "kim@example.com"}, {"monthly_limit", 30}};
        // Without this copy the start-up check would overwrite the counts a test asked for. With
        // monthly_limit 77 in the overrides the record says 77 too; left at 30, it would replace
        // the 77 before the first dictation.
        for (const char* key : {"monthly_limit", "used_count"})
            if (overrides.contains(key))
                me[key] = overrides[key];
        server.set_reply("GET", "/api/auth/me", TestHttpServer::Reply(200, result_body(me)));
        set_result(result);
        // With an empty token there is no stored login to check, so waiting for its result would
        // only run into the timeout.
        if (!config::get_string(probe().cfg(), "token").isEmpty())
            wait_for_start_up_check();
        // Created after the wait, so the list starts empty for the test.
        icons = std::make_unique<QSignalSpy>(probe().bridge(), &Bridge::set_tray_icon);
    }

    // The stored login is checked 500 ms after start and the record saved: let that pass first.
    void wait_for_start_up_check() {
        // The settings start with the plain token "tok-1"; the prefix shows up in the file once
        // the controller has saved them with the token protected, which makes it a sign that the
        // check is over. The macro keeps the event loop running while it waits, and on a timeout
        // it returns from this helper only.
        QTRY_VERIFY_WITH_TIMEOUT(env.read("settings.json").contains("ondel:sbox1:"), WAIT_MS);
    }

    // Sets the answer for the transcriptions that follow. Calling it again between two dictations
    // gives the second one a different answer.
    void set_result(const Json& result, int status = 200) {
        server.set_reply("POST", "/api/transcribe", TestHttpServer::Reply(status, result_body(result)));
    }

    // The names sent to the tray so far, oldest first. The list is not cleared between dictations
    // of one rig, so a second dictation adds to the first one's entries.
    QStringList icon_states() const {
        QStringList states;
        for (const auto& args : *icons)
            states << args.at(0).toString();
        return states;
    }

    // Notifications with this title, as "text|kind".
    QStringList notes_titled(const QString& title) const { return AppRig::notes_titled(title, true); }

    // Counts the transcription requests that reached the service, whatever it answered. The
    // start-up check's request has another path and is left out.
    size_t transcriptions() const {
        size_t n = 0;
        for (const auto& r : server.requests())
            n += r.path == "/api/transcribe";
        return n;
    }

    // Starts as the hotkey or menu would, but by a direct call, and reads the state straight after
    // it without waiting. False means that the popup is missing or hidden, or that no audio is
    // being recorded; tests of a failing microphone therefore call _start themselves.
    bool start_recording(bool append = false) {
        app->_start(append);
        return probe().popup() && probe().popup()->isVisible() && probe().is_recording();
    }

    // The user speaks before confirming: a recording that holds no speech is not sent.
    void confirm() {
        // 0.8 s covers two full rounds of the 300 ms tone and pause, so speech is found wherever
        // in the sound the recording began. A popup without a recording, as after a microphone
        // failure, is clicked at once, since its recorded time would not grow. If the wait times
        // out, the macro returns before the click.
        if (probe().is_recording())
            QTRY_VERIFY_WITH_TIMEOUT(probe().recorded_seconds() >= 0.8, WAIT_MS);
        QTest::mouseClick(probe().popup()->btn_confirm, Qt::LeftButton);
    }
    // Clicks the real button, so the popup's own wiring to the controller is covered as well.
    void cancel() { QTest::mouseClick(probe().popup()->btn_cancel, Qt::LeftButton); }
};

// Gives the enum value as text, to be appended after "|" in the form notes_titled returns: a
// warning has the value 2, so its entry ends in "|2".
QString kind(QSystemTrayIcon::MessageIcon icon) {
    return QString::number(static_cast<int>(icon));
}

// The recordings the controller keeps, as the history window reads them.
KeptRecordings kept_store() {
    // Makes a new object for each check, so nothing an earlier one may hold is reused. The folder
    // comes from app_paths, the place the controller of the current rig uses as well.
    return KeptRecordings(app_paths::kept_recordings_dir());
}

// The audio of every transcription request the scripted service got, in order.
QList<QByteArray> uploads(const TestHttpServer& server) {
    // Takes just the "audio" part of each request and leaves out form fields such as the language.
    // The bytes are whole WAV files, so two lists can be compared directly.
    QList<QByteArray> out;
    for (const auto& r : server.requests()) {
        for (const auto& part : r.parts)
            if (r.path == "/api/transcribe" && part.name == "audio")
                out << part.data;
    }
    return out;
}

} // namespace

// Qt Test runs the private slots in the order they are declared, with initTestCase first, and
// calls a slot once for each row of the slot of the same name ending in _data. The members live
// across all the tests, while each test builds its own rig.
class TstDictationFlow : public QObject {
    Q_OBJECT

    FakeMic mic_;
    ModalDialogCloser closer_;

    // The microphone hears the user again when the test that silenced it ends, whatever its outcome.
    struct Silence {
        // Refers to the fixture's microphone, which outlives the test. Declared before the rig in
        // a test, this object is destroyed after it, so the sound comes back when no controller is
        // recording any more.
        FakeMic& mic;
        explicit Silence(FakeMic& m) : mic(m) { mic.stop_playing(); }
        // A failure here is only logged, so the outcome of the test that is ending stays what its
        // own checks made it.
        ~Silence() {
            QString error;
            if (!mic.play_in_background(voice_wav(), &error))
                qWarning("the microphone does not play again: %s", qPrintable(error));
        }
    };

private slots:
    void initTestCase();
    void start_without_token_only_warns();
    void second_start_changes_nothing();
    void popup_tells_the_mode_and_stands_at_the_bottom_data();
    void popup_tells_the_mode_and_stands_at_the_bottom();
    void append_continues_the_previous_dictation_data();
    void append_continues_the_previous_dictation();
    void cancel_sends_nothing();
    void popup_closed_by_the_window_system_is_a_cancel();
    void confirm_records_transcribes_pastes_and_stores();
    void recording_without_speech_is_not_sent();
    void level_meter_follows_the_microphone();
    void result_fields_data();
    void result_fields();
    void preview_of_the_pasted_text_data();
    void preview_of_the_pasted_text();
    void result_during_a_newer_recording_is_shown_for_review_data();
    void result_during_a_newer_recording_is_shown_for_review();
    void confirming_a_review_without_recording_delivers_the_box();
    void pending_transcription_shows_in_the_tray();
    void errors_reach_the_user_data();
    void errors_reach_the_user();
    void error_during_a_newer_recording_keeps_it_running();
    void microphone_failure_returns_to_idle();
    void paste_failure_keeps_the_text_in_the_history();
    void window_that_would_drop_the_keys_gets_the_text_on_the_clipboard();
    void failed_settings_save_is_reported_and_the_text_still_lands();
    void hotkeys_start_dictations();
    void rejected_chord_prints_one_console_line_and_leaves_the_other();
    void slow_service_is_waited_for_as_long_as_the_recording_needs();
    void failed_recording_is_kept_data();
    void failed_recording_is_kept();
    void kept_recording_sent_again_is_pasted_and_removed();
    void recording_shows_its_time_and_stops_at_the_plan_limit();
};

// The device has to exist before sound can be played into it. If either step fails, Qt Test runs
// none of the test functions, so they do not all fail one by one for the same reason.
void TstDictationFlow::initTestCase() {
    QString error;
    QVERIFY2(mic_.feed_pulse(&error), qPrintable(error));
    QVERIFY2(mic_.play_in_background(voice_wav(), &error), qPrintable(error));
}

void TstDictationFlow::start_without_token_only_warns() {
    // The empty token replaces the default one, so the constructor does not wait for a login
    // check.
    Rig rig(Json{{"token", ""}});
    rig.app->_start(false);
    QCOMPARE(rig.notes_titled("로그인 필요"),
             QStringList{"트레이 메뉴 > 설정에서 로그인해주세요.|" + kind(QSystemTrayIcon::Warning)});
    // The refused start has not even created a popup, and the icon list below shows that the tray
    // was not touched.
    QVERIFY(!rig.probe().popup());
    QVERIFY(!rig.probe().is_recording());
    QVERIFY(rig.icon_states().isEmpty());

    // The same answer while a recording runs: the token was cleared meanwhile.
    rig.probe().cfg()["token"] = "tok-1";
    // The token is put into the live configuration, and the next start uses it without any further
    // call: the login is looked up at each start.
    QVERIFY(rig.start_recording());
    rig.probe().cfg()["token"] = "";
    rig.app->_start(true);
    // Notifications add up over the life of the rig: one from the first start, one from this one.
    // The running recording is left alone.
    QCOMPARE(rig.notes_titled("로그인 필요").size(), 2);
    QVERIFY(rig.probe().is_recording());
    rig.cancel();
}

// A start during a recording is ignored in both modes. It must not replace the popup, restart the
// recording or switch the mode.
void TstDictationFlow::second_start_changes_nothing() {
    Rig rig;
    QVERIFY(rig.start_recording());
    ConfirmPopup* first = rig.probe().popup();
    rig.app->_start(false);
    rig.app->_start(true);
    // The same pointer means the same popup object, not a new one with equal contents. A single
    // "rec" shows that the icon was not set again.
    QCOMPARE(rig.probe().popup(), first);
    QCOMPARE(rig.icon_states(), QStringList{"rec"});
    // The append start just before would have added its suffix to the label if it had changed the
    // mode.
    QCOMPARE(first->lbl_status->text(), RECORDING);
    QVERIFY(rig.notes_titled("로그인 필요").isEmpty());
    rig.cancel();
}

// The two modes differ in the suffix of the status line; the place on the screen has to be the
// same for both.
void TstDictationFlow::popup_tells_the_mode_and_stands_at_the_bottom_data() {
    QTest::addColumn<bool>("append");
    QTest::addColumn<QString>("status");
    QTest::newRow("new input") << false << RECORDING;
    QTest::newRow("append") << true << RECORDING + QStringLiteral(" | ➕ 앞 입력에 이어 붙임");
}

// The popup stands clear of the middle of the screen, where a maximised window's text is written.
void TstDictationFlow::popup_tells_the_mode_and_stands_at_the_bottom() {
    QFETCH(bool, append);
    QFETCH(QString, status);
    Rig rig;
    QVERIFY(rig.start_recording(append));
    ConfirmPopup* popup = rig.probe().popup();
    QCOMPARE(popup->lbl_status->text(), status);
    QCOMPARE(rig.probe().append_mode(), append);
    QCOMPARE(rig.icon_states(), QStringList{"rec"});
    // The available area leaves out task bars and panels, so the popup is not expected to cover
    // them.
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    QCOMPARE(popup->geometry().center().x(), area.center().x());
    // QRect::bottom() is the last row inside the rectangle, and both sides use it, so no
    // correction by one is needed. In an area of 1080 rows starting at 0 the bottom is 1079, and
    // the popup has to end at 1079 minus the margin.
    QCOMPARE(popup->geometry().bottom(), area.bottom() - POPUP_BOTTOM_MARGIN);
    QVERIFY(!popup->geometry().contains(area.center()));
    rig.cancel();
}

// "pasted" is all the text in the target after both dictations, since the fake target collects
// what is pasted into it. That is why a new input after "five" reads "fivewe": the controller adds
// nothing, and the two pieces touch.
void TstDictationFlow::append_continues_the_previous_dictation_data() {
    QTest::addColumn<QString>("first"); // empty: no dictation before
    QTest::addColumn<bool>("append");
    QTest::addColumn<QString>("pasted");
    QTest::newRow("append: joined by a space") << "five" << true << "five we";
    QTest::newRow("new input: as it comes") << "five" << false << "fivewe";
    QTest::newRow("append after a line break") << "five\n" << true << "five\nwe";
    QTest::newRow("append with nothing before") << "" << true << "we";
}

// The text of an append follows the text pasted before as a continuation of it; the history keeps
// each dictation as it was recognised.
void TstDictationFlow::append_continues_the_previous_dictation() {
    QFETCH(QString, first);
    QFETCH(bool, append);
    QFETCH(QString, pasted);
    Rig rig;
    // Without a first text the append is the first dictation of the rig, and no space may be put
    // in front of it.
    if (!first.isEmpty()) {
        rig.set_result(Json{{"original_text", first.toStdString()}});
        QVERIFY(rig.start_recording());
        rig.confirm();
        // The first text has to be pasted before the next start. A result that arrives while a
        // newer popup is open goes into that popup for review, and the target would stay empty.
        QTRY_COMPARE_WITH_TIMEOUT(rig.desktop.target_text, first, WAIT_MS);
    }
    rig.set_result(Json{{"original_text", "we"}});
    QVERIFY(rig.start_recording(append));
    rig.confirm();
    QTRY_COMPARE_WITH_TIMEOUT(rig.desktop.target_text, pasted, WAIT_MS);
    // The newest entry is "we" and not " we": the joining space belongs to the paste, not to the
    // recognised text.
    QCOMPARE(rig.probe().history().get_recent(1)[0]["text"], Json("we"));
}

// After a cancel the recording must leave no trace: no request, no history entry, no saved counts
// and no notification.
void TstDictationFlow::cancel_sends_nothing() {
    Rig rig;
    const QByteArray settings_before = rig.env.read("settings.json");
    QVERIFY(rig.start_recording());
    // Lets some audio come in, so that there is something to throw away.
    QTest::qWait(300);
    rig.cancel();
    QVERIFY(!rig.probe().is_recording());
    QVERIFY(!rig.probe().popup()->isVisible());
    QCOMPARE(rig.icon_states(), (QStringList{"rec", "idle"}));
    // A request sent by mistake would go out through the event loop; this gives it time to reach
    // the service before the count is read.
    QTest::qWait(300);
    QCOMPARE(rig.transcriptions(), size_t(0));
    QCOMPARE(rig.probe().history().size(), 0);
    // The whole file is compared byte for byte. This works because the start-up check had already
    // made its save before settings_before was read.
    QCOMPARE(rig.env.read("settings.json"), settings_before);
    QVERIFY(rig.notes_titled("입력 완료").isEmpty() && rig.notes_titled("오류").isEmpty());
}

void TstDictationFlow::popup_closed_by_the_window_system_is_a_cancel() {
    Rig rig;
    QVERIFY(rig.start_recording());
    // Closes the window without touching the cancel button, as a window manager would. The
    // controller has to stop the recording all the same, or the microphone would stay open with no
    // popup to end it.
    rig.probe().popup()->close();
    QVERIFY(!rig.probe().is_recording());
    QCOMPARE(rig.icon_states(), (QStringList{"rec", "idle"}));
    // A new dictation can start at once.
    QVERIFY(rig.start_recording());
    rig.cancel();
    QCOMPARE(rig.transcriptions(), size_t(0));
}

// Follows one dictation through everything it touches: request, paste, history, notification,
// saved counts, menu and icon. The engine and the refiner are set to values of their own, so they
// can be recognised in the request and in the history.
void TstDictationFlow::confirm_records_transcribes_pastes_and_stores() {
    Rig rig(Json{{"stt_engine", "auto"}, {"refiner", "mirell"}}, Json{{"original_text", "hi there"},
                                                                      {"refined_text", "Hi there."},
                                                                      {"engine_used", "pocketsphinx"},
                                                                      {"processing_ms", 12},
                                                                      {"used_count", 7},
                                                                      {"monthly_limit", 30}});
    QVERIFY(rig.start_recording());
    // Text typed into the box while recording must not end up in the paste; the target is later
    // compared with the recognised text alone.
    QTest::keyClicks(rig.probe().popup()->txt, "typed during recording");
    QTest::qWait(400);
    rig.confirm();
    // Both hold right after the click, before the service has answered: the popup does not stay
    // open for the transcription.
    QVERIFY(!rig.probe().is_recording());
    QVERIFY(!rig.probe().popup()->isVisible());

    QTRY_COMPARE_WITH_TIMEOUT(rig.desktop.target_text, QStringLiteral("Hi there."), WAIT_MS);
    const auto requests = rig.server.requests();
    // The start-up check has already made a request to the same service, so the transcription is
    // looked up by its path and not by its position.
    const auto it = std::find_if(requests.begin(), requests.end(),
                                 [](const auto& r) { return r.path == "/api/transcribe"; });
    QVERIFY(it != requests.end());
    QCOMPARE(it->header("authorization"), QByteArray("Bearer tok-1"));
    QMap<QByteArray, QByteArray> fields;
    QByteArray audio;
    // The form mixes the sound with plain fields; they are separated here so that the fields can
    // be compared by name.
    for (const auto& part : it->parts) {
        if (part.name == "audio")
            audio = part.data;
        else
            fields[part.name] = part.data;
    }
    QCOMPARE(fields.value("engine"), QByteArray("auto"));
    QCOMPARE(fields.value("language"), QByteArray("en"));
    QCOMPARE(fields.value("refiner"), QByteArray("mirell"));
    // A plain PCM WAV file has a header of 44 bytes, so anything longer holds sound.
    QVERIFY(audio.startsWith("RIFF") && audio.size() > 44);
    // The sound consists of whole blocks of 2048 bytes; a remainder would mean that a block was
    // cut or lost.
    QCOMPARE((audio.size() - 44) % 2048, 0);

    const auto recent = rig.probe().history().get_recent(1);
    QCOMPARE(recent.size(), size_t(1));
    QCOMPARE(recent[0]["text"], Json("Hi there."));
    // The history notes the engine chosen in the settings, "auto", and not the "pocketsphinx" that
    // the answer names.
    QCOMPARE(recent[0]["engine"], Json("auto"));
    QCOMPARE(recent[0]["refiner"], Json("mirell"));
    QCOMPARE(rig.notes_titled("입력 완료"), QStringList{"Hi there.|" + kind(QSystemTrayIcon::Information)});
    // The comma belongs to the search text: without it a stored 70 would match as well.
    QVERIFY(rig.env.read("settings.json").contains("\"used_count\": 7,"));
    // The first menu entry shows what is left of the month: a limit of 30 less the 7 used gives
    // 23.
    QCOMPARE(rig.probe().tray()->contextMenu()->actions().first()->text(),
             QStringLiteral("👤 kim  [무료]  남은 횟수: 23회 (30회 중)"));
    // "ok" stays for a moment only. It is compared at once, and the next line waits for the return
    // to "idle".
    QCOMPARE(rig.icon_states(), (QStringList{"rec", "idle", "ok"}));
    QTRY_COMPARE_WITH_TIMEOUT(rig.icon_states(), (QStringList{"rec", "idle", "ok", "idle"}), WAIT_MS);
    // Looks at a pixel of the real icon, so the colour the user sees is checked and not just the
    // name that was signalled. This blue is the idle colour.
    QCOMPARE(rig.probe().tray()->icon().pixmap(32, 32).toImage().pixelColor(1, 1), QColor("#1e40af"));
    QVERIFY(!rig.probe().tray()->toolTip().contains(QStringLiteral("인식 중")));
    // The target window needs the focus back before the paste keys are sent, or they would go to
    // another window.
    QVERIFY(rig.desktop.log.indexOf(QRegularExpression("restore_focus.*")) <
            rig.desktop.log.indexOf(QRegularExpression("chord.*")));
}

void TstDictationFlow::recording_without_speech_is_not_sent() {
    // Comes before the rig, so the microphone is silent by the time the recording starts.
    Silence silence(mic_);
    Rig rig;
    const QByteArray settings_before = rig.env.read("settings.json");
    QVERIFY(rig.start_recording());
    // The wait inside confirm still ends, since the recorded time grows with silence too. The
    // recording is therefore long enough, and what it lacks is speech.
    rig.confirm();
    QVERIFY(!rig.probe().is_recording());
    QVERIFY(!rig.probe().popup()->isVisible());
    QCOMPARE(
        rig.notes_titled(QStringLiteral("음성이 들리지 않음")),
        QStringList{QStringLiteral("녹음에서 말소리를 찾지 못해 보내지 않았습니다. 마이크가 켜져 있는지, "
                                   "올바른 마이크가 선택되어 있는지 확인해주세요.|") +
                    kind(QSystemTrayIcon::Warning)});
    QCOMPARE(rig.icon_states(), (QStringList{"rec", "idle"}));
    // Half a second for a request or a paste that should not come.
    QTest::qWait(500);
    QCOMPARE(rig.transcriptions(), size_t(0));
    QVERIFY(rig.desktop.target_text.isEmpty());
    QCOMPARE(rig.probe().history().size(), 0);
    QCOMPARE(rig.env.read("settings.json"), settings_before);
    // The next dictation starts as usual.
    QVERIFY(rig.start_recording());
    rig.cancel();
}

void TstDictationFlow::level_meter_follows_the_microphone() {
    Silence silence(mic_);
    Rig rig;
    QVERIFY(rig.start_recording());
    auto* meter = rig.probe().popup()->findChild<LevelMeter*>(QStringLiteral("level"));
    QVERIFY(meter);
    QVERIFY(meter->isVisible());
    // The meter is read only after audio has arrived, with a short pause for its display to
    // follow. A level of exactly 0 then comes from recorded silence and not from a meter that has
    // had no input yet.
    QTRY_VERIFY_WITH_TIMEOUT(rig.probe().recorded_seconds() >= 0.5, WAIT_MS);
    QTest::qWait(200);
    QCOMPARE(meter->level(), 0.0);

    QString error;
    // The sound starts in the middle of the running recording, so the meter has to rise without a
    // new start.
    QVERIFY2(mic_.play_in_background(voice_wav(), &error), qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(meter->level() > 0.5, WAIT_MS);
    // It moves with the sound: up in the tone, down in the pauses.
    double low = 1.0;
    double high = 0.0;
    // 40 readings 25 ms apart take about a second, more than three rounds of 150 ms tone and 150
    // ms pause, so both the loud and the quiet parts are met. The first reading replaces both
    // starting values, as levels lie between 0 and 1.
    for (int i = 0; i < 40; ++i) {
        QTest::qWait(25);
        low = qMin(low, meter->level());
        high = qMax(high, meter->level());
    }
    QVERIFY2(high - low >= 0.15, qPrintable(QStringLiteral("%1 to %2").arg(low).arg(high)));
    rig.cancel();
}

// Each row is a raw answer with the text and the counts it should leave behind. An absent or null
// limit keeps the 77 from the settings, while a limit of 0 is a value and is stored. An absent
// used count is stored as 0, although the settings held 1.
void TstDictationFlow::result_fields_data() {
    QTest::addColumn<QByteArray>("result");
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<QByteArray>("stored_used");
    QTest::addColumn<QByteArray>("stored_limit");

    QTest::newRow("refined preferred")
        << QByteArray(R"({"original_text":"a","refined_text":"B","used_count":3})") << "B" << QByteArray("3")
        << QByteArray("77");
    QTest::newRow("empty refined falls back")
        << QByteArray(R"({"original_text":"a","refined_text":"","used_count":3,"monthly_limit":40})") << "a"
        << QByteArray("3") << QByteArray("40");
    QTest::newRow("null refined falls back")
        << QByteArray(R"({"original_text":"a","refined_text":null,"monthly_limit":null})") << "a"
        << QByteArray("0") << QByteArray("77");
    QTest::newRow("neither text: counts only")
        << QByteArray(R"({"used_count":9,"monthly_limit":0})") << "" << QByteArray("9") << QByteArray("0");
    // The recognised text is pasted with its spaces and its line break; trimming is done only to a
    // text confirmed in the review box.
    QTest::newRow("text kept untrimmed") << QByteArray(R"({"original_text":"  spaced \n"})") << "  spaced \n"
                                         << QByteArray("0") << QByteArray("77");
}

void TstDictationFlow::result_fields() {
    QFETCH(QByteArray, result);
    QFETCH(QString, pasted);
    QFETCH(QByteArray, stored_used);
    QFETCH(QByteArray, stored_limit);
    // 77 and 1 occur in none of the answers, so a stored value shows whether it came from the
    // settings or from the answer.
    Rig rig(Json{{"monthly_limit", 77}, {"used_count", 1}});
    rig.server.set_reply("POST", "/api/transcribe", TestHttpServer::Reply(200, result));
    QVERIFY(rig.start_recording());
    rig.confirm();
    // No row expects the starting value 1, so this wait can end only after the answer has been
    // applied. It also works for the row without a text, where no paste could be waited for.
    QTRY_VERIFY_WITH_TIMEOUT(rig.env.read("settings.json").contains("\"used_count\": " + stored_used + ","),
                             WAIT_MS);
    QVERIFY(rig.env.read("settings.json").contains("\"monthly_limit\": " + stored_limit + ","));
    // Gives a paste that should not happen time to appear; in the row with the counts alone the
    // target has to stay empty.
    QTest::qWait(200);
    QCOMPARE(rig.desktop.target_text, pasted);
    QCOMPARE(rig.probe().history().size(), pasted.isEmpty() ? 0 : 1);
    QCOMPARE(rig.notes_titled("입력 완료").size(), pasted.isEmpty() ? 0 : 1);
    QCOMPARE(rig.icon_states().contains("ok"), !pasted.isEmpty());
}

void TstDictationFlow::preview_of_the_pasted_text_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("preview");
    QTest::addColumn<bool>("show");
    // 58 Korean syllables, one emoji and a line break make 60 characters but 61 UTF-16 units,
    // since the emoji takes two. A limit that counted units would cut this text, and could split
    // the emoji.
    const QString sixty = QString(58, QChar(0xAC00)) + QStringLiteral("🎤\n");
    QTest::newRow("60 characters whole") << sixty << sixty << true;
    // Of 61 characters the first 60 are kept, and an ellipsis takes the place of the rest.
    QTest::newRow("61 characters cut") << sixty + "x" << sixty + QChar(0x2026) << true;
    QTest::newRow("notifications off") << QStringLiteral("short") << QString() << false;
}

void TstDictationFlow::preview_of_the_pasted_text() {
    QFETCH(QString, text);
    QFETCH(QString, preview);
    QFETCH(bool, show);
    Rig rig(Json{{"show_notification", show}}, Json{{"original_text", text.toStdString()}});
    QVERIFY(rig.start_recording());
    rig.confirm();
    QTRY_COMPARE_WITH_TIMEOUT(rig.desktop.target_text, text, WAIT_MS);
    // The preview shortens the notification only: the target received the whole text in each row.
    // With notifications off no entry is expected at all, not an empty one.
    QCOMPARE(rig.notes_titled("입력 완료"),
             show ? QStringList{preview + "|" + kind(QSystemTrayIcon::Information)} : QStringList());
}

// The status line is put together from the answer: engine, time, and the usage if there is a
// limit. A missing engine shows as "?" and a missing time as 0.
void TstDictationFlow::result_during_a_newer_recording_is_shown_for_review_data() {
    QTest::addColumn<QByteArray>("result");
    QTest::addColumn<QString>("status");
    QTest::newRow("with usage")
        << QByteArray(
               R"({"original_text":"first","engine_used":"pocketsphinx","processing_ms":12,"used_count":5,"monthly_limit":30})")
        << "✅ [pocketsphinx] 12ms | 5/30회";
    QTest::newRow("limit 0: no usage part")
        << QByteArray(
               R"({"original_text":"first","engine_used":"x","processing_ms":3,"used_count":5,"monthly_limit":0})")
        << "✅ [x] 3ms";
    QTest::newRow("no limit, no engine, no time")
        << QByteArray(R"({"original_text":"first"})") << "✅ [?] 0ms";
}

void TstDictationFlow::result_during_a_newer_recording_is_shown_for_review() {
    QFETCH(QByteArray, result);
    QFETCH(QString, status);
    Rig rig;
    rig.server.set_reply("POST", "/api/transcribe", TestHttpServer::Reply(200, result));
    QVERIFY(rig.start_recording());
    rig.confirm();
    // A new dictation starts before the first result is handled.
    QVERIFY(rig.start_recording());
    ConfirmPopup* second = rig.probe().popup();
    // The first result goes into the box of the second popup, since pasting now would write into
    // the target while the user is speaking.
    QTRY_COMPARE_WITH_TIMEOUT(second->txt->toPlainText(), QStringLiteral("first"), WAIT_MS);
    QCOMPARE(second->lbl_status->text(), status);
    // The review leaves the new recording running. Nothing is pasted or stored until the user
    // confirms.
    QVERIFY(rig.probe().is_recording());
    QVERIFY(rig.desktop.target_text.isEmpty());
    QCOMPARE(rig.probe().history().size(), 0);

    // Confirming sends the new recording; the text under review is dropped.
    rig.server.set_reply("POST", "/api/transcribe",
                         TestHttpServer::Reply(200, R"({"original_text":"second","used_count":6})"));
    // A recording is running, so this confirm sends it. "first" appears in neither the target nor
    // the count of requests beyond its own.
    rig.confirm();
    QTRY_COMPARE_WITH_TIMEOUT(rig.desktop.target_text, QStringLiteral("second"), WAIT_MS);
    QCOMPARE(rig.transcriptions(), size_t(2));
}

// A popup that holds a result but no recording is confirmed as a text: the box is pasted as the
// user left it, and nothing is sent.
void TstDictationFlow::confirming_a_review_without_recording_delivers_the_box() {
    Rig rig;
    QVERIFY(rig.start_recording());
    rig.confirm();
    // The next dictation's popup opens, but its microphone fails: a popup without a recording.
    mic_.remove_device();
    // Calls _start directly, since start_recording would report false here. The popup opens and
    // stays, which gives the pending result a place to appear.
    rig.app->_start(false);
    QString error;
    // The device comes back at once, so that the later tests find it. The popup that is already
    // open does not begin to record because of it.
    QVERIFY2(mic_.feed_pulse(&error), qPrintable(error));
    QVERIFY(!rig.probe().is_recording());
    QTRY_COMPARE_WITH_TIMEOUT(rig.probe().popup()->txt->toPlainText(), QStringLiteral("hello"), WAIT_MS);
    QVERIFY(rig.desktop.target_text.isEmpty());

    // Moves the cursor behind the result, so that the typed text is added at its end.
    QTest::keyClick(rig.probe().popup()->txt, Qt::Key_End, Qt::ControlModifier);
    QTest::keyClicks(rig.probe().popup()->txt, " edited ");
    // The box now holds "hello edited " and a line break; the text delivered is "hello edited",
    // without the space and the break at the end.
    QTest::keyClick(rig.probe().popup()->txt, Qt::Key_Return);
    rig.confirm();
    // Compared without waiting: with no request to make, the text is delivered during the click.
    QCOMPARE(rig.desktop.target_text, QStringLiteral("hello edited"));
    // The one request is that of the first dictation; the edited text did not cause another.
    QCOMPARE(rig.transcriptions(), size_t(1));
    QCOMPARE(rig.probe().history().size(), 1);
}

void TstDictationFlow::pending_transcription_shows_in_the_tray() {
    Rig rig(Json{{"timeout_sec", 2}});
    // Read while nothing is pending, so the expected tooltips can be written as this text plus a
    // line, and the return to idle can be checked exactly.
    const QString idle_tip = rig.probe().tray()->toolTip();
    const auto corner = [&rig] {
        return rig.probe().tray()->icon().pixmap(32, 32).toImage().pixelColor(1, 1);
    };
    rig.server.set_reply(
        "POST", "/api/transcribe",
        TestHttpServer::Reply(200, "{}", "application/json", TestHttpServer::Behaviour::NeverAnswer));
    QVERIFY(rig.start_recording());
    rig.confirm();
    // While an answer is awaited the icon is amber, although the recording is over.
    QCOMPARE(corner(), QColor("#d97706"));
    QCOMPARE(rig.probe().tray()->toolTip(), idle_tip + QStringLiteral("\n⏳ 음성 인식 중..."));

    // A second dictation while the first is pending: recording shows first, then both pending.
    QVERIFY(rig.start_recording());
    // The recording's red wins over the amber of the request that is still pending, because the
    // open microphone matters more at that moment.
    QCOMPARE(corner(), QColor("#dc2626"));
    rig.confirm();
    // The number is added from two requests on; a single one was shown without it above.
    QCOMPARE(rig.probe().tray()->toolTip(), idle_tip + QStringLiteral("\n⏳ 음성 인식 중... (2건)"));
    QCOMPARE(corner(), QColor("#d97706"));

    // Both time out: the errors are told and the tray is idle again.
    QTRY_COMPARE_WITH_TIMEOUT(rig.notes_titled("오류").size(), 2, WAIT_MS);
    // The icon may return to blue only when the last request has ended. If the first timeout reset
    // it, the second request would wait unseen.
    QCOMPARE(corner(), QColor("#1e40af"));
    QCOMPARE(rig.probe().tray()->toolTip(), idle_tip);
}

// The message comes from the answer's "detail" for the quota; the 403 and 401 rows send an empty
// object and get the program's own texts. The second row shows that errors are told even with
// notifications switched off.
void TstDictationFlow::errors_reach_the_user_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("notifications_on");
    QTest::addColumn<QString>("message");
    // Each of them may pass on a later try: the recording is kept for it.
    const QString kept = QStringLiteral("\n녹음은 보관했습니다. 히스토리에서 다시 보낼 수 있습니다.");
    QTest::newRow("quota") << 429 << QByteArray(R"({"detail":"이번 달 한도 초과"})") << true
                           << "이번 달 한도 초과" + kept;
    QTest::newRow("plan, notifications off")
        << 403 << QByteArray(R"({})") << false << "이 기능은 현재 플랜에서 사용할 수 없습니다." + kept;
    QTest::newRow("token refused") << 401 << QByteArray("{}") << true
                                   << "로그인이 필요합니다. 설정에서 로그인해주세요." + kept;
}

void TstDictationFlow::errors_reach_the_user() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, notifications_on);
    QFETCH(QString, message);
    Rig rig(Json{{"show_notification", notifications_on}});
    rig.server.set_reply("POST", "/api/transcribe", TestHttpServer::Reply(status, body));
    QVERIFY(rig.start_recording());
    rig.confirm();
    QTRY_COMPARE_WITH_TIMEOUT(rig.notes_titled("오류"),
                              QStringList{message + "|" + kind(QSystemTrayIcon::Critical)}, WAIT_MS);
    // After the error the tray must not stay in its waiting state.
    QCOMPARE(rig.icon_states().last(), QStringLiteral("idle"));
    QVERIFY(rig.desktop.target_text.isEmpty());
    // The token is kept even when the service refused it, so an error alone does not log the user
    // out.
    QCOMPARE(config::get_string(rig.probe().cfg(), "token"), QStringLiteral("tok-1"));
}

void TstDictationFlow::error_during_a_newer_recording_keeps_it_running() {
    Rig rig;
    rig.server.set_reply("POST", "/api/transcribe", TestHttpServer::Reply(429, R"({"detail":"한도 초과"})"));
    QVERIFY(rig.start_recording());
    rig.confirm();
    QVERIFY(rig.start_recording());
    // With a popup open the error is written there and not sent as a notification; the check below
    // confirms that none was shown.
    QTRY_COMPARE_WITH_TIMEOUT(
        rig.probe().popup()->lbl_status->text(),
        QStringLiteral("❌ 오류: 한도 초과\n녹음은 보관했습니다. 히스토리에서 다시 보낼 수 있습니다."),
        WAIT_MS);
    QVERIFY(rig.probe().is_recording());
    QVERIFY(rig.notes_titled("오류").isEmpty());
    // The recording that went on is sent on confirm.
    rig.set_result({{"original_text", "kept"}});
    rig.confirm();
    QTRY_COMPARE_WITH_TIMEOUT(rig.desktop.target_text, QStringLiteral("kept"), WAIT_MS);
}

void TstDictationFlow::microphone_failure_returns_to_idle() {
    Rig rig;
    mic_.remove_device();
    rig.app->_start(false);
    QString error;
    // The device is restored before the first check. A failing check leaves the function at once,
    // and the tests after it would then find no microphone. The outcome is kept and checked
    // further down.
    const bool restored = mic_.feed_pulse(&error);
    QVERIFY(rig.probe().popup() && rig.probe().popup()->isVisible());
    QVERIFY2(rig.probe().popup()->lbl_status->text().startsWith("❌ 오류: 마이크"),
             qPrintable(rig.probe().popup()->lbl_status->text()));
    QVERIFY(!rig.probe().is_recording());
    // The icon turns to "rec" when the start begins and has to go back once the microphone turns
    // out to be missing.
    QCOMPARE(rig.icon_states(), (QStringList{"rec", "idle"}));
    QVERIFY2(restored, qPrintable(error));
    // Confirming the error popup delivers nothing and sends nothing; a new dictation works.
    rig.confirm();
    QVERIFY(rig.start_recording());
    rig.confirm();
    QTRY_COMPARE_WITH_TIMEOUT(rig.desktop.target_text, QStringLiteral("hello"), WAIT_MS);
    QCOMPARE(rig.transcriptions(), size_t(1));
}

void TstDictationFlow::paste_failure_keeps_the_text_in_the_history() {
    Rig rig;
    // The fake refuses the paste keys, so the failure comes after the text has been recognised.
    rig.desktop.failure = FakeDesktopInput::Failure::chord;
    QVERIFY(rig.start_recording());
    rig.confirm();
    QTRY_COMPARE_WITH_TIMEOUT(rig.notes_titled("붙여넣기 실패").size(), 1, WAIT_MS);
    QVERIFY(rig.notes_titled("붙여넣기 실패").first().contains("히스토리"));
    QCOMPARE(rig.probe().history().get_recent(1).at(0)["text"], Json("hello"));
    // Looks at the file as well as at the list in memory: the text has to survive a restart, since
    // the user has not received it anywhere else.
    QVERIFY(rig.env.read("history.json").contains("\"text\": \"hello\""));
    QVERIFY(!rig.icon_states().contains("ok"));
    QVERIFY(rig.notes_titled("입력 완료").isEmpty());
}

// An administrator's window would drop the paste: the person is told to paste it themselves, and the
// text is both on the clipboard and in the history.
void TstDictationFlow::window_that_would_drop_the_keys_gets_the_text_on_the_clipboard() {
    Rig rig;
    // A known earlier content tells the two outcomes apart: here the clipboard must end up with
    // "hello", not with "PREV" put back, because the user is asked to paste it by hand.
    rig.desktop.clipboard = "PREV";
    rig.desktop.keys_reach = false;
    QVERIFY(rig.start_recording());
    rig.confirm();
    QTRY_COMPARE_WITH_TIMEOUT(rig.notes_titled("붙여넣기 실패").size(), 1, WAIT_MS);
    const QString note = rig.notes_titled("붙여넣기 실패").first();
    // The note has to name both the cause, a window running as administrator, and the way out,
    // pasting with Ctrl+V.
    QVERIFY2(note.contains("관리자 권한으로 실행 중인 창") && note.contains("Ctrl+V로 직접 붙여넣어"),
             qPrintable(note));
    QVERIFY2(note.contains("히스토리"), qPrintable(note));
    QCOMPARE(rig.desktop.clipboard, QStringLiteral("hello"));
    QVERIFY(!rig.desktop.log.contains("chord"));
    QCOMPARE(rig.probe().history().get_recent(1).at(0)["text"], Json("hello"));
    QVERIFY(rig.notes_titled("입력 완료").isEmpty());
}

void TstDictationFlow::failed_settings_save_is_reported_and_the_text_still_lands() {
    Rig rig;
    QVERIFY(rig.start_recording());
    // A folder has taken the settings file's name: the new counts cannot be saved.
    QVERIFY(QFile::remove(rig.env.path("settings.json")));
    QVERIFY(QDir().mkdir(rig.env.path("settings.json")));
    rig.confirm();
    QTRY_COMPARE_WITH_TIMEOUT(rig.desktop.target_text, QStringLiteral("hello"), WAIT_MS);
    // Waited for separately from the paste, so the test does not depend on which of the two comes
    // first.
    QTRY_COMPARE_WITH_TIMEOUT(rig.notes_titled("오류").size(), 1, WAIT_MS);
    QVERIFY(rig.notes_titled("오류").first().contains("settings.json"));
    QCOMPARE(rig.probe().history().get_recent(1).at(0)["text"], Json("hello"));
    QVERIFY(rig.env.read("history.json").contains("\"text\": \"hello\""));
    // rmdir removes only an empty folder, so this also shows that nothing was written into it.
    QVERIFY(QDir().rmdir(rig.env.path("settings.json")));
}

void TstDictationFlow::hotkeys_start_dictations() {
    Rig rig(Json{{"hotkey_new", "ctrl+alt+n"}, {"hotkey_append", "ctrl+alt+n"}});
    QCOMPARE(rig.hotkeys.registered(), (QStringList{"ctrl+alt+n", "ctrl+alt+n"}));
    // One press posts a start for each setting: one dictation starts, the other finds it running.
    QCOMPARE(rig.hotkeys.press("Ctrl+Alt+N"), 2);
    // The press only posts the starts, so the recording begins once the event loop runs. The start
    // for new input comes first, which is why append mode is off afterwards.
    QTRY_VERIFY_WITH_TIMEOUT(rig.probe().is_recording(), WAIT_MS);
    QCOMPARE(rig.probe().append_mode(), false);
    QCOMPARE(rig.icon_states(), QStringList{"rec"});
    rig.cancel();

    // A changed chord takes effect after the settings are applied again.
    rig.probe().cfg()["hotkey_new"] = "ctrl+alt+j";
    rig.probe().setup_hotkeys();
    // Still 1, as the append setting keeps this chord; only the registration for new input has
    // moved. The next press finds that one under its new chord.
    QCOMPARE(rig.hotkeys.press("ctrl+alt+n"), 1);
    QCOMPARE(rig.hotkeys.press("ctrl+alt+j"), 1);
    QTRY_VERIFY_WITH_TIMEOUT(rig.probe().is_recording(), WAIT_MS);
    rig.cancel();
}

void TstDictationFlow::rejected_chord_prints_one_console_line_and_leaves_the_other() {
    // The console line goes to standard output: catch it in a file for the duration of the call.
    QTemporaryFile capture;
    QVERIFY(capture.open());
    // Empties the buffer first, or output printed earlier would be written into the capture file
    // and counted as a line.
    std::fflush(stdout);
    // Keeps a second descriptor for the real standard output, so it can be put back afterwards.
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(capture.handle(), STDOUT_FILENO);
    {
        // Built while the output is redirected, because the chords are registered during start-up.
        // "ctrl+shift" has modifiers but no key of its own and is refused.
        Rig rig(Json{{"hotkey_new", "ctrl+shift"}});
        // Pushes the line out while the descriptor still points to the file; flushed later, it
        // would land on the real output.
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        // The other chord is registered all the same.
        QCOMPARE(rig.hotkeys.registered(), QStringList{"ctrl+shift+a"});
        // The menu still starts dictations.
        rig.probe().tray()->contextMenu()->actions().at(2)->trigger();
        QVERIFY(rig.probe().is_recording());
        rig.cancel();
    }
    // The duplicated descriptor shares its position with this file, so writing has moved it to the
    // end. Reading has to start from the beginning again.
    capture.seek(0);
    const QString out = QString::fromUtf8(capture.readAll());
    QCOMPARE(out.count('\n'), 1);
    // The prefix is 11 characters and the line break one more, so a length above 12 means that a
    // reason follows the prefix.
    QVERIFY2(out.startsWith("단축키 등록 실패: ") && out.size() > 12, qPrintable(out));
}

void TstDictationFlow::slow_service_is_waited_for_as_long_as_the_recording_needs() {
    // The setting alone (1 s) gives up long before this service answers (2 s); two seconds of speech
    // are waited for 1 + 3 s.
    Rig rig(Json{{"timeout_sec", 1}});
    TestHttpServer::Reply slow(200, R"({"original_text":"slow but sure"})");
    slow.delay_ms = 2000;
    rig.server.set_reply("POST", "/api/transcribe", slow);
    QVERIFY(rig.start_recording());
    // Long enough for the extra waiting time to exceed the service's delay; the 0.8 s that confirm
    // waits for would not be.
    QTest::qWait(2500);
    rig.confirm();
    QTRY_COMPARE_WITH_TIMEOUT(rig.desktop.target_text, QStringLiteral("slow but sure"), WAIT_MS);
    QVERIFY(rig.notes_titled("오류").isEmpty());
    // A late but good answer is no failure, so no copy of the recording may be left behind.
    QVERIFY(kept_store().entries().isEmpty());
}

// The recording is kept when a later try could succeed: timeout, no connection, 503, 429 or 401. A
// 400 turns down the request itself, and the same audio would be refused again. The first row's
// text leaves out the number of seconds, which depends on the recording.
void TstDictationFlow::failed_recording_is_kept_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("answers");
    QTest::addColumn<bool>("reachable");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("kept");
    QTest::newRow("no answer in time") << 200 << false << true << "초)이 초과되었습니다" << true;
    QTest::newRow("service unreachable") << 200 << true << false << "서버에 연결할 수 없습니다" << true;
    QTest::newRow("service failing") << 503 << true << true << "503" << true;
    QTest::newRow("too many requests") << 429 << true << true << "잠시 후" << true;
    QTest::newRow("login refused") << 401 << true << true << "로그인이 필요합니다" << true;
    QTest::newRow("request refused as such") << 400 << true << true << "400" << false;
}

void TstDictationFlow::failed_recording_is_kept() {
    QFETCH(int, status);
    QFETCH(bool, answers);
    QFETCH(bool, reachable);
    QFETCH(QString, message);
    QFETCH(bool, kept);
    Rig rig(Json{{"timeout_sec", 1}});
    rig.server.set_reply("POST", "/api/transcribe",
                         TestHttpServer::Reply(status, R"({"detail":"잠시 후 다시 보내주세요"})",
                                               "application/json",
                                               answers ? TestHttpServer::Behaviour::Answer
                                                       : TestHttpServer::Behaviour::NeverAnswer));
    if (!reachable) {
        // A port that nothing listens on.
        TestHttpServer gone;
        // The temporary server is gone at the end of this block, and its port with it. The address
        // is changed only now, after the start-up check has run against the working service.
        rig.probe().cfg()["server_url"] = gone.url().toStdString();
    }
    QVERIFY(rig.start_recording());
    QTest::qWait(600); // under a second of audio: 1 + 1 s of waiting
    rig.confirm();
    QTRY_COMPARE_WITH_TIMEOUT(rig.notes_titled("오류").size(), 1, WAIT_MS);
    const QString note = rig.notes_titled("오류").first();
    QVERIFY2(note.contains(message), qPrintable(note));
    // The promise in the message and the stored file must agree: the user is told of a kept
    // recording only if there is one.
    QCOMPARE(note.contains(QStringLiteral("녹음은 보관했습니다. 히스토리에서 다시 보낼 수 있습니다.")), kept);

    const QList<KeptRecordings::Entry> entries = kept_store().entries();
    QCOMPARE(entries.size(), kept ? 1 : 0);
    if (!kept)
        return;
    // The stored reason is the first part of the notification; the sentence about the history is
    // added for the notification alone.
    QVERIFY2(note.startsWith(entries[0].reason), qPrintable(entries[0].reason));
    const QByteArray audio = kept_store().wav(entries[0].id);
    QVERIFY(audio.startsWith("RIFF") && audio.size() > 44);
    // The length follows from the size of the sound at 32000 bytes a second: 13 blocks of 2048
    // bytes are 26624 bytes, or 0.832 s.
    QCOMPARE(entries[0].seconds, (audio.size() - 44) / 32000.0);
    // The kept file has to equal what was sent, byte for byte. An unreachable service has received
    // nothing to compare with.
    if (reachable)
        QCOMPARE(uploads(rig.server), QList<QByteArray>{audio});
}

void TstDictationFlow::kept_recording_sent_again_is_pasted_and_removed() {
    Rig rig(Json{{"timeout_sec", 1}});
    rig.server.set_reply(
        "POST", "/api/transcribe",
        TestHttpServer::Reply(200, "{}", "application/json", TestHttpServer::Behaviour::NeverAnswer));
    QVERIFY(rig.start_recording());
    QTest::qWait(300);
    rig.confirm();
    QTRY_COMPARE_WITH_TIMEOUT(kept_store().entries().size(), 1, WAIT_MS);
    // The id is what the history window would pass on; it has to stay valid over a failed try.
    const QString id = kept_store().entries().first().id;

    // A try that fails again leaves it kept, once.
    rig.set_result({{"detail", "점검 중"}}, 503);
    rig.app->resend_kept_recording(id);
    // The second error, after the timeout of the first try; waiting for two makes sure that the
    // retry has ended.
    QTRY_COMPARE_WITH_TIMEOUT(rig.notes_titled("오류").size(), 2, WAIT_MS);
    // The message of a failed retry is compared whole: it does not repeat that the recording was
    // kept, as it already was.
    QCOMPARE(rig.notes_titled("오류").last(),
             "서버 오류가 발생했습니다 (HTTP 503). 잠시 후 다시 시도해주세요.|" +
                 kind(QSystemTrayIcon::Critical));
    // Still one entry with the same id, so the failed retry neither stored a second copy nor
    // replaced the first.
    QCOMPARE(kept_store().entries().size(), 1);
    QCOMPARE(kept_store().entries().first().id, id);

    rig.set_result({{"original_text", "said before"}, {"used_count", 6}});
    rig.app->resend_kept_recording(id);
    QTRY_COMPARE_WITH_TIMEOUT(rig.desktop.target_text, QStringLiteral("said before"), WAIT_MS);
    // A retry that succeeds is treated like any dictation: paste, history entry and notification.
    QCOMPARE(rig.probe().history().get_recent(1).at(0)["text"], Json("said before"));
    QCOMPARE(rig.notes_titled("입력 완료"), QStringList{"said before|" + kind(QSystemTrayIcon::Information)});
    QVERIFY(kept_store().entries().isEmpty());
    // The folder is checked directly, as a file left behind without an entry would not show in the
    // list.
    QVERIFY(QDir(app_paths::kept_recordings_dir()).entryList(QDir::Files).isEmpty());
    // Each try sent the recording as it was made.
    const QList<QByteArray> sent = uploads(rig.server);
    // One upload for the dictation and one for each of the two retries. Equal bytes mean that the
    // audio was neither re-encoded nor shortened while it was stored.
    QCOMPARE(sent.size(), 3);
    QVERIFY(sent[0] == sent[1] && sent[1] == sent[2]);
}

void TstDictationFlow::recording_shows_its_time_and_stops_at_the_plan_limit() {
    // The free plan of this service lets one recording last 3 s; the user record tells the program.
    ServerProcess::Options options;
    // A short limit lets the test reach it in seconds.
    options.config_json = R"({"plans": {"FREE": {"max_audio_seconds": 3}}})";
    ServerProcess service(options);
    QVERIFY2(service.start(), qPrintable(service.error()));
    QVERIFY2(service.add_user("kim@example.com", "김철수", "password-123"), qPrintable(service.error()));
    const Json login = stt_client::login(service.url(), "kim@example.com", "password-123");
    // Uses AppRig and not Rig, as a real service answers here and nothing is scripted. Its
    // notes_titled gives the texts without the kind, so the expected strings below have no "|"
    // part.
    AppRig rig(Json{{"server_url", service.url().toStdString()},
                    {"token", login["token"]},
                    {"language", "en"},
                    {"show_notification", false}});
    // The start-up check has brought the user record (and saved it with the token protected).
    QTRY_VERIFY_WITH_TIMEOUT(rig.env.read("settings.json").contains("ondel:sbox1:"), WAIT_MS);

    rig.app->_start(false);
    QVERIFY(rig.probe().is_recording());
    ConfirmPopup* popup = rig.probe().popup();
    QVERIFY(popup->lbl_time->isVisible());
    // All three seconds are within the warning's ten.
    QVERIFY2(popup->lbl_time->text().startsWith(QStringLiteral("⏱ 0:00 / 0:03  ⚠ ")),
             qPrintable(popup->lbl_time->text()));
    QVERIFY(popup->lbl_time->property("warning").toBool());
    // Shows that the clock runs, and not just that its first text was right.
    QTRY_VERIFY_WITH_TIMEOUT(popup->lbl_time->text().startsWith(QStringLiteral("⏱ 0:02 / 0:03")), WAIT_MS);

    // At the limit the recording stops and goes out as a confirm would send it.
    QTRY_VERIFY_WITH_TIMEOUT(!rig.probe().is_recording(), WAIT_MS);
    QVERIFY(!popup->isVisible());
    // Told although notifications are off, because the user may still be speaking and has to know
    // that the recording has ended.
    QCOMPARE(rig.notes_titled(QStringLiteral("녹음 시간 한도")),
             QStringList{
                 QStringLiteral("한 번에 녹음할 수 있는 3초에 도달해 녹음을 멈추고 인식을 시작했습니다.")});
    // The service took it whole (a recording over its limit would be refused) and counted it.
    QTRY_VERIFY_WITH_TIMEOUT(rig.env.read("settings.json").contains("\"used_count\": 1,"), WAIT_MS);
    QVERIFY(rig.notes_titled(QStringLiteral("오류")).isEmpty());
    QVERIFY(kept_store().entries().isEmpty());
}

// Provides main with the application object and runs the slots. The class is declared in a source
// file, so the code that moc generates for Q_OBJECT has to be included after it.
QTEST_MAIN(TstDictationFlow)
#include "tst_dictation_flow.moc"
