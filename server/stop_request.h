#pragma once

#include <memory>

// The request to stop the service, however it comes: from the OS (POSIX: SIGTERM or SIGINT; Windows:
// Ctrl+C, Ctrl+Break, closing the console, logoff, shutdown) or, when asked, the end of standard input.
// One implementation per OS (posix/, win/).
class StopRequest {
public:
    // Create it before any other thread starts: on POSIX the stop signals are blocked here, for this
    // thread and every thread started after it, so that only wait() receives them.
    StopRequest();
    ~StopRequest();
    StopRequest(const StopRequest&) = delete;
    StopRequest& operator=(const StopRequest&) = delete;

    // A stop is asked for as well once standard input reaches its end, i.e. the program that started the
    // service closed the pipe or ended, even by a crash.
    void also_at_end_of_input();
    // Blocks until a stop is asked for (true) or release() is called (false).
    bool wait();
    // Ends wait() when the service ended by itself; safe before wait() and after it returned.
    void release();

private:
    struct Native;
    std::unique_ptr<Native> native_;
};
