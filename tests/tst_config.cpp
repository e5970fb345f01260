#include "app_paths.h"
#include "config.h"
#include "errors.h"
#include "kill_during_save.h"
#include "model_catalog.h"
#include "platform/token_protector.h"
#include "test_env.h"
#include "test_platform.h"

#include <QProcess>
#include <QtTest>

using config::Settings;
using test_platform::in_file_layout;

namespace {

// "ondel:<scheme>:" of this OS's token protector.
QByteArray sealed_prefix() {
    return QByteArray("ondel:") + test_platform::TOKEN_SCHEME + ':';
}

} // namespace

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
    void damaged_sealed_bytes_load_empty_data();
    void damaged_sealed_bytes_load_empty();
    void token_sealed_on_the_other_os_loads_empty();
    void protector_round_trip_data();
    void protector_round_trip();
    void key_file_is_private();
    void save_uses_the_os_line_break();
    void wrong_typed_values_read_as_defaults_data();
    void wrong_typed_values_read_as_defaults();
    void failed_save_reports_and_keeps_old_file();
    void kill_during_saves_never_truncates();
};

void TstConfig::no_file_gives_defaults_and_writes_nothing() {
    TestEnv env;
    const Settings s = config::load();
    QCOMPARE(s, config::DEFAULT_SETTINGS);
    QCOMPARE(s.size(), size_t(20));
    QCOMPARE(QString::fromStdString(s.begin().key()), QStringLiteral("server_url"));
    QVERIFY(!QFile::exists(env.path("settings.json")));
    QCOMPARE(config::get_string(s, "server_url"), QString::fromLatin1(config::DEFAULT_SERVER_URL));
    QVERIFY(!config::get_string(s, "server_url").endsWith('/'));
    QCOMPARE(config::get_string(s, "model_source"), QString::fromStdString(models::default_source()));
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
    QCOMPARE(s.size(), size_t(20));
    auto it = s.begin();
    QCOMPARE(it.key(), std::string("language"));
    QCOMPARE(it.value(), Json("en"));
    ++it;
    QCOMPARE(it.key(), std::string("server_url"));
    QCOMPARE((--s.end()).key(), std::string("allow_deepseek"));

    config::save(s);
    const QByteArray file = env.read("settings.json");
    QVERIFY(file.startsWith(in_file_layout("{\n  \"language\": \"en\",\n  \"server_url\": ")));
    QVERIFY(file.endsWith(in_file_layout("  \"allow_deepseek\": false\n}")));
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
    QVERIFY(file.contains(
        in_file_layout("  \"monthly_limit\": null,\n  \"extra\": {\n    \"a\": [\n      1,\n      2\n    ],\n"
                       "    \"b\": {}\n  },\n  \"used_count\": 3,\n")));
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
    QVERIFY(file.startsWith(in_file_layout("{\n  \"server_url\": \"")));
    QVERIFY(file.contains(in_file_layout("  \"plan_name\": \"\xEB\xAC\xB4\xEB\xA3\x8C\",\n")));
    QVERIFY(file.contains(in_file_layout("  \"user_name\": \"홍길동 \\\"q\\\"\\\\\",\n")));
    QVERIFY(file.contains(in_file_layout("  \"max_history\": 50,\n  \"show_notification\": true,\n")));
    QVERIFY(file.endsWith(in_file_layout("\n  \"allow_deepseek\": false\n}")));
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
    QVERIFY(file.contains("\"token\": \"" + sealed_prefix()));
    QCOMPARE(config::load()["token"], Json("secret-token-value-123"));

    s["token"] = "";
    config::save(s);
    QVERIFY(env.read("settings.json").contains(in_file_layout("  \"token\": \"\",\n")));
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
    const QString key_file = test_platform::token_key_file();
    if (damage.endsWith("key") && key_file.isEmpty())
        QSKIP("the OS keeps the token key itself (DPAPI): there is no key file to replace or remove");
    Settings s = config::load();
    s["token"] = "tok-1";
    s["user_name"] = "kim";
    config::save(s);
    if (damage == "other key") {
        QVERIFY(QFile::remove(key_file));
        platform_token_protector().seal("x"); // creates a fresh key
    } else if (damage == "no key") {
        QVERIFY(QFile::remove(key_file));
    } else {
        QByteArray file = env.read("settings.json");
        const int at = file.indexOf(sealed_prefix());
        const int in_value = at + sealed_prefix().size() + 8;
        if (damage == "damaged value")
            file[in_value] = file[in_value] == 'A' ? 'B' : 'A';
        else
            file.replace(sealed_prefix(), "ondel:other9:");
        env.write("settings.json", file);
    }
    const Settings loaded = config::load();
    QCOMPARE(loaded["token"], Json(""));
    QCOMPARE(loaded["user_name"], Json("kim"));
}

void TstConfig::damaged_sealed_bytes_load_empty_data() {
    QTest::addColumn<double>("where"); // the damaged byte's place in the sealed bytes, 0 to 1
    // Away from the middle: wine's DPAPI, unlike Windows', leaves some header fields of its value
    // unchecked. The sealed text and its check sit at the end with every protector.
    QTest::newRow("first byte") << 0.0;
    QTest::newRow("three quarters in") << 0.75;
    QTest::newRow("last byte") << 1.0;
}

