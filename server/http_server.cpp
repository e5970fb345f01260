#include "http_server.h"

#include "content_length.h"
#include "net_socket.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

// A keep-alive connection serves at most this many requests, so one client cannot keep a connection
// for ever.
const int MAX_REQUESTS_PER_CONNECTION = 100;
// After a refusal the rest of an unread body is read and dropped for this long before closing, so that
// the client, still sending, gets the reply instead of a reset connection.
const std::chrono::milliseconds LINGER_TIME{2000};
const std::chrono::milliseconds WRITE_TIME{10000};

// The socket of the request served on this thread, for client_gone_check().
thread_local socket_t serving_fd = net::NO_SOCKET;
// The connection of the request served on this thread, for the answer to "Expect: 100-continue", and whether
// the poller is to wait for its body (Connection::body_after_continue).
thread_local httplib::Stream* serving_stream = nullptr;
thread_local bool serving_body_after_continue = false;

// Thrown out of cpp-httplib's request handling once a request's checks have passed and its 100 Continue is
// sent, when its small body is to be waited for by the poller rather than by a worker: cpp-httplib has no
// other way to stop between the 100 Continue and reading the body.
struct BodyAfterContinue {};

int ms_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60 * 60 * 1000));
}

// Waits until the socket is ready for `events` or the deadline passes.
bool wait_for(socket_t fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = net::poll(&p, 1, ms_until(deadline));
        if (n > 0)
            return true; // readiness, hang-up or error: the next call tells which
        if (n == 0 || !net::interrupted())
            return false;
    }
}

std::string address_text(const sockaddr_storage& addr) {
    char text[INET6_ADDRSTRLEN] = "";
    if (addr.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(addr).sin_addr, text, sizeof text);
    else if (addr.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr, text, sizeof text);
    return text;
}

