/*
 * Checks the limits on a dictation through table-driven tests: how long to wait for a
 * transcription, how long a recording is, how long a plan lets it run and what the time line
 * shows. Qt Test calls each `_data` slot first, then runs the slot of the same name without that
 * suffix once per row. The rows share no state, so their order does not matter.
 */
#include "dictation_limits.h"

#include <QtTest>

using namespace dictation_limits;

class TstDictationLimits : public QObject {
    Q_OBJECT

private slots:
    void timeout_grows_with_the_recording_data();
    void timeout_grows_with_the_recording();
    void wav_length_data();
    void wav_length();
    void plan_lengths_by_code_data();
    void plan_lengths_by_code();
    void time_line_and_warning_data();
    void time_line_and_warning();
};

void TstDictationLimits::timeout_grows_with_the_recording_data() {
    QTest::addColumn<qint64>("floor");
    QTest::addColumn<double>("audio");
    QTest::addColumn<int>("timeout");
    // The cast is needed because a value's type must match its column's exactly.
    QTest::newRow("no audio: the setting") << qint64(30) << 0.0 << 30;
    QTest::newRow("a fraction of a second rounds up") << qint64(30) << 0.1 << 31;
    // The rows fit the setting plus one and a half times the audio, rounded up: 30 + 40 * 1.5 =
    // 90.
    QTest::newRow("40 s on the default setting") << qint64(30) << 40.0 << 90;
    QTest::newRow("the free plan's whole minute") << qint64(30) << 60.0 << 120;
    QTest::newRow("the longest plan's ten minutes") << qint64(30) << 600.0 << 930;
    QTest::newRow("a setting of 0 counts as 1") << qint64(0) << 2.0 << 4;
    // 3000 + 900 would be 3900, so this row pins the cap of 3600.
    QTest::newRow("never beyond an hour") << qint64(3000) << 600.0 << 3600;
}

void TstDictationLimits::timeout_grows_with_the_recording() {
    QFETCH(qint64, floor);
    QFETCH(double, audio);
    QFETCH(int, timeout);
    QCOMPARE(transcription_timeout_sec(floor, audio), timeout);
}

void TstDictationLimits::wav_length_data() {
    QTest::addColumn<int>("bytes");
    QTest::addColumn<double>("seconds");
    QTest::newRow("header only") << 44 << 0.0;
    // 44 bytes of header, then 32000 bytes for a second of sound.
    QTest::newRow("one second") << 44 + 32000 << 1.0;
    QTest::newRow("75 seconds") << 44 + 75 * 32000 << 75.0;
    // Must give zero, not the negative length that 10 - 44 would lead to.
    QTest::newRow("shorter than a header") << 10 << 0.0;
}

void TstDictationLimits::wav_length() {
    QFETCH(int, bytes);
    QFETCH(double, seconds);
    // The buffer is all zero bytes, so the expected length can come only from its size.
    QCOMPARE(wav_seconds(QByteArray(bytes, '\0')), seconds);
}

void TstDictationLimits::plan_lengths_by_code_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<int>("seconds");
    QTest::newRow("free") << "FREE" << 60;
    QTest::newRow("lite") << "LITE" << 180;
    QTest::newRow("standard") << "STANDARD" << 300;
    QTest::newRow("pro") << "PRO" << 600;
    QTest::newRow("unknown: the free plan's") << "GOLD" << 60;
}

void TstDictationLimits::plan_lengths_by_code() {
    QFETCH(QString, code);
    QFETCH(int, seconds);
    QCOMPARE(plan_max_audio_seconds(code), seconds);
}

void TstDictationLimits::time_line_and_warning_data() {
    QTest::addColumn<double>("elapsed");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("warning");
    const QString warn = QStringLiteral("  ⚠ %1초 후 녹음이 멈추고 인식을 시작합니다");
    QTest::newRow("start") << 0.0 << 60 << "⏱ 0:00 / 1:00" << false;
    QTest::newRow("just before the warning") << 49.9 << 60 << "⏱ 0:49 / 1:00" << false;
    QTest::newRow("ten seconds left") << 50.0 << 60 << "⏱ 0:50 / 1:00" + warn.arg(10) << true;
    // Elapsed time is rounded down and time left up: 59.5 of 60 shows 0:59 with 1 second to go,
    // never 0.
    QTest::newRow("part of a second left") << 59.5 << 60 << "⏱ 0:59 / 1:00" + warn.arg(1) << true;
    QTest::newRow("minutes") << 125.3 << 180 << "⏱ 2:05 / 3:00" << false;
    // The warning is on from the start here, as 3 seconds is already under the ten-second
    // threshold; 1.8 left shows as 2.
    QTest::newRow("a limit shorter than the warning") << 1.2 << 3 << "⏱ 0:01 / 0:03" + warn.arg(2) << true;
}

void TstDictationLimits::time_line_and_warning() {
    QFETCH(double, elapsed);
    QFETCH(int, limit);
    QFETCH(QString, text);
    QFETCH(bool, warning);
    QCOMPARE(recording_time_text(elapsed, limit), text);
    QCOMPARE(is_near_limit(elapsed, limit), warning);
}

QTEST_GUILESS_MAIN(TstDictationLimits)
#include "tst_dictation_limits.moc"
