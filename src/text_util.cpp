/*
 * Counts, cuts and joins text by code points, converting to UCS-4 first because a QString index
 * counts UTF-16 units and could split a surrogate pair.
 */
#include "text_util.h"

#include <QVector>

namespace text_util {

int code_point_count(const QString& text) {
    return text.toUcs4().size();
}

QString first_code_points(const QString& text, int n) {
    const QVector<uint> ucs4 = text.toUcs4();
    if (ucs4.size() <= n)
        return text;
    // A negative `n` is raised to 0 and gives "", since fromUcs4 takes a negative length as a
    // request to search for a terminating zero.
    return QString::fromUcs4(ucs4.constData(), qMax(0, n));
}

// With n = 3, "hello" becomes "hel…", one code point longer than `n`; "hey" stays as it is.
QString preview(const QString& text, int n) {
    if (code_point_count(text) <= n)
        return text;
    return first_code_points(text, n) + QChar(0x2026);
}

namespace {

bool written_without_spaces(uint code_point) {
    switch (QChar::script(code_point)) {
    case QChar::Script_Han:
    case QChar::Script_Hiragana:
    case QChar::Script_Katakana:
    case QChar::Script_Thai:
    case QChar::Script_Lao:
    case QChar::Script_Khmer:
    case QChar::Script_Myanmar:
        return true;
    default:
        // The full stop and commas of those scripts (U+3000 to U+303F, the full-width forms).
        return (code_point >= 0x3000 && code_point <= 0x303F) ||
               (code_point >= 0xFF00 && code_point <= 0xFFEF);
    }
}

bool closes(uint code_point) {
    return QStringLiteral(".,!?;:)]}…").toUcs4().contains(code_point);
}

} // namespace

QString append_separator(const QString& earlier, const QString& next) {
    const QVector<uint> before = earlier.toUcs4();
    const QVector<uint> after = next.toUcs4();
    // Must come first, as last() and first() need a non-empty vector. Afterwards "Hello." and
    // "World" get a space, "Hello" and "," none.
    if (before.isEmpty() || after.isEmpty())
        return QString();
    const uint last = before.last();
    const uint first = after.first();
    if (QChar::isSpace(last) || QChar::isSpace(first) || closes(first) || written_without_spaces(last) ||
        written_without_spaces(first))
        return QString();
    return QStringLiteral(" ");
}

} // namespace text_util
