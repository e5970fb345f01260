/*
 * Keeps the settings as one JSON object that goes from settings.json through load() to the readers
 * and back through save(). The table of defaults serves twice: load() fills absent keys from it,
 * and the readers fall back to it when a value has the wrong type. The token is plain text in
 * memory and protected in the file, so load() and save() are where it is converted. The store
 * functions and clear_account() change just the object they are given; the caller has to call
 * save() for the change to reach the file.
 */
#include "config.h"

#include "app_paths.h"
#include "atomic_file.h"
#include "model_catalog.h"
#include "platform/token_protector.h"

#include <QDir>
#include <QFile>
#include <cmath>
#include <limits>

namespace config {

const char* const DEFAULT_SERVER_URL = "http://127.0.0.1:8790";

// The type of a default matters as much as its value: a reader takes it only if it has the
// reader's own type, so a number written here as a string would read as 0 in get_int().
const Settings DEFAULT_SETTINGS = {
    {"server_url", DEFAULT_SERVER_URL},
    {"stt_engine", "auto"},
    {"refiner", "none"},
    {"language", "ko"},
    {"hotkey_new", "ctrl+shift+m"},
    {"hotkey_append", "ctrl+shift+a"},
    {"max_history", 50},
    {"show_notification", true},
    {"timeout_sec", 30},
    // The folder the speech models download from: the published one, or a mirror or proxy.
    {"model_source", models::default_source()},
    {"token", ""},
    {"user_name", ""},
    {"user_email", ""},
    {"plan_code", "FREE"},
    {"plan_name", "무료"},
    {"monthly_limit", 30},
    {"used_count", 0},
    {"allow_whisper", false},
    {"allow_refiner", false},
    {"allow_deepseek", false},
};

namespace {

const QString PROTECTED_PREFIX = QStringLiteral("ondel:");

// The stored form is the prefix, the protector's scheme, a colon and the sealed bytes in Base64.
// The scheme is written along so that unprotect_token() can tell whether the protector at hand is
// of the kind that sealed the value.
QString protect_token(const QString& token) {
    TokenProtector& protector = platform_token_protector();
    const QByteArray sealed = protector.seal(token.toUtf8());
    return PROTECTED_PREFIX + protector.scheme() + QLatin1Char(':') + QString::fromLatin1(sealed.toBase64());
}

// A stored value with our prefix is opened; anything else is a plain token from an older file.
QString unprotect_token(const QString& stored) {
    if (!stored.startsWith(PROTECTED_PREFIX))
        return stored;
    TokenProtector& protector = platform_token_protector();
    const QString rest = stored.mid(PROTECTED_PREFIX.size());
    const QString scheme_prefix = protector.scheme() + QLatin1Char(':');
    // A token sealed under another scheme reads as empty, which the dictation flow treats as not
    // being logged in.
    if (!rest.startsWith(scheme_prefix))
        return QString();
    // Strict decoding: by default Qt skips characters outside the Base64 alphabet, and a damaged
    // value would reach the protector as different bytes.
    const auto decoded = QByteArray::fromBase64Encoding(rest.mid(scheme_prefix.size()).toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return QString();
    const std::optional<QByteArray> plain = protector.open(*decoded);
    return plain ? QString::fromUtf8(*plain) : QString();
}

const Json* default_of(const char* key) {
    const auto it = DEFAULT_SETTINGS.find(key);
    return it == DEFAULT_SETTINGS.end() ? nullptr : &*it;
}

// The result points into `settings`, so it must be used before that object is changed or
// destroyed.
const Json* value_of(const Settings& settings, const char* key) {
    if (!settings.is_object())
        return nullptr;
    const auto it = settings.find(key);
    return it == settings.end() ? nullptr : &*it;
}

} // namespace

QString SETTINGS_FILE() {
    return QDir(app_paths::app_dir()).filePath(QStringLiteral("settings.json"));
}

Settings load() {
    QFile file(SETTINGS_FILE());
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return DEFAULT_SETTINGS;
    const QByteArray bytes = file.readAll();
    // The JSON reader would skip a byte-order mark; the file format has none, so such a file is broken.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return DEFAULT_SETTINGS;
    std::optional<Json> parsed = json_util::parse(bytes);
    if (!parsed || !parsed->is_object())
        return DEFAULT_SETTINGS;

    Settings settings = std::move(*parsed);
    // Keys absent from the file are appended after those it has, and keys unknown to the table
    // stay, so a later save() writes them back. This runs before the token is read, so
    // settings["token"] below finds an entry instead of inserting a null.
    for (const auto& [key, value] : DEFAULT_SETTINGS.items()) {
        if (!settings.contains(key))
            settings[key] = value;
    }
    Json& token = settings["token"];
    if (token.is_string())
        token = json_util::to_std(unprotect_token(json_util::to_qstring(token.get<std::string>())));
    return settings;
}

void save(const Settings& settings) {
    // Works on a copy, because the caller goes on using its settings with the plain token.
    Settings stored = settings;
    if (stored.is_object()) {
        const auto it = stored.find("token");
        // An empty token is stored as it is, without a prefix, and load() hands it back unchanged.
        if (it != stored.end() && it->is_string() && !it->get<std::string>().empty())
            *it = json_util::to_std(protect_token(json_util::to_qstring(it->get<std::string>())));
    }
    write_file_atomically(SETTINGS_FILE(), json_util::dump_file_layout(stored));
}

std::optional<qint64> as_integer(const Json& value) {
    // Unsigned comes first because is_number_integer() is true for unsigned values too, and one
    // above the qint64 maximum would turn negative in the conversion.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return static_cast<qint64>(v);
    }
    if (value.is_number_integer())
        return value.get<qint64>();
    if (value.is_number_float()) {
        const double v = value.get<double>();
        // 30.0 gives 30, while 30.5 gives nothing. The bound lies just below 2^53, up to which a
        // double holds every whole number exactly; it also keeps the cast within range.
        if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 9.0e15)
            return static_cast<qint64>(v);
    }
    return std::nullopt;
}

