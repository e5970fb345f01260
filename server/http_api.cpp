#include "http_api.h"

#include "api_error.h"
#include "content_length.h"
#include "header_text.h"
#include "sql_connection.h"
#include "utc_time.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <unistd.h>

const char* const HTML_TYPE = "text/html; charset=utf-8";

namespace {

using Clock = std::chrono::steady_clock;

const char* const JSON_TYPE = "application/json; charset=utf-8";
// A login or a registration is a few hundred bytes: nothing larger is read, nor nested deeper.
const std::size_t MAX_JSON_BYTES = 8 * 1024;
const int MAX_JSON_DEPTH = 4;

// When the current request started; set before routing, read by the request log on the same thread.
thread_local Clock::time_point request_started;
thread_local bool request_timed = false;
// Whether the current request's checks were made before its 100 Continue, so that routing does not make
// them (and take what they take, such as a place in the queue) a second time.
thread_local bool checked_before_continue = false;

// Whether a body may follow the head: a refused request's body is never read.
bool may_have_body(const httplib::Request& req) {
    if (req.has_header("Transfer-Encoding"))
        return true;
    if (req.has_header("Content-Length"))
        return req.get_header_value("Content-Length") != "0";
    return req.method != "GET" && req.method != "HEAD";
}

bool is_json_type(const std::string& content_type) {
    return equals_ignoring_case(trimmed_header_value(content_type.substr(0, content_type.find(';'))),
                                "application/json");
}

// Whether brackets nest no deeper than `max_depth`, checked on the raw text so that no parser ever
// recurses into a hostile document.
bool nesting_within(const std::string& text, int max_depth) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth)
                return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

// What may go into one log line of text sent by a client: printable ASCII, the rest as %XX, so that no
// client can forge a line or send escape sequences to the terminal reading the log.
std::string log_safe(const std::string& text, std::size_t max_chars = 200) {
    static const char* const HEX = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (out.size() >= max_chars) {
            out += "...";
            break;
        }
        if (c > 0x20 && c < 0x7f && c != '%' && c != '"' && c != '\\') {
            out += ch;
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0xf];
        }
    }
    return out;
}

void send_detail(httplib::Response& res, int status, const std::string& detail) {
    send_json(res, status, Json{{"detail", detail}});
}

void send_error(httplib::Response& res, const ApiError& e) {
    if (e.retry_after() > 0)
        res.set_header("Retry-After", std::to_string(e.retry_after()));
    send_detail(res, e.status(), e.what());
}

std::string default_detail(int status, int max_upload_mb) {
    switch (status) {
    case 400:
        return "잘못된 요청입니다.";
    case 401:
        return "로그인이 필요합니다.";
    case 404:
        return "요청한 주소를 찾을 수 없습니다.";
    case 405:
        return "이 주소에서 허용되지 않는 요청 방식입니다.";
    case 413:
        return "업로드한 파일이 너무 큽니다. 최대 " + std::to_string(max_upload_mb) +
               " MB까지 보낼 수 있습니다.";
    case 414:
        return "요청 주소가 너무 깁니다.";
    case 416:
        return "요청한 범위(Range)가 올바르지 않습니다.";
    default:
        return status >= 500 ? "서버 내부 오류가 발생했습니다." : "요청을 처리할 수 없습니다.";
    }
}

void log_line(const std::string& line) {
    // One write per line so that lines of concurrent requests never interleave.
    const std::string text = line + "\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text.data(), text.size());
}

// The database hangs or is down: the client may try again later; the log says what failed.
void send_unavailable(httplib::Response& res, const DatabaseUnavailable& e) {
    log_line("database unavailable: " + e.cause());
    send_error(res, ApiError(503, e.what(), HttpServer::RETRY_AFTER_SECONDS));
}

