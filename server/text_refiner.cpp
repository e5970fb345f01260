/*
 * Tidies text in two passes: the first rebuilds it with normalised spacing, the second capitalises
 * sentence starts in place. The ending is fixed last, when the final character is known.
 */
#include "text_refiner.h"

#include <cctype>

namespace {

bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool closes_sentence(char c) {
    return c == '.' || c == '!' || c == '?';
}
bool hugs_previous_word(char c) {
    return c == ',' || c == '.' || c == '!' || c == '?' || c == ';' || c == ':';
}

// Whether the UTF-8 text ends in sentence punctuation of another script (。！？…).
bool ends_in_wide_punctuation(const std::string& s) {
    for (const char* p : {"\xE3\x80\x82", "\xEF\xBC\x81", "\xEF\xBC\x9F", "\xE2\x80\xA6"}) {
        const std::string mark(p);
        if (s.size() >= mark.size() && s.compare(s.size() - mark.size(), mark.size(), mark) == 0)
            return true;
    }
    return false;
}

} // namespace

std::string refine_text(const std::string& text) {
    std::string out;
    // The result outgrows the input by one full stop at most.
    out.reserve(text.size() + 1);
    bool pending_space = false;
    for (unsigned char c : text) {
        if (is_space(c)) {
            // A space is only noted here and written before the next word, so leading and trailing
            // ones vanish: " a , b " becomes "a, b".
            pending_space = !out.empty();
            continue;
        }
        if (pending_space && !hugs_previous_word(static_cast<char>(c)))
            out += ' ';
        pending_space = false;
        out += static_cast<char>(c);
    }
    if (out.empty())
        return out;

    // Punctuation such as an opening quote leaves the flag set, so the letter after it is still
    // capitalised. In "3 cats" the digit clears it and "cats" stays lower case.
    bool sentence_start = true;
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (sentence_start && std::isalpha(u)) {
            c = static_cast<char>(std::toupper(u));
            sentence_start = false;
        } else if (closes_sentence(c)) {
            sentence_start = true;
        } else if (!is_space(u) && !std::ispunct(u)) {
            sentence_start = false; // digits and other scripts start a sentence too
        }
    }
    if (!closes_sentence(out.back()) && !ends_in_wide_punctuation(out)) {
        // A trailing comma is replaced, not followed: "yes," becomes "Yes."
        if (out.back() == ',' || out.back() == ';' || out.back() == ':')
            out.back() = '.';
        else
            out += '.';
    }
    return out;
}
