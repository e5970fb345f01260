#pragma once

#include <QString>

namespace text_util {

// Number of Unicode code points (a Hangul syllable or an emoji counts as one).
int code_point_count(const QString& text);

// The first `n` code points of `text`.
QString first_code_points(const QString& text, int n);

// The first `n` code points, followed by "…" (U+2026) only when the text is longer.
QString preview(const QString& text, int n);

// What goes between an earlier text and one appended to it: one space, or nothing when the earlier text
// ends in white space (a space, a line break), when the next one starts with white space or with
// punctuation that closes a sentence or a bracket, when either side is empty, or when the two meet in a
// script written without spaces between words (Chinese, Japanese, Thai, ...). Hangul takes spaces.
QString append_separator(const QString& earlier, const QString& next);

} // namespace text_util