int port_of(const sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
    if (addr.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
    return -1;
}

void socket_address(socket_t fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                        : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    if (rc != 0)
        return;
    ip = address_text(addr);
    port = port_of(addr);
}

// A whole reply for the refusals made before a request reaches cpp-httplib.
std::string canned_reply(int status, const char* reason, const std::string& detail) {
    const std::string body = nlohmann::json{{"detail", detail}}.dump();
    std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                        "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n";
    if (status == 503)
        reply += "Retry-After: " + std::to_string(HttpServer::RETRY_AFTER_SECONDS) + "\r\n";
    return reply + "\r\n" + body;
}

void send_best_effort(socket_t fd, const std::string& bytes) {
    [[maybe_unused]] const auto sent = net::send(fd, bytes.data(), bytes.size());
}

class InlineQueue : public httplib::TaskQueue {
public:
    // The accept loop's hand-over: process_and_close_socket only queues the socket for the poller.
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

} // namespace

struct HttpServer::Connection {
    socket_t fd = net::NO_SOCKET;
    std::string address;
    std::string buffer; // received, not yet handed to cpp-httplib
    Clock::time_point started;
    Clock::time_point deadline;
    bool draining = false;
    int requests = 0;
    // The head announces a small body with "Expect: 100-continue" and the body has not come: the worker
    // answers the head, and the poller then waits for the body.
    bool body_after_continue = false;
    // The 100 Continue for the buffered head is sent; its checks are to be made again with the body.
    bool continued = false;
};

// A connection's socket for cpp-httplib: serves the bytes the poller already read first, then reads with a
// deadline for the request as a whole rather than per read.
class HttpServer::SocketStream : public httplib::Stream {
public:
    SocketStream(socket_t fd, std::string buffered, Clock::time_point read_deadline)
        : fd_(fd), buffer_(std::move(buffered)), read_deadline_(read_deadline) {}

    bool is_readable() const override {
        return pos_ < buffer_.size() || wait_for(fd_, POLLIN, read_deadline_);
    }
    bool is_writable() const override { return wait_for(fd_, POLLOUT, Clock::now() + WRITE_TIME); }

    ssize_t read(char* ptr, size_t size) override {
        if (pos_ < buffer_.size()) {
            const std::size_t n = std::min(size, buffer_.size() - pos_);
            std::memcpy(ptr, buffer_.data() + pos_, n);
            pos_ += n;
            consumed_ += n;
            return static_cast<ssize_t>(n);
        }
        for (;;) {
            if (!wait_for(fd_, POLLIN, read_deadline_)) {
                failed_ = true;
                return -1;
            }
            const ssize_t n = net::receive(fd_, ptr, size);
            if (n < 0 && net::try_again())
                continue;
            if (n < 0)
                failed_ = true;
            else
                consumed_ += static_cast<std::size_t>(n);
            return n;
        }
    }

    ssize_t write(const char* ptr, size_t size) override {
        const auto deadline = Clock::now() + WRITE_TIME;
        for (;;) {
            if (!wait_for(fd_, POLLOUT, deadline)) {
                failed_ = true;
                return -1;
            }
            const ssize_t n = net::send(fd_, ptr, size);
            if (n < 0 && net::try_again())
                continue;
            if (n < 0)
                failed_ = true;
            return n;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        socket_address(fd_, true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        socket_address(fd_, false, ip, port);
    }
    socket_t socket() const override { return fd_; }

    std::size_t consumed() const { return consumed_; }
    bool failed() const { return failed_; }
    // What the client sent beyond this request (a pipelined next request).
    std::string unread() const { return buffer_.substr(pos_); }

private:
    socket_t fd_;
    std::string buffer_;
    std::size_t pos_ = 0;
    std::size_t consumed_ = 0;
    Clock::time_point read_deadline_;
    bool failed_ = false;
};

HttpServer::HttpServer(const Limits& limits) : limits_(limits), wake_(std::make_unique<net::Wakeup>()) {
    new_task_queue = [] { return new InlineQueue; };
    // Instead of cpp-httplib's default, which lets a second instance share the port.
    set_socket_options(net::set_listen_options);
    // Only what cpp-httplib announces in its Keep-Alive header: the poller applies these.
    set_keep_alive_max_count(MAX_REQUESTS_PER_CONNECTION);
    set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits_.head_time).count());
    Server::set_expect_100_continue_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return _before_continue(req, res); });
    workers_ = std::make_unique<httplib::ThreadPool>(limits_.workers);
    poller_ = std::thread([this] { _poll_loop(); });
}

HttpServer::~HttpServer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    _wake();
    poller_.join();
    workers_->shutdown(); // requests under way finish; their connections are closed, not given back
    for (auto& conn : inbox_)
        _close(*conn);
}

std::function<bool()> HttpServer::client_gone_check() {
    const socket_t fd = serving_fd;
    return [fd] {
        if (fd == net::NO_SOCKET)
            return false;
        pollfd p{fd, net::READ_OR_HANG_UP, 0};
        if (net::poll(&p, 1, 0) <= 0)
            return false;
        if (p.revents & net::HUNG_UP)
            return true;
        char c;
        return net::receive(fd, &c, 1, true) == 0;
    };
}

bool HttpServer::process_and_close_socket(socket_t sock) {
    net::prepare_accepted(sock);
    auto conn = std::make_unique<Connection>();
    conn->fd = sock;
    std::string ip;
    int port = -1;
    socket_address(sock, true, ip, port);
    conn->address = ip;
    conn->started = Clock::now();
    conn->deadline = conn->started + limits_.head_time;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t& from_address = per_address_[ip];
        if (stopping_ || open_ >= limits_.connections || from_address >= limits_.connections_per_address) {
            if (from_address == 0)
                per_address_.erase(ip);
            send_best_effort(sock, canned_reply(503, "Service Unavailable",
                                                "연결이 너무 많습니다. 잠시 후 다시 시도해주세요."));
            net::close(sock);
            return true;
        }
        ++open_;
        ++from_address;
        inbox_.push_back(std::move(conn));
    }
    _wake();
    return true;
}