QString get_string(const Settings& settings, const char* key) {
    const Json* value = value_of(settings, key);
    if (value && value->is_string())
        return json_util::to_qstring(value->get<std::string>());
    const Json* fallback = default_of(key);
    return fallback && fallback->is_string() ? json_util::to_qstring(fallback->get<std::string>())
                                             : QString();
}

// Null counts as a wrong type here: a null `monthly_limit` reads as 30, its default. Use
// get_optional_int() where null has to be told apart.
qint64 get_int(const Settings& settings, const char* key) {
    const Json* value = value_of(settings, key);
    if (value) {
        if (const auto v = as_integer(*value))
            return *v;
    }
    const Json* fallback = default_of(key);
    return fallback ? as_integer(*fallback).value_or(0) : 0;
}

// Only a JSON true or false counts; 1 or "true" reads as the default.
bool get_bool(const Settings& settings, const char* key) {
    const Json* value = value_of(settings, key);
    if (value && value->is_boolean())
        return value->get<bool>();
    const Json* fallback = default_of(key);
    return fallback && fallback->is_boolean() && fallback->get<bool>();
}

// Null is tested before the fallback, since it is a real answer here. A key that is absent still
// takes its default.
std::optional<qint64> get_optional_int(const Settings& settings, const char* key) {
    const Json* value = value_of(settings, key);
    if (value && value->is_null())
        return std::nullopt;
    if (value) {
        if (const auto v = as_integer(*value))
            return v;
    }
    const Json* fallback = default_of(key);
    return fallback ? as_integer(*fallback) : std::nullopt;
}

namespace {

// The account fields of a user record, with the value each takes when a record lacks it.
struct AccountField {
    const char* record_key;
    const char* settings_key;
    Json missing;
    // True for the fields that store_plan() may update; the name and address are left out of it.
    bool plan;
};
// The values for a lacking field differ from DEFAULT_SETTINGS in one place: `monthly_limit`
// becomes JSON null here, whereas the default is 30.
const AccountField ACCOUNT_FIELDS[] = {
    {"name", "user_name", "", false},
    {"email", "user_email", "", false},
    {"plan_code", "plan_code", "FREE", true},
    {"plan_name", "plan_name", "무료", true},
    {"monthly_limit", "monthly_limit", nullptr, true},
    {"used_count", "used_count", 0, true},
    {"allow_whisper", "allow_whisper", false, true},
    {"allow_refiner", "allow_refiner", false, true},
    {"allow_deepseek", "allow_deepseek", false, true},
};

} // namespace

void store_login(Settings& settings, const QString& token, const Json& user) {
    settings["token"] = json_util::to_std(token);
    settings["user_name"] = json_util::to_std(json_util::string_field(user, "name").value_or(QString()));
    settings["user_email"] = json_util::to_std(json_util::string_field(user, "email").value_or(QString()));
}

// Values are copied with whatever type the record gives them; the readers above deal with a wrong
// one later.
void store_account(Settings& settings, const Json& record) {
    for (const AccountField& field : ACCOUNT_FIELDS) {
        const auto it = record.find(field.record_key); // end() for a record that is no object
        settings[field.settings_key] = it != record.end() ? *it : field.missing;
    }
}

// Unlike store_account(), a field the record lacks keeps its present value.
void store_plan(Settings& settings, const Json& record) {
    for (const AccountField& field : ACCOUNT_FIELDS) {
        const auto it = record.find(field.record_key);
        if (field.plan && it != record.end())
            settings[field.settings_key] = *it;
    }
}

// at() throws for an unknown key, so each settings_key in ACCOUNT_FIELDS needs an entry in
// DEFAULT_SETTINGS. Other settings, such as hotkeys and the server address, are kept.
void clear_account(Settings& settings) {
    settings["token"] = DEFAULT_SETTINGS.at("token");
    for (const AccountField& field : ACCOUNT_FIELDS)
        settings[field.settings_key] = DEFAULT_SETTINGS.at(field.settings_key);
}

} // namespace config
