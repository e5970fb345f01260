#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace net {
class Wakeup;
}

// cpp-httplib's server with the bounds its connection handling lacks. One thread waits on every open
// connection at once and hands a request to a worker thread only when its request line and headers
// (and a small body) have arrived whole, so slow or idle clients hold no worker. It also
//   - refuses a head over `head_bytes` (431), one not complete within `head_time` (408) and one whose
//     framing it cannot read exactly as cpp-httplib does (400, see frame_head), closing after the refusal;
//   - answers "Expect: 100-continue" only after the request's checks have passed, and then waits for a
//     small body without a worker, as for any other;
//   - gives a worker `request_time` from the start of a request to read its body;
//   - caps open connections, in all and per client address;
//   - binds without SO_REUSEPORT, so a second instance on the same port fails instead of sharing it.
class HttpServer : public httplib::Server {
public:
    struct Limits {
        std::size_t workers = 16;
        std::size_t head_bytes = 16 * 1024;
        // Bodies up to this size (every JSON request) are read before a worker is given the request.
        std::size_t small_body_bytes = 16 * 1024;
        std::chrono::milliseconds head_time{10000};
        std::chrono::milliseconds request_time{60000};
        std::size_t connections = 512;
        std::size_t connections_per_address = 64;
    };

    // The seconds a client is told to wait (Retry-After) when a 503 turns it away for load.
    static constexpr int RETRY_AFTER_SECONDS = 10;

    explicit HttpServer(const Limits& limits);
    ~HttpServer() override;
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Called on the worker thread with each request before the pre-routing handler, able to change it.
    void set_request_setup(std::function<void(httplib::Request&)> setup) { setup_ = std::move(setup); }
    // Called on the worker thread with a request sent with "Expect: 100-continue", before the checks of its
    // body: returns 100 to have the body sent, else the status of the refusal, with `res` filled in.
    void set_pre_body_check(std::function<int(const httplib::Request&, httplib::Response&)> check) {
        pre_body_check_ = std::move(check);
    }
    // Called on the worker thread once a request is over, whether or not its reply went out.
    void set_request_done(std::function<void()> done) { done_ = std::move(done); }

    // For the request served on the calling thread: a check, callable from any thread while that request
    // is served, of whether its client has closed the connection.
    static std::function<bool()> client_gone_check();

private:
    struct Connection;
    class SocketStream;

    bool process_and_close_socket(socket_t sock) override;
    void _poll_loop();
    void _serve(std::unique_ptr<Connection> conn);
    int _before_continue(const httplib::Request& req, httplib::Response& res);
    void _give_back(std::unique_ptr<Connection> conn);
    void _close(Connection& conn);
    void _wake();

    Limits limits_;
    std::function<void(httplib::Request&)> setup_;
    std::function<void()> done_;
    std::function<int(const httplib::Request&, httplib::Response&)> pre_body_check_;

    std::mutex mutex_; // guards inbox_, open_, per_address_, stopping_
    std::vector<std::unique_ptr<Connection>> inbox_;
    std::size_t open_ = 0;
    std::map<std::string, std::size_t> per_address_;
    bool stopping_ = false;

    std::unique_ptr<net::Wakeup> wake_; // ends the poller's wait
    std::unique_ptr<httplib::ThreadPool> workers_;
    std::thread poller_;
};