// A damaged sealed value opens to nothing, not to a wrong token: the user is signed out.
void TstConfig::damaged_sealed_bytes_load_empty() {
    QFETCH(double, where);
    TestEnv env;
    Settings s = config::load();
    s["token"] = "tok-damaged";
    s["user_name"] = "kim";
    config::save(s);
    const QByteArray file = env.read("settings.json");
    const int start = file.indexOf(sealed_prefix()) + sealed_prefix().size();
    const int end = file.indexOf('"', start);
    QVERIFY(start > sealed_prefix().size() && end > start);
    QByteArray sealed = QByteArray::fromBase64(file.mid(start, end - start));
    QVERIFY(sealed.size() > 16);
    const int at = qMin(sealed.size() - 1, int(where * sealed.size()));
    sealed[at] = char(sealed[at] ^ 0x5a);
    QByteArray damaged = file;
    damaged.replace(start, end - start, sealed.toBase64());
    env.write("settings.json", damaged);
    const Settings loaded = config::load();
    QCOMPARE(loaded["token"], Json(""));
    QCOMPARE(loaded["user_name"], Json("kim"));
}

// A settings file copied from the other OS keeps everything but the sign-in.
void TstConfig::token_sealed_on_the_other_os_loads_empty() {
    TestEnv env;
    env.write("settings.json", QByteArray(R"({"user_name": "kim", "language": "en", "token": ")") +
                                   test_platform::OTHER_OS_SEALED_TOKEN + "\"}");
    const Settings loaded = config::load();
    QCOMPARE(loaded["token"], Json(""));
    QCOMPARE(loaded["user_name"], Json("kim"));
    QCOMPARE(loaded["language"], Json("en"));
}

void TstConfig::protector_round_trip_data() {
    QTest::addColumn<QByteArray>("plain");
    QTest::newRow("token") << QByteArray("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("Hangul") << QString("비밀 토큰").toUtf8();
    QTest::newRow("all byte values") << [] {
        QByteArray all;
        for (int i = 0; i < 256; ++i)
            all.append(char(i));
        return all;
    }();
}

// The platform's protector, directly: what it seals it opens again, the same text never seals to the
// same bytes twice, and the sealed bytes do not hold the text.
void TstConfig::protector_round_trip() {
    QFETCH(QByteArray, plain);
    TestEnv env;
    TokenProtector& protector = platform_token_protector();
    QCOMPARE(protector.scheme(), QString::fromLatin1(test_platform::TOKEN_SCHEME));
    const QByteArray first = protector.seal(plain);
    const QByteArray second = protector.seal(plain);
    QVERIFY(first != second);
    if (plain.size() >= 8)
        QVERIFY(!first.contains(plain));
    QCOMPARE(protector.open(first), std::optional<QByteArray>(plain));
    QCOMPARE(protector.open(second), std::optional<QByteArray>(plain));
    QCOMPARE(protector.open(QByteArray()), std::optional<QByteArray>());
    QCOMPARE(protector.open(first.left(first.size() / 2)), std::optional<QByteArray>());
}

void TstConfig::key_file_is_private() {
    TestEnv env;
    if (test_platform::token_key_file().isEmpty())
        QSKIP("the OS keeps the token key itself (DPAPI): there is no key file whose access to check");
    Settings s = config::load();
    s["token"] = "t";
    config::save(s);
    const QFileInfo key(test_platform::token_key_file());
    QVERIFY(key.exists());
    QCOMPARE(key.size(), 32);
    QCOMPARE(key.permissions() &
                 (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
             QFile::Permissions());
    const QFileInfo dir(key.absolutePath());
    QCOMPARE(dir.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::ExeGroup | QFile::ExeOther),
             QFile::Permissions());
}

// Every line of a saved file ends with the OS's line break, and nothing else breaks a line; a file with
// the other OS's line breaks still loads.
void TstConfig::save_uses_the_os_line_break() {
    TestEnv env;
    Settings s = config::DEFAULT_SETTINGS;
    s["user_name"] = "line\nbreak";
    config::save(s);
    const QByteArray file = env.read("settings.json");
    const QByteArray line_break = test_platform::FILE_LINE_BREAK;
    QCOMPARE(file.count(line_break), int(s.size()) + 1);
    QCOMPARE(file.count('\n'), int(s.size()) + 1);
    QCOMPARE(file.count('\r'), line_break == "\r\n" ? int(s.size()) + 1 : 0);
    QVERIFY(!file.endsWith(line_break));

    QByteArray other = file;
    if (line_break == "\r\n")
        other.replace("\r\n", "\n");
    else
        other.replace("\n", "\r\n");
    env.write("settings.json", other);
    QCOMPARE(config::load(), s);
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
        QCOMPARE(s.size(), size_t(22));
        QVERIFY(counter > previous);
        previous = counter;
    });
}

QTEST_GUILESS_MAIN(TstConfig)
#include "tst_config.moc"
