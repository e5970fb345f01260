// Recognition by the running service of speech made with espeak-ng. The open English model gets only
// part of synthetic speech right, but "hello world" and runs of digits come through: the checks are on
// those key words, never on a whole sentence.

#include "api_client.h"
#include "server_process.h"
#include "test_speech.h"
#include "text_refiner.h"

#include <QTemporaryDir>
#include <QtTest>
#include <thread>

namespace {

const std::string PASSWORD = "listen carefully";

using Samples = std::vector<std::int16_t>;

// White noise at about -62 dB of full scale, the hiss of a microphone in a quiet room.
Samples hiss(std::size_t count) {
    // The seed is fixed, so every run sends the same samples. Unsigned overflow wraps, which the
    // generator relies on. The top 8 bits, 0 to 255, are divided by 8 and shifted to give -16 to
    // 15: the first state is 1015568748, its top byte 60, and 60 / 8 - 16 = -9.
    Samples out(count);
    std::uint32_t state = 1;
    for (auto& s : out) {
        state = state * 1664525u + 1013904223u;
        s = static_cast<std::int16_t>(int(state >> 24) / 8 - 16);
    }
    return out;
}

QStringList words_of(const std::string& text) {
    // Skipping empty parts makes an empty transcript an empty list, not a list holding one empty
    // word; callers test isEmpty() on it.
    return QString::fromStdString(text).split(' ', Qt::SkipEmptyParts);
}

} // namespace

// Lets sample vectors be stored in a test table's column. The Samples alias is the same type, so
// it is covered, and the macro has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(std::vector<std::int16_t>)

class TstServerRecognition : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this slot first and cleanupTestCase last; the tests between them share the one
    // service, user and token set up here.
    void initTestCase();
    void key_words_are_recognised_data();
    void key_words_are_recognised();
    void refiner_tidies_the_transcript();
    void silence_gives_empty_text_and_costs_nothing_data();
    void silence_gives_empty_text_and_costs_nothing();
    void padding_with_silence_changes_nothing();
    void same_audio_gives_the_same_text();
    void cleanupTestCase();

private:
    // Declared before the client, so it is destroyed after it.
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<ApiClient> api_;
    std::string token_;
    QTemporaryDir audio_dir_;
};

void TstServerRecognition::initTestCase() {
    ServerProcess::Options options;
    options.verify_email = false;
    server_ = std::make_unique<ServerProcess>(options);
    // The order matters: the service must be running before its address is used, and the user must
    // exist before the login. If a check fails here, Qt Test does not run the tests that depend on
    // it.
    QVERIFY2(server_->start(), qPrintable(server_->error()));
    QVERIFY2(server_->add_user("listener@example.com", "청취자", QString::fromStdString(PASSWORD), "PRO"),
             qPrintable(server_->error()));
    api_ = std::make_unique<ApiClient>(server_->url());
    token_ = api_->login("listener@example.com", PASSWORD);
    QVERIFY(!token_.empty());
}

void TstServerRecognition::key_words_are_recognised_data() {
    QTest::addColumn<QString>("spoken");
    QTest::addColumn<QStringList>("sox_effects");
    QTest::addColumn<QStringList>("key_words");
    QTest::addColumn<int>("at_least");
    QTest::newRow("hello world") << "hello world" << QStringList() << QStringList{"hello", "world"} << 2;
    // Four of the five are enough because the model tends to mishear espeak's "one". The effect
    // adds 0.3 s of silence at each end.
    QTest::newRow("five digits, padded with silence")
        << "one two three four five" << QStringList{"pad", "0.3", "0.3"}
        << QStringList{"one", "two", "three", "four", "five"} << 4;
}

void TstServerRecognition::key_words_are_recognised() {
    QFETCH(QString, spoken);
    QFETCH(QStringList, sox_effects);
    QFETCH(QStringList, key_words);
    QFETCH(int, at_least);
    const std::string wav = speak_wav(audio_dir_.path(), spoken, sox_effects);
    // 44 bytes of WAV header plus 16000 bytes of sound, which is half a second of 16-bit mono at
    // 16 kHz. This tells a failure of the speech tools apart from one of the recogniser.
    QVERIFY2(wav.size() > 44 + 16000, "espeak-ng and sox made no speech");

    const ApiReply r = api_->transcribe(token_, wav);
    QCOMPARE(r.status, 200);
    const Json t = r.json();
    QCOMPARE(t["engine_used"], Json("pocketsphinx"));
    const QStringList heard = words_of(t["original_text"].get<std::string>());
    int found = 0;
    for (const QString& w : key_words)
        found += heard.contains(w) ? 1 : 0;
    QVERIFY2(found >= at_least, qPrintable(QStringLiteral("heard: \"%1\"").arg(heard.join(' '))));
}

