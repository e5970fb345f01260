#include "stop_request.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <windows.h>

namespace {

// The console's events arrive on a thread of their own that Windows starts, with no context to pass:
// the state is the process's, as the handler is.
std::mutex state_mutex;
std::condition_variable state_changed;
bool stop_asked = false;
bool released = false;
bool finished = false; // the StopRequest is gone: the service has ended cleanly

void ask_to_stop() {
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        stop_asked = true;
    }
    state_changed.notify_all();
}

BOOL WINAPI on_console_event(DWORD event) {
    ask_to_stop();
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // Windows ends the process once this handler returns: hold it until the service has answered
        // what it had, within the few seconds Windows allows.
        std::unique_lock<std::mutex> lock(state_mutex);
        state_changed.wait_for(lock, std::chrono::seconds(4), [] { return finished; });
    }
    return TRUE;
}

} // namespace

struct StopRequest::Native {};

StopRequest::StopRequest() : native_(std::make_unique<Native>()) {
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

StopRequest::~StopRequest() {
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        finished = true;
    }
    state_changed.notify_all();
}

void StopRequest::also_at_end_of_input() {
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    // Detached: a read that never ends must not hold the exit up. What arrives is not read as commands.
    std::thread([input] {
        char buffer[256];
        DWORD got = 0;
        // Ends at the end of the pipe (ERROR_BROKEN_PIPE once the other end is closed, also when its
        // process was killed), at a zero-byte read, or with no input at all.
        while (input != nullptr && input != INVALID_HANDLE_VALUE &&
               ::ReadFile(input, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        }
        ask_to_stop();
    }).detach();
}

bool StopRequest::wait() {
    std::unique_lock<std::mutex> lock(state_mutex);
    state_changed.wait(lock, [] { return stop_asked || released; });
    return stop_asked;
}

void StopRequest::release() {
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        released = true;
    }
    state_changed.notify_all();
}
