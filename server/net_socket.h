#pragma once

// The socket calls of HttpServer that differ between the OSes, one implementation per OS (posix/, win/).
// Sockets are cpp-httplib's socket_t; every call here is made on a non-blocking socket or does not block.

#include <httplib.h>

#include <cstddef>
#ifndef _WIN32
#include <poll.h>
#endif

namespace net {

#ifdef _WIN32
const socket_t NO_SOCKET = INVALID_SOCKET;
// WSAPoll knows no half-close event; a recv() that returns 0 tells it.
const short READ_OR_HANG_UP = POLLIN;
const short HUNG_UP = POLLHUP | POLLERR;
#else
const socket_t NO_SOCKET = -1;
const short READ_OR_HANG_UP = POLLIN | POLLRDHUP;
const short HUNG_UP = POLLHUP | POLLERR | POLLRDHUP;
#endif

// poll() over sockets; -1 with the interruption as the only retryable failure (see interrupted()).
int poll(pollfd* fds, std::size_t count, int timeout_ms);
// The last failure of a socket call was an interruption or "would block": try again.
bool try_again();
// The last failure of poll() was an interruption.
bool interrupted();

// Once, for each accepted socket, before the calls below (Windows: non-blocking mode; POSIX: nothing,
// the calls pass MSG_DONTWAIT).
void prepare_accepted(socket_t sock);
// recv()/send() that never block and never raise SIGPIPE.
long receive(socket_t sock, char* buffer, std::size_t size, bool peek = false);
long send(socket_t sock, const char* bytes, std::size_t size);
void shutdown_sending(socket_t sock);
void close(socket_t sock);

// The listening socket's options: the address may be taken again at once after a stop, but never while
// another socket holds it (a second instance on the same port fails).
void set_listen_options(socket_t sock);

// Ends a poll() from another thread: its socket() is polled for reading with the others.
class Wakeup {
public:
    Wakeup(); // throws std::runtime_error when the OS gives none
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    socket_t socket() const { return read_; }
    void signal();
    // Takes the signals given so far, so that the next poll() waits again.
    void clear();

private:
    socket_t read_ = NO_SOCKET;
    socket_t write_ = NO_SOCKET;
};

} // namespace net
