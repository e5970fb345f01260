#include "app_paths.h"
#include "config.h"
#include "errors.h"
#include "kill_during_save.h"
#include "platform/linux/sodium_token_protector.h"
#include "test_env.h"

#include <QProcess>
#include <QtTest>

using config::Settings;

class TstConfig : public QObject {
    Q_OBJECT

private slots:
    void no_file_gives_defaults_and_writes_nothing();
    void broken_files_give_defaults_data();
    void broken_files_give_defaults();
    void partial_file_appends_missing_keys_in_table_order();
    void null_and_unknown_keys_are_kept();
    void duplicate_key_takes_last_value();
    void save_layout_is_byte_exact();
    void token_is_never_stored_in_the_clear();
    void plain_token_is_read_and_protected_at_next_save();
    void token_under_another_key_loads_empty_data();
    void token_under_another_key_loads_empty();
    void key_file_is_private();
    void wrong_typed_values_read_as_defaults_data();
    void wrong_typed_values_read_as_defaults();
    void failed_save_reports_and_keeps_old_file();
    void kill_during_saves_never_truncates();
};

void TstConfig::no_file_gives_defaults_and_writes_nothing() {
    TestEnv env;
    const Settings s = config::load();
    QCOMPARE(s, config::DEFAULT_SETTINGS);
    QCOMPARE(s.size(), size_t(19));
    QCOMPARE(QString::fromStdString(s.begin().key()), QStringLiteral("server_url"));
    QVERIFY(!QFile::exists(env.path("settings.json")));
    QCOMPARE(config::get_string(s, "server_url"), QString::fromLatin1(config::DEFAULT_SERVER_URL));
    QVERIFY(!config::get_string(s, "server_url").endsWith('/'));
}

void TstConfig::broken_files_give_defaults_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("empty file") << QByteArray();
    QTest::newRow("empty array") << QByteArray("[]");
    QTest::newRow("bare string") << QByteArray("\"hello\"");
    QTest::newRow("number") << QByteArray("42");
    QTest::newRow("null") << QByteArray("null");
    QTest::newRow("not json") << QByteArray("{language: en");
    QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF{\"language\": \"en\"}");
    QTest::newRow("invalid utf-8") << QByteArray("{\"language\": \"\xC3\x28\"}");
    QTest::newRow("truncated") << QByteArray("{\n  \"language\": \"en\",\n  \"tok");
}

void TstConfig::broken_files_give_defaults() {
    QFETCH(QByteArray, content);
    TestEnv env;
    env.write("settings.json", content);
    QCOMPARE(config::load(), config::DEFAULT_SETTINGS);
    QCOMPARE(env.read("settings.json"), content); // the bad file stays until the next save
}

void TstConfig::partial_file_appends_missing_keys_in_table_order() {
    TestEnv env;
    env.write("settings.json", R"({"language": "en"})");
    const Settings s = config::load();
    QCOMPARE(s.size(), size_t(19));
    auto it = s.begin();
    QCOMPARE(it.key(), std::string("language"));
    QCOMPARE(it.value(), Json("en"));
    ++it;
    QCOMPARE(it.key(), std::string("server_url"));
    QCOMPARE((--s.end()).key(), std::string("allow_deepseek"));

    config::save(s);
    const QByteArray file = env.read("settings.json");
    QVERIFY(file.startsWith("{\n  \"language\": \"en\",\n  \"server_url\": "));
    QVERIFY(file.endsWith("  \"allow_deepseek\": false\n}"));
}

void TstConfig::null_and_unknown_keys_are_kept() {
    TestEnv env;
    env.write("settings.json",
              R"({"monthly_limit": null, "extra": {"a": [1, 2], "b": {}}, "used_count": 3})");
    const Settings s = config::load();
    QVERIFY(s["monthly_limit"].is_null());
    QCOMPARE(config::get_optional_int(s, "monthly_limit"), std::optional<qint64>());
    QCOMPARE(std::distance(s.begin(), s.find("extra")), 1L);
    config::save(s);
    const QByteArray file = env.read("settings.json");
    QVERIFY(
        file.contains("  \"monthly_limit\": null,\n  \"extra\": {\n    \"a\": [\n      1,\n      2\n    ],\n"
                      "    \"b\": {}\n  },\n  \"used_count\": 3,\n"));
}