void TstServerRecognition::refiner_tidies_the_transcript() {
    const std::string wav = speak_wav(audio_dir_.path(), QStringLiteral("hello world"));
    const ApiReply r = api_->transcribe(token_, wav, "vosk", "en", "mirell");
    QCOMPARE(r.status, 200);
    const Json t = r.json();
    const std::string original = t["original_text"].get<std::string>();
    // Checked first, because the tests below look at the first and last characters of the refined
    // text.
    QVERIFY(!original.empty());
    // The service must give exactly what the linked refine_text gives for the same original. The
    // two checks after it are still needed: this one would also hold if refine_text returned its
    // input unchanged.
    QCOMPARE(t["refined_text"].get<std::string>(), refine_text(original));
    QCOMPARE(t["refined_text"].get<std::string>().back(), '.');
    QVERIFY(std::isupper(static_cast<unsigned char>(t["refined_text"].get<std::string>().front())));
}

void TstServerRecognition::silence_gives_empty_text_and_costs_nothing_data() {
    QTest::addColumn<Samples>("samples");
    QTest::newRow("digital silence") << Samples(16000, 0);
    QTest::newRow("microphone hiss") << hiss(3 * 16000);
    Samples click = hiss(2 * 16000);
    // 100 samples, about 6 ms, starting one second in. The click is loud but far too short for a
    // word, so a peak alone must not count as speech.
    std::fill(click.begin() + 16000, click.begin() + 16100, std::int16_t(30000));
    QTest::newRow("a click in the hiss") << click;
}

void TstServerRecognition::silence_gives_empty_text_and_costs_nothing() {
    QFETCH(Samples, samples);
    // A reply to real speech serves as the pattern for the comparison below. It is fetched before
    // used_count is read, so its own cost is already in that number.
    const Json speech = api_->transcribe(token_, speak_wav(audio_dir_.path(), QStringLiteral("one two")),
                                         "auto", "en", "mirell")
                            .json();
    const Json used = api_->get("/api/auth/me", token_).json()["used_count"];
    QVERIFY(used.is_number_integer());

    const ApiReply r = api_->transcribe(token_, make_wav(samples), "auto", "en", "mirell");
    QCOMPARE(r.status, 200);
    const Json t = r.json();
    QCOMPARE(t["original_text"], Json(""));
    QCOMPARE(t["refined_text"], Json(""));
    QCOMPARE(t["used_count"], used);
    QCOMPARE(api_->get("/api/auth/me", token_).json()["used_count"], used);
    // The length is reported even though nothing was heard: 48000 samples * 1000 / 16000 = 3000
    // ms.
    QCOMPARE(t["audio_ms"], Json(std::int64_t(samples.size()) * 1000 / 16000));
    // The answer of a recognition, field for field.
    for (const auto& field : speech.items()) {
        QVERIFY2(t.contains(field.key()), field.key().c_str());
        // Texts and times naturally differ between the two recordings; any other field must be
        // equal.
        if (field.key() != "original_text" && field.key() != "refined_text" && field.key() != "audio_ms" &&
            field.key() != "processing_ms")
            QCOMPARE(t[field.key()], field.value());
    }
    // Every field of the speech reply was found above, so equal sizes mean that the silent reply
    // has no extra ones.
    QCOMPARE(t.size(), speech.size());
}

