#pragma once

#include "json_util.h"

#include <QByteArray>
#include <QString>
#include <optional>
#include <utility>
#include <vector>

// The one HTTP layer of the program: one blocking request, one reply, over a fresh libcurl handle.
// No connection, cookie or reply outlives an exchange; redirects are not followed; certificate and
// host verification stay on. Every failure is a UserError with a Korean text that never carries a
// header value or a body.
namespace http_client {

enum class Method { Get, Post };

// One part of a multipart/form-data body: a text field when file_name is empty, else a file part.
struct FormPart {
    QByteArray name;
    QByteArray data;
    QByteArray file_name;
    QByteArray content_type;
};

struct Request {
    Method method = Method::Get;
    QString url;
    std::vector<std::pair<QByteArray, QByteArray>> headers; // name, value
    std::optional<Json> json_body;                          // sent as application/json
    std::vector<FormPart> form;                             // sent as multipart/form-data when not empty
    int timeout_sec = 10;                                   // bounds the whole exchange
    // The request carries a password or a token: it is refused before anything is sent when the URL is
    // plain http:// to a host other than this machine.
    bool carries_secret = false;
};

struct Reply {
    long status = 0;
    QByteArray body;
};

// Sends the request and waits for the whole reply or the time-out. Any final status is a reply; only
// transport failures (refused or broken connection, name lookup, TLS, time-out, bad address) throw.
Reply send(const Request& request);

// True for localhost and the loopback addresses 127.0.0.0/8 and ::1 (`host` as in a URL, IPv6 in
// brackets or not).
bool is_loopback_host(const QString& host);

// The user's text for a final status that the caller treats as unsuccessful; it names the number.
QString status_error(long status);

// Reads a reply body as a JSON object; throws UserError when it is not JSON or not an object.
Json parse_object(const QByteArray& body);

// Texts shared by the callers and their tests.
extern const char* const PLAIN_HTTP_REFUSED;
extern const char* const CONNECT_FAILED;
extern const char* const HOST_UNKNOWN;
extern const char* const TIMED_OUT; // "%1" is the time-out in seconds
extern const char* const TLS_VERIFY_FAILED;
extern const char* const TLS_FAILED;
extern const char* const CONNECTION_BROKEN;
extern const char* const BAD_ADDRESS;
extern const char* const REPLY_TOO_LARGE;
extern const char* const BODY_NOT_JSON;
extern const char* const BODY_NOT_OBJECT;

} // namespace http_client