void TstConfig::duplicate_key_takes_last_value() {
    TestEnv env;
    env.write("settings.json", R"({"language": "en", "language": "ja"})");
    QCOMPARE(config::load()["language"], Json("ja"));
}

void TstConfig::save_layout_is_byte_exact() {
    TestEnv env;
    Settings s = config::DEFAULT_SETTINGS;
    s["user_name"] = "홍길동 \"q\"\\";
    config::save(s);
    const QByteArray file = env.read("settings.json");
    QVERIFY(file.startsWith("{\n  \"server_url\": \""));
    QVERIFY(file.contains("  \"plan_name\": \"\xEB\xAC\xB4\xEB\xA3\x8C\",\n"));
    QVERIFY(file.contains("  \"user_name\": \"홍길동 \\\"q\\\"\\\\\",\n"));
    QVERIFY(file.contains("  \"max_history\": 50,\n  \"show_notification\": true,\n"));
    QVERIFY(file.endsWith("\n  \"allow_deepseek\": false\n}"));
    QVERIFY(!file.contains("\\u"));
    QCOMPARE(config::load(), s);
}

void TstConfig::token_is_never_stored_in_the_clear() {
    TestEnv env;
    Settings s = config::load();
    s["token"] = "secret-token-value-123";
    config::save(s);
    const QByteArray file = env.read("settings.json");
    QVERIFY(!file.contains("secret-token-value-123"));
    QVERIFY(file.contains("\"token\": \"ondel:sbox1:"));
    QCOMPARE(config::load()["token"], Json("secret-token-value-123"));

    s["token"] = "";
    config::save(s);
    QVERIFY(env.read("settings.json").contains("  \"token\": \"\",\n"));
}

void TstConfig::plain_token_is_read_and_protected_at_next_save() {
    TestEnv env;
    env.write("settings.json", R"({"token": "plain-abc"})");
    Settings s = config::load();
    QCOMPARE(s["token"], Json("plain-abc"));
    config::save(s);
    QVERIFY(!env.read("settings.json").contains("plain-abc"));
    QCOMPARE(config::load()["token"], Json("plain-abc"));
}

void TstConfig::token_under_another_key_loads_empty_data() {
    QTest::addColumn<QString>("damage");
    QTest::newRow("key file replaced") << "other key";
    QTest::newRow("key file removed") << "no key";
    QTest::newRow("value damaged") << "damaged value";
    QTest::newRow("unknown scheme") << "unknown scheme";
}

void TstConfig::token_under_another_key_loads_empty() {
    QFETCH(QString, damage);
    TestEnv env;
    Settings s = config::load();
    s["token"] = "tok-1";
    s["user_name"] = "kim";
    config::save(s);
    SodiumTokenProtector protector;
    if (damage == "other key") {
        QVERIFY(QFile::remove(protector.key_path()));
        protector.seal("x"); // creates a fresh key
    } else if (damage == "no key") {
        QVERIFY(QFile::remove(protector.key_path()));
    } else {
        QByteArray file = env.read("settings.json");
        const int at = file.indexOf("ondel:sbox1:");
        if (damage == "damaged value")
            file[at + 20] = file[at + 20] == 'A' ? 'B' : 'A';
        else
            file.replace("ondel:sbox1:", "ondel:other9:");
        env.write("settings.json", file);
    }
    const Settings loaded = config::load();
    QCOMPARE(loaded["token"], Json(""));
    QCOMPARE(loaded["user_name"], Json("kim"));
}

void TstConfig::key_file_is_private() {
    TestEnv env;
    Settings s = config::load();
    s["token"] = "t";
    config::save(s);
    SodiumTokenProtector protector;
    const QFileInfo key(protector.key_path());
    QVERIFY(key.exists());
    QCOMPARE(key.size(), 32);
    QCOMPARE(key.permissions() &
                 (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
             QFile::Permissions());
    const QFileInfo dir(key.absolutePath());
    QCOMPARE(dir.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::ExeGroup | QFile::ExeOther),
             QFile::Permissions());
}

