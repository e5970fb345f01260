#include "audio_recorder.h"
#include "errors.h"
#include "fake_mic.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <QtEndian>
#include <QtTest>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>

namespace {

constexpr int BLOCK = 2048;
const QByteArray CHILD_MODE_VAR = "ONDEL_RECORDER_CHILD";
const char* const LINUX_DEVICES_ONLY =
    "needs the ALSA file or pipe device of FakeMic, which gives exact samples on demand (Linux only)";

// Distinct pseudo-random samples, so that a block out of place or a repeated block shows.
QByteArray samples(int blocks, quint32 seed) {
    QByteArray out(blocks * BLOCK, Qt::Uninitialized);
    for (int i = 0; i < out.size(); i += 2) {
        seed = seed * 1664525u + 1013904223u;
        qToLittleEndian(quint16(seed >> 16), out.data() + i);
    }
    return out;
}

QByteArray le32(quint32 v) {
    QByteArray b(4, '\0');
    qToLittleEndian(v, b.data());
    return b;
}

// The canonical 44-byte header of a 16 kHz mono 16-bit PCM file, written out field by field.
QByteArray expected_header(quint32 data_size) {
    return "RIFF" + le32(36 + data_size) + "WAVE" + "fmt " + le32(16) + QByteArray("\x01\x00\x01\x00", 4) +
           le32(16000) + le32(32000) + QByteArray("\x02\x00\x10\x00", 4) + "data" + le32(data_size);
}

bool wait_until(const std::function<bool()>& condition, int timeout_ms = 30000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeout_ms)
            return false;
        QThread::msleep(1);
    }
    return true;
}

// Records from the current device until at least `blocks` blocks are there.
QByteArray record_at_least(AudioRecorder& recorder, int blocks) {
    recorder.start();
    const bool reached = wait_until([&] { return recorder.duration_sec() >= blocks * 0.064 - 1e-9; });
    const QByteArray wav = recorder.stop();
    if (!reached)
        qWarning("recorder reached only %f s", recorder.duration_sec());
    return wav;
}

// Runs in a child process started by exit_is_prompt_and_quiet: leaves a recording running at exit.
int run_child(const QByteArray& mode) {
    const bool destroy = mode.startsWith("destroy");
    if (mode == "no-device") {
        AudioRecorder recorder;
        try {
            recorder.start();
        } catch (const UserError&) {
        }
        return 0;
    }
    if (mode == "report-start") {
        AudioRecorder recorder;
        try {
            recorder.start();
            fprintf(stdout, "started\n");
        } catch (const UserError& e) {
            fprintf(stdout, "start failed: %s\n", e.what());
        }
        return 0;
    }
    auto* recorder = new AudioRecorder;
    try {
        recorder->start();
    } catch (const UserError& e) {
        fprintf(stdout, "start failed: %s\n", e.what());
        return 2;
    }
    if (mode.endsWith("running") && !wait_until([&] { return recorder->duration_sec() > 0; }))
        return 3;
    if (destroy)
        delete recorder;
    return 0;
}

} // namespace

class TstAudioRecorder : public QObject {
    Q_OBJECT

private slots:
    void stop_before_start_gives_empty_wav();
    void wav_holds_the_fed_samples();
    void levels_are_measured_while_recording_data();
    void levels_are_measured_while_recording();
    void hundred_blocks_and_a_read_that_hangs();
    void stop_keeps_the_block_of_the_read_in_progress();
    void start_after_stop_starts_empty();
    void longest_recording_stops_capture_and_keeps_it();
    void destruction_releases_the_device();
    void paced_recording_holds_the_played_audio();
    void stop_within_the_first_block();
    void no_input_device_then_a_device();
    void recording_keeps_pace_with_the_clock();
    void no_input_device_fails_the_start();
    void exit_is_prompt_and_quiet_data();
    void exit_is_prompt_and_quiet();
};

void TstAudioRecorder::stop_before_start_gives_empty_wav() {
    AudioRecorder recorder;
    const QByteArray wav = recorder.stop();
    QCOMPARE(wav,
             QByteArray(
                 "RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0data\0\0\0\0",
                 44));
    QCOMPARE(recorder.duration_sec(), 0.0);
    QCOMPARE(recorder.stop(), wav);
}

