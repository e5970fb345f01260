// The upload reader: which WAV files are taken, and the Korean reason for each refusal.

#include "api_client.h"
#include "api_error.h"
#include "errors.h"
#include "wav_reader.h"

#include <QtTest>

namespace {

// Overwrites four bytes with v, lowest byte first, as RIFF stores numbers: 16 becomes 10 00 00 00.
// The string must already reach at + 4.
void put32(std::string& w, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        w[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// The size field counts the body without its padding byte. For "abc" it says 3, while the chunk
// takes 8 + 3 + 1 = 12 bytes.
std::string chunk(const std::string& id, const std::string& body) {
    std::string c = id + std::string(4, '\0') + body;
    put32(c, 4, static_cast<std::uint32_t>(body.size()));
    if (body.size() % 2)
        c += '\0';
    return c;
}

// The extremes and the negative value make a mistake in sign or byte order visible.
const std::vector<std::int16_t> SAMPLES{0, 1, -1, 32767, -32768, 1234};

// The 16-byte PCM "fmt " body of make_wav, taken from its output.
std::string pcm_format() {
    // The body starts after the 12-byte RIFF header and the 8-byte chunk header.
    return make_wav({}).substr(20, 16);
}

std::string riff(const std::string& chunks) {
    std::string w = "RIFF" + std::string(4, '\0') + "WAVE" + chunks;
    // The RIFF size leaves out the first eight bytes, which are the id and the size itself.
    put32(w, 4, static_cast<std::uint32_t>(w.size() - 8));
    return w;
}

std::string sample_bytes(const std::vector<std::int16_t>& s) {
    // Samples start at 44: 12 bytes of RIFF header, 24 of "fmt " chunk and 8 of "data" header.
    return make_wav(s).substr(44);
}

} // namespace

class TstWavReader : public QObject {
    Q_OBJECT

private slots:
    void accepted_data();
    void accepted();
    void refused_data();
    void refused();
};

void TstWavReader::accepted_data() {
    QTest::addColumn<QByteArray>("wav");
    QTest::addColumn<int>("count");
    const auto row = [](const char* name, const std::string& w, int count) {
        QTest::newRow(name) << QByteArray::fromStdString(w) << count;
    };
    row("the program's 44-byte header", make_wav(SAMPLES), 6);
    row("LIST chunk before fmt",
        riff(chunk("LIST", "INFOISFT\x03\0\0\0ab") + chunk("fmt ", pcm_format()) +
             chunk("data", sample_bytes(SAMPLES))),
        6);
    // A reader that does not step over the padding byte would look for "data" one byte too early.
    row("odd-sized chunk padded",
        riff(chunk("fmt ", pcm_format()) + chunk("junk", "abc") + chunk("data", sample_bytes(SAMPLES))), 6);
    std::string streamed = make_wav(SAMPLES);
    // Offset 40 is the size field of the data chunk, behind 36 bytes and the four of its id. The
    // reader must then take what the file really holds.
    put32(streamed, 40, 0xFFFFFFFF); // a streaming writer's placeholder size
    row("data size larger than the file", streamed, 6);
    row("odd trailing byte ignored", make_wav(SAMPLES) + "x", 6);
    std::string ext = pcm_format();
    put32(ext, 0, 0xFFFE | (1u << 16)); // WAVE_FORMAT_EXTENSIBLE, mono
    // The explicit lengths keep the zero bytes, at which a plain literal would end. The body grows
    // from 16 to 40 bytes.
    ext += std::string("\x16\0\x10\0\x04\0\0\0", 8) +
           std::string("\x01\0\0\0\0\0\x10\0\x80\0\0\xAA\0\x38\x9B\x71", 16);
    row("extensible PCM", riff(chunk("fmt ", ext) + chunk("data", sample_bytes(SAMPLES))), 6);
}

void TstWavReader::accepted() {
    QFETCH(QByteArray, wav);
    QFETCH(int, count);
    const std::vector<std::int16_t> samples = read_wav_samples(wav.toStdString());
    QCOMPARE(static_cast<int>(samples.size()), count);
    if (count == 6)
        QCOMPARE(samples, SAMPLES);
}

void TstWavReader::refused_data() {
    QTest::addColumn<QByteArray>("wav");
    QTest::addColumn<QString>("reason");
    const auto row = [](const char* name, const std::string& w, const char* reason) {
        QTest::newRow(name) << QByteArray::fromStdString(w) << QString::fromUtf8(reason);
    };
    row("empty", "", "WAV 파일이 아닙니다");
    row("RIFF but not WAVE", "RIFF\x04\0\0\0AVI LIST", "WAV 파일이 아닙니다");
    row("mp3 bytes", "ID3\x03\0\0\0\0\0\0", "WAV 파일이 아닙니다");
    // In this row and the next three, one argument at a time leaves the accepted format: rate,
    // channels, bits, then format code.
    row("8 kHz", make_wav(SAMPLES, 8000), "8000 Hz");
    row("stereo", make_wav(SAMPLES, 16000, 2), "2채널");
    row("24-bit", make_wav(SAMPLES, 16000, 1, 24), "24비트");
    row("A-law", make_wav(SAMPLES, 16000, 1, 16, 6), "코드 6");
    row("fmt body too short", riff(chunk("fmt ", pcm_format().substr(0, 10)) + chunk("data", "ab")), "손상");
    // The fmt body needs bytes 20 to 35, but only 10 of its 16 are left.
    row("fmt cut off by the end of file", make_wav(SAMPLES).substr(0, 30), "잘려");
    row("data before fmt", riff(chunk("data", sample_bytes(SAMPLES)) + chunk("fmt ", pcm_format())), "먼저");
    row("no data chunk", riff(chunk("fmt ", pcm_format())), "data");
    row("no fmt chunk", riff(chunk("LIST", "abcd")), "fmt");
    row("no samples", make_wav({}), "길이 0");
    // A sample takes two bytes, so one byte makes none.
    row("one byte of data", riff(chunk("fmt ", pcm_format()) + chunk("data", "a")), "길이 0");
    std::string one_byte_streamed = make_wav({}) + "a";
    put32(one_byte_streamed, 40, 0xFFFFFFFF);
    row("one byte after a placeholder size", one_byte_streamed, "길이 0");
}

void TstWavReader::refused() {
    QFETCH(QByteArray, wav);
    QFETCH(QString, reason);
    try {
        read_wav_samples(wav.toStdString());
        // QFAIL records the failure and returns. It does not throw, so the handler below does not
        // see it.
        QFAIL("accepted");
    } catch (const ApiError& e) {
        QCOMPARE(e.status(), 400);
        // The reason is a fragment that the message has to contain, so the wording around it may
        // change.
        QVERIFY2(user_message(e).contains(reason), e.what());
        QVERIFY(user_message(e).endsWith(QStringLiteral("16 kHz 모노 16비트 PCM WAV 파일을 보내주세요.")));
    }
}

QTEST_GUILESS_MAIN(TstWavReader)
#include "tst_wav_reader.moc"
