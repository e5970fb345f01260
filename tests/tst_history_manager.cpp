/*
 * Runs HistoryManager against a real history.json in a TestEnv directory and compares its two
 * views of the records: memory, read newest first through get_recent, and the file, read oldest
 * first through file_texts. The environment is set up before a manager is constructed, because
 * construction loads the file. Each add or successful undo should rewrite the file, while the size
 * cap limits what is written and not what memory holds. The last cases make saving fail or
 * interrupt it, and check that the old file stays complete.
 */
#include "app_paths.h"
#include "errors.h"
#include "history_manager.h"
#include "kill_during_save.h"
#include "test_env.h"
#include "test_platform.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QtTest>

using test_platform::in_file_layout;

namespace {

// A text of `n` copies of `unit` (a Hangul syllable or an emoji: one character each).
QString repeat(const QString& unit, int n) {
    return unit.repeated(n);
}

QString text_of(const Json& record) {
    return json_util::string_field(record, "text").value_or("<none>");
}

// The texts of a file's records, oldest first; "<not an array>" when the file is no JSON array.
QStringList file_texts(const TestEnv& env) {
    const std::optional<Json> parsed = json_util::parse(env.read("history.json"));
    // The marker is a list of one element, so a broken file can never compare equal to an empty
    // history.
    if (!parsed || !parsed->is_array())
        return {QStringLiteral("<not an array>")};
    QStringList texts;
    for (const Json& record : *parsed)
        texts << text_of(record);
    return texts;
}

// The order is newest first, the reverse of file_texts. `n` is only an upper limit: asking for 100
// of 60 records gives 60.
QStringList recent_texts(const HistoryManager& history, int n) {
    QStringList texts;
    for (const Json& record : history.get_recent(n))
        texts << text_of(record);
    return texts;
}

// Both ends are included, so numbered(11, 60) gives the 50 texts t11 to t60.
QStringList numbered(int first, int last) {
    QStringList texts;
    for (int i = first; i <= last; ++i)
        texts << QStringLiteral("t%1").arg(i);
    return texts;
}

} // namespace

// Qt Test calls each private slot as a test. A slot whose name ends in _data runs before its
// namesake and supplies the rows that QFETCH reads by column name.
class TstHistoryManager : public QObject {
    Q_OBJECT

private slots:
    void undo_command_data();
    void undo_command();
    void empty_undo_writes_nothing();
    void file_layout_is_byte_exact();
    void cap_applies_to_the_file_only();
    void restart_loads_only_what_the_file_held();
    void oversized_file_is_loaded_whole();
    void unknown_fields_survive_a_write_back();
    void bad_shape_files_data();
    void bad_shape_files();
    void max_size_below_one_keeps_one_data();
    void max_size_below_one_keeps_one();
    void failed_write_keeps_memory_change_and_old_file();
    void kill_during_writes_never_truncates();
};

void TstHistoryManager::undo_command_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QStringList>("left_in_file");

    const QString ga = QStringLiteral("각");
    // Each syllable takes three bytes in UTF-8, so the 40 shown are 120 bytes. A limit counted in
    // bytes would stop inside the 14th syllable.
    const QByteArray record45 = "[{\"text\": \"old\", \"engine\": \"a\"}, {\"text\": \"" +
                                repeat(ga, 45).toUtf8() + "\", \"engine\": \"a\"}]";
    QTest::newRow("45 characters show the first 40, no ellipsis")
        << record45 << "마지막 기록 삭제: " + repeat(ga, 40) << QStringList{"old"};
    // The emoji takes two UTF-16 units. As the file's only record it leaves an empty array behind.
    QTest::newRow("emoji text") << QByteArray("[{\"text\": \"🎤 ok\", \"engine\": \"a\"}]")
                                << "마지막 기록 삭제: 🎤 ok" << QStringList();
    // The record is still removed from the file, but the notice reads as if there had been nothing
    // to undo: an empty text and no text get the same message.
    QTest::newRow("removed record with empty text")
        << QByteArray("[{\"text\": \"keep\", \"engine\": \"a\"}, {\"text\": \"\", \"engine\": \"a\"}]")
        << "취소할 기록이 없습니다." << QStringList{"keep"};
}

void TstHistoryManager::undo_command() {
    QFETCH(QByteArray, file);
    QFETCH(QString, expected);
    QFETCH(QStringList, left_in_file);
    TestEnv env;
    env.write("history.json", file);
    HistoryManager history;
    const HistoryNotice notice = undo_notification_text(history.undo_last());
    QCOMPARE(notice.title, QStringLiteral("히스토리"));
    QCOMPARE(notice.text, expected);
    QCOMPARE(notice.timeout_ms, 2000);
    QCOMPARE(file_texts(env), left_in_file);
}

