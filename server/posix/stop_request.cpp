#include "stop_request.h"

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <thread>
#include <unistd.h>

// SIGTERM and SIGINT stay blocked in every thread and are taken by sigwait() alone; SIGUSR1 is release().
struct StopRequest::Native {
    sigset_t signals;
};

StopRequest::StopRequest() : native_(std::make_unique<Native>()) {
    sigemptyset(&native_->signals);
    sigaddset(&native_->signals, SIGTERM);
    sigaddset(&native_->signals, SIGINT);
    sigaddset(&native_->signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &native_->signals, nullptr);
    // A client that goes away mid-reply is the server's to handle, not a reason to end.
    std::signal(SIGPIPE, SIG_IGN);
}

StopRequest::~StopRequest() = default;

void StopRequest::also_at_end_of_input() {
    // Detached: a read that never ends must not hold the exit up. What arrives is not read as commands.
    std::thread([] {
        char buffer[256];
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n == 0 || (n < 0 && errno != EINTR))
                break;
        }
        ::kill(::getpid(), SIGTERM); // the same stop as from outside
    }).detach();
}

bool StopRequest::wait() {
    int sig = 0;
    while (sigwait(&native_->signals, &sig) != 0) {
    }
    return sig != SIGUSR1;
}

void StopRequest::release() {
    // To the process: taken by wait() whether it is waiting already or not yet.
    ::kill(::getpid(), SIGUSR1);
}
