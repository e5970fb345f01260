#pragma once

#include "json_util.h"

#include <QString>
#include <optional>

// The settings store: settings.json in the application directory.
namespace config {

// A JSON object that keeps its keys in insertion order.
using Settings = Json;

// The address of the project's own speech service on this machine.
extern const char* const DEFAULT_SERVER_URL;

// The twenty keys with their defaults, in file order. Never changed at run time.
extern const Settings DEFAULT_SETTINGS;

// Full path of settings.json in the application directory.
QString SETTINGS_FILE();

// Reads the file anew. Never fails: a missing or broken file gives the defaults.
Settings load();

// Writes the whole record (token protected) atomically. Throws UserError with the platform's message.
void save(const Settings& settings);

// Readers for values that a hand-edited file may hold with the wrong type: such a value reads as the
// key's default from DEFAULT_SETTINGS (or "", 0, false for keys outside the table).
QString get_string(const Settings& settings, const char* key);
qint64 get_int(const Settings& settings, const char* key);
bool get_bool(const Settings& settings, const char* key);
// For keys that may hold null (`monthly_limit`): null reads as nothing, a wrong type as the default.
std::optional<qint64> get_optional_int(const Settings& settings, const char* key);

// The JSON value of an integer reader: integral numbers (also written as 30.0) within range.
std::optional<qint64> as_integer(const Json& value);

// The account keys. A login stores its token with the user's name and address. A user record of the
// service (/api/auth/me) stores every account field: one it lacks takes what an account that says
// nothing about it has (no monthly limit). Its plan alone stores only the plan fields it carries.
void store_login(Settings& settings, const QString& token, const Json& user);
void store_account(Settings& settings, const Json& record);
void store_plan(Settings& settings, const Json& record);
// Forgets the login: the token and every account field go back to their defaults.
void clear_account(Settings& settings);

} // namespace config
