/*
 * Classifies and folds code points by binary search in sorted run tables, and converts between
 * UTF-8 bytes and UTF-32 strings. Both lookups take the last run starting at or before the code
 * point, and the letter and space tests build on the category lookup. Decoding validates one
 * sequence at a time; in either direction, input that cannot be represented becomes U+FFFD instead
 * of an error. No function keeps state between calls, so they can be called in any order.
 */
#include "unicode_text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace unicode_text {

namespace {

// A run of code points of one category from `first` up to the next run: first << 5 | category.
// Case folding: `first`..`last` stepping by `step` map to code point + `delta`.
struct FoldRun {
    char32_t first;
    char32_t last;
    std::int32_t delta;
    // Distance between the code points that fold. It is used as a divisor, so it must not be 0.
    std::uint8_t step;
};

#include "unicode_tables.inc"

const char32_t REPLACEMENT = 0xFFFD;
const char32_t LAST_CODE_POINT = 0x10FFFF;

// Depends on the order of the enumerators: moving one in Category changes what the range tests
// accept, as well as the meaning of the table values.
bool in(Category c, Category first, Category last) {
    return c >= first && c <= last;
}

// The length of a valid sequence at the start of `bytes` and its code point, or 0.
std::size_t valid_sequence(std::string_view bytes, char32_t& code_point) {
    // The cast keeps bytes from 0x80 up positive where char is signed. `bytes` must not be empty,
    // as the first byte is read before any size check.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t value = 0;
    // The smallest value that needs this length. E0 80 80 decodes to 0, below 0x800, and is
    // refused as overlong.
    char32_t least = 0;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    if (bytes.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        value = value << 6 | (byte(i) & 0x3F);
    }
    if (value < least || value > LAST_CODE_POINT || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    code_point = value;
    return length;
}

} // namespace

Category category(char32_t c) {
    if (c > LAST_CODE_POINT)
        return Category::Cn;
    // The last run that starts at or before c.
    const auto after = std::upper_bound(std::begin(CATEGORY_RUNS), std::end(CATEGORY_RUNS), c,
                                        [](char32_t value, std::uint32_t run) { return value < (run >> 5); });
    // The low five bits hold the category, enough for the 30 enumerators. The table has to begin
    // with a run at code point 0, so that there is a run before `after`.
    return static_cast<Category>(*std::prev(after) & 0x1F);
}

bool is_letter_or_number(char32_t c) {
    const Category cat = category(c);
    // Two ranges, because the marks (Mn, Mc, Me) sit between the letters and the numbers and do
    // not count.
    return in(cat, Category::Lu, Category::Lo) || in(cat, Category::Nd, Category::No);
}

bool is_space(char32_t c) {
    // Tab to carriage return and U+0085 are controls (Cc), so the separator range alone would miss
    // them.
    return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 ||
           in(category(c), Category::Zs, Category::Zp);
}

bool is_noncharacter(char32_t c) {
    // The mask ignores the plane and the lowest bit, so 0x1FFFE and 0x1FFFF both match.
    return (c >= 0xFDD0 && c <= 0xFDEF) || (c <= LAST_CODE_POINT && (c & 0xFFFE) == 0xFFFE);
}

char32_t case_folded(char32_t c) {
    const auto after = std::upper_bound(std::begin(FOLD_RUNS), std::end(FOLD_RUNS), c,
                                        [](char32_t value, const FoldRun& run) { return value < run.first; });
    if (after == std::begin(FOLD_RUNS))
        return c;
    const FoldRun& run = *std::prev(after);
    // In a run from 0x100 with step 2, 0x101 has offset 1 and stays as it is.
    if (c > run.last || (c - run.first) % run.step != 0)
        return c;
    return static_cast<char32_t>(static_cast<std::int32_t>(c) + run.delta);
}

std::u32string decode_utf8(std::string_view utf8) {
    if (utf8.substr(0, 3) == "\xEF\xBB\xBF")
        utf8.remove_prefix(3);
    std::u32string text;
    // Enough for any input: each pass of the loop consumes at least one byte and appends one code
    // point.
    text.reserve(utf8.size());
    while (!utf8.empty()) {
        char32_t c = 0;
        const std::size_t length = valid_sequence(utf8, c);
        text += length ? c : REPLACEMENT;
        // After a failure only one byte is skipped, so a good character right behind is kept: E2
        // 82 41 gives two U+FFFD and then "A".
        utf8.remove_prefix(length ? length : 1);
    }
    return text;
}

std::string encode_utf8(std::u32string_view text) {
    std::string utf8;
    utf8.reserve(text.size());
    for (char32_t c : text) {
        // Surrogates and values past the last code point have no valid UTF-8 form.
        if (c > LAST_CODE_POINT || (c >= 0xD800 && c <= 0xDFFF))
            c = REPLACEMENT;
        if (c < 0x80) {
            utf8 += static_cast<char>(c);
        } else if (c < 0x800) {
            // The shift binds tighter than the |: U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 =
            // A9.
            utf8 += static_cast<char>(0xC0 | c >> 6);
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            utf8 += static_cast<char>(0xE0 | c >> 12);
            utf8 += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            utf8 += static_cast<char>(0xF0 | c >> 18);
            utf8 += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            utf8 += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return utf8;
}

std::u32string trimmed(std::u32string_view text) {
    // Only the view shrinks here; the text is copied once, at the end. Text that is all white
    // space is emptied by this loop.
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return std::u32string(text);
}

std::u32string case_folded(std::u32string_view text) {
    std::u32string folded(text);
    for (char32_t& c : folded)
        c = case_folded(c);
    return folded;
}

} // namespace unicode_text
