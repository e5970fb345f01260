// `ondel-server models list` and `models pull` (the real executable) against a local download server
// that serves whisper.cpp's weightless test model, and the service started with the pulled model by name.

#include "api_client.h"
#include "host_process.h"
#include "model_file_server.h"
#include "server_process.h"
#include "sha1.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>

namespace {

using Variant = ModelFileServer::Variant;

// The path is fixed at build time by a macro that must expand to a string literal.
const QString TEST_MODEL = QStringLiteral(ONDEL_WHISPER_TEST_MODEL);
// The tests also spell this name out in file names, URLs and patterns such as
// ggml-for-tests-tiny.bin, so a change here must be made there too.
const QString NAME = QStringLiteral("for-tests-tiny");

// A file that can't be opened gives the same empty array as an empty file. Comparing the result
// with model_ still catches a missing file, because initTestCase() has made sure that model_ isn't
// empty.
QByteArray read_all(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The directory is made first because QFile::open() creates a file but not its parents. An
// existing file is overwritten, and a short write counts as failure.
bool write_all(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return QDir().mkpath(QFileInfo(path).path()) && f.open(QIODevice::WriteOnly) &&
           f.write(bytes) == bytes.size();
}

// The test model as a mirror's catalog.json lists it.
QByteArray catalog_entry(const QByteArray& model) {
    // The sum is taken from the bytes passed in, so the entry matches an intact download and a
    // changed one fails the SHA-1 check.
    const std::string sum = sha1_hex(std::string_view(model.constData(), std::size_t(model.size())));
    const Json entry{{"name", NAME.toStdString()},
                     {"size", model.size()},
                     {"sha1", sum},
                     {"multilingual", true},
                     {"memory", 50000000}};
    // The catalog is an array even when it holds a single model.
    return QByteArray::fromStdString(Json::array({entry}).dump());
}

HostProcess::Result models(const QString& data_dir, const QStringList& args) {
    return HostProcess::run(ServerProcess::executable(), QStringList{"models", "--data-dir", data_dir} + args,
                            {}, 120000);
}

} // namespace

// Qt Test runs initTestCase() first, then the other private slots in order of declaration. The
// slot ending in _data isn't a test: it supplies the rows for the slot of the same name without
// that ending.
class TstServerModels : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void pulled_model_serves_by_name();
    void failed_pull_installs_nothing_data();
    void failed_pull_installs_nothing();
    void ctrl_c_keeps_the_part_for_the_next_pull();
    void model_not_installed_names_the_pull();

private:
    // Read once in initTestCase(); the tests serve it and compare against it but don't change it.
    QByteArray model_;
};

void TstServerModels::initTestCase() {
    model_ = read_all(TEST_MODEL);
    // An unreadable file arrives here as zero bytes. A failure in initTestCase() makes Qt Test
    // skip the tests, and the message shows the path that was tried.
    QVERIFY2(model_.size() > 100000, qPrintable(TEST_MODEL));
}

