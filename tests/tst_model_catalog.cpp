// The model list (common/model_catalog.h) and the SHA-1 its downloads are checked with (common/sha1.h).

#include "model_catalog.h"
#include "sha1.h"

#include <QFile>
#include <QRegularExpression>
#include <QtTest>

// Qt Test runs the private slots in the order declared, and fills a test's table from the slot of
// the same name with _data added. Renaming a test therefore means renaming both, or its QFETCH
// lines find no columns.
class TstModelCatalog : public QObject {
    Q_OBJECT

private slots:
    void sha1_of_the_standard_vectors_data();
    void sha1_of_the_standard_vectors();
    void sha1_in_pieces_data();
    void sha1_in_pieces();
    void catalog_is_the_published_list();
    void urls_data();
    void urls();
    void recommended_data();
    void recommended();
    void physical_memory_is_the_machines();
};

void TstModelCatalog::sha1_of_the_standard_vectors_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("digest");
    // FIPS 180-2 appendix A and the usual extra vectors.
    QTest::newRow("empty") << QByteArray() << "da39a3ee5e6b4b0d3255bfef95601890afd80709";
    QTest::newRow("abc") << QByteArray("abc") << "a9993e364706816aba3e25717850c26c9cd0d89d";
    QTest::newRow("two blocks") << QByteArray("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")
                                << "84983e441c3bd26ebaae4aa1f95129e5e54670f1";
    QTest::newRow("896 bits") << QByteArray("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmn"
                                            "hijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu")
                              << "a49b2446a02c645bf419f995b67091253a04a259";
    // 1,000,000 / 64 = 15,625 whole blocks, so no data is left over and the padding fills a block
    // of its own.
    QTest::newRow("a million a") << QByteArray(1000000, 'a') << "34aa973cd4c4daa4f61eeb2bdbad27316534016f";
    // Padding adds one 0x80 byte and an 8-byte length. 55 + 9 = 64 just fits one block, while 56 +
    // 9 = 65 spills into a second.
    QTest::newRow("55 bytes, padding in one block") << QByteArray(55, 'x') << "SHA1SUM";
    QTest::newRow("56 bytes, padding in two blocks") << QByteArray(56, 'x') << "SHA1SUM";
    QTest::newRow("64 bytes") << QByteArray(64, 'x') << "SHA1SUM";
}

void TstModelCatalog::sha1_of_the_standard_vectors() {
    QFETCH(QByteArray, input);
    QFETCH(QString, digest);
    // Rows with this text take their digest from Qt's SHA-1 of the same input, so they check one
    // implementation against the other.
    if (digest == QLatin1String("SHA1SUM"))
        digest = QString::fromLatin1(QCryptographicHash::hash(input, QCryptographicHash::Sha1).toHex());
    QCOMPARE(QString::fromStdString(sha1_hex(std::string_view(input.constData(), std::size_t(input.size())))),
             digest);
}

void TstModelCatalog::sha1_in_pieces_data() {
    QTest::addColumn<int>("piece");
    QTest::newRow("1 byte") << 1;
    // The sizes sit around the 64-byte block. With 63, the first call leaves 63 bytes waiting, and
    // the second completes the block with one byte and leaves 62.
    QTest::newRow("63 bytes") << 63;
    QTest::newRow("64 bytes") << 64;
    QTest::newRow("65 bytes") << 65;
    QTest::newRow("1000 bytes") << 1000;
}

void TstModelCatalog::sha1_in_pieces() {
    QFETCH(int, piece);
    QByteArray data;
    // i * 7 alone would repeat every 256 bytes; i / 256 shifts each run by one, so byte 0 is 0 and
    // byte 256 is 1. Blocks skipped or swapped then change the digest.
    for (int i = 0; i < 5000; ++i)
        data += char(i * 7 + i / 256);
    Sha1 sha1;
    // The last piece is cut to what is left: at 63 bytes, 79 full pieces cover 4977 bytes and the
    // last holds 23.
    for (int at = 0; at < data.size(); at += piece)
        sha1.update(data.constData() + at, std::size_t(std::min(piece, data.size() - at)));
    QCOMPARE(QString::fromStdString(sha1.hex_digest()),
             QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex()));
}

