// The rule that tells a recording with speech from one that caught only the microphone's own noise
// (common/speech_level.h), fed with made-up noise and with speech from espeak-ng.

#include "speech_level.h"
#include "test_speech.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <cstring>

namespace {

using Samples = std::vector<std::int16_t>;

const int RATE = 16000;
const double PI = 3.14159265358979;

double amplitude(double db) {
    return 32768.0 * std::pow(10.0, db / 20.0);
}

// White noise with the given RMS level, the same every run.
Samples hiss(double seconds, double db) {
    Samples out(static_cast<std::size_t>(seconds * RATE));
    std::uint32_t state = 12345;
    const double a = amplitude(db) * std::sqrt(3.0); // a uniform spread of ±a has RMS a/√3
    for (auto& s : out) {
        state = state * 1664525u + 1013904223u;
        s = static_cast<std::int16_t>(std::lround((double(state) / 4294967295.0 * 2.0 - 1.0) * a));
    }
    return out;
}

Samples tone(double seconds, double hz, double db) {
    Samples out(static_cast<std::size_t>(seconds * RATE));
    const double a = amplitude(db) * std::sqrt(2.0); // a sine's RMS is its peak over √2
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::int16_t>(std::lround(a * std::sin(2.0 * PI * hz * double(i) / RATE)));
    return out;
}

// `b` added onto `a` from sample `at`, clipped to 16 bits.
Samples mixed(Samples a, const Samples& b, std::size_t at = 0) {
    for (std::size_t i = 0; i < b.size() && at + i < a.size(); ++i)
        a[at + i] = static_cast<std::int16_t>(qBound(-32768, int(a[at + i]) + int(b[i]), 32767));
    return a;
}

Samples speech(const QString& words, const QStringList& sox_effects) {
    QTemporaryDir dir;
    const std::string wav = speak_wav(dir.path(), words, sox_effects);
    if (wav.size() <= 44)
        return {};
    Samples out((wav.size() - 44) / 2);
    std::memcpy(out.data(), wav.data() + 44, out.size() * 2);
    return out;
}

} // namespace

Q_DECLARE_METATYPE(std::vector<std::int16_t>)

class TstSpeechLevel : public QObject {
    Q_OBJECT

private slots:
    void levels_of_known_signals();
    void recordings_data();
    void recordings();
    void speech_span_covers_the_words_with_a_margin();
};

void TstSpeechLevel::levels_of_known_signals() {
    const Samples full = tone(0.1, 1000, -3.0103); // a full-scale sine
    QVERIFY(std::abs(speech_level::rms_db(full.data(), full.size()) - -3.01f) < 0.05f);
    QVERIFY(std::abs(speech_level::peak_db(full.data(), full.size())) < 0.01f);
    const Samples quiet = hiss(1, -60);
    QVERIFY(std::abs(speech_level::rms_db(quiet.data(), quiet.size()) - -60.0f) < 0.5f);
    const Samples zeros(1000, 0);
    QCOMPARE(speech_level::rms_db(zeros.data(), zeros.size()), speech_level::SILENCE_DB);
    // Whole frames only: 1000 samples are three frames of 256.
    QCOMPARE(speech_level::frame_levels(zeros).size(), std::size_t(3));
}

void TstSpeechLevel::recordings_data() {
    QTest::addColumn<Samples>("samples");
    QTest::addColumn<bool>("speech");

    const Samples room = hiss(4, -62);
    QTest::newRow("digital silence") << Samples(4 * RATE, 0) << false;
    QTest::newRow("microphone hiss") << room << false;
    QTest::newRow("low mains hum over hiss") << mixed(room, tone(4, 50, -40)) << false;
    QTest::newRow("loud steady hum") << mixed(room, tone(4, 120, -15)) << false;
    QTest::newRow("loud steady noise") << hiss(4, -25) << false;
    QTest::newRow("a short click") << mixed(room, tone(0.01, 2000, -3), 2 * RATE) << false;
    QTest::newRow("a knock of 100 ms") << mixed(room, hiss(0.1, -10), 2 * RATE) << false;

    // Its loud parts at about -42 dB of full scale, where espeak-ng's reach -16 dB.
    const Samples quiet =
        speech(QStringLiteral("one two three"), {QStringLiteral("vol"), QStringLiteral("0.05")});
    QVERIFY2(!quiet.empty(), "espeak-ng and sox made no speech");
    QTest::newRow("speech at low gain over hiss") << mixed(room, quiet, RATE / 2) << true;
    const Samples loud = speech(QStringLiteral("hello world"), {});
    QTest::newRow("speech over a hum") << mixed(mixed(room, tone(4, 50, -35)), loud, RATE) << true;
    QTest::newRow("one short word") << mixed(room, speech(QStringLiteral("yes"), {}), 2 * RATE) << true;
    QTest::newRow("speech with no pause at all") << loud << true;
}

void TstSpeechLevel::recordings() {
    QFETCH(Samples, samples);
    QFETCH(bool, speech);
    const std::vector<float> levels = speech_level::frame_levels(samples);
    QCOMPARE(speech_level::holds_speech(levels), speech);
    QCOMPARE(speech_level::speech_span(levels, 5).has_value(), speech);
}

void TstSpeechLevel::speech_span_covers_the_words_with_a_margin() {
    const Samples words = speech(QStringLiteral("one two three"), {});
    QVERIFY(!words.empty());
    const std::size_t at = 2 * RATE;
    const Samples padded = mixed(hiss(2 + double(words.size()) / RATE + 2, -62), words, at);
    const std::vector<float> levels = speech_level::frame_levels(padded);
    const std::size_t margin = 10;
    const auto span = speech_level::speech_span(levels, margin);
    QVERIFY(span.has_value());
    // espeak-ng starts and ends its file with a little silence of its own.
    const std::size_t first_word = at / speech_level::FRAME;
    const std::size_t last_word = (at + words.size()) / speech_level::FRAME;
    QVERIFY2(span->begin + margin >= first_word && span->begin + margin <= first_word + 20,
             qPrintable(QString::number(span->begin)));
    QVERIFY2(span->end >= last_word - 20 + margin && span->end <= last_word + margin + 1,
             qPrintable(QString::number(span->end)));
    // Nothing is added beyond the recording.
    const auto whole = speech_level::speech_span(speech_level::frame_levels(words), 1000);
    QVERIFY(whole.has_value());
    QCOMPARE(whole->begin, std::size_t(0));
    QCOMPARE(whole->end, words.size() / speech_level::FRAME);
}

QTEST_GUILESS_MAIN(TstSpeechLevel)
#include "tst_speech_level.moc"