void TstConfig::wrong_typed_values_read_as_defaults_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected");
    QTest::newRow("max_history abc") << QByteArray(R"({"max_history": "abc"})") << "max_history"
                                     << "50";
    QTest::newRow("max_history 30.0") << QByteArray(R"({"max_history": 30.0})") << "max_history"
                                      << "30";
    QTest::newRow("max_history 1.5") << QByteArray(R"({"max_history": 1.5})") << "max_history"
                                     << "50";
    QTest::newRow("monthly_limit x") << QByteArray(R"({"monthly_limit": "x"})") << "monthly_limit"
                                     << "30";
    QTest::newRow("monthly_limit null") << QByteArray(R"({"monthly_limit": null})") << "monthly_limit"
                                        << "null";
    QTest::newRow("used_count []") << QByteArray(R"({"used_count": []})") << "used_count"
                                   << "0";
    QTest::newRow("user_name 5") << QByteArray(R"({"user_name": 5})") << "user_name"
                                 << "";
    QTest::newRow("plan_name false") << QByteArray(R"({"plan_name": false})") << "plan_name"
                                     << "무료";
    QTest::newRow("show_notification yes")
        << QByteArray(R"({"show_notification": "yes"})") << "show_notification"
        << "true";
    QTest::newRow("token 12") << QByteArray(R"({"token": 12})") << "token"
                              << "";
    QTest::newRow("huge number") << QByteArray(R"({"timeout_sec": 99999999999999999999})") << "timeout_sec"
                                 << "30";
}

void TstConfig::wrong_typed_values_read_as_defaults() {
    QFETCH(QByteArray, content);
    QFETCH(QString, key);
    QFETCH(QString, expected);
    TestEnv env;
    env.write("settings.json", content);
    const Settings s = config::load();
    const QByteArray k = key.toUtf8();
    const Json& def = config::DEFAULT_SETTINGS[k.toStdString()];
    QString actual;
    if (key == "monthly_limit") {
        const auto v = config::get_optional_int(s, k.constData());
        actual = v ? QString::number(*v) : QStringLiteral("null");
    } else if (def.is_boolean()) {
        actual = config::get_bool(s, k.constData()) ? "true" : "false";
    } else if (def.is_number()) {
        actual = QString::number(config::get_int(s, k.constData()));
    } else {
        actual = config::get_string(s, k.constData());
    }
    QCOMPARE(actual, expected);
}

void TstConfig::failed_save_reports_and_keeps_old_file() {
    TestEnv env;
    Settings s = config::load();
    // A directory in the way of the temporary file fails the save even for root.
    env.write("settings.json", "{}");
    QVERIFY(QDir(env.app_dir()).mkdir("blocked"));
    app_paths::set_app_dir(env.path("blocked/settings.json"));
    QVERIFY_EXCEPTION_THROWN(config::save(s), UserError);
    app_paths::set_app_dir(env.app_dir());
    QCOMPARE(env.read("settings.json"), QByteArray("{}"));
}

void TstConfig::kill_during_saves_never_truncates() {
    TestEnv env;
    qint64 previous = -1;
    kill_during_save("settings", env.app_dir(), 30, [&](qint64 last_reported) {
        const QByteArray file = env.read("settings.json");
        const std::optional<Json> parsed = json_util::parse(file);
        QVERIFY2(parsed && parsed->is_object(), file.right(200).constData());
        QCOMPARE(json_util::dump_file_layout(*parsed), file);
        // The file is the last reported save or the one after it, never a mix.
        const Settings s = config::load();
        const qint64 counter = config::as_integer(s.value("save_counter", Json())).value_or(-1);
        QVERIFY2(counter == last_reported || counter == last_reported + 1,
                 qPrintable(QStringLiteral("file %1, reported %2").arg(counter).arg(last_reported)));
        QCOMPARE(s.value("save_padding", Json()), Json(std::string(20000, 'x')));
        QCOMPARE(s.size(), size_t(21));
        QVERIFY(counter > previous);
        previous = counter;
    });
}

QTEST_GUILESS_MAIN(TstConfig)
#include "tst_config.moc"