void TstAudioRecorder::wav_holds_the_fed_samples() {
    if (!FakeMic::feeds_exact_samples())
        QSKIP(LINUX_DEVICES_ONLY);
    // Reads from a file device return at once; the file is long enough that the recorder is stopped
    // well before it runs out.
    const QByteArray fed = samples(4000, 7);
    FakeMic mic;
    mic.feed_file(fed);
    AudioRecorder recorder;
    const QByteArray wav = record_at_least(recorder, 8);

    const int data_size = wav.size() - 44;
    QVERIFY(data_size >= 8 * BLOCK);
    QCOMPARE(data_size % BLOCK, 0);
    QVERIFY2(data_size <= fed.size(), "the recorder ran past the fed file");
    QCOMPARE(wav.left(44), expected_header(quint32(data_size)));
    QVERIFY(wav.mid(44) == fed.left(data_size));
    QCOMPARE(recorder.duration_sec(), data_size / 2 / 16000.0);
    QVERIFY2(!FakeMic::process_has_open(mic.infile_path()), "the device is still open after stop");
    QCOMPARE(recorder.stop(), wav);
    QCOMPARE(recorder.duration_sec(), data_size / 2 / 16000.0);
}

void TstAudioRecorder::levels_are_measured_while_recording_data() {
    QTest::addColumn<QByteArray>("fed");
    QTest::addColumn<float>("loudest_db");
    QTest::addColumn<bool>("speech");
    QTest::newRow("digital silence") << QByteArray(40 * BLOCK, '\0') << -100.0f << false;
    // 20 blocks of silence, 10 of a square wave of amplitude 3277 (-20 dB of full scale), 10 of silence.
    QByteArray sound(40 * BLOCK, '\0');
    // Little-endian byte by byte: the sanitizer build's GCC takes qToLittleEndian here for an overflow.
    for (int i = 20 * BLOCK; i < 30 * BLOCK; i += 2) {
        const quint16 sample = quint16(qint16((i / 2) % 40 < 20 ? 3277 : -3277));
        sound[i] = char(sample & 0xff);
        sound[i + 1] = char(sample >> 8);
    }
    QTest::newRow("a sound between pauses") << sound << -20.0f << true;
}

void TstAudioRecorder::levels_are_measured_while_recording() {
    if (!FakeMic::feeds_exact_samples())
        QSKIP(LINUX_DEVICES_ONLY);
    QFETCH(QByteArray, fed);
    QFETCH(float, loudest_db);
    QFETCH(bool, speech);
    FakeMic mic;
    mic.feed_file(fed);
    AudioRecorder recorder;
    std::atomic<int> levels{0};
    std::atomic<float> loudest{-1000.0f};
    const Qt::HANDLE test_thread = QThread::currentThreadId();
    std::atomic<bool> on_this_thread{false};
    std::atomic<bool> peak_below_rms{false};
    recorder.set_level_handler([&](float rms_db, float peak_db) {
        ++levels;
        on_this_thread = on_this_thread || QThread::currentThreadId() == test_thread;
        if (rms_db > loudest)
            loudest = rms_db;
        if (peak_db < rms_db)
            peak_below_rms = true;
    });
    record_at_least(recorder, 40);
    // One level a block, measured on the capture thread.
    QCOMPARE(levels.load(), qRound(recorder.duration_sec() / 0.064));
    QVERIFY(!on_this_thread);
    QVERIFY(!peak_below_rms);
    QVERIFY2(std::abs(loudest - loudest_db) < 0.1f, qPrintable(QString::number(loudest)));
    QCOMPARE(recorder.heard_speech(), speech);
}

void TstAudioRecorder::hundred_blocks_and_a_read_that_hangs() {
    if (!FakeMic::feeds_exact_samples())
        QSKIP(LINUX_DEVICES_ONLY);
    // Exactly 100 blocks exist: the 101st read waits for data that never comes, so stop() has to
    // give up on it after its wait and leave the stream to the capture thread.
    const QByteArray fed = samples(100, 11);
    FakeMic mic;
    mic.feed_pipe();
    AudioRecorder recorder;
    recorder.start();
    QVERIFY(mic.write_pipe(fed));
    QVERIFY(wait_until([&] { return recorder.duration_sec() >= 6.4 - 1e-9; }));
    const QByteArray wav = recorder.stop();

    QCOMPARE(wav.size(), 204844);
    QCOMPARE(recorder.duration_sec(), 6.4);
    QCOMPARE(wav.left(44), expected_header(204800));
    QVERIFY(wav.mid(44) == fed);
    QVERIFY2(FakeMic::process_has_open(mic.pipe_path()), "the hanging read lost its stream");
    QCOMPARE(recorder.stop(), wav);

    // Ending the read lets the capture thread release the stream and its PortAudio instance; what
    // that read returned belongs to no recording.
    mic.close_pipe();
    QVERIFY(wait_until([&] { return !FakeMic::process_has_open(mic.pipe_path()); }));
    QCOMPARE(recorder.stop(), wav);

    const QByteArray next = samples(4000, 12);
    mic.feed_file(next);
    const QByteArray wav2 = record_at_least(recorder, 4);
    QVERIFY(wav2.size() > 44 + 4 * BLOCK - 1);
    QVERIFY(wav2.mid(44) == next.left(wav2.size() - 44));
}