void TstServerRecognition::padding_with_silence_changes_nothing() {
    const std::string wav = speak_wav(audio_dir_.path(), QStringLiteral("one two three four five"));
    QVERIFY(wav.size() > 44 + 16000);
    // Takes the bare samples after the 44-byte header, so that the padding is put around the sound
    // and make_wav writes a new header with the right length.
    const Samples words(reinterpret_cast<const std::int16_t*>(wav.data() + 44),
                        reinterpret_cast<const std::int16_t*>(wav.data() + wav.size()));
    // Digital silence of whole measuring frames (16 ms), 0.32 s and 3.2 s on each side.
    const auto padded = [&](std::size_t pad) {
        Samples out(pad, 0);
        out.insert(out.end(), words.begin(), words.end());
        out.resize(out.size() + pad, 0);
        return make_wav(out);
    };
    // At 16 kHz a 16 ms frame is 256 samples, so these pads are 20 and 200 whole frames. The
    // speech keeps its position within a frame, and only the amount of silence differs.
    const ApiReply plain = api_->transcribe(token_, padded(5120));
    const ApiReply long_pad = api_->transcribe(token_, padded(51200));
    QCOMPARE(plain.status, 200);
    QCOMPARE(long_pad.status, 200);
    const std::string heard = plain.json()["original_text"].get<std::string>();
    // The first and the last word come through: the cut left them whole. The open model hears espeak's
    // "one" as "well" (the same every time); a word cut short gives no word there at all.
    const QStringList heard_words = words_of(heard);
    // isEmpty() comes first because first() and last() need at least one word.
    QVERIFY2(!heard_words.isEmpty() && QStringList({"one", "won", "well"}).contains(heard_words.first()) &&
                 heard_words.last() == "five",
             heard.c_str());
    QCOMPARE(long_pad.json()["original_text"].get<std::string>(), heard);
}

// A user's text must not depend on what the service heard before (other users' audio included) nor on
// which decoder takes the request: the same recording gives the same text on a fresh service, after
// other speech, and on both decoders at once.
void TstServerRecognition::same_audio_gives_the_same_text() {
    ServerProcess::Options options;
    options.verify_email = false;
    // A service of its own, since the shared one has already heard other tests. Two decoders let
    // the last two requests run side by side.
    options.extra_args = QStringList{QStringLiteral("--decoders"), QStringLiteral("2")};
    ServerProcess fresh(options);
    QVERIFY2(fresh.start(), qPrintable(fresh.error()));
    QVERIFY2(fresh.add_user("again@example.com", "반복", QString::fromStdString(PASSWORD), "PRO"),
             qPrintable(fresh.error()));
    ApiClient api(fresh.url());
    const std::string token = api.login("again@example.com", PASSWORD);
    QVERIFY(!token.empty());
    const std::string digits =
        speak_wav(audio_dir_.path(), QStringLiteral("one two three four five"), {"pad", "0.5", "0.5"});
    const std::string other = speak_wav(audio_dir_.path(), QStringLiteral("hello world this is a test"));
    QVERIFY(digits.size() > 44 + 16000 && other.size() > 44 + 16000);
    // Each call makes its own client, because two threads use this at once. A failed request comes
    // back as text such as "HTTP 503" instead of a check failing here, since a check macro inside
    // a thread could not end the test.
    const auto text_of = [&](const std::string& wav) {
        const ApiReply r = ApiClient(fresh.url()).transcribe(token, wav, "vosk", "en");
        return r.status == 200 ? r.json()["original_text"].get<std::string>()
                               : "HTTP " + std::to_string(r.status);
    };

    const std::string first = text_of(digits);
    // rfind with position 0 looks only at the start, so this rejects the error text but not a
    // transcript.
    QVERIFY2(!first.empty() && first.rfind("HTTP", 0) != 0, first.c_str());
    // Puts different speech through the service before the digits are sent again.
    QCOMPARE(text_of(other).empty(), false);
    QCOMPARE(QString::fromStdString(text_of(digits)), QString::fromStdString(first));
    std::string on_one, on_other;
    // Each thread writes its own string, and both are read only after the joins. No check may
    // stand in between: its early return would destroy a running thread object and end the
    // program.
    std::thread a([&] { on_one = text_of(digits); });
    std::thread b([&] { on_other = text_of(digits); });
    a.join();
    b.join();
    QCOMPARE(QString::fromStdString(on_one), QString::fromStdString(first));
    QCOMPARE(QString::fromStdString(on_other), QString::fromStdString(first));
    QCOMPARE(fresh.stop(), 0);
}

void TstServerRecognition::cleanupTestCase() {
    // The service is stopped first, so the log also holds what it printed while shutting down,
    // such as a sanitizer's report at exit.
    QCOMPARE(server_->stop(), 0);
    QVERIFY2(!server_->log().contains("Sanitizer"), server_->log().constData());
}

QTEST_GUILESS_MAIN(TstServerRecognition)
#include "tst_server_recognition.moc"
