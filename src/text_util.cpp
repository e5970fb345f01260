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
    return QString::fromUcs4(ucs4.constData(), qMax(0, n));
}

QString preview(const QString& text, int n) {
    if (code_point_count(text) <= n)
        return text;
    return first_code_points(text, n) + QChar(0x2026);
}

} // namespace text_util
