#pragma once

#include "json_value.h"

#include <QByteArray>
#include <QString>
#include <optional>

namespace json_util {

// Parses a whole document. Returns nothing for invalid UTF-8 or invalid JSON; never throws.
std::optional<Json> parse(const QByteArray& bytes);

// The layout of the program's files: two-space indentation, non-ASCII characters written as
// themselves, no line break after the last bracket, the platform's text line ending.
QByteArray dump_file_layout(const Json& value);

QString to_qstring(const std::string& utf8);
std::string to_std(const QString& text);

// The value of `key` when `object` is an object holding a string there.
std::optional<QString> string_field(const Json& object, const char* key);

} // namespace json_util
