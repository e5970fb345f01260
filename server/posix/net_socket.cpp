/*
 * Maps the server's socket calls onto POSIX and gives a thread blocked in poll() a way to be
 * woken. Failures are reported through the return value and errno, which try_again() and
 * interrupted() interpret, so these must be called before anything else can change errno.
 */
#include "net_socket.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace net {

int poll(pollfd* fds, std::size_t count, int timeout_ms) {
    return ::poll(fds, count, timeout_ms);
}

bool try_again() {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

bool interrupted() {
    return errno == EINTR;
}

void prepare_accepted(socket_t) {}

long receive(socket_t sock, char* buffer, std::size_t size, bool peek) {
    // MSG_DONTWAIT makes just this call non-blocking, whatever mode the socket is in; with peek
    // the bytes stay queued for the next receive.
    return ::recv(sock, buffer, size, MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
}

long send(socket_t sock, const char* bytes, std::size_t size) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
    return ::send(sock, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
}

void shutdown_sending(socket_t sock) {
    ::shutdown(sock, SHUT_WR);
}

void close(socket_t sock) {
    ::close(sock);
}

void set_listen_options(socket_t sock) {
    // cpp-httplib's default also sets SO_REUSEPORT, with which a second instance binds the same port and
    // silently takes half the connections.
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// One eventfd is both ends.
Wakeup::Wakeup() {
    read_ = write_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (read_ < 0)
        throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
}

Wakeup::~Wakeup() {
    ::close(read_);
}

void Wakeup::signal() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(write_, &one, sizeof one);
}

void Wakeup::clear() {
    std::uint64_t wakes = 0;
    // One read takes the whole counter and resets it to zero, so three signals before a clear need
    // only one clear. With no signal pending the read fails at once, because the descriptor is
    // non-blocking.
    [[maybe_unused]] const auto got = ::read(read_, &wakes, sizeof wakes);
}

} // namespace net
