#pragma once

#include <string>

// The small text rules of HTTP header names and values, shared by the request's framing and its checks.

// Whether two ASCII texts are equal, case ignored (header names, tokens such as "identity").
bool equals_ignoring_case(const std::string& a, const std::string& b);
// A header value without the blanks (spaces and tabs) around it.
std::string trimmed_header_value(std::string value);