void TstHistoryManager::empty_undo_writes_nothing() {
    TestEnv env;
    HistoryManager history;
    const std::optional<QString> removed = history.undo_last();
    QVERIFY(!removed.has_value());
    QCOMPARE(undo_notification_text(removed).text, QStringLiteral("취소할 기록이 없습니다."));
    QVERIFY(!QFile::exists(HISTORY_FILE()));

    // A file with an empty array is not rewritten either.
    env.write("history.json", "[ ]");
    // The space inside the brackets is the evidence: a manager that saved here would write "[]",
    // as clear() does, and the bytes would differ.
    HistoryManager loaded;
    QVERIFY(!loaded.undo_last().has_value());
    QCOMPARE(env.read("history.json"), QByteArray("[ ]"));
}

void TstHistoryManager::file_layout_is_byte_exact() {
    TestEnv env;
    QCOMPARE(HISTORY_FILE(), env.path("history.json"));
    // Timestamps hold whole seconds. A record stamped at 12:00:05.9 reads back as 12:00:05, which
    // would be earlier than an unshifted start time.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    HistoryManager history;
    QVERIFY(!QFile::exists(HISTORY_FILE())); // never written at start
    history.add("안녕하세요 \"q\"\\", "auto", "none");
    history.add("둘째\n줄", "whisper", "gpt");
    // get_recent is newest first, so index 1 is the record added first.
    const QString ts1 = json_util::string_field(history.get_recent(2)[1], "ts").value();
    const QString ts2 = json_util::string_field(history.get_recent(2)[0], "ts").value();
    const QRegularExpression form(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$"));
    QVERIFY2(form.match(ts1).hasMatch(), qPrintable(ts1));
    const QDateTime stamped = QDateTime::fromString(ts2, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    QVERIFY(stamped >= before && stamped <= QDateTime::currentDateTime().addSecs(1));

    const QByteArray expected =
        in_file_layout("[\n"
                       "  {\n"
                       "    \"ts\": \"" +
                       ts1.toUtf8() +
                       "\",\n"
                       "    \"text\": \"\xEC\x95\x88\xEB\x85\x95\xED\x95\x98\xEC\x84\xB8\xEC\x9A\x94 "
                       "\\\"q\\\"\\\\\",\n"
                       "    \"engine\": \"auto\",\n"
                       "    \"refiner\": \"none\"\n"
                       "  },\n"
                       "  {\n"
                       "    \"ts\": \"" +
                       ts2.toUtf8() +
                       "\",\n"
                       "    \"text\": \"둘째\\n줄\",\n"
                       "    \"engine\": \"whisper\",\n"
                       "    \"refiner\": \"gpt\"\n"
                       "  }\n"
                       "]");
    QCOMPARE(env.read("history.json"), expected);

    // Clearing leaves a file with an empty array; it does not delete the file.
    history.clear();
    QCOMPARE(env.read("history.json"), QByteArray("[]"));
    QVERIFY(history.get_recent().empty());
}

void TstHistoryManager::cap_applies_to_the_file_only() {
    TestEnv env;
    HistoryManager history(50);
    for (int i = 1; i <= 60; ++i)
        history.add(QStringLiteral("t%1").arg(i), "auto", "none");
    // With 60 records and a cap of 50 the oldest ten are left out, so the file starts at t11.
    QCOMPARE(file_texts(env), numbered(11, 60));
    QCOMPARE(history.get_recent(100).size(), size_t(60)); // memory keeps all
    QCOMPARE(recent_texts(history, 3), (QStringList{"t60", "t59", "t58"}));

    // Memory drops from 60 to 59 records, and the newest 50 of those are t10 to t59.
    QCOMPARE(history.undo_last(), std::optional<QString>("t60"));
    QCOMPARE(file_texts(env), numbered(10, 59)); // the 10th comes back into the file
}

void TstHistoryManager::restart_loads_only_what_the_file_held() {
    TestEnv env;
    {
        HistoryManager history(50);
        for (int i = 1; i <= 60; ++i)
            history.add(QStringLiteral("t%1").arg(i), "auto", "none");
    }
    // The new manager knows only the 50 records of the file. t1 to t10 are gone for good, so the
    // undo below leaves 49 records and no t10 moves up to fill the gap.
    HistoryManager restarted(50);
    QCOMPARE(restarted.get_recent(100).size(), size_t(50));
    QCOMPARE(recent_texts(restarted, 1), QStringList{"t60"});
    QCOMPARE(restarted.undo_last(), std::optional<QString>("t60"));
    QCOMPARE(file_texts(env), numbered(11, 59));
    QCOMPARE(file_texts(env).size(), 49);
}

void TstHistoryManager::oversized_file_is_loaded_whole() {
    TestEnv env;
    Json array = Json::array();
    for (int i = 1; i <= 80; ++i)
        array.push_back({{"ts", "2024-01-01 00:00:00"},
                         {"text", QStringLiteral("t%1").arg(i).toStdString()},
                         {"engine", "auto"},
                         {"refiner", "none"}});
    env.write("history.json", json_util::dump_file_layout(array));
    HistoryManager history(50);
    // The cap is not applied on loading: all 80 records are in memory although the limit is 50.
    QCOMPARE(history.get_recent(1000).size(), size_t(80));
    QCOMPARE(recent_texts(history, 1000).last(), QStringLiteral("t1"));
    QCOMPARE(history.undo_last(), std::optional<QString>("t80"));
    // The undo leaves 79 records, and this first write applies the cap: 79 - 50 + 1 = 30, so the
    // file runs from t30 to t79.
    QCOMPARE(file_texts(env), numbered(30, 79));
}

void TstHistoryManager::unknown_fields_survive_a_write_back() {
    TestEnv env;
    env.write("history.json",
              R"([{"text": "old", "lang": "ko", "engine": "e", "meta": {"n": [1, 2]}, "ts": "x"}])");
    HistoryManager history;
    history.add("new", "auto", "none");
    const QByteArray file = env.read("history.json");
    // The old record must keep its own key order, with ts last, and its nested value. Only the
    // start of the file is compared, because the new record that follows carries the current time.
    QVERIFY2(file.startsWith(in_file_layout(
                 "[\n  {\n    \"text\": \"old\",\n    \"lang\": \"ko\",\n    \"engine\": \"e\",\n"
                 "    \"meta\": {\n      \"n\": [\n        1,\n        2\n      ]\n    },\n"
                 "    \"ts\": \"x\"\n  },\n  {\n")),
             file.constData());
    QCOMPARE(file_texts(env), (QStringList{"old", "new"}));
}

void TstHistoryManager::bad_shape_files_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("loaded"); // newest first

    QTest::newRow("empty file") << QByteArray() << QStringList();
    QTest::newRow("not json") << QByteArray("[{\"text\": ") << QStringList();
    // 0xC3 opens a two-byte sequence, and 0x28 cannot continue one. The whole file then counts as
    // unreadable, not just this record.
    QTest::newRow("invalid utf-8") << QByteArray("[{\"text\": \"\xC3\x28\", \"engine\": \"a\"}]")
                                   << QStringList();
    QTest::newRow("an object") << QByteArray(R"({"text": "a", "engine": "b"})") << QStringList();
    QTest::newRow("null") << QByteArray("null") << QStringList();
    QTest::newRow("array of non-objects") << QByteArray(R"([1, "x", null, [], true])") << QStringList();
    QTest::newRow("record without text")
        << QByteArray(R"([{"engine": "auto"}, {"text": "ok", "engine": "e"}])") << QStringList{"ok"};
    QTest::newRow("text is a number")
        << QByteArray(R"([{"text": 5, "engine": "a"}, {"text": "s", "engine": "a"}])") << QStringList{"s"};
    // Only a string text is required. A missing engine, or one that is a number, does not cost the
    // record its place.
    QTest::newRow("record without engine")
        << QByteArray(R"([{"text": "bare"}, {"text": "x", "engine": 7}])") << QStringList{"x", "bare"};
    QTest::newRow("mixed")
        << QByteArray(R"([{"text": "a", "engine": "e"}, 3, {"text": null}, {"text": "b", "engine": "e"}])")
        << QStringList{"b", "a"};
}

void TstHistoryManager::bad_shape_files() {
    QFETCH(QByteArray, content);
    QFETCH(QStringList, loaded);
    TestEnv env;
    env.write("history.json", content);
    HistoryManager history;
    QCOMPARE(env.read("history.json"), content); // loading never rewrites
    QCOMPARE(recent_texts(history, 100), loaded);

    history.add("new", "auto", "none");
    // `loaded` is newest first and the file oldest first. For the "mixed" row, b, a becomes a, b,
    // new: the skipped elements are not written back.
    QStringList expected = loaded;
    std::reverse(expected.begin(), expected.end());
    expected << "new";
    QCOMPARE(file_texts(env), expected);
    QCOMPARE(HistoryManager().get_recent(100).size(), size_t(expected.size()));
}

void TstHistoryManager::max_size_below_one_keeps_one_data() {
    QTest::addColumn<int>("max_size");
    QTest::newRow("zero") << 0;
    QTest::newRow("negative") << -5;
}

void TstHistoryManager::max_size_below_one_keeps_one() {
    QFETCH(int, max_size);
    TestEnv env;
    HistoryManager history(max_size);
    // A cap of 0 or -5 is raised to 1, so the newest record always reaches the file.
    QCOMPARE(history.max_size(), 1);
    history.add("a", "auto", "none");
    history.add("b", "auto", "none");
    QCOMPARE(file_texts(env), QStringList{"b"});
    QCOMPARE(history.undo_last(), std::optional<QString>("b"));
    QCOMPARE(file_texts(env), QStringList{"a"});
}

void TstHistoryManager::failed_write_keeps_memory_change_and_old_file() {
    TestEnv env;
    HistoryManager history;
    history.add("first", "auto", "none");
    const QByteArray before = env.read("history.json");
    {
        // Saves to this path fail for as long as the object lives, so the block's end marks where
        // saving works again.
        FailingSaves failing(HISTORY_FILE());
        try {
            history.add(QString(200, QLatin1Char('y')), "auto", "none");
            QFAIL("a write to a full disk succeeded");
        } catch (const UserError& e) {
            QVERIFY2(user_message(e).startsWith(QStringLiteral("history.json 파일을 저장할 수 없습니다: ")),
                     qPrintable(user_message(e)));
        }
        // The change is made in memory before the save and is not rolled back when the save
        // throws. Both records are there now, and the two undos below each throw yet still remove
        // one.
        QCOMPARE(history.get_recent().size(), size_t(2));
        QVERIFY_EXCEPTION_THROWN(history.undo_last(), UserError);
        QVERIFY_EXCEPTION_THROWN(history.undo_last(), UserError);
        QVERIFY(history.get_recent().empty());
    }
    QCOMPARE(env.read("history.json"), before);
    // Hidden files are listed too, so a temporary file left behind by a failed save would show up.
    QCOMPARE(QDir(env.app_dir()).entryList(QDir::Files | QDir::Hidden), QStringList{"history.json"});

    // A missing application directory fails the same way.
    app_paths::set_app_dir(env.path("gone"));
    QVERIFY_EXCEPTION_THROWN(history.add("x", "auto", "none"), UserError);
    app_paths::set_app_dir(env.app_dir());
    // "x" stayed in memory when its save failed, so this save writes both. "first" is missing
    // because it was undone above.
    history.add("again", "auto", "none");
    QCOMPARE(file_texts(env), (QStringList{"x", "again"}));
}

void TstHistoryManager::kill_during_writes_never_truncates() {
    TestEnv env;
    qint64 previous = -1;
    kill_during_save("history", env.app_dir(), 30, [&](qint64 last_reported) {
        const QByteArray file = env.read("history.json");
        const std::optional<Json> parsed = json_util::parse(file);
        QVERIFY2(parsed && parsed->is_array() && !parsed->empty(), file.right(200).constData());
        // Writing the parsed records out again must give the same bytes, so the layout is complete
        // as well as the JSON.
        QCOMPARE(json_util::dump_file_layout(*parsed), file);
        // The file is the last reported save or the one after it, never a mix.
        const qint64 newest = text_of(parsed->back()).section(' ', 0, 0).toLongLong();
        QVERIFY2(newest == last_reported || newest == last_reported + 1,
                 qPrintable(QStringLiteral("file %1, reported %2").arg(newest).arg(last_reported)));
        // Works out the number of the oldest record from the newest. With newest 120 and 50
        // records it is 71, and the loop then expects 71 to 120 without a gap, each with its full
        // 4000 characters.
        qint64 expected = newest - static_cast<qint64>(parsed->size()) + 1;
        for (const Json& record : *parsed)
            QCOMPARE(text_of(record), QStringLiteral("%1 %2").arg(expected++).arg(QString(4000, 'x')));
        // The numbers must grow from one check to the next. Starting `previous` at -1 lets the
        // first check pass even with number 0.
        QVERIFY(newest > previous);
        previous = newest;
    });
}

// No widgets are involved, so a QCoreApplication is enough and the tests need no display.
QTEST_GUILESS_MAIN(TstHistoryManager)
#include "tst_history_manager.moc"
