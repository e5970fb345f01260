#include "content_length.h"

#include "header_text.h"

namespace {

// Longer values could overflow; no accepted body comes near it.
const std::size_t MAX_DIGITS = 18;

} // namespace

DeclaredLength declared_length(const std::vector<std::string>& values) {
    DeclaredLength length;
    length.declared = !values.empty();
    if (values.size() != 1)
        return length;
    const std::string value = trimmed_header_value(values.front());
    if (!value.empty() && value.size() <= MAX_DIGITS &&
        value.find_first_not_of("0123456789") == std::string::npos)
        length.bytes = static_cast<std::size_t>(std::stoull(value));
    return length;
}

DeclaredLength declared_length(const httplib::Request& req) {
    std::vector<std::string> values;
    const auto range = req.headers.equal_range("Content-Length");
    for (auto it = range.first; it != range.second; ++it)
        values.push_back(it->second);
    return declared_length(values);
}

DeclaredLength declared_length_in_head(const std::string& head) {
    std::vector<std::string> values;
    std::size_t start = head.find("\r\n"); // past the request line
    while (start != std::string::npos && start + 2 < head.size()) {
        start += 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string line =
            head.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos && equals_ignoring_case(line.substr(0, colon), "content-length"))
            values.push_back(line.substr(colon + 1));
        start = end;
    }
    return declared_length(values);
}
