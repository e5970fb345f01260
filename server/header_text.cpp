/*
 * Compares and trims header text byte by byte, without allocating for comparisons.
 */
#include "header_text.h"

#include <algorithm>
#include <cctype>

bool equals_ignoring_case(const std::string& a, const std::string& b) {
    // The size test comes first because std::equal is given no end for b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string trimmed_header_value(std::string value) {
    value.erase(0, value.find_first_not_of(" \t"));
    // For an all-blank value npos + 1 wraps to 0, leaving it empty.
    value.erase(value.find_last_not_of(" \t") + 1);
    return value;
}
