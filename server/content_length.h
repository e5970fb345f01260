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
// From a raw request head: the request line, then header lines, each ending with CRLF.
DeclaredLength declared_length_in_head(const std::string& head);
