#pragma once

#include <httplib.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// The body length a request declares in its Content-Length headers. The poller reads it from the raw head,
// the server and the request checks from cpp-httplib's parsed headers; all read it through this one parser.
struct DeclaredLength {
    bool declared = false;            // at least one Content-Length header
    std::optional<std::size_t> bytes; // set when there is exactly one, holding one plain number
};

// From the values of the Content-Length headers, in any number.
DeclaredLength declared_length(const std::vector<std::string>& values);
// From a parsed request.
DeclaredLength declared_length(const httplib::Request& req);

// What the poller makes of a request head before any worker sees it. cpp-httplib ends a line at a bare LF,
// drops lines it cannot read and URL-decodes header values, so a head it could read otherwise than the
// poller is refused: lines end with CRLF only, nothing is folded, header names are tokens, values hold no
// control characters, and the body's framing is one Content-Length of plain digits, never beside
// Transfer-Encoding. What is accepted, both read the same.
struct HeadFraming {
    int refusal = 0;    // 0, or the status the head is refused with (400, 417)
    std::string detail; // the refusal's text for the user
    DeclaredLength length;
    bool expects_continue = false; // "Expect: 100-continue": the client sends its body after a 100 Continue
};

// Whether `received`, a head or the part of one received so far, has a CR or LF outside a CRLF. A CR at the
// very end may still get its LF.
bool stray_line_break(const std::string& received);
// From a whole head: the request line, the header lines, each ending with CRLF, and the empty line.
HeadFraming frame_head(const std::string& head);