void TstAudioRecorder::stop_keeps_the_block_of_the_read_in_progress() {
    if (!FakeMic::feeds_exact_samples())
        QSKIP(LINUX_DEVICES_ONLY);
    // The recorder waits in its 11th read when stop() is called; the block arrives while stop() waits.
    // Should it arrive before the flag is cleared, it is read as usual and the next read is given up:
    // the recording is 11 blocks either way.
    const QByteArray fed = samples(11, 61);
    FakeMic mic;
    mic.feed_pipe();
    AudioRecorder recorder;
    recorder.start();
    QVERIFY(mic.write_pipe(fed.left(10 * BLOCK)));
    QVERIFY(wait_until([&] { return recorder.duration_sec() >= 0.64 - 1e-9; }));
    bool written = false;
    std::thread late([&] {
        QThread::msleep(300);
        written = mic.write_pipe(fed.mid(10 * BLOCK));
    });
    const QByteArray wav = recorder.stop();
    late.join();
    QVERIFY(written);
    QCOMPARE(wav.size(), 44 + 11 * BLOCK);
    QVERIFY(wav.mid(44) == fed);
    QCOMPARE(recorder.duration_sec(), 11 * 0.064);
}

void TstAudioRecorder::start_after_stop_starts_empty() {
    if (!FakeMic::feeds_exact_samples())
        QSKIP(LINUX_DEVICES_ONLY);
    FakeMic mic;
    AudioRecorder recorder;
    mic.feed_file(samples(4000, 21));
    const QByteArray first = record_at_least(recorder, 20);

    const QByteArray fed = samples(4000, 22);
    mic.feed_file(fed);
    const QByteArray second = record_at_least(recorder, 2);
    const int data_size = second.size() - 44;
    QCOMPARE(second.left(44), expected_header(quint32(data_size)));
    QVERIFY(second.mid(44) == fed.left(data_size));
    QVERIFY(!second.contains(first.mid(44, BLOCK)));
    QCOMPARE(recorder.duration_sec(), data_size / 2 / 16000.0);
}

void TstAudioRecorder::longest_recording_stops_capture_and_keeps_it() {
    if (!FakeMic::feeds_exact_samples())
        QSKIP(LINUX_DEVICES_ONLY);
    // The real limit is about 13 minutes; a limit of 30 blocks shows the same behaviour at once.
    const QByteArray fed = samples(4000, 31);
    FakeMic mic;
    mic.feed_file(fed);
    AudioRecorder recorder(30);
    std::atomic<int> calls{0};
    recorder.set_limit_handler([&calls] { ++calls; });
    recorder.start();
    QVERIFY(wait_until([&] { return recorder.limit_reached(); }));
    QThread::msleep(200); // a capture that went on would grow the recording meanwhile
    QCOMPARE(recorder.duration_sec(), 30 * 0.064);
    const QByteArray wav = recorder.stop();
    QCOMPARE(wav.left(44), expected_header(30 * BLOCK));
    QVERIFY(wav.mid(44) == fed.left(30 * BLOCK));
    QCOMPARE(calls.load(), 1);
    QVERIFY(recorder.limit_reached());

    // The next recording starts below the limit again.
    mic.feed_file(samples(4000, 32));
    const QByteArray next = record_at_least(recorder, 2);
    QVERIFY(next.size() >= 44 + 2 * BLOCK);
    QVERIFY(next.size() <= 44 + 30 * BLOCK);
    QCOMPARE(recorder.limit_reached(), next.size() == 44 + 30 * BLOCK);
    QCOMPARE(AudioRecorder::MAX_BLOCKS, 12767); // 817 s; its WAV and form fields fit 25 MiB
}