std::string utc_timestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const std::tm tm = utc_fields(t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

long elapsed_ms(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// The checks made before the body is read, by the route table; throws ApiError.
class RequestChecks {
public:
    RequestChecks(std::vector<ApiRoute> routes, int max_upload_mb)
        : routes_(std::move(routes)), max_upload_mb_(max_upload_mb) {}

    const std::vector<ApiRoute>& routes() const { return routes_; }

    void check(const httplib::Request& req, httplib::Response& res) const {
        const ApiRoute& route = _route(req, res);
        // cpp-httplib applies its size limit only to a body with a declared length and inflates a
        // compressed one without bound: only plain bodies with a length are taken.
        if (req.has_header("Transfer-Encoding"))
            throw ApiError(
                411, "요청 본문은 길이(Content-Length)를 밝혀 한 번에 보내주세요. 나눠 보내기(chunked)는 "
                     "받지 않습니다.");
        const std::string encoding = trimmed_header_value(req.get_header_value("Content-Encoding"));
        if (!encoding.empty() && !equals_ignoring_case(encoding, "identity"))
            throw ApiError(415, "압축된 요청 본문(Content-Encoding: " + log_safe(encoding, 20) +
                                    ")은 받지 않습니다.");
        const DeclaredLength declared = declared_length(req);
        if (declared.declared && !declared.bytes)
            throw ApiError(400, "요청 본문의 길이(Content-Length)가 올바르지 않습니다.");
        const std::optional<std::size_t> length = declared.bytes;
        if (route.body == RequestBody::none) {
            if (length.value_or(0) > 0)
                throw ApiError(400, "이 요청에는 본문을 보낼 수 없습니다.");
        } else if (!length) {
            throw ApiError(411, "요청 본문의 길이(Content-Length)가 필요합니다.");
        } else if (route.body == RequestBody::json) {
            if (!is_json_type(req.get_header_value("Content-Type")))
                throw ApiError(415, "요청 본문은 JSON이어야 합니다 (Content-Type: application/json).");
            if (*length > MAX_JSON_BYTES)
                throw ApiError(413, "요청 본문이 너무 큽니다 (최대 8 KB).");
        } else {
            if (!req.is_multipart_form_data())
                throw ApiError(400, "음성 파일을 multipart/form-data 형식으로 보내주세요.");
            if (*length > max_upload_bytes())
                throw ApiError(413, default_detail(413, max_upload_mb_));
        }
        if (route.admit)
            route.admit(req, length.value_or(0));
    }

    std::size_t max_upload_bytes() const { return static_cast<std::size_t>(max_upload_mb_) * 1024 * 1024; }
    int max_upload_mb() const { return max_upload_mb_; }

private:
    const ApiRoute& _route(const httplib::Request& req, httplib::Response& res) const {
        const auto route = std::find_if(routes_.begin(), routes_.end(),
                                        [&](const ApiRoute& r) { return r.path == req.path; });
        if (route == routes_.end())
            throw ApiError(404, default_detail(404, max_upload_mb_));
        const bool get_route = route->method == "GET";
        const bool allowed =
            get_route ? req.method == "GET" || req.method == "HEAD" : req.method == route->method;
        if (!allowed) {
            res.set_header("Allow", get_route ? "GET, HEAD" : route->method);
            throw ApiError(405, default_detail(405, max_upload_mb_));
        }
        return *route;
    }

    std::vector<ApiRoute> routes_;
    int max_upload_mb_;
};

// Makes the checks; a refusal is put into `res`.
bool passes_checks(const RequestChecks& checks, const httplib::Request& req, httplib::Response& res) {
    request_started = Clock::now();
    request_timed = true;
    try {
        checks.check(req, res);
        return true;
    } catch (const ApiError& e) {
        send_error(res, e);
    } catch (const DatabaseUnavailable& e) {
        send_unavailable(res, e);
    } catch (const std::exception& e) {
        log_line(std::string("internal error: ") + e.what());
        send_detail(res, 500, "서버 내부 오류가 발생했습니다.");
    }
    // The body stays unread, so the connection cannot carry another request.
    if (may_have_body(req))
        res.set_header("Connection", "close");
    return false;
}

} // namespace

void send_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), JSON_TYPE);
}

Json request_json(const httplib::Request& req) {
    if (req.body.size() > MAX_JSON_BYTES)
        throw ApiError(413, "요청 본문이 너무 큽니다 (최대 8 KB).");
    if (!nesting_within(req.body, MAX_JSON_DEPTH))
        throw ApiError(400, "요청 본문의 JSON이 너무 깊게 중첩되어 있습니다.");
    Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
        throw ApiError(400, "요청 본문이 올바른 JSON 객체가 아닙니다.");
    return body;
}

void install_api(HttpServer& server, std::vector<ApiRoute> routes, int max_upload_mb) {
    using httplib::Request;
    using httplib::Response;
    const auto checks = std::make_shared<const RequestChecks>(std::move(routes), max_upload_mb);
    for (const ApiRoute& route : checks->routes()) {
        if (route.method == "GET")
            server.Get(route.path, route.handler);
        else if (route.method == "POST")
            server.Post(route.path, route.handler);
        else
            throw std::logic_error("unsupported method " + route.method);
    }

    server.set_payload_max_length(checks->max_upload_bytes());
    // Range is ignored: every reply is small, and a list of ranges would repeat the page many times over.
    server.set_request_setup([](Request& req) {
        checked_before_continue = false;
        req.ranges.clear();
        req.headers.erase("Range");
    });
    // A client that asks before sending its body is answered by the same checks, before any body comes.
    server.set_pre_body_check([checks](const Request& req, Response& res) {
        checked_before_continue = true;
        return passes_checks(*checks, req, res) ? 100 : res.status;
    });
    server.set_pre_routing_handler([checks](const Request& req, Response& res) {
        if (checked_before_continue || passes_checks(*checks, req, res))
            return httplib::Server::HandlerResponse::Unhandled;
        return httplib::Server::HandlerResponse::Handled;
    });
    server.set_exception_handler([](const Request&, Response& res, std::exception_ptr ep) {
        try {
            std::rethrow_exception(ep);
        } catch (const ApiError& e) {
            send_error(res, e);
        } catch (const DatabaseUnavailable& e) {
            send_unavailable(res, e);
        } catch (const UserError& e) {
            send_detail(res, 500, e.what());
        } catch (const std::exception& e) {
            log_line(std::string("internal error: ") + e.what());
            send_detail(res, 500, "서버 내부 오류가 발생했습니다.");
        } catch (...) {
            send_detail(res, 500, "서버 내부 오류가 발생했습니다.");
        }
    });
    server.set_error_handler(httplib::Server::HandlerWithResponse([checks](const Request&, Response& res) {
        if (!res.body.empty())
            return httplib::Server::HandlerResponse::Unhandled;
        send_detail(res, res.status, default_detail(res.status, checks->max_upload_mb()));
        return httplib::Server::HandlerResponse::Handled;
    }));
    // Method, path (never the query, which may carry a verification token), status and time.
    server.set_logger([](const Request& req, const Response& res) {
        const long ms = request_timed ? elapsed_ms(request_started) : 0;
        request_timed = false;
        log_line(utc_timestamp() + " " + log_safe(req.method, 16) + " " + log_safe(req.path) + " " +
                 std::to_string(res.status) + " " + std::to_string(ms) + " ms");
    });
}
