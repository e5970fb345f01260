// What of an upload the engines are given: the speech with its margin, never the silence around it.

#include "silence_trim.h"
#include "speech_level.h"
#include "test_speech.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cstring>

namespace {

using Samples = std::vector<std::int16_t>;

Samples speech() {
    QTemporaryDir dir;
    const std::string wav = speak_wav(dir.path(), QStringLiteral("one two three four five"));
    if (wav.size() <= 44)
        return {};
    Samples out((wav.size() - 44) / 2);
    std::memcpy(out.data(), wav.data() + 44, out.size() * 2);
    return out;
}

// `samples` with `before` and `after` samples of digital silence around them.
Samples padded(const Samples& samples, std::size_t before, std::size_t after) {
    Samples out(before, 0);
    out.insert(out.end(), samples.begin(), samples.end());
    out.resize(out.size() + after, 0);
    return out;
}

// Index of the first and one past the last sample louder than `level`.
std::pair<std::size_t, std::size_t> extent(const Samples& s, int level) {
    std::size_t first = s.size(), last = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (std::abs(int(s[i])) > level) {
            first = std::min(first, i);
            last = i + 1;
        }
    }
    return {first, last};
}

} // namespace

Q_DECLARE_METATYPE(std::vector<std::int16_t>)

class TstSilenceTrim : public QObject {
    Q_OBJECT

private slots:
    void nothing_but_silence_leaves_nothing_data();
    void nothing_but_silence_leaves_nothing();
    void speech_is_kept_with_its_margins();
    void padding_does_not_change_what_is_kept();
};

void TstSilenceTrim::nothing_but_silence_leaves_nothing_data() {
    QTest::addColumn<Samples>("samples");
    QTest::newRow("no samples") << Samples();
    QTest::newRow("one second of digital silence") << Samples(16000, 0);
    Samples hum(3 * 16000);
    for (std::size_t i = 0; i < hum.size(); ++i)
        hum[i] = static_cast<std::int16_t>(300 * std::sin(double(i) * 0.02));
    QTest::newRow("a steady hum") << hum;
    Samples click(16000, 0);
    std::fill(click.begin() + 8000, click.begin() + 8100, std::int16_t(30000));
    QTest::newRow("a click") << click;
}

void TstSilenceTrim::nothing_but_silence_leaves_nothing() {
    QFETCH(Samples, samples);
    QVERIFY(trim_silence(samples).empty());
}

void TstSilenceTrim::speech_is_kept_with_its_margins() {
    const Samples words_only = speech();
    QVERIFY2(!words_only.empty(), "espeak-ng and sox made no speech");
    const Samples whole = padded(words_only, 3 * 16000, 3 * 16000);
    const Samples kept = trim_silence(whole);
    // Every sound of the words is kept, in order, and little else.
    const auto words = extent(whole, 0);
    const auto in_kept = extent(kept, 0);
    QCOMPARE(in_kept.second - in_kept.first, words.second - words.first);
    QVERIFY(std::equal(kept.begin() + std::ptrdiff_t(in_kept.first),
                       kept.begin() + std::ptrdiff_t(in_kept.second),
                       whole.begin() + std::ptrdiff_t(words.first)));
    QVERIFY2(kept.size() <= words.second - words.first + 2 * (TRIM_MARGIN_SAMPLES + speech_level::FRAME),
             qPrintable(QString::number(kept.size())));
    // The loud parts keep at least the margin of silence before and after them.
    const auto loud = extent(kept, 3000);
    QVERIFY2(loud.first >= std::size_t(TRIM_MARGIN_SAMPLES), qPrintable(QString::number(loud.first)));
    QVERIFY2(kept.size() - loud.second >= std::size_t(TRIM_MARGIN_SAMPLES),
             qPrintable(QString::number(kept.size() - loud.second)));
}

void TstSilenceTrim::padding_does_not_change_what_is_kept() {
    // Paddings of whole measuring frames (16 ms): the cut falls on the same samples of the speech.
    const Samples words = speech();
    QVERIFY(!words.empty());
    QVERIFY(trim_silence(padded(words, 51200, 51200)) == trim_silence(padded(words, 5120, 5120)));
}

QTEST_GUILESS_MAIN(TstSilenceTrim)
#include "tst_silence_trim.moc"