void TstAudioRecorder::destruction_releases_the_device() {
    if (!FakeMic::feeds_exact_samples())
        QSKIP(LINUX_DEVICES_ONLY);
    FakeMic mic;
    mic.feed_file(samples(4000, 71));
    {
        AudioRecorder recorder;
        recorder.start();
        QVERIFY(wait_until([&] { return recorder.duration_sec() > 0; }));
        QVERIFY(FakeMic::process_has_open(mic.infile_path()));
    }
    QVERIFY2(!FakeMic::process_has_open(mic.infile_path()), "the capture outlived its recorder");
}

void TstAudioRecorder::paced_recording_holds_the_played_audio() {
    FakeMic mic;
    QString why;
    if (!mic.feed_pulse(&why))
        QSKIP(qPrintable("no real-time fake microphone: " + why));
    AudioRecorder recorder;
    recorder.start();
    QVERIFY(wait_until([&] { return recorder.duration_sec() > 0; }));
    // Silence first: a server may drop the first few milliseconds of a new playback.
    const QByteArray played = QByteArray(16000, '\0') + samples(16, 31);
    QVERIFY(mic.play(expected_header(quint32(played.size())) + played));
    const double before_stop = recorder.duration_sec();
    const QByteArray wav = recorder.stop();

    QVERIFY2(recorder.duration_sec() <= before_stop + 0.064 + 1e-9,
             "stop read more than the block in progress");
    QCOMPARE(wav.left(44), expected_header(quint32(wav.size() - 44)));
    // The recording holds the played samples, shifted by the server's latency; find their tail.
    const QByteArray tail = played.right(8 * BLOCK);
    QVERIFY2(wav.indexOf(tail) >= 44, "the played audio is not in the recording");
}

void TstAudioRecorder::stop_within_the_first_block() {
    FakeMic mic;
    QString why;
    if (!mic.feed_pulse(&why))
        QSKIP(qPrintable("no real-time fake microphone: " + why));
    AudioRecorder recorder;
    recorder.start();
    const QByteArray wav = recorder.stop();
    QVERIFY2(wav.size() == 44 || wav.size() == 44 + BLOCK, qPrintable(QString::number(wav.size())));
    QCOMPARE(wav.left(44), expected_header(quint32(wav.size() - 44)));
    QCOMPARE(recorder.duration_sec(), (wav.size() - 44) / 2 / 16000.0);
}

void TstAudioRecorder::no_input_device_then_a_device() {
    if (!FakeMic::feeds_exact_samples())
        QSKIP(LINUX_DEVICES_ONLY);
    FakeMic mic;
    AudioRecorder recorder;
    mic.feed_file(samples(4000, 41));
    record_at_least(recorder, 1);

    mic.remove_device();
    try {
        recorder.start();
        QFAIL("start() succeeded without an input device");
    } catch (const UserError& e) {
        QVERIFY2(user_message(e).startsWith(QStringLiteral("마이크를 열 수 없습니다: ")), e.what());
        QVERIFY2(user_message(e).contains(QString::fromUtf8(Pa_GetErrorText(paDeviceUnavailable))), e.what());
    }
    QCOMPARE(recorder.duration_sec(), 0.0);
    QCOMPARE(recorder.stop(), expected_header(0));

    const QByteArray fed = samples(4000, 42);
    mic.feed_file(fed);
    const QByteArray wav = record_at_least(recorder, 3);
    QVERIFY(wav.size() >= 44 + 3 * BLOCK);
    QVERIFY(wav.mid(44) == fed.left(wav.size() - 44));
}

// A real-time device delivers as many samples as time passes: none lost, none doubled.
void TstAudioRecorder::recording_keeps_pace_with_the_clock() {
    FakeMic mic;
    QString why;
    if (!mic.feed_pulse(&why))
        QSKIP(qPrintable("no real-time fake microphone: " + why));
    AudioRecorder recorder;
    recorder.start();
    QVERIFY(wait_until([&] { return recorder.duration_sec() > 0; }));
    // Measured from the first block on: opening the device takes a while of its own.
    const double first = recorder.duration_sec();
    QElapsedTimer clock;
    clock.start();
    QThread::msleep(3000);
    const double wall = clock.elapsed() / 1000.0;
    const double captured = recorder.duration_sec() - first;
    const QByteArray wav = recorder.stop();

    QCOMPARE(wav.left(44), expected_header(quint32(wav.size() - 44)));
    QCOMPARE((wav.size() - 44) % BLOCK, 0);
    QCOMPARE(recorder.duration_sec(), (wav.size() - 44) / 2 / 16000.0);
    // Within a few blocks of the clock, for the device's own buffering.
    QVERIFY2(qAbs(captured - wall) < 0.5,
             qPrintable(QStringLiteral("%1 s of audio in %2 s").arg(captured).arg(wall)));
}

