#include "net_socket.h"

#include <stdexcept>
#include <string>
#include <winsock2.h>
#include <ws2tcpip.h>

namespace net {

namespace {

// Winsock is started once for the process (cpp-httplib starts it too; the count only goes up).
void start_winsock() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started)
        throw std::runtime_error("WSAStartup failed");
}

void set_non_blocking(socket_t sock) {
    u_long yes = 1;
    ::ioctlsocket(sock, FIONBIO, &yes);
}

int clamp_size(std::size_t size) {
    return size > 1u << 30 ? 1 << 30 : static_cast<int>(size);
}

} // namespace

int poll(pollfd* fds, std::size_t count, int timeout_ms) {
    return ::WSAPoll(fds, static_cast<ULONG>(count), timeout_ms);
}

bool try_again() {
    const int error = ::WSAGetLastError();
    return error == WSAEWOULDBLOCK || error == WSAEINTR;
}

bool interrupted() {
    return ::WSAGetLastError() == WSAEINTR;
}

void prepare_accepted(socket_t sock) {
    set_non_blocking(sock);
}

long receive(socket_t sock, char* buffer, std::size_t size, bool peek) {
    return ::recv(sock, buffer, clamp_size(size), peek ? MSG_PEEK : 0);
}

long send(socket_t sock, const char* bytes, std::size_t size) {
    return ::send(sock, bytes, clamp_size(size), 0);
}

void shutdown_sending(socket_t sock) {
    ::shutdown(sock, SD_SEND);
}

void close(socket_t sock) {
    ::closesocket(sock);
}

void set_listen_options(socket_t sock) {
    // Not SO_REUSEADDR: on Windows it lets a second socket bind a port that is in use.
    BOOL yes = TRUE;
    ::setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
}

// WSAPoll waits on sockets only: a connected pair of loopback TCP sockets, one end written, the other
// polled.
Wakeup::Wakeup() {
    start_winsock();
    const socket_t listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET)
        throw std::runtime_error("socket: " + std::to_string(::WSAGetLastError()));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    int len = sizeof addr;
    bool ok = ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(listener, 1) == 0 &&
              ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    if (ok) {
        write_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ok = write_ != INVALID_SOCKET &&
             ::connect(write_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    if (ok) {
        read_ = ::accept(listener, nullptr, nullptr);
        ok = read_ != INVALID_SOCKET;
    }
    const int error = ::WSAGetLastError();
    ::closesocket(listener);
    if (!ok) {
        if (write_ != INVALID_SOCKET)
            ::closesocket(write_);
        throw std::runtime_error("wake-up sockets: " + std::to_string(error));
    }
    BOOL yes = TRUE;
    ::setsockopt(write_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
    set_non_blocking(read_);
    set_non_blocking(write_);
}

Wakeup::~Wakeup() {
    ::closesocket(read_);
    ::closesocket(write_);
}

void Wakeup::signal() {
    // A full buffer means plenty of wake-ups are pending already.
    const char one = 1;
    ::send(write_, &one, 1, 0);
}

void Wakeup::clear() {
    char buffer[256];
    while (::recv(read_, buffer, sizeof buffer, 0) > 0) {
    }
}

} // namespace net