void TstServerModels::pulled_model_serves_by_name() {
    ModelFileServer files(model_);
    files.serve("/mirror/ggml-for-tests-tiny.bin", Variant::whole);
    ServerProcess::Options options;
    options.verify_email = false;
    options.extra_args = QStringList{"--whisper-model", NAME};
    // The object is made early for its data directory, which the catalog and the pull need; the
    // service itself starts only once the model is in place.
    ServerProcess server(options);
    const QString data = server.data_dir();
    QVERIFY(write_all(data + QStringLiteral("/models/catalog.json"), catalog_entry(model_)));

    const auto before = models(data, {"list"});
    QCOMPARE(before.exit_code, 0);
    const QString listed = QString::fromUtf8(before.output);
    // The expected values follow from the catalog entry: 562.0 KiB is about 575,488 bytes in units
    // of 1024, while 50000000 bytes of memory print as 50 MB in units of 1000. A different test
    // model needs new numbers here. The final "-" is the state before installation.
    QVERIFY2(QRegularExpression(QStringLiteral("\\nfor-tests-tiny +562\\.0 KiB +50 MB +다국어 +-"))
                 .match(listed)
                 .hasMatch(),
             qPrintable(listed));
    // This model isn't in the catalog.json written above, so that file must add to the listed
    // models, not replace them.
    QVERIFY2(QRegularExpression(QStringLiteral("\\nlarge-v3-turbo +1\\.5 GiB +2\\.9 GB +다국어 +-"))
                 .match(listed)
                 .hasMatch(),
             qPrintable(listed));
    QVERIFY2(listed.contains(QStringLiteral("\n추천: ")), qPrintable(listed));

    // The file is served under /mirror/, so the pull has to keep the path of the source and append
    // the file name to it.
    const auto pulled = models(data, {"pull", NAME, "--source", files.url() + QStringLiteral("/mirror/")});
    const QString said = QString::fromUtf8(pulled.output);
    QVERIFY2(pulled.finished && pulled.exit_code == 0, qPrintable(said));
    QCOMPARE(read_all(data + QStringLiteral("/models/ggml-for-tests-tiny.bin")), model_);
    QVERIFY(!QFile::exists(data + QStringLiteral("/models/ggml-for-tests-tiny.bin.part")));
    // The last progress line: all the bytes and the speed.
    QVERIFY2(said.contains(QStringLiteral("562.0 KiB / 562.0 KiB (100%)")), qPrintable(said));
    // The speed depends on the machine, so the pattern takes any number and a unit from B/s to
    // GiB/s.
    QVERIFY2(QRegularExpression(QStringLiteral("\\(100%\\)  [0-9.]+ [KMG]?i?B/s")).match(said).hasMatch(),
             qPrintable(said));
    QVERIFY2(said.contains(QStringLiteral("설치했습니다: ") + data +
                           QStringLiteral("/models/ggml-for-tests-tiny.bin")),
             qPrintable(said));
    QVERIFY(QRegularExpression(QStringLiteral("\\nfor-tests-tiny .*다국어 +설치됨"))
                .match(QString::fromUtf8(models(data, {"list"}).output))
                .hasMatch());

    QVERIFY2(server.start(), qPrintable(server.error()));
    const Json status = ApiClient(server.url()).get("/api/status").json();
    QCOMPARE(status["engines"]["whisper"]["available"], Json(true));
    // The status gives the installed file name, though the option named the model.
    QCOMPARE(status["engines"]["whisper"]["model"], Json("ggml-for-tests-tiny.bin"));
    QCOMPARE(server.stop(), 0);
}

void TstServerModels::failed_pull_installs_nothing_data() {
    QTest::addColumn<QString>("name");
    // The variant travels as an int and is cast back in the test, so the enum needn't be a
    // registered metatype.
    QTest::addColumn<int>("variant");
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<QString>("message");
    QTest::newRow("damaged") << NAME << int(Variant::damaged) << 1
                             << "ondel-server: 받은 모델 파일이 게시된 것과 다릅니다(SHA-1 불일치).";
    QTest::newRow("missing") << NAME << int(Variant::missing) << 1
                             << "ondel-server: 모델 파일이 서버에 없습니다 (HTTP 404).";
    // An intact file is served for this row too, at /ggml-huge.bin, so only the name can make the
    // pull fail. That gives exit code 2, where a failed download gives 1.
    QTest::newRow("unknown name") << "huge" << int(Variant::whole) << 2
                                  << "ondel-server: 알 수 없는 모델입니다: huge";
}

void TstServerModels::failed_pull_installs_nothing() {
    QFETCH(QString, name);
    QFETCH(int, variant);
    QFETCH(int, exit_code);
    QFETCH(QString, message);
    ModelFileServer files(model_);
    files.serve("/ggml-" + name.toUtf8() + ".bin", Variant(variant));
    QTemporaryDir dir;
    const QString data = dir.filePath(QStringLiteral("data"));
    QVERIFY(write_all(data + QStringLiteral("/models/catalog.json"), catalog_entry(model_)));

    const auto pulled = models(data, {"pull", name, "--source", files.url()});
    QCOMPARE(pulled.exit_code, exit_code);
    QVERIFY2(QString::fromUtf8(pulled.output).contains(message), pulled.output.constData());
    // Comparing the whole listing rules out both a model under its final name and a leftover .part
    // file.
    QCOMPARE(QDir(data + QStringLiteral("/models")).entryList(QDir::Files), QStringList{"catalog.json"});
}

