/*
 * Tests the model dialog at three levels: alone, next to a real server process, and inside the
 * whole application. The Rig serves a small test model from a loopback HTTP server and points a
 * dialog at it, so a click on the download button runs a real transfer into a temporary folder.
 * The later tests add a service that starts without a model, gets one through the dialog and is
 * started again to use it. Results are read from the widgets, the files on disk, the requests the
 * server noted and the process id. Most waits run the event loop with a time limit, since the work
 * finishes asynchronously.
 */
#include "app_rig.h"
#include "errors.h"
#include "fake_mic.h"
#include "local_service.h"
#include "modal_closer.h"
#include "model_catalog.h"
#include "model_dialog.h"
#include "model_download.h"
#include "model_file_server.h"
#include "scoped_env.h"
#include "server_process.h"
#include "stt_client.h"
#include "test_http_server.h"
#include "test_waits.h"
#include "test_wav.h"

#include <QComboBox>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <filesystem>
#include <memory>

namespace {

// The path comes from the build as a macro, which has to expand to a string literal for
// QStringLiteral to accept it.
const QString TEST_MODEL = QStringLiteral(ONDEL_WHISPER_TEST_MODEL);
// 64 bits wide, so that products such as 16 * 1024 * MIB = 17,179,869,184 do not overflow an int.
const std::uint64_t MIB = 1024 * 1024;

// A file that cannot be opened reads as empty, just like one with no bytes, so tests that care
// about the difference ask QFile::exists.
QByteArray read_all(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Has to match what the dialog asks for: the folder from source_of, then "ggml-", the catalog name
// and ".bin".
const QByteArray MODEL_PATH = "/models/ggml-for-tests-tiny.bin";

// The folder of the server's models.
QString source_of(const ModelFileServer& server) {
    return server.url() + QStringLiteral("/models");
}

// The Range header of each request ("" when there was none).
QStringList ranges_of(const ModelFileServer& server) {
    // One entry per request, in the order the server holds them, so comparing the whole list also
    // checks how many requests were made.
    QStringList ranges;
    for (const ModelFileServer::Request& request : server.requests())
        ranges << QString::fromLatin1(request.range);
    return ranges;
}

QString sha1_of(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex());
}

// The test models: two multilingual ones that differ in their memory need, and an English-only one.
std::vector<models::Model> test_catalog(const QByteArray& content, const QString& sha1) {
    // The entries share one size and checksum, so the same content can be served for whichever is
    // chosen. The fields are filled by position: name, size, SHA-1, multilingual, memory need.
    const auto size = std::uint64_t(content.size());
    return {
        {"for-tests-tiny", size, sha1.toStdString(), true, 100 * MIB},
        {"for-tests-tiny.en", size, sha1.toStdString(), false, 100 * MIB},
        {"for-tests-base", size, sha1.toStdString(), true, 1024 * MIB},
    };
}

// Finds a widget by object name and type, at any depth. A missing name or another type ends the
// whole test program through qFatal, so callers use the result without checking it.
template <typename T> T* child(QWidget* dialog, const char* name) {
    T* widget = dialog->findChild<T*>(QString::fromLatin1(name));
    if (!widget)
        qFatal("no widget %s", name);
    return widget;
}

// A dialog on the test model, served on loopback, downloading into a folder of its own.
struct Rig {
    // Without arguments the catalog carries the true checksum and the download goes to a folder
    // under temp. A test passes another checksum to have the file refused, or another folder to
    // install where a service looks.
    explicit Rig(const QString& sha1 = QString(), QString dir = QString())
        : content(read_all(TEST_MODEL)), server(content) {
        server.serve(MODEL_PATH, ModelFileServer::Variant::whole);
        // Only the path is made up here; the folder itself does not exist yet when the default is
        // used.
        models_dir = dir.isEmpty() ? temp.filePath(QStringLiteral("models")) : dir;
        ModelDialog::Setup setup;
        setup.catalog = test_catalog(content, sha1.isEmpty() ? sha1_of(content) : sha1);
        setup.source = source_of(server);
        setup.models_dir = models_dir;
        setup.physical_memory = 1024 * MIB; // the tiny one's need fits, the base one's does not
        dialog = std::make_unique<ModelDialog>(std::move(setup));
        dialog->show();
        // The signal comes when the dialog closes, so a spy attached after show() still catches
        // it.
        finished = std::make_unique<QSignalSpy>(dialog.get(), &QDialog::finished);
    }

