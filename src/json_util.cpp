/*
 * Converts between bytes, Json values and Qt strings for the rest of the program, reporting bad
 * input as an empty optional.
 */
#include "json_util.h"

namespace json_util {

std::optional<Json> parse(const QByteArray& bytes) {
    Json value = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr,
                             /*allow_exceptions=*/false);
    // With exceptions off, a failed parse comes back as a discarded value; a document that is just
    // null is not discarded and is returned.
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

QByteArray dump_file_layout(const Json& value) {
    const std::string text = value.dump(2, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
    QByteArray bytes = QByteArray::fromStdString(text);
#ifdef Q_OS_WIN
    // JSON escapes line breaks inside strings, so only those of the layout are changed here.
    bytes.replace("\n", "\r\n");
#endif
    return bytes;
}

QString to_qstring(const std::string& utf8) {
    return QString::fromStdString(utf8);
}

std::string to_std(const QString& text) {
    return text.toStdString();
}

std::optional<QString> string_field(const Json& object, const char* key) {
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return to_qstring(it->get<std::string>());
}

} // namespace json_util
