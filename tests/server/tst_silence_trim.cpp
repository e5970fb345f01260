// What of an upload the engines are given: the speech with its margin, never the silence around it.

#include "silence_trim.h"
#include "speech_level.h"
#include "test_speech.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cstring>

namespace {

using Samples = std::vector<std::int16_t>;

Samples speech(const QStringList& sox_effects) {
    QTemporaryDir dir;
    const std::string wav = speak_wav(dir.path(), QStringLiteral("one two three four five"), sox_effects);
    if (wav.size() <= 44)
        return {};
    Samples out((wav.size() - 44) / 2);
    std::memcpy(out.data(), wav.data() + 44, out.size() * 2);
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
    const Samples padded = speech({QStringLiteral("pad"), QStringLiteral("3"), QStringLiteral("3")});
    QVERIFY2(padded.size() > 7 * 16000, "espeak-ng and sox made no speech");
    const Samples kept = trim_silence(padded);
    // Every sound of the words is kept, in order, and little else.
    const auto words = extent(padded, 0);
    const auto in_kept = extent(kept, 0);
    QCOMPARE(in_kept.second - in_kept.first, words.second - words.first);
    QVERIFY(std::equal(kept.begin() + std::ptrdiff_t(in_kept.first),
                       kept.begin() + std::ptrdiff_t(in_kept.second),
                       padded.begin() + std::ptrdiff_t(words.first)));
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
    const Samples short_pad = speech({QStringLiteral("pad"), QStringLiteral("0.32"), QStringLiteral("0.32")});
    const Samples long_pad = speech({QStringLiteral("pad"), QStringLiteral("3.2"), QStringLiteral("3.2")});
    QVERIFY(!short_pad.empty() && long_pad.size() == short_pad.size() + 2 * (3.2 - 0.32) * 16000);
    QVERIFY(trim_silence(long_pad) == trim_silence(short_pad));
}

QTEST_GUILESS_MAIN(TstSilenceTrim)
#include "tst_silence_trim.moc"