    QString file() const { return QDir(models_dir).filePath(QStringLiteral("ggml-for-tests-tiny.bin")); }
    QString part() const { return file() + QStringLiteral(".part"); }
    QString status() const { return child<QLabel>(dialog.get(), "lbl_status")->text(); }
    void click(const char* button) {
        QTest::mouseClick(child<QPushButton>(dialog.get(), button), Qt::LeftButton);
    }
    // Runs the event loop until the dialog closes or WAIT_MS is over. A rejected dialog also emits
    // finished, hence the second check; false means either a timeout or a rejection, and callers
    // print status() to tell why.
    bool wait_accepted() {
        return QTest::qWaitFor([&] { return finished->count() > 0; }, WAIT_MS) &&
               dialog->result() == QDialog::Accepted;
    }

    // The order of the members matters: server is built from content, and destruction runs
    // backwards, so the dialog goes before the server it downloads from and the temporary folder
    // goes last.
    QTemporaryDir temp;
    QByteArray content;
    ModelFileServer server;
    QString models_dir;
    std::unique_ptr<ModelDialog> dialog;
    std::unique_ptr<QSignalSpy> finished;
};

} // namespace

class TstModelDialog : public QObject {
    Q_OBJECT

private slots:
    void offers_multilingual_models_with_the_recommended_one_chosen_data();
    void offers_multilingual_models_with_the_recommended_one_chosen();
    void download_installs_the_model();
    void stopped_download_keeps_its_part_and_resumes();
    void checksum_refusal_is_shown_and_leaves_nothing();
    void service_started_again_serves_the_installed_model();
    void refused_dictation_leads_to_the_model_and_is_sent_again();
    void refusal_of_a_service_not_started_here_is_only_shown();
};

void TstModelDialog::offers_multilingual_models_with_the_recommended_one_chosen_data() {
    QTest::addColumn<quint64>("memory");
    QTest::addColumn<QString>("chosen");
    // The base model needs 1024 MiB, exactly what this machine has, and is still not the expected
    // choice: a need equal to the whole memory does not count as fitting.
    QTest::newRow("small machine") << quint64(1024 * MIB) << "for-tests-tiny";
    QTest::newRow("large machine") << quint64(16 * 1024 * MIB) << "for-tests-base";
}

void TstModelDialog::offers_multilingual_models_with_the_recommended_one_chosen() {
    QFETCH(quint64, memory);
    QFETCH(QString, chosen);
    ModelDialog::Setup setup;
    // Only the length of the content matters, as nothing is downloaded in this test.
    setup.catalog = test_catalog(QByteArray(75 * MIB, '\0'), QString(40, '0'));
    setup.physical_memory = memory;
    setup.source = QStringLiteral("https://mirror.example.org/whisper");
    ModelDialog dialog(std::move(setup));
    auto* models = child<QComboBox>(&dialog, "cb_model");
    // Three entries went in; the English-only one must be left out.
    QCOMPARE(models->count(), 2);
    QCOMPARE(models->itemData(0).toString(), QStringLiteral("for-tests-tiny"));
    QCOMPARE(models->itemData(1).toString(), QStringLiteral("for-tests-base"));
    QCOMPARE(models->currentData().toString(), chosen);
    // 75 * 1,048,576 = 78,643,200 bytes has to be shown as 75, so the label counts in units of
    // 1024 * 1024; decimal megabytes would give 79.
    QVERIFY2(models->currentText().contains(QStringLiteral("75 MB")), qPrintable(models->currentText()));
    // The ending says "recommended for this computer" and belongs to the entry chosen at the
    // start.
    QVERIFY(models->currentText().endsWith(QStringLiteral("(이 컴퓨터에 권장)")));
    QCOMPARE(dialog.source(), QStringLiteral("https://mirror.example.org/whisper"));
}

void TstModelDialog::download_installs_the_model() {
    Rig rig;
    rig.click("btn_download");
    QVERIFY2(rig.wait_accepted(), qPrintable(rig.status()));
    QCOMPARE(rig.dialog->installed_path(), rig.file());
    QCOMPARE(read_all(rig.file()), rig.content);
    QVERIFY(!QFile::exists(rig.part()));
    // A list with one empty string: exactly one request, sent without a Range header.
    QCOMPARE(ranges_of(rig.server), QStringList{QString()});
}

