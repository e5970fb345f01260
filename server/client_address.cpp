/*
 * Works out which address a request is attributed to, reducing each address to one canonical text
 * so that set lookups and comparisons work on plain strings. The trusted set is filled once at
 * construction; each request then compares its peer with that set and, on a match, walks the
 * forwarded hops from the nearest back.
 */
#include "client_address.h"

#include "user_error.h"

#include <cstring>

namespace {

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The hops of X-Forwarded-For, over all its header lines in order: the last one was appended last.
std::vector<std::string> forwarded_hops(const httplib::Request& req) {
    std::vector<std::string> hops;
    const std::size_t lines = req.get_header_value_count("X-Forwarded-For");
    for (std::size_t i = 0; i < lines; ++i) {
        const std::string line = req.get_header_value("X-Forwarded-For", i);
        std::size_t start = 0;
        for (;;) {
            const auto comma = line.find(',', start);
            // At the last hop `comma` is npos, and the resulting huge count makes substr run to
            // the end of the line. An empty header line still yields one empty hop.
            hops.push_back(trimmed(line.substr(start, comma - start)));
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    }
    return hops;
}

} // namespace

ClientAddress::ClientAddress(const std::vector<std::string>& trusted_proxies) {
    for (const std::string& proxy : trusted_proxies) {
        const std::string address = canonical(proxy);
        if (address.empty())
            throw UserError("신뢰할 프록시의 주소가 IP 주소가 아닙니다: " + proxy);
        trusted_.insert(address);
    }
}

std::string ClientAddress::canonical(const std::string& text) {
    if (text.empty() || text.size() > 64)
        return {};
    in_addr v4{};
    char out[64] = {};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1 && ::inet_ntop(AF_INET, &v4, out, sizeof out))
        return out;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1)
        return {};
    // An IPv4 client of a dual-stack socket: the same client as over IPv4.
    static const unsigned char MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const auto* bytes = reinterpret_cast<const unsigned char*>(&v6);
    // Mapped addresses carry the IPv4 address in their last 4 of 16 bytes, so it is copied out and
    // printed in dotted form.
    if (std::memcmp(bytes, MAPPED, sizeof MAPPED) == 0) {
        std::memcpy(&v4, bytes + 12, 4);
        return ::inet_ntop(AF_INET, &v4, out, sizeof out) ? std::string(out) : std::string();
    }
    return ::inet_ntop(AF_INET6, &v6, out, sizeof out) ? std::string(out) : std::string();
}

std::string ClientAddress::of(const httplib::Request& req) const {
    std::string peer = canonical(req.remote_addr);
    // A peer that does not parse keeps its raw text, which never matches the canonical entries in
    // the set.
    if (peer.empty())
        peer = req.remote_addr;
    if (trusted_.count(peer) == 0)
        return peer;
    const std::vector<std::string> hops = forwarded_hops(req);
    for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
        const std::string hop = canonical(*it);
        // Not an address: the chain cannot be followed further than the proxy that sent it.
        if (hop.empty())
            return peer;
        // With P and Q trusted and P connecting, "A, B, Q" skips Q and returns B. When every hop
        // is trusted, the left-most one is returned.
        if (trusted_.count(hop) == 0 || std::next(it) == hops.rend())
            return hop;
    }
    // Reached only when there is no X-Forwarded-For line at all, since any hop makes the loop
    // return.
    const std::string real_ip = canonical(trimmed(req.get_header_value("X-Real-IP")));
    return real_ip.empty() ? peer : real_ip;
}
