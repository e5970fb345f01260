// The whole-file write that the program and the speech service share (common/atomic_write.h).

#include "atomic_write.h"
#include "test_platform.h"
#include "tmpfs_mount.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/stat.h>

namespace {

// One MiB (1 << 20 = 1,048,576 bytes), far more than the 64k tmpfs of the "full disk" row can
// hold. It contains no NUL byte, so the conversions through c_str() below keep its full length.
const std::string BIG(1 << 20, 'n');

// Goes through QFile's own encoding, so that the code under test and the Qt helpers here name the
// same file.
std::filesystem::path fs_path(const QString& path) {
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

// Every entry under `dir`, hidden ones too, each with what a file holds.
QStringList snapshot(const QString& dir) {
    // One "name=content" string per entry, sorted by name so that two snapshots compare directly.
    // It looks one level deep: a folder appears as "sub=<folder>", without what it holds.
    QStringList entries;
    const auto filters = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    for (const QFileInfo& info : QDir(dir).entryInfoList(filters, QDir::Name)) {
        QFile file(info.filePath());
        const QByteArray content = info.isDir()                     ? QByteArray("<folder>")
                                   : file.open(QIODevice::ReadOnly) ? file.readAll()
                                                                    : QByteArray("<unreadable>");
        entries << info.fileName() + QLatin1Char('=') + QString::fromUtf8(content);
    }
    return entries;
}

// The default order of QDir is by name, which puts data.json before link.json, as the caller's
// expected list has them.
QStringList names(const QString& dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// Permission bits with setuid, setgid and sticky, or -1 when stat fails, a value that no expected
// mode equals.
int mode_of(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// A failed check in here returns from this helper only: the test is marked as failed, but its
// caller runs on.
void write(const QString& path, const QByteArray& content) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), content.size());
}

} // namespace

// Qt Test runs each slot once for every row that the slot of the same name ending in _data adds.
class TstAtomicWrite : public QObject {
    Q_OBJECT
private slots:
    void replaces_whole_file_data();
    void replaces_whole_file();
    void permissions_data();
    void permissions();
    void failure_leaves_everything_as_it_was_data();
    void failure_leaves_everything_as_it_was();
};

void TstAtomicWrite::replaces_whole_file_data() {
    QTest::addColumn<QByteArray>("old");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("through_link");
    // An empty `old` means that no file exists before the write.
    QTest::newRow("new file") << QByteArray() << QByteArray("{\"a\": 1}") << false;
    QTest::newRow("longer over shorter") << QByteArray("old") << QByteArray(BIG.c_str()) << false;
    QTest::newRow("shorter over longer") << QByteArray(BIG.c_str()) << QByteArray("new") << false;
    QTest::newRow("empty") << QByteArray("old") << QByteArray() << false;
    QTest::newRow("through a symbolic link") << QByteArray("old") << QByteArray("new") << true;
}

void TstAtomicWrite::replaces_whole_file() {
    QFETCH(QByteArray, old);
    QFETCH(QByteArray, content);
    QFETCH(bool, through_link);
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("data.json"));
    if (!old.isEmpty())
        write(target, old);
    QString path = target;
    if (through_link) {
        path = dir.filePath(QStringLiteral("link.json"));
        // The link's text is relative, so it resolves within the link's own folder, to the target
        // beside it.
        QVERIFY(QFile::link(QStringLiteral("data.json"), path));
    }

    write_file_atomically(fs_path(path), std::string_view(content.constData(), size_t(content.size())));

    // Read by the target's name, not the link's: a write that put a new file in place of the link
    // would leave "old" here.
    QFile file(target);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), content);
    QCOMPARE(QFileInfo(path).isSymLink(), through_link);
    QStringList expected{QStringLiteral("data.json")};
    if (through_link)
        expected << QStringLiteral("link.json");
    // Hidden names count too, so a temporary file left behind fails the test.
    QCOMPARE(names(dir.path()), expected);
}

