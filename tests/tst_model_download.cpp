// The model download (common/model_download.h) against a local server that serves whisper.cpp's
// weightless test model whole, damaged, cut, slow, stalled, missing, or without Range support.

#include "model_download.h"
#include "model_file_server.h"
#include "sha1.h"
#include "tmpfs_mount.h"
#include "user_error.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

namespace {

using Variant = ModelFileServer::Variant;

// The build passes the path in as a string literal, which QStringLiteral requires; a runtime value
// would not compile here.
const QString TEST_MODEL = QStringLiteral(ONDEL_WHISPER_TEST_MODEL);
const QByteArray PATH = "/m/ggml-test.bin";

// A file that cannot be opened gives the same empty array as an empty file. Comparing the result
// with the model's bytes therefore also fails when the file is missing.
QByteArray read_all(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Opening with WriteOnly empties a file that is already there. The QFile closes on return, so the
// bytes are flushed before a download looks at them.
bool write_all(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// encodeName() gives the bytes the file system uses for the name, which matters for the Korean
// folder name used below.
std::filesystem::path fs_path(const QString& path) {
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

// Hidden files are listed too, so a leftover under a dotted name would show up in the comparisons.
// A missing folder gives an empty list.
QStringList names(const QString& dir) {
    return QDir(dir).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

// What a download saw of its progress.
struct Seen {
    std::vector<models::Progress> reports;
    // The returned function holds a pointer to this object, so the Seen must outlive the download.
    // A temporary `Seen().recorder()` is enough inside the call, since it lives to the end of that
    // statement. Returning false asks for a cancel: with cancel_after 100000, a report of 99999
    // bytes goes on and one of 100000 stops. Zero never cancels.
    std::function<bool(const models::Progress&)> recorder(std::uint64_t cancel_after = 0) {
        return [this, cancel_after](const models::Progress& p) {
            reports.push_back(p);
            return cancel_after == 0 || p.received < cancel_after;
        };
    }
};

} // namespace

class TstModelDownload : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void downloads_the_checked_file_data();
    void downloads_the_checked_file();
    void resumes_what_an_earlier_try_left_data();
    void resumes_what_an_earlier_try_left();
    void refuses_a_file_with_the_wrong_sum();
    void cancel_keeps_the_part();
    void failures_are_told_data();
    void failures_are_told();
    void full_disk_keeps_what_fitted();
    void stalled_connection_ends();

private:
    QString _url(const ModelFileServer& server, const QByteArray& path = PATH) const {
        return server.url() + QString::fromUtf8(path);
    }

    // Filled once by initTestCase() and only read afterwards: it is both what the servers send and
    // what the downloaded files are compared with.
    QByteArray model_;
    std::string sha1_;
};

// Runs before the other slots; when a check fails here, Qt Test runs none of them, so they can
// rely on the model and its sum.
void TstModelDownload::initTestCase() {
    model_ = read_all(TEST_MODEL);
    // An unreadable model has size 0 and stops here with its path. The bound also serves later
    // cases: one cancels at 100000 bytes, another expects more than that to fit on a small disk.
    QVERIFY2(model_.size() > 100000, qPrintable(TEST_MODEL));
    sha1_ = sha1_hex(std::string_view(model_.constData(), std::size_t(model_.size())));
}

void TstModelDownload::downloads_the_checked_file_data() {
    QTest::addColumn<bool>("redirected");
    QTest::addColumn<bool>("old_file");
    QTest::newRow("straight") << false << false;
    QTest::newRow("through a redirect") << true << false;
    QTest::newRow("over an older file") << false << true;
}

void TstModelDownload::downloads_the_checked_file() {
    QFETCH(bool, redirected);
    QFETCH(bool, old_file);
    ModelFileServer server(model_);
    server.serve(PATH, Variant::whole);
    if (redirected)
        server.redirect("/elsewhere/ggml-test.bin", PATH);
    QTemporaryDir dir;
    // The folder is made when missing.
    const QString destination = dir.filePath(QStringLiteral("모델/ggml-test.bin"));
    // The older file stands under the final name, not the .part name, so it must be replaced and
    // not taken for a start to resume from.
    if (old_file) {
        QVERIFY(QDir().mkpath(QFileInfo(destination).path()));
        QVERIFY(write_all(destination, "old"));
    }
    Seen seen;

    models::download(_url(server, redirected ? "/elsewhere/ggml-test.bin" : PATH).toStdString(),
                     fs_path(destination), sha1_, seen.recorder());

    QCOMPARE(read_all(destination), model_);
    // The finished file is alone in its folder, so the .part file must be gone as well.
    QCOMPARE(names(QFileInfo(destination).path()), QStringList{"ggml-test.bin"});
    // At least one report at the start and one at the end, which the next checks look at
    // separately.
    QVERIFY(seen.reports.size() >= 2);
    QCOMPARE(seen.reports.front().received, std::uint64_t(0));
    QCOMPARE(seen.reports.back().received, std::uint64_t(model_.size()));
    QCOMPARE(seen.reports.back().total, std::uint64_t(model_.size()));
    const auto asked = server.requests();
    // The server records the redirecting request as well, so a redirected download counts two:
    // first /elsewhere, then PATH.
    QCOMPARE(int(asked.size()), redirected ? 2 : 1);
    QCOMPARE(asked.back().range, QByteArray());
}

void TstModelDownload::resumes_what_an_earlier_try_left_data() {
    QTest::addColumn<int>("variant");
    QTest::addColumn<QString>("left");    // "cut": a cut first try; "whole", "wrong": a part of full size
    QTest::addColumn<QString>("resumed"); // the Range of the last request; "" for none
    QTest::newRow("server honours Range") << int(Variant::cut_once) << "cut"
                                          << "bytes=HALF-";
    // The request still carries a Range, as the client cannot know that the server will ignore it.
    // The whole file then arrives, and appending it to the half would give one and a half files,
    // which the content check would catch.
    QTest::newRow("server ignores Range") << int(Variant::no_range) << "cut"
                                          << "bytes=HALF-";
    // Offsets count from 0, so SIZE is one past the last byte and the request asks for nothing
    // that is still missing. The finished part must end up as the model all the same.
    QTest::newRow("part holds the whole file") << int(Variant::whole) << "whole"
                                               << "bytes=SIZE-";
    QTest::newRow("part of full size but wrong") << int(Variant::whole) << "wrong"
                                                 << "";
}

void TstModelDownload::resumes_what_an_earlier_try_left() {
    QFETCH(int, variant);
    QFETCH(QString, left);
    QFETCH(QString, resumed);
    ModelFileServer server(model_);
    QTemporaryDir dir;
    const QString destination = dir.filePath(QStringLiteral("ggml-test.bin"));
    const QString part = destination + QStringLiteral(".part");
    // Integer division rounds down: a model of 1001 bytes gives 500. The part left by the cut must
    // have exactly this length.
    const int half = model_.size() / 2;
    if (left == QLatin1String("cut")) {
        // The first try ends where the connection was cut.
        server.serve(PATH, Variant::cut_once);
        // QFAIL records the failure and returns from the function without throwing, so the catch
        // below cannot swallow it.
        try {
            models::download(_url(server).toStdString(), fs_path(destination), sha1_, Seen().recorder());
            QFAIL("a cut download succeeded");
        } catch (const UserError& e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains(QStringLiteral("연결이 끊어졌습니다")), e.what());
        }
        QCOMPARE(read_all(part), model_.left(half));
        QVERIFY(!QFile::exists(destination));
    } else {
        QByteArray bytes = model_;
        // Changing one byte keeps the size, so the length of the part does not give it away and
        // only its content can.
        if (left == QLatin1String("wrong"))
            bytes[10] = 'x';
        QVERIFY(write_all(part, bytes));
    }
    // Sets the server's behaviour for the second try, which has to find the part that was prepared
    // above.
    server.serve(PATH, Variant(variant));
    Seen seen;

    models::download(_url(server).toStdString(), fs_path(destination), sha1_, seen.recorder());

    QCOMPARE(read_all(destination), model_);
    QCOMPARE(names(dir.path()), QStringList{"ggml-test.bin"});
    // Progress counts from the start of the file, so a resumed download also ends at the full size
    // and not at the number of bytes fetched this time.
    QCOMPARE(seen.reports.back().received, std::uint64_t(model_.size()));
    const auto asked = server.requests();
    // The sizes are known only once the model is read, so the rows carry placeholders. For 1001
    // bytes, "bytes=HALF-" becomes "bytes=500-" and "bytes=SIZE-" becomes "bytes=1001-".
    resumed.replace(QStringLiteral("HALF"), QString::number(half))
        .replace(QStringLiteral("SIZE"), QString::number(model_.size()));
    QCOMPARE(QString::fromUtf8(asked.back().range), resumed);
    if (left == QLatin1String("wrong")) {
        // Asked from where the part ended, refused (416), then fetched anew.
        QCOMPARE(int(asked.size()), 2);
        QCOMPARE(asked.front().range, "bytes=" + QByteArray::number(model_.size()) + "-");
    }
}

void TstModelDownload::refuses_a_file_with_the_wrong_sum() {
    ModelFileServer server(model_);
    server.serve(PATH, Variant::damaged);
    QTemporaryDir dir;
    const QString destination = dir.filePath(QStringLiteral("ggml-test.bin"));
    try {
        models::download(_url(server).toStdString(), fs_path(destination), sha1_, Seen().recorder());
        QFAIL("a damaged file was taken");
    } catch (const UserError& e) {
        QCOMPARE(
            QString::fromUtf8(e.what()),
            QStringLiteral("받은 모델 파일이 게시된 것과 다릅니다(SHA-1 불일치). 받은 파일을 지웠습니다. "
                           "다시 시도해주세요."));
    }
    // Neither the file nor its .part may stay: a damaged part left behind would be picked up by
    // the next try.
    QCOMPARE(names(dir.path()), QStringList());
}

void TstModelDownload::cancel_keeps_the_part() {
    ModelFileServer server(model_);
    server.serve(PATH, Variant::slow);
    QTemporaryDir dir;
    const QString destination = dir.filePath(QStringLiteral("ggml-test.bin"));
    const QString part = destination + QStringLiteral(".part");
    Seen first;
    // The recorder returns false at the first report of 100000 bytes or more, and download() has
    // to answer that with its own exception type, not with a UserError.
    QVERIFY_EXCEPTION_THROWN(
        models::download(_url(server).toStdString(), fs_path(destination), sha1_, first.recorder(100000)),
        models::DownloadCancelled);
    const QByteArray kept = read_all(part);
    // The part holds at least what was reported when the cancel was asked for. It must also be
    // shorter than the model, or the cancel came too late to test anything.
    QVERIFY2(kept.size() >= 100000 && kept.size() < model_.size(), QByteArray::number(kept.size()));
    // The part must be an exact beginning of the model, because the resume continues right after
    // its last byte.
    QCOMPARE(kept, model_.left(kept.size()));
    QVERIFY(!QFile::exists(destination));
    // Some of the reports came while the bytes were arriving, with their speed.
    QVERIFY(first.reports.size() >= 3);
    QVERIFY(first.reports.back().bytes_per_second > 10000);
    QCOMPARE(first.reports.back().total, std::uint64_t(model_.size()));

    // The next download starts from there.
    server.serve(PATH, Variant::whole);
    Seen second;
    models::download(_url(server).toStdString(), fs_path(destination), sha1_, second.recorder());
    QCOMPARE(read_all(destination), model_);
    QCOMPARE(server.requests().back().range, "bytes=" + QByteArray::number(kept.size()) + "-");
    // The first report of a resumed download starts at the kept bytes, so a progress display does
    // not fall back to zero.
    QCOMPARE(second.reports.front().received, std::uint64_t(kept.size()));
}

void TstModelDownload::failures_are_told_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("message"); // FOLDER: where the model was to go
    QTest::newRow("missing on the server")
        << "missing"
        << "모델 파일이 서버에 없습니다 (HTTP 404). 모델 이름과 받을 주소를 확인해주세요.";
    QTest::newRow("no server") << "closed port"
                               << "모델을 받을 서버에 연결할 수 없습니다. 인터넷 연결을 확인한 뒤 다시 "
                                  "시도해주세요.";
    QTest::newRow("not a web address") << "ftp"
                                       << "모델을 받을 주소가 올바르지 않습니다. http:// 또는 https:// 로 "
                                          "시작하는 주소여야 합니다.";
    // The expected text ends at the opening bracket because what follows it is not fixed here;
    // failures_are_told() compares only the beginning.
    QTest::newRow("folder is a file") << "file in the way"
                                      << "모델을 저장할 폴더에 쓸 수 없습니다: FOLDER (";
    QTest::newRow("read-only folder") << "read-only"
                                      << "모델을 저장할 폴더에 쓸 수 없습니다: FOLDER (";
}

void TstModelDownload::failures_are_told() {
    QFETCH(QString, how);
    QFETCH(QString, message);
    ModelFileServer server(model_);
    // In the other cases the server would deliver the file properly, so a failure can only come
    // from the obstacle that the row sets up.
    server.serve(PATH, how == QLatin1String("missing") ? Variant::missing : Variant::whole);
    QTemporaryDir dir;
    QString folder = dir.filePath(QStringLiteral("models"));
    QVERIFY(QDir().mkpath(folder));
    // Declared outside the branches so that the mount is still there during the download and the
    // final listing. Being declared after `dir`, it is destroyed before the temporary folder is
    // removed.
    std::unique_ptr<TmpfsMount> mount;
    if (how == QLatin1String("file in the way")) {
        // A regular file stands where the path needs a folder, so "file/models" cannot be created
        // below it.
        QVERIFY(write_all(dir.filePath(QStringLiteral("file")), "x"));
        folder = dir.filePath(QStringLiteral("file/models"));
    } else if (how == QLatin1String("read-only")) {
        mount = std::make_unique<TmpfsMount>(folder, MS_RDONLY, "size=1m");
        // Mounting needs rights that an ordinary user often lacks, so the row is skipped there
        // instead of failing.
        if (!mount->mounted())
            QSKIP("no right to mount a file system here");
    }
    QString url = _url(server);
    if (how == QLatin1String("closed port")) {
        // A port that was just free and that nobody listens on.
        QTcpServer probe;
        // Port 0 lets the system choose a free port. Closing the probe frees it again, so
        // connecting to that number is refused.
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const quint16 port = probe.serverPort();
        probe.close();
        url = QStringLiteral("http://127.0.0.1:%1/m/ggml-test.bin").arg(port);
    } else if (how == QLatin1String("ftp")) {
        url = QStringLiteral("ftp://127.0.0.1/m/ggml-test.bin");
    }
    const QString destination = folder + QStringLiteral("/ggml-test.bin");

    try {
        models::download(url.toStdString(), fs_path(destination), sha1_, Seen().recorder());
        QFAIL("the download succeeded");
    } catch (const UserError& e) {
        // The folder lies in a temporary directory with a new name in each run, so its path can
        // only be put in now. Messages without the placeholder stay as they are.
        message.replace(QStringLiteral("FOLDER"), folder);
        QVERIFY2(QString::fromUtf8(e.what()).startsWith(message), e.what());
    }
    // Nothing is left behind, not even an empty part.
    QCOMPARE(names(folder), QStringList());
}

void TstModelDownload::full_disk_keeps_what_fitted() {
    ModelFileServer server(model_);
    server.serve(PATH, Variant::whole);
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("models"));
    QVERIFY(QDir().mkpath(folder));
    // 256k is 262144 bytes, which must be less than the model for the disk to fill up during the
    // download. The object has to live to the end of the function, as the checks read the part
    // from this mount.
    const TmpfsMount disk(folder, 0, "size=256k");
    if (!disk.mounted())
        QSKIP("no right to mount a file system here");
    const QString destination = folder + QStringLiteral("/ggml-test.bin");
    try {
        models::download(_url(server).toStdString(), fs_path(destination), sha1_, Seen().recorder());
        QFAIL("the download succeeded on a full disk");
    } catch (const UserError& e) {
        QCOMPARE(
            QString::fromUtf8(e.what()),
            QStringLiteral("디스크 공간이 모자라 모델을 저장할 수 없습니다: %1. 공간을 비운 뒤 다시 시도하면 "
                           "받은 데서부터 이어 받습니다.")
                .arg(folder));
    }
    // What fitted stays for the resume.
    const QByteArray kept = read_all(destination + QStringLiteral(".part"));
    // Asks for more than 100000 of the 262144 bytes and not for an exact count, since how much
    // fits before the write fails is not fixed.
    QVERIFY2(kept.size() > 100000, QByteArray::number(kept.size()));
    // What was kept must be a clean beginning of the model; a torn or misplaced last piece would
    // spoil the file built on it by a resume.
    QCOMPARE(kept, model_.left(kept.size()));
    QVERIFY(!QFile::exists(destination));
}

void TstModelDownload::stalled_connection_ends() {
    // Half the file, then the server sends nothing and keeps the connection: the download gives up
    // after its stall time (20 s) instead of waiting for ever, and keeps the half.
    ModelFileServer server(model_);
    server.serve(PATH, Variant::stall);
    QTemporaryDir dir;
    const QString destination = dir.filePath(QStringLiteral("ggml-test.bin"));
    try {
        models::download(_url(server).toStdString(), fs_path(destination), sha1_, Seen().recorder());
        QFAIL("a stalled download succeeded");
    } catch (const UserError& e) {
        QCOMPARE(
            QString::fromUtf8(e.what()),
            QStringLiteral("모델을 받는 중 서버가 20초 넘게 거의 보내지 않아 멈췄습니다. 다시 시도하면 받은 "
                           "데서부터 이어 받습니다."));
    }
    // The half is rounded down here, and the server has to stop at the same byte: 500 for a model
    // of 1001 bytes.
    QCOMPARE(read_all(destination + QStringLiteral(".part")), model_.left(model_.size() / 2));
}

// Creates a QCoreApplication without a GUI, so the test runs without a display.
QTEST_GUILESS_MAIN(TstModelDownload)
#include "tst_model_download.moc"