void TstServerModels::ctrl_c_keeps_the_part_for_the_next_pull() {
    ModelFileServer files(model_);
    files.serve("/ggml-for-tests-tiny.bin", Variant::slow);
    QTemporaryDir dir;
    const QString data = dir.filePath(QStringLiteral("data"));
    QVERIFY(write_all(data + QStringLiteral("/models/catalog.json"), catalog_entry(model_)));
    const QString part = data + QStringLiteral("/models/ggml-for-tests-tiny.bin.part");

    // models() returns a finished result, but here the process must be signalled while it runs, so
    // it is started directly.
    QProcess pull;
    pull.setProcessChannelMode(QProcess::MergedChannels);
    pull.start(ServerProcess::executable(),
               {"models", "--data-dir", data, "pull", NAME, "--source", files.url()});
    QVERIFY(pull.waitForStarted());
    // Waiting for bytes on disk puts the signal in the middle of the download; the slow variant
    // leaves time for that.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(part).size() > 50000, 20000);
    ::kill(pid_t(pull.processId()), SIGINT);
    QVERIFY(pull.waitForFinished(20000));
    const QString said = QString::fromUtf8(pull.readAll());
    // 130 is 128 plus 2, the number of SIGINT, as shells report it.
    QCOMPARE(pull.exitCode(), 130);
    QVERIFY2(said.contains(QStringLiteral("취소했습니다. 받은 부분은 ") + part), qPrintable(said));
    // While it ran: bytes of the whole, speed and time left.
    QVERIFY2(
        QRegularExpression(QStringLiteral("KiB / 562.0 KiB \\([0-9]+%\\)  [0-9.]+ KiB/s  남은 시간 0:0[0-9]"))
            .match(said)
            .hasMatch(),
        qPrintable(said));
    // Read after the process has ended, since more bytes may have arrived between the size check
    // and the signal.
    const QByteArray kept = read_all(part);
    QVERIFY2(kept.size() > 50000 && kept.size() < model_.size(), QByteArray::number(kept.size()));
    QVERIFY(!QFile::exists(data + QStringLiteral("/models/ggml-for-tests-tiny.bin")));

    // The same path now serves the intact file at full speed, so the second pull can finish.
    files.serve("/ggml-for-tests-tiny.bin", Variant::whole);
    const auto again = models(data, {"pull", NAME, "--source", files.url()});
    QVERIFY2(again.exit_code == 0, again.output.constData());
    // Offsets count from zero, so with 60000 bytes kept the first missing one is at 60000 and the
    // request is "bytes=60000-".
    QCOMPARE(files.requests().back().range, "bytes=" + QByteArray::number(kept.size()) + "-");
    // Equality with the whole model shows that the kept part and the rest were joined without gap
    // or overlap.
    QCOMPARE(read_all(data + QStringLiteral("/models/ggml-for-tests-tiny.bin")), model_);
}

// A missing model must not stop the service: it starts, logs the command that fetches the model,
// and reports whisper as unavailable.
void TstServerModels::model_not_installed_names_the_pull() {
    ServerProcess::Options options;
    options.verify_email = false;
    options.extra_args = QStringList{"--whisper-model", "small"};
    ServerProcess server(options);
    QVERIFY2(server.start(), qPrintable(server.error()));
    const QString log = QString::fromUtf8(server.log());
    QVERIFY2(
        log.contains(QStringLiteral("ondel-server: Whisper 모델이 설치되어 있지 않습니다: small "
                                    "(ondel-server models pull small 로 받을 수 있습니다) — Whisper 없이 "
                                    "시작합니다.")),
        qPrintable(log));
    QCOMPARE(ApiClient(server.url()).get("/api/status").json()["engines"]["whisper"]["available"],
             Json(false));
    QCOMPARE(server.stop(), 0);
}

// The guiless main creates a QCoreApplication, so the tests have an event loop but need no
// display.
QTEST_GUILESS_MAIN(TstServerModels)
#include "tst_server_models.moc"
