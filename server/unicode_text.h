#pragma once

#include <string>
#include <string_view>

// What the account rules need of Unicode, without a text library: the general category, white space,
// simple case folding, and UTF-8. The tables (unicode_tables.inc, made by
// scripts/generate-unicode-tables) are those of Unicode 13.0, on which the email keys already stored in
// account databases were computed; characters assigned later count as unassigned.
namespace unicode_text {

// The general categories (letters, marks, numbers, punctuation, symbols, separators; control, format,
// surrogate, private use, not assigned), in the order of the tables.
// clang-format off
enum class Category : unsigned char {
    Lu, Ll, Lt, Lm, Lo,
    Mn, Mc, Me,
    Nd, Nl, No,
    Pc, Pd, Ps, Pe, Pi, Pf, Po,
    Sm, Sc, Sk, So,
    Zs, Zl, Zp,
    Cc, Cf, Cs, Co, Cn,
};
// clang-format on

Category category(char32_t c);
bool is_letter_or_number(char32_t c);
// The white space that trimming removes: tab to carriage return, U+0085 and the separators.
bool is_space(char32_t c);
// U+FDD0..U+FDEF and the last two code points of each plane.
bool is_noncharacter(char32_t c);
// The simple case folding of CaseFolding.txt (statuses C and S): one code point for one.
char32_t case_folded(char32_t c);

// Decodes UTF-8 as the accounts always have: a leading byte order mark is dropped, and each byte that
// does not begin a valid sequence (overlong, surrogate, beyond U+10FFFF, cut short) becomes U+FFFD.
std::u32string decode_utf8(std::string_view utf8);
std::string encode_utf8(std::u32string_view text);

// Without white space at either end.
std::u32string trimmed(std::u32string_view text);
std::u32string case_folded(std::u32string_view text);

} // namespace unicode_text