void TstModelCatalog::catalog_is_the_published_list() {
    const auto& list = models::catalog();
    QStringList names;
    for (const models::Model& m : list)
        names << QString::fromStdString(m.name);
    // Order counts as well as content, so adding, removing or moving a catalog entry means
    // changing this list too.
    QCOMPARE(names,
             (QStringList{"tiny", "tiny.en", "base", "base.en", "small", "small.en", "large-v3-turbo-q5_0",
                          "large-v3-q5_0", "medium", "medium.en", "large-v3-turbo", "large-v3"}));
    const QRegularExpression hex(QStringLiteral("^[0-9a-f]{40}$"));
    for (std::size_t i = 0; i < list.size(); ++i) {
        const models::Model& m = list[i];
        QVERIFY2(hex.match(QString::fromStdString(m.sha1)).hasMatch(), m.name.c_str());
        QCOMPARE(m.multilingual, !QString::fromStdString(m.name).endsWith(QLatin1String(".en")));
        QVERIFY2(m.memory_bytes > m.size_bytes, m.name.c_str());
        // Equal sizes may follow each other, only a drop fails. The first entry has no neighbour,
        // and i - 1 would wrap around there because i is unsigned.
        if (i > 0)
            QVERIFY2(list[i - 1].size_bytes <= m.size_bytes, m.name.c_str());
    }
    QCOMPARE(models::find(list, "small")->sha1, std::string("55356645c2b361a969dfd0ef2c5a50d530afd8d5"));
    QCOMPARE(models::find(list, "large-v3-turbo")->sha1,
             std::string("4af2b29d7ec73d781377bfd1758ca957a807e941"));
    // 466 MiB is 488,636,416 bytes. The cast comes first so that the product is worked out in 64
    // bits.
    QCOMPARE(models::find(list, "small")->size_bytes, std::uint64_t(466) * 1024 * 1024);
    // Several names begin with "large", yet none equals it: a lookup has to match the whole name,
    // and gives null when nothing does.
    QVERIFY(models::find(list, "large") == nullptr);
    QVERIFY(models::find(list, "") == nullptr);
}

void TstModelCatalog::urls_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("url");
    QTest::newRow("published source")
        << QString::fromStdString(models::default_source()) << "small"
        << "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-small.bin";
    // Both slashes at the end of the source must go before one is put back, and the dot in
    // "base.en" stays in the file name.
    QTest::newRow("trailing slashes") << "http://mirror.example/models//"
                                      << "base.en"
                                      << "http://mirror.example/models/ggml-base.en.bin";
}

void TstModelCatalog::urls() {
    QFETCH(QString, source);
    QFETCH(QString, name);
    QFETCH(QString, url);
    QCOMPARE(QString::fromStdString(models::url(source.toStdString(), name.toStdString())), url);
    QCOMPARE(QString::fromStdString(models::file_name(name.toStdString())),
             QStringLiteral("ggml-%1.bin").arg(name));
}

void TstModelCatalog::recommended_data() {
    QTest::addColumn<double>("gigabytes"); // of physical memory
    QTest::addColumn<QString>("name");
    // Zero stands for memory that could not be found out. It must still give a model, not null.
    QTest::newRow("unknown memory: still the smallest") << 0.0 << "tiny";
    QTest::newRow("1 GB: nothing fits, the smallest") << 1.0 << "tiny";
    QTest::newRow("1.6 GB") << 1.6 << "base";
    QTest::newRow("4 GB") << 4.0 << "small";
    QTest::newRow("6 GB") << 6.0 << "large-v3-turbo-q5_0";
    QTest::newRow("8 GB") << 8.0 << "medium";
    QTest::newRow("12 GB") << 12.0 << "large-v3-turbo";
    QTest::newRow("64 GB") << 64.0 << "large-v3";
}

void TstModelCatalog::recommended() {
    QFETCH(double, gigabytes);
    QFETCH(QString, name);
    // Gigabytes are decimal here: 1.6 becomes 1,600,000,000 bytes, about 1526 MiB.
    const models::Model* model = models::recommended(models::catalog(), std::uint64_t(gigabytes * 1e9));
    QVERIFY(model);
    QCOMPARE(QString::fromStdString(model->name), name);
    QVERIFY(model->multilingual);

    std::vector<models::Model> english_only;
    for (const models::Model& m : models::catalog()) {
        if (!m.multilingual)
            english_only.push_back(m);
    }
    // Falling back to the smallest model covers multilingual ones only. A list without any gives
    // null whatever the memory, so callers have to check the result.
    QVERIFY(models::recommended(english_only, std::uint64_t(gigabytes * 1e9)) == nullptr);
}

void TstModelCatalog::physical_memory_is_the_machines() {
    // The kernel's own figure, within the few MB it keeps for itself.
    QFile meminfo(QStringLiteral("/proc/meminfo"));
    QVERIFY(meminfo.open(QIODevice::ReadOnly));
    const QByteArray first = meminfo.readLine(); // "MemTotal:  16318408 kB"
    QVERIFY2(first.startsWith("MemTotal:"), first.constData());
    // mid(9) drops "MemTotal:", and the first word of the rest is the figure in kB: 16318408 *
    // 1024 = 16,710,049,792 bytes. Text that is no number gives 0, and the range check below then
    // fails.
    const double kernel = first.mid(9).trimmed().split(' ').value(0).toDouble() * 1024;
    const double ours = double(models::physical_memory());
    QVERIFY2(ours > kernel * 0.95 && ours < kernel * 1.05, qPrintable(QString::number(ours)));
}

QTEST_GUILESS_MAIN(TstModelCatalog)
#include "tst_model_catalog.moc"