void HttpServer::_wake() {
    wake_->signal();
}

void HttpServer::_close(Connection& conn) {
    net::close(conn.fd);
    std::lock_guard<std::mutex> lock(mutex_);
    --open_;
    const auto it = per_address_.find(conn.address);
    if (it != per_address_.end() && --it->second == 0)
        per_address_.erase(it);
}

void HttpServer::_give_back(std::unique_ptr<Connection> conn) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopping_) {
            inbox_.push_back(std::move(conn));
            conn.reset();
        }
    }
    if (conn)
        _close(*conn);
    else
        _wake();
}

void HttpServer::_poll_loop() {
    std::vector<std::unique_ptr<Connection>> conns;
    std::vector<pollfd> fds;
    std::vector<char> chunk(64 * 1024);
    const auto linger = [](Connection& c) {
        net::shutdown_sending(c.fd);
        c.draining = true;
        c.buffer.clear();
        c.deadline = Clock::now() + LINGER_TIME;
    };
    // Nothing the client sends after a refusal is read as a request.
    const auto refuse = [&linger](Connection& c, int status, const char* reason, const std::string& detail) {
        send_best_effort(c.fd, canned_reply(status, reason, detail));
        linger(c);
    };
    for (;;) {
        bool fresh = false; // connections just handed over may hold a whole request already
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_)
                break;
            fresh = !inbox_.empty();
            for (auto& c : inbox_)
                conns.push_back(std::move(c));
            inbox_.clear();
        }
        fds.assign(1, pollfd{wake_->socket(), POLLIN, 0});
        Clock::time_point next = Clock::now() + std::chrono::hours(1);
        for (const auto& c : conns) {
            fds.push_back(pollfd{c->fd, POLLIN, 0});
            next = std::min(next, c->deadline);
        }
        net::poll(fds.data(), fds.size(), fresh ? 0 : ms_until(next) + 1);
        wake_->clear();

        const auto now = Clock::now();
        std::vector<std::unique_ptr<Connection>> kept;
        for (std::size_t i = 0; i < conns.size(); ++i) {
            std::unique_ptr<Connection> c = std::move(conns[i]);
            bool closed = false;
            if (fds[i + 1].revents != 0) {
                const ssize_t n = net::receive(c->fd, chunk.data(), chunk.size());
                if (n == 0 || (n < 0 && !net::try_again()))
                    closed = true;
                else if (n > 0 && !c->draining)
                    c->buffer.append(chunk.data(), static_cast<std::size_t>(n));
            }
            if (closed || (c->draining && now >= c->deadline)) {
                _close(*c);
                continue;
            }
            if (c->draining) {
                kept.push_back(std::move(c));
                continue;
            }
            const std::size_t end = c->buffer.find("\r\n\r\n");
            const std::size_t head_size = end == std::string::npos ? c->buffer.size() : end + 4;
            if (head_size > limits_.head_bytes) {
                refuse(*c, 431, "Request Header Fields Too Large", "요청 헤더가 너무 큽니다.");
                kept.push_back(std::move(c));
                continue;
            }
            // A head is refused as soon as a bare CR or LF shows, before its end (which cpp-httplib would
            // find at a bare LF) is waited for.
            HeadFraming framing;
            if (end != std::string::npos)
                framing = frame_head(c->buffer.substr(0, head_size));
            else if (stray_line_break(c->buffer))
                framing = frame_head(c->buffer);
            if (framing.refusal) {
                refuse(*c, framing.refusal, framing.refusal == 417 ? "Expectation Failed" : "Bad Request",
                       framing.detail);
                kept.push_back(std::move(c));
                continue;
            }
            bool ready = end != std::string::npos;
            if (ready) {
                const auto length = framing.length.bytes;
                const bool body_to_come =
                    length && *length <= limits_.small_body_bytes && c->buffer.size() < head_size + *length;
                // A client that waits for a 100 Continue sends nothing more until the head is answered.
                if (body_to_come && framing.expects_continue && !c->continued)
                    c->body_after_continue = true;
                else if (body_to_come)
                    ready = false;
            }
            if (ready) {
                Connection* raw = c.release();
                workers_->enqueue([this, raw] { _serve(std::unique_ptr<Connection>(raw)); });
            } else if (now >= c->deadline) {
                if (c->buffer.empty()) { // an idle keep-alive connection
                    _close(*c);
                    continue;
                }
                refuse(*c, 408, "Request Timeout", "요청을 제시간에 다 받지 못했습니다. 다시 시도해주세요.");
                kept.push_back(std::move(c));
            } else {
                kept.push_back(std::move(c));
            }
        }
        conns = std::move(kept);
    }
    for (auto& c : conns)
        _close(*c);
}