void TstModelDialog::stopped_download_keeps_its_part_and_resumes() {
    Rig rig;
    // Replaces the variant set by the Rig, so that the transfer lasts long enough to be stopped
    // halfway.
    rig.server.serve(MODEL_PATH, ModelFileServer::Variant::slow);
    rig.click("btn_download");
    auto* progress = child<QLabel>(rig.dialog.get(), "lbl_progress");
    // Stopping waits until the label shows an amount out of a total, so that the transfer is under
    // way and a part can be left behind.
    QTRY_VERIFY_WITH_TIMEOUT(progress->text().contains(QStringLiteral(" / ")), WAIT_MS);
    rig.click("btn_stop");
    QTRY_VERIFY_WITH_TIMEOUT(rig.status().startsWith(QStringLiteral("중지했습니다.")), WAIT_MS);
    QCOMPARE(rig.finished->count(), 0);
    // Measured only after the status says "stopped", and needed again below as the place where the
    // second request must begin.
    const qint64 kept = QFileInfo(rig.part()).size();
    QVERIFY2(kept > 0 && kept < rig.content.size(), qPrintable(QString::number(kept)));
    QVERIFY(!QFile::exists(rig.file()));

    rig.server.serve(MODEL_PATH, ModelFileServer::Variant::whole);
    rig.click("btn_download");
    QVERIFY2(rig.wait_accepted(), qPrintable(rig.status()));
    // The part holds bytes 0 to kept - 1, so the next one wanted is number kept: a part of 4096
    // bytes asks for "bytes=4096-".
    QCOMPARE(ranges_of(rig.server), QStringList({QString(), QStringLiteral("bytes=%1-").arg(kept)}));
    // Comparing every byte shows that the two halves were joined without a gap or an overlap.
    QCOMPARE(read_all(rig.file()), rig.content);
    QVERIFY(!QFile::exists(rig.part()));
}

void TstModelDialog::checksum_refusal_is_shown_and_leaves_nothing() {
    const QString wrong(40, QLatin1Char('0'));
    Rig rig(wrong);
    // The text the download itself gives for this file: the dialog shows it as it is.
    QString expected;
    try {
        // Runs the same transfer without the dialog, to the same target and with the same
        // checksum. The callback returns true to let it go on to the end, where the checksum is
        // refused.
        models::download(models::url(source_of(rig.server).toStdString(), "for-tests-tiny"),
                         std::filesystem::u8path(rig.file().toStdString()), wrong.toStdString(),
                         [](const models::Progress&) { return true; });
    } catch (const UserError& e) {
        expected = user_message(e);
    }
    // Stays empty if the direct download did not throw a UserError, and then there would be
    // nothing to compare the dialog with.
    QVERIFY(!expected.isEmpty());
    rig.click("btn_download");
    QTRY_COMPARE_WITH_TIMEOUT(rig.status(), QStringLiteral("❌ ") + expected, WAIT_MS);
    QCOMPARE(rig.finished->count(), 0);
    QVERIFY(!QFile::exists(rig.file()));
    QVERIFY(!QFile::exists(rig.part()));
    // The dialog stays open after a refusal, and the button must work again for another try.
    QVERIFY(child<QPushButton>(rig.dialog.get(), "btn_download")->isEnabled());
}

void TstModelDialog::service_started_again_serves_the_installed_model() {
    QTemporaryDir dir;
    LocalService::Setup setup;
    setup.program = ServerProcess::executable();
    setup.data_dir = dir.filePath(QStringLiteral("server"));
    LocalService service(setup);
    // Attached before ensure(), so the first signal is not missed. The counts add up over the
    // test: 1 after the start, 2 after the restart.
    QSignalSpy settled(&service, &LocalService::settled);
    QSignalSpy failed(&service, &LocalService::failed);
    QTcpServer probe;
    // Listening without a port number lets the system pick a free one. It has to be read before
    // close(), after which serverPort() gives 0, and closing frees it for the service.
    probe.listen(QHostAddress::LocalHost);
    const QString url = QStringLiteral("http://127.0.0.1:%1").arg(probe.serverPort());
    probe.close();

    service.ensure(url);
    QTRY_COMPARE_WITH_TIMEOUT(settled.count(), 1, SLOW_WAIT_MS);
    QVERIFY(service.is_running());
    QVERIFY(local_service::lacks_whisper(url));
    const qint64 first = service.pid();

    // The dialog installs straight into the folder the service reads its models from, not into the
    // Rig's own.
    Rig rig(QString(), service.models_dir());
    rig.click("btn_download");
    QVERIFY2(rig.wait_accepted(), qPrintable(rig.status()));

    QVERIFY(service.restart());
    QTRY_COMPARE_WITH_TIMEOUT(settled.count(), 2, SLOW_WAIT_MS);
    QVERIFY2(failed.isEmpty(), qPrintable(failed.value(0).value(0).toString()));
    QVERIFY(service.is_running());
    // A different process id shows that the service was really replaced and did not just carry on.
    QVERIFY(service.pid() != first);
    QVERIFY(!local_service::lacks_whisper(url));
    QVERIFY(stt_client::check_status(url).whisper_available);
}

