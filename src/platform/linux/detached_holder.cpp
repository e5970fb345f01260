#include "platform/linux/detached_holder.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace detached_holder {

namespace {

using Clock = std::chrono::steady_clock;

// Runs in the forked children, where only async-signal-safe calls are allowed: everything it needs is
// prepared beforehand.
[[noreturn]] void _exec_detached(const char* path, char* const argv[], int input, int null_fd) {
    // The first child only starts a new session and leaves; its child is adopted by init, so neither the
    // program nor its terminal's session can wait for or signal the holder.
    if (setsid() < 0)
        _exit(127);
    const pid_t holder = fork();
    if (holder != 0)
        _exit(holder < 0 ? 127 : 0);
    if (dup2(input, STDIN_FILENO) < 0 || dup2(null_fd, STDOUT_FILENO) < 0 || dup2(null_fd, STDERR_FILENO) < 0)
        _exit(127);
    // Nor may it keep a mounted file system busy.
    if (chdir("/") < 0)
        _exit(127);
    // Pipes of the program (a caller reading its output, the speech service's) must not stay open in a
    // process that outlives it.
    close_range(3, ~0U, 0);
    execv(path, argv);
    _exit(127);
}

// Writes all of `data` to the nonblocking socket before `deadline`; false when the reader went away or
// stopped reading.
bool _send_all(int fd, const QByteArray& data, Clock::time_point deadline) {
    qsizetype sent = 0;
    while (sent < data.size()) {
        const ssize_t n = send(fd, data.constData() + sent, size_t(data.size() - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd pfd{fd, POLLOUT, 0};
        poll(&pfd, 1, int(left.count()));
    }
    return true;
}

} // namespace

bool start(const QString& program, const char* option, const QByteArray& input,
           std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    // A socket rather than a pipe: a holder that dies early must not kill the program with SIGPIPE.
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0)
        return false;
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    QByteArray path = program.toLocal8Bit();
    QByteArray option_arg(option);
    char* argv[] = {path.data(), option_arg.data(), nullptr};

    const pid_t child = null_fd < 0 ? -1 : fork();
    if (child == 0)
        _exec_detached(path.constData(), argv, ends[1], null_fd);
    close(ends[1]);
    if (null_fd >= 0)
        close(null_fd);
    bool sent = false;
    if (child > 0) {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        sent = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (sent) {
            fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
            sent = _send_all(ends[0], input, deadline);
        }
    }
    close(ends[0]); // the end of the input
    return sent;
}

std::optional<QByteArray> read_standard_input() {
    QByteArray content;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof(buffer));
        if (n > 0)
            content.append(buffer, int(n));
        else if (n == 0)
            return content;
        else if (errno != EINTR)
            return std::nullopt;
    }
}

} // namespace detached_holder
