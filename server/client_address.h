#pragma once

#include <httplib.h>

#include <set>
#include <string>
#include <vector>

// The address of the client a request comes from. Behind a reverse proxy every request comes from the
// proxy, which names the client in X-Forwarded-For (each proxy appends the address it was connected from)
// or X-Real-IP. Anyone can write those headers, so they are read only when the connecting peer is one of
// the trusted proxies, and X-Forwarded-For only up to its right-most address that is not a trusted proxy:
// what lies left of that was written by the client.
class ClientAddress {
public:
    // `trusted_proxies`: IP addresses; throws UserError on one that is not.
    explicit ClientAddress(const std::vector<std::string>& trusted_proxies);

    std::string of(const httplib::Request& req) const;

    // The one text of an IP address ("::FFFF:127.0.0.1" and "127.0.0.1" are "127.0.0.1"); empty when
    // `text` is not an address.
    static std::string canonical(const std::string& text);

private:
    std::set<std::string> trusted_;
};
