#include "kept_recordings.h"
#include "user_error.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// A recording of the recorder's format with `seconds` of a pattern that differs per `tag`.
QByteArray wav_of(double seconds, char tag) {
    return QByteArray("RIFF") + QByteArray(40, '\0') + QByteArray(int(seconds * 32000), tag);
}

QStringList ids_of(const KeptRecordings& kept) {
    QStringList ids;
    for (const auto& entry : kept.entries())
        ids << entry.id;
    return ids;
}

} // namespace

class TstKeptRecordings : public QObject {
    Q_OBJECT

private slots:
    void kept_recording_reads_back_and_is_removed();
    void oldest_go_beyond_the_bounds_data();
    void oldest_go_beyond_the_bounds();
    void ids_are_distinct_and_name_only_kept_files_data();
    void ids_are_distinct_and_name_only_kept_files();
    void half_kept_recordings_are_never_listed();
    void unwritable_folder_is_reported();
};

void TstKeptRecordings::kept_recording_reads_back_and_is_removed() {
    QTemporaryDir dir;
    KeptRecordings kept(dir.filePath("kept"));
    QVERIFY(kept.entries().isEmpty());
    const QDateTime before = QDateTime::currentDateTime().addMSecs(-1);
    const QString first =
        kept.keep(wav_of(0.5, 'a'), 0.5, QStringLiteral("서버 응답 시간(30초)이 초과되었습니다."));
    const QString second = kept.keep(wav_of(1.0, 'b'), 1.0, QStringLiteral("서버 오류 (503)"));

    const QList<KeptRecordings::Entry> entries = kept.entries();
    QCOMPARE(entries.size(), 2);
    QCOMPARE(entries[0].id, second); // newest first
    QCOMPARE(entries[0].seconds, 1.0);
    QCOMPARE(entries[0].reason, QStringLiteral("서버 오류 (503)"));
    QCOMPARE(entries[1].id, first);
    QCOMPARE(entries[1].reason, QStringLiteral("서버 응답 시간(30초)이 초과되었습니다."));
    QVERIFY(entries[1].recorded_at >= before && entries[1].recorded_at <= QDateTime::currentDateTime());
    QCOMPARE(kept.wav(first), wav_of(0.5, 'a'));
    QCOMPARE(kept.wav(second), wav_of(1.0, 'b'));

    // Another instance on the same folder sees the same (the history window makes its own).
    QCOMPARE(ids_of(KeptRecordings(dir.filePath("kept"))), (QStringList{second, first}));

    kept.remove(first);
    QCOMPARE(ids_of(kept), QStringList{second});
    QVERIFY_EXCEPTION_THROWN(kept.wav(first), UserError);
    kept.remove(second);
    QVERIFY(QDir(dir.filePath("kept")).entryList(QDir::Files).isEmpty());
}

void TstKeptRecordings::oldest_go_beyond_the_bounds_data() {
    QTest::addColumn<qint64>("max_bytes");
    QTest::addColumn<int>("max_count");
    QTest::addColumn<int>("left");       // how many of the five newest stay
    const qint64 one = 44 + 32000 + 200; // a second of audio and its description, about
    QTest::newRow("count") << qint64(100) * 1024 * 1024 << 3 << 3;
    QTest::newRow("bytes") << 2 * one << 50 << 2;
    QTest::newRow("the newest stays even when over the bytes alone") << qint64(100) << 50 << 1;
    QTest::newRow("within both") << qint64(100) * 1024 * 1024 << 50 << 5;
}

void TstKeptRecordings::oldest_go_beyond_the_bounds() {
    QFETCH(qint64, max_bytes);
    QFETCH(int, max_count);
    QFETCH(int, left);
    QTemporaryDir dir;
    KeptRecordings kept(dir.path(), max_bytes, max_count);
    QStringList ids;
    for (char tag = 'a'; tag < 'f'; ++tag)
        ids.prepend(kept.keep(wav_of(1.0, tag), 1.0, QStringLiteral("x")));
    QCOMPARE(ids_of(kept), ids.mid(0, left));
    // The removed ones leave no file behind: two files per recording kept.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), 2 * left);
    QCOMPARE(kept.wav(ids.first()), wav_of(1.0, 'e'));
}

void TstKeptRecordings::ids_are_distinct_and_name_only_kept_files_data() {
    QTest::addColumn<QString>("id");
    QTest::newRow("a path out of the folder") << QStringLiteral("../settings");
    QTest::newRow("an absolute path") << QDir::rootPath() + QStringLiteral("etc/passwd");
    QTest::newRow("empty") << QString();
    QTest::newRow("a kept id with a path after it") << QStringLiteral("20261218-051324-123-000/../../x");
}

void TstKeptRecordings::ids_are_distinct_and_name_only_kept_files() {
    QFETCH(QString, id);
    QTemporaryDir dir;
    KeptRecordings kept(dir.filePath("kept"));
    // Kept within the same millisecond or not, each gets its own id, in keeping order.
    QStringList ids;
    for (char tag = 'a'; tag < 'e'; ++tag)
        ids.prepend(kept.keep(wav_of(0.1, tag), 0.1, QString()));
    QCOMPARE(ids_of(kept), ids);
    for (const QString& kept_id : ids)
        QVERIFY2(QRegularExpression("^[0-9A-Za-z-]+$").match(kept_id).hasMatch(), qPrintable(kept_id));

    // A file outside the folder, under a name an id could point at.
    QFile outside(dir.filePath("settings.wav"));
    QVERIFY(outside.open(QIODevice::WriteOnly) && outside.write("secret") == 6);
    outside.close();
    QVERIFY_EXCEPTION_THROWN(kept.wav(id), UserError);
    kept.remove(id);
    QVERIFY(QFile::exists(dir.filePath("settings.wav")));
    QCOMPARE(ids_of(kept), ids);
}

void TstKeptRecordings::half_kept_recordings_are_never_listed() {
    QTemporaryDir dir;
    KeptRecordings kept(dir.path());
    const QString id = kept.keep(wav_of(0.2, 'a'), 0.2, QString());
    // A keep cut short between its two files: the audio without its description, and the reverse.
    QFile::copy(dir.filePath(id + ".wav"), dir.filePath("20200101-000000-000-000.wav"));
    QFile::copy(dir.filePath(id + ".json"), dir.filePath("20200101-000000-000-001.json"));
    QCOMPARE(ids_of(kept), QStringList{id});
    QVERIFY_EXCEPTION_THROWN(kept.wav("20200101-000000-000-000"), UserError);
    // The next keep clears them away.
    const QString next = kept.keep(wav_of(0.2, 'b'), 0.2, QString());
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files),
             (QStringList{id + ".json", id + ".wav", next + ".json", next + ".wav"}));
}

void TstKeptRecordings::unwritable_folder_is_reported() {
    QTemporaryDir dir;
    // A file has taken the folder's name.
    QFile blocker(dir.filePath("kept"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    KeptRecordings kept(dir.filePath("kept"));
    try {
        kept.keep(wav_of(0.2, 'a'), 0.2, QString());
        QFAIL("kept into a file");
    } catch (const UserError& e) {
        QVERIFY2(QString::fromUtf8(e.what()).contains(QStringLiteral("보관")), e.what());
    }
    QVERIFY(kept.entries().isEmpty());
}

QTEST_GUILESS_MAIN(TstKeptRecordings)
#include "tst_kept_recordings.moc"