// Without a capture device the start fails with the reason, in words the user can read; the recorder is
// tried in a process of its own, whose device list is made without the microphone.
void TstAudioRecorder::no_input_device_fails_the_start() {
    FakeMic mic;
    QString why;
    if (FakeMic::feeds_exact_samples())
        mic.feed_file(samples(100, 43)); // a device that works, to take away below
    else if (!mic.feed_pulse(&why))
        QSKIP(qPrintable("no real-time fake microphone: " + why));
    for (const bool removed : {false, true}) {
        if (removed)
            mic.remove_device();
        const FakeMic::ChildResult child = mic.run_child(
            QCoreApplication::applicationFilePath(), {QString::fromLatin1(CHILD_MODE_VAR + "=report-start")});
        QCOMPARE(child.exit_code, 0);
        // The report is the last line; the sound libraries may have written theirs before it.
        const QString reported = QString::fromUtf8(child.output).trimmed().section('\n', -1).trimmed();
        if (!removed) {
            QCOMPARE(reported, QStringLiteral("started"));
            continue;
        }
        QVERIFY2(reported.startsWith(QStringLiteral("start failed: 마이크를 열 수 없습니다: ")),
                 qPrintable(reported));
        QVERIFY2(reported.contains(QString::fromUtf8(Pa_GetErrorText(paDeviceUnavailable))),
                 qPrintable(reported));
    }
}

void TstAudioRecorder::exit_is_prompt_and_quiet_data() {
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<QString>("device");
    QTest::newRow("hanging read, recorder destroyed") << QByteArray("destroy:hanging") << "pipe";
    QTest::newRow("hanging read, recorder left alive") << QByteArray("leave:hanging") << "pipe";
    QTest::newRow("capturing, recorder destroyed") << QByteArray("destroy:running") << "file";
    QTest::newRow("capturing, recorder left alive") << QByteArray("leave:running") << "file";
    QTest::newRow("system configuration, no card") << QByteArray("no-device") << "system";
    QTest::newRow("real-time device, recorder destroyed") << QByteArray("destroy:running") << "pulse";
    QTest::newRow("real-time device, recorder left alive") << QByteArray("leave:running") << "pulse";
}

void TstAudioRecorder::exit_is_prompt_and_quiet() {
    QFETCH(QByteArray, mode);
    QFETCH(QString, device);
    if (device != "pulse" && !FakeMic::feeds_exact_samples())
        QSKIP(LINUX_DEVICES_ONLY);
    FakeMic mic;
    QString why;
    if (device == "pulse" && !mic.feed_pulse(&why))
        QSKIP(qPrintable("no real-time fake microphone: " + why));
    if (device == "pipe")
        mic.feed_pipe(); // nothing is ever written: every read hangs
    else if (device != "pulse")
        mic.feed_file(samples(4000, 51));
    QProcessEnvironment env = mic.environment();
    if (device == "system")
        env.remove(QStringLiteral("ALSA_CONFIG_PATH"));
    env.insert(QString::fromLatin1(CHILD_MODE_VAR), QString::fromLatin1(mode));
    // Under AddressSanitizer: ALSA's plugins are loaded and unloaded at run time and keep a few bytes for
    // good; full unwinding attributes them to libasound, which the leak suppressions name.
    if (env.contains(QStringLiteral("ASAN_OPTIONS")))
        env.insert(QStringLiteral("ASAN_OPTIONS"),
                   env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":fast_unwind_on_malloc=0"));

    QProcess child;
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(child.waitForStarted(30000));
    if (!child.waitForFinished(60000)) {
        child.kill();
        child.waitForFinished(5000);
        QFAIL("the process did not end");
    }
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.readAllStandardOutput(), QByteArray());
    QCOMPARE(child.readAllStandardError(), QByteArray());
    QCOMPARE(child.exitCode(), 0);
}

int main(int argc, char** argv) {
    const QByteArray child_mode = qgetenv(CHILD_MODE_VAR.constData());
    if (!child_mode.isEmpty())
        return run_child(child_mode);
    QCoreApplication app(argc, argv);
    TstAudioRecorder test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_audio_recorder.moc"
