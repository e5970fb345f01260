/*
 * Holds the state that the tests share with the threads serving requests: scripted replies, the
 * fallback and the recorded requests. The functions here take mutex_ around that state and hand
 * out copies, so a result stays valid while more requests arrive. changed_ serves two waits, one
 * for a number of requests and one that pauses a reply until stopping_ is set.
 */
#include "test_http_server.h"

#include <chrono>

QByteArray TestHttpServer::Recorded::header(const QByteArray& name) const {
    const auto it = headers.find(name.toLower());
    return it == headers.end() ? QByteArray() : it->second;
}

void TestHttpServer::set_reply(const QByteArray& method, const QByteArray& path, const Reply& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_[{method, path}] = reply;
}

void TestHttpServer::set_fallback(const Reply& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    fallback_ = reply;
}

QString TestHttpServer::url() const {
    return QStringLiteral("%1://127.0.0.1:%2").arg(tls_ ? "https" : "http").arg(port_);
}

void TestHttpServer::_record(const Recorded& rec) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(rec);
    }
    // Notified after the lock is released, so a woken waiter does not block on it at once.
    changed_.notify_all();
}

std::vector<TestHttpServer::Recorded> TestHttpServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

size_t TestHttpServer::request_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

void TestHttpServer::clear_requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

bool TestHttpServer::wait_for_requests(size_t count, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is checked before sleeping, so requests recorded since the last
    // clear_requests() count too.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return requests_.size() >= count; });
}

TestHttpServer::Reply TestHttpServer::_reply_for(const QByteArray& method, const QByteArray& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = replies_.find({method, path});
    return it == replies_.end() ? fallback_ : it->second;
}

bool TestHttpServer::_wait_unless_stopping(int ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // wait_for returns the condition's value: a full pause gives true here, a stop false. A
    // wake-up from _record() just resumes the remaining wait.
    return !changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}