int HttpServer::_before_continue(const httplib::Request& req, httplib::Response& res) {
    const int status = pre_body_check_ ? pre_body_check_(req, res) : 100;
    // cpp-httplib sends a refusal made here as it is, without the length of its body.
    if (status != 100 && !res.has_header("Content-Length"))
        res.set_header("Content-Length", std::to_string(res.body.size()));
    if (status != 100 || !serving_body_after_continue)
        return status;
    serving_stream->write("HTTP/1.1 100 Continue\r\n\r\n");
    throw BodyAfterContinue{};
}

void HttpServer::_serve(std::unique_ptr<Connection> conn) {
    const bool body_after_continue = std::exchange(conn->body_after_continue, false);
    const bool continued = std::exchange(conn->continued, false);
    // The head is served again once its body is here.
    const std::string received = body_after_continue ? conn->buffer : std::string();
    SocketStream stream(conn->fd, std::move(conn->buffer), conn->started + limits_.request_time);
    bool stopping = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping = stopping_;
    }
    const bool last = ++conn->requests >= MAX_REQUESTS_PER_CONNECTION || stopping;
    bool set_up = false;
    bool framed_by_length = false;
    std::size_t head_size = 0;
    std::size_t body_length = 0;
    const auto setup = [&](httplib::Request& req) {
        set_up = true;
        head_size = stream.consumed();
        framed_by_length = !req.has_header("Transfer-Encoding") &&
                           (req.has_header("Content-Length") || req.method == "GET" || req.method == "HEAD");
        body_length = declared_length(req).bytes.value_or(0);
        // cpp-httplib answers only this exact spelling; the poller took any case. Once continued, the
        // client has its 100 Continue.
        if (req.has_header("Expect")) {
            req.headers.erase("Expect");
            if (!continued)
                req.headers.emplace("Expect", "100-continue");
        }
        if (setup_)
            setup_(req);
    };
    bool client_closes = false;
    serving_fd = conn->fd;
    serving_stream = &stream;
    serving_body_after_continue = body_after_continue;
    bool replied = false;
    bool wait_for_body = false;
    try {
        replied = process_request(stream, last, client_closes, setup);
    } catch (const BodyAfterContinue&) {
        wait_for_body = true;
    }
    serving_fd = -1;
    serving_stream = nullptr;
    serving_body_after_continue = false;
    if (done_)
        done_();

    if (wait_for_body && !stream.failed()) {
        --conn->requests;
        conn->buffer = received;
        conn->continued = true;
        conn->deadline = Clock::now() + limits_.head_time;
        _give_back(std::move(conn));
        return;
    }
    if (!replied || stream.failed()) {
        _close(*conn);
        return;
    }
    // A body left unread (a refused request) cannot be told from the next request: close after it.
    const bool body_read = set_up && framed_by_length && stream.consumed() - head_size >= body_length;
    if (last || client_closes || !body_read) {
        net::shutdown_sending(conn->fd);
        conn->draining = true;
        conn->buffer.clear();
        conn->deadline = Clock::now() + LINGER_TIME;
    } else {
        conn->buffer = stream.unread();
        conn->started = Clock::now();
        conn->deadline = conn->started + limits_.head_time;
    }
    _give_back(std::move(conn));
}
