#pragma once

#include <QString>

namespace text_util {

// Number of Unicode code points (a Hangul syllable or an emoji counts as one).
int code_point_count(const QString& text);

// The first `n` code points of `text`.
QString first_code_points(const QString& text, int n);

// The first `n` code points, followed by "…" (U+2026) only when the text is longer.
QString preview(const QString& text, int n);

} // namespace text_util
