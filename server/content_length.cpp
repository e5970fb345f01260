/*
 * Works out from a request's raw head how its body is framed, or with which status and text to
 * turn it down. frame_head first rejects stray line breaks, then walks the header lines, gathering
 * the framing headers as it goes, and weighs them against each other only after reaching the empty
 * line. Both declared_length overloads end in the same parser, so raw and parsed heads are
 * measured alike. Nothing here keeps state between calls, and refusals are returned, not thrown.
 */
#include "content_length.h"

#include "header_text.h"

#include <cstring>

namespace {

// Longer values could overflow; no accepted body comes near it.
const std::size_t MAX_DIGITS = 18;

const char* const MALFORMED_HEAD = "요청 헤더의 형식이 올바르지 않습니다.";
const char* const MALFORMED_LENGTH = "요청 본문의 길이(Content-Length)가 올바르지 않습니다.";
const char* const LENGTH_AND_CHUNKS =
    "요청 본문의 길이(Content-Length)와 나눠 보내기(Transfer-Encoding)를 함께 쓸 수 없습니다.";
const char* const UNKNOWN_EXPECTATION = "Expect 헤더는 100-continue만 받습니다.";

bool is_token(const std::string& text) {
    if (text.empty())
        return false;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        // strchr also matches the string's terminating NUL, so without the c == 0 test a NUL byte
        // would pass as a token character.
        if (!alnum && (c == 0 || !std::strchr("!#$%&'*+-.^_`|~", c)))
            return false;
    }
    return true;
}

// Tabs are the only control characters a value may hold.
bool is_field_value(const std::string& text) {
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // Bytes from 0x80 up pass, so UTF-8 text in a value is accepted.
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return false;
    }
    return true;
}

} // namespace

DeclaredLength declared_length(const std::vector<std::string>& values) {
    DeclaredLength length;
    length.declared = !values.empty();
    // Repeated headers leave bytes unset even when they agree: {"5", "5"} is declared but has no
    // length.
    if (values.size() != 1)
        return length;
    const std::string value = trimmed_header_value(values.front());
    // "+5", "0x10" and "5, 5" fail the digit test. With one to 18 digits left, stoull has a number
    // to read and cannot go out of range, so it does not throw.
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

bool stray_line_break(const std::string& received) {
    for (std::size_t i = 0; i < received.size(); ++i) {
        if (received[i] == '\n' && (i == 0 || received[i - 1] != '\r'))
            return true;
        if (received[i] == '\r' && i + 1 < received.size() && received[i + 1] != '\n')
            return true;
    }
    return false;
}

HeadFraming frame_head(const std::string& head) {
    HeadFraming framing;
    const auto refuse = [&framing](int status, const char* detail) {
        framing.refusal = status;
        framing.detail = detail;
        return framing;
    };
    if (stray_line_break(head))
        return refuse(400, MALFORMED_HEAD);
    std::vector<std::string> lengths;
    bool chunks = false;
    std::vector<std::string> expectations;
    // start rests on the CRLF before the next line. For "GET / HTTP/1.1\r\nHost: a\r\n\r\n" it is
    // 14; the header line spans 16 to 23, and the next pass finds a CRLF right at 25, the empty
    // line.
    std::size_t start = head.find("\r\n"); // past the request line
    for (;;) {
        if (start == std::string::npos)
            return refuse(400, MALFORMED_HEAD); // no empty line at the end
        start += 2;
        const std::size_t end = head.find("\r\n", start);
        if (end == start)
            break;
        // Without a further CRLF the rest of the head is taken as the line, and the next pass
        // refuses it because start is npos.
        const std::string line =
            head.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end;
        // A folded line (beginning with a blank) fails here too: its "name" is not a token.
        const std::size_t colon = line.find(':');
        const std::string name = line.substr(0, colon);
        // "Content-Length : 5" is refused as well, since the blank before the colon makes the name
        // no token.
        if (colon == std::string::npos || !is_token(name) || !is_field_value(line.substr(colon + 1)))
            return refuse(400, MALFORMED_HEAD);
        if (equals_ignoring_case(name, "Content-Length"))
            lengths.push_back(line.substr(colon + 1));
        else if (equals_ignoring_case(name, "Transfer-Encoding"))
            chunks = true;
        else if (equals_ignoring_case(name, "Expect"))
            expectations.push_back(trimmed_header_value(line.substr(colon + 1)));
    }
    framing.length = declared_length(lengths);
    if (framing.length.declared && !framing.length.bytes)
        return refuse(400, MALFORMED_LENGTH);
    if (framing.length.declared && chunks)
        return refuse(400, LENGTH_AND_CHUNKS);
    if (expectations.size() > 1)
        return refuse(400, MALFORMED_HEAD);
    if (expectations.size() == 1 && !equals_ignoring_case(expectations.front(), "100-continue"))
        return refuse(417, UNKNOWN_EXPECTATION);
    framing.expects_continue = expectations.size() == 1;
    return framing;
}
