#pragma once

#include <QByteArray>
#include <QString>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

// A small HTTP server in the test process, on an ephemeral port, that records every request it gets
// and answers with scripted replies. Plain HTTP on loopback by default; optionally on every interface,
// or HTTPS with a freshly made self-signed certificate (Linux only: see tls_supported()).
class TestHttpServer {
public:
    struct Part {
        QByteArray name;
        QByteArray file_name;
        QByteArray content_type;
        QByteArray data;
    };

    struct Recorded {
        QByteArray method;
        QByteArray path;
        std::multimap<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;                               // empty for multipart bodies: see parts
        std::vector<Part> parts;                       // multipart/form-data parts, in arrival order

        bool has_header(const QByteArray& name) const { return headers.count(name.toLower()) > 0; }
        QByteArray header(const QByteArray& name) const; // first value, or empty
    };

    enum class Behaviour {
        Answer,      // status and body at once
        NeverAnswer, // reads the request and sends nothing until the server goes away
        Trickle,     // sends the status, then one byte of the body every 200 ms, for 20 s
    };

    struct Reply {
        Reply(int status_code = 200, QByteArray reply_body = "{}", QByteArray type = "application/json",
              Behaviour how = Behaviour::Answer)
            : status(status_code), body(std::move(reply_body)), content_type(std::move(type)),
              behaviour(how) {}

        int status;
        QByteArray body;
        QByteArray content_type;
        Behaviour behaviour;
        std::vector<std::pair<QByteArray, QByteArray>> headers; // extra reply headers
        int delay_ms = 0; // the reply starts this long after the request has arrived (a slow service)
    };

    enum class Mode { Loopback, AllInterfaces, SelfSignedTls };

    // Whether this build can serve Mode::SelfSignedTls (not on Windows: no OpenSSL in the SDK).
    static bool tls_supported();

    explicit TestHttpServer(Mode mode = Mode::Loopback);
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    // The reply for one method and path ("POST", "/api/auth/login"); other requests get `fallback`.
    void set_reply(const QByteArray& method, const QByteArray& path, const Reply& reply);
    void set_fallback(const Reply& reply);

    int port() const { return port_; }
    // "http://127.0.0.1:{port}" or "https://127.0.0.1:{port}".
    QString url() const;

    // A GET of `path` by a client that skips the certificate check (TLS mode): the status, or -1.
    int get_without_verification(const QByteArray& path) const;

    std::vector<Recorded> requests() const;
    size_t request_count() const;
    void clear_requests();
    // Waits until at least `count` requests have arrived; false after `timeout_ms`.
    bool wait_for_requests(size_t count, int timeout_ms) const;

private:
    // The server itself, one per OS: cpp-httplib on Linux (TLS through OpenSSL), Qt Network on Windows,
    // where the host's cpp-httplib cannot be linked and there is no OpenSSL.
    class Backend;

    void _record(const Recorded& rec);
    Reply _reply_for(const QByteArray& method, const QByteArray& path) const;
    // Blocks a handler thread for `ms`, or until the server goes away; false once it is going away.
    bool _wait_unless_stopping(int ms) const;

    std::unique_ptr<Backend> backend_;
    int port_ = 0;
    bool tls_ = false;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::map<std::pair<QByteArray, QByteArray>, Reply> replies_;
    Reply fallback_{404, R"({"detail":"not found"})", "application/json", Behaviour::Answer};
    std::vector<Recorded> requests_;
};