void TstModelDialog::refused_dictation_leads_to_the_model_and_is_sent_again() {
    FakeMic mic;
    // At the pace of speech: the plan limits how long a recording may be.
    QString mic_error;
    QVERIFY2(mic.feed_pulse(&mic_error), qPrintable(mic_error));
    TestEnv env;
    QTemporaryDir data;
    const ScopedEnv data_home("XDG_DATA_HOME", data.path());
    const QByteArray content = read_all(TEST_MODEL);
    ModelFileServer models_server(content);
    models_server.serve(MODEL_PATH, ModelFileServer::Variant::whole);
    // Which model is recommended depends on the memory of the machine running the test, so both
    // multilingual ones must be there to download.
    models_server.serve("/models/ggml-for-tests-base.bin", ModelFileServer::Variant::whole);
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    const QString url = QStringLiteral("http://127.0.0.1:%1").arg(probe.serverPort());
    probe.close();
    // Written before the application is built, which starts from these settings. There is no
    // token, and model_source leads the dialog to the loopback server.
    env.write("settings.json",
              QByteArray::fromStdString(Json{{"server_url", url.toStdString()},
                                             {"language", "ko"},
                                             {"model_source", source_of(models_server).toStdString()}}
                                            .dump()));
    // Declared before app, which gets pointers to both, so they are destroyed after it.
    FakeHotkeyHook hotkeys;
    FakeDesktopInput desktop;
    std::unique_ptr<VoiceTypingApp> app;
    {
        // No login is stored yet: the start-up login dialog comes once the service runs.
        ModalDialogCloser closer;
        // The closer must already exist here to deal with the login dialog, and it goes at the end
        // of the block so that it cannot close the model dialog later. That is why app is a
        // pointer declared outside.
        app = std::make_unique<VoiceTypingApp>(
            test_argc(), test_argv(), AppServices{&hotkeys, &desktop},
            ServiceStart{true, ServerProcess::executable(), test_catalog(content, sha1_of(content))});
        QTRY_VERIFY_WITH_TIMEOUT(!closer.closed().isEmpty(), SLOW_WAIT_MS);
    }
    AppProbe look(*app);
    LocalService* service = look.local_service();
    QTRY_VERIFY_WITH_TIMEOUT(service->is_running(), SLOW_WAIT_MS);
    const qint64 first = service->pid();

    // A new user of the program's own service: the free plan, as registration gives it, may use whisper
    // there.
    QString token;
    try {
        stt_client::register_account(url, "kim@example.com", "password-123", "kim");
        token = json_util::string_field(stt_client::login(url, "kim@example.com", "password-123"), "token")
                    .value_or(QString());
    } catch (const UserError& e) {
        QFAIL(qPrintable(user_message(e)));
    }
    // The application is already running, so the token goes into its live settings and not into
    // the file.
    look.cfg()["token"] = token.toStdString();

    // Attached only now, so that notes from the start-up do not count in the list of titles
    // checked at the end.
    QSignalSpy notes(look.notifier(), &TrayNotifier::shown);
    // The dialog downloads what it recommends for this machine; a dialog still open after the wait is
    // closed, so that a failure ends the test instead of leaving it in the dialog.
    WhenModal<ModelDialog> download([](ModelDialog* dialog) {
        QTest::mouseClick(child<QPushButton>(dialog, "btn_download"), Qt::LeftButton);
        // The dialog is the timer's context object, so the call is dropped if the dialog is
        // destroyed first.
        QTimer::singleShot(SLOW_WAIT_MS, dialog, [dialog] {
            qWarning("%s", qPrintable(child<QLabel>(dialog, "lbl_status")->text()));
            dialog->reject();
        });
    });
    QVERIFY2(mic.play_in_background(wav_from_pcm(voice_like_pcm(60)), &mic_error), qPrintable(mic_error));
    app->_start(false);
    QVERIFY(look.popup() && look.is_recording());
    // Long enough for the speech check to hear the tone (the stream may open late on a busy machine).
    QTRY_VERIFY_WITH_TIMEOUT(look.recorded_seconds() >= 1.0, WAIT_MS);
    QTest::mouseClick(look.popup()->btn_confirm, Qt::LeftButton);

    // Refused for want of a model: the dialog installs it, the service starts again with it, and the
    // recording is sent again and counted.
    const auto shown = [&notes] {
        QStringList texts;
        for (const QList<QVariant>& note : notes)
            texts << note.at(0).toString() + QStringLiteral(": ") + note.at(1).toString();
        return texts.join(QLatin1Char('\n'));
    };
    // This is the last step of the chain, so waiting for it covers the refusal, the download, the
    // restart and the second sending. A count of exactly 1 also means that the refused attempt was
    // not counted.
    QTRY_VERIFY2_WITH_TIMEOUT(config::get_int(look.cfg(), "used_count") == 1, qPrintable(shown()),
                              SLOW_WAIT_MS);
    // Seen once only: the second attempt was not refused for want of a model again.
    QCOMPARE(download.seen, 1);
    QVERIFY(!local_service::newest_whisper_model(service->models_dir()).isEmpty());
    QVERIFY(service->pid() != first);
    QStringList titles;
    for (const QList<QVariant>& note : notes)
        titles << note.at(0).toString();
    // The single note has the title "speech recognition model", so the user saw no error note on
    // the way.
    QCOMPARE(titles, QStringList{QStringLiteral("음성 인식 모델")});
}