void TstAtomicWrite::permissions_data() {
    QTest::addColumn<int>("old_mode"); // -1: no old file
    QTest::addColumn<bool>("owner_only");
    QTest::addColumn<int>("expected");
    // The test runs with umask 022.
    QTest::newRow("new file") << -1 << false << 0644;
    QTest::newRow("old file's mode kept") << 0640 << false << 0640;
    QTest::newRow("new file, owner only") << -1 << true << 0600;
    QTest::newRow("old file, owner only") << 0664 << true << 0600;
}

void TstAtomicWrite::permissions() {
    QFETCH(int, old_mode);
    QFETCH(bool, owner_only);
    QFETCH(int, expected);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("mail.eml"));
    if (old_mode >= 0) {
        write(path, "old");
        // Set explicitly, since the umask cuts the mode of a newly created file but not that of
        // chmod.
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(old_mode)), 0);
    }
    // The umask belongs to the whole process, so it is put back before the comparison, which may
    // return early. With 022, 0666 becomes 0644, the mode expected of a new file.
    const mode_t saved = ::umask(022);
    write_file_atomically(fs_path(path), "new", owner_only ? FileAccess::owner_only : FileAccess::keep);
    ::umask(saved);
    // Compared as octal text, so that a failure prints 644 and not 420.
    QCOMPARE(QString::number(mode_of(path), 8), QString::number(expected, 8));
}

void TstAtomicWrite::failure_leaves_everything_as_it_was_data() {
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("how");
    // An empty `how` means that the target path alone causes the failure: "gone" is never created,
    // and "sub" is a folder.
    QTest::newRow("missing folder") << "gone/data.json"
                                    << "";
    QTest::newRow("folder in the way") << "sub"
                                       << "";
    QTest::newRow("file size limit") << "data.json"
                                     << "limit";
    QTest::newRow("full disk") << "data.json"
                               << "tmpfs";
}

void TstAtomicWrite::failure_leaves_everything_as_it_was() {
    QFETCH(QString, target);
    QFETCH(QString, how);
    QTemporaryDir temporary;
    const QString dir = temporary.filePath(QStringLiteral("disk"));
    QVERIFY(QDir().mkdir(dir));
    // Declared after `temporary`, hence destroyed before the temporary folder is removed. The
    // mount has to come before the files are written, or it would hide them.
    std::unique_ptr<TmpfsMount> disk;
    if (how == QLatin1String("tmpfs")) {
        // A tiny disk, so that the write runs out of space.
        disk = std::make_unique<TmpfsMount>(dir, 0, "size=64k,mode=0700");
        if (!disk->mounted())
            QSKIP("no right to mount a tmpfs here");
    }
    write(dir + QStringLiteral("/data.json"), "{\"old\": true}");
    QVERIFY(QDir(dir).mkdir(QStringLiteral("sub")));
    write(dir + QStringLiteral("/sub/inside"), "x");
    const auto before = snapshot(dir);

    const std::filesystem::path path = fs_path(dir + QLatin1Char('/') + target);
    try {
        // Scoped to the try block, so it is already destroyed when the catch block and the final
        // snapshot run.
        std::unique_ptr<FailingSaves> failing;
        if (how == QLatin1String("limit"))
            failing = std::make_unique<FailingSaves>(dir + QLatin1Char('/') + target);
        write_file_atomically(path, BIG);
        QFAIL("the write succeeded");
    } catch (const FileWriteError& e) {
        // The message names just the last part of the path: "data.json" for "gone/data.json".
        const QString name = QFileInfo(target).fileName();
        QVERIFY2(
            QString::fromUtf8(e.what()).startsWith(name + QStringLiteral(" 파일을 저장할 수 없습니다: ")),
            e.what());
        // Needed before the next check, as every string ends with an empty one.
        QVERIFY(!e.reason().empty());
        QVERIFY(QString::fromUtf8(e.what()).endsWith(QString::fromStdString(e.reason())));
    }
    QCOMPARE(snapshot(dir), before);
}

QTEST_GUILESS_MAIN(TstAtomicWrite)
#include "tst_atomic_write.moc"