void TstModelDialog::refusal_of_a_service_not_started_here_is_only_shown() {
    FakeMic mic;
    mic.feed_file(voice_like_pcm(1));
    // On this machine, but another program's: its models are its owner's business.
    TestHttpServer other;
    // The status offers vosk but no whisper model, the state in which a service started by the
    // program itself would lead to the dialog.
    other.set_reply("GET", "/api/status",
                    TestHttpServer::Reply(200, R"({"engines": {"vosk": {"available": true},
                        "whisper": {"available": false, "model": ""}}, "refiners": ["none"]})"));
    other.set_reply("GET", "/api/auth/me",
                    TestHttpServer::Reply(200, R"({"name": "kim", "email": "k@e.org"})"));
    // Says that this server can only recognise English speech. It is pasted into the JSON below
    // unescaped, so it must not contain quotes or backslashes.
    const QByteArray refusal = "이 서버는 영어(English) 음성만 인식할 수 있습니다.";
    other.set_reply("POST", "/api/transcribe",
                    TestHttpServer::Reply(403, R"({"detail": ")" + refusal + R"("})"));
    TestEnv env;
    QTemporaryDir data;
    const ScopedEnv data_home("XDG_DATA_HOME", data.path());
    env.write(
        "settings.json",
        QByteArray::fromStdString(
            Json{{"server_url", other.url().toStdString()}, {"token", "tok-1"}, {"language", "ko"}}.dump()));
    FakeHotkeyHook hotkeys;
    FakeDesktopInput desktop;
    VoiceTypingApp app(test_argc(), test_argv(), AppServices{&hotkeys, &desktop},
                       ServiceStart{true, ServerProcess::executable(), {}});
    AppProbe look(app);
    QSignalSpy notes(look.notifier(), &TrayNotifier::shown);
    // Recording begins only once the application has finished deciding about the service at this
    // address.
    QTRY_VERIFY_WITH_TIMEOUT(!look.local_service()->is_settling(), WAIT_MS);
    // Should the dialog appear after all, it is closed at once, and the count below fails the test
    // instead of leaving it waiting.
    WhenModal<ModelDialog> offered([](ModelDialog* dialog) { dialog->reject(); });

    app._start(false);
    QVERIFY(look.popup() && look.is_recording());
    QTest::qWait(300);
    QTest::mouseClick(look.popup()->btn_confirm, Qt::LeftButton);
    // Waits for the last note to be titled "error", as others may come before it. The test for an
    // empty list has to come first, because last() needs an element.
    QTRY_VERIFY_WITH_TIMEOUT(!notes.isEmpty() && notes.last().at(0).toString() == QStringLiteral("오류"),
                             WAIT_MS);
    // The refusal as the service words it; the recording is kept for another try.
    QVERIFY2(notes.last().at(1).toString().startsWith(QString::fromUtf8(refusal)),
             qPrintable(notes.last().at(1).toString()));
    QCOMPARE(offered.seen, 0);
    // -1 means no process of its own: the program may start a service here, but the address was
    // already answered by another one.
    QCOMPARE(look.local_service()->pid(), qint64(-1));
}

// The tests show widgets, so they need a main with a full GUI application.
QTEST_MAIN(TstModelDialog)
#include "tst_model_dialog.moc"
