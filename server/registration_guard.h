#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

// Bounds the registrations from one client address: at most MAX_PER_WINDOW in a window of an hour that
// starts with the address's first registration. Without it one client makes accounts (and mails) as fast
// as it can send. Other limits and windows serve other keys (one "someone tried to register" notice an
// hour per account). Kept in memory only, like the login guard, and bounded the same way: at most
// MAX_ENTRIES keys; at the cap the one whose window started first is dropped (its count starts again
// from zero).
class RegistrationGuard {
public:
    using Clock = std::chrono::steady_clock;
    static const int MAX_PER_WINDOW;
    static const std::chrono::seconds WINDOW;
    static const std::size_t MAX_ENTRIES;

    explicit RegistrationGuard(std::function<Clock::time_point()> now = Clock::now,
                               int max_per_window = MAX_PER_WINDOW, std::chrono::seconds window = WINDOW);

    // Counts one event (a registration) for `key` (the client address) and returns 0, or returns the
    // seconds until the key's window ends (and counts nothing).
    int take(const std::string& key);
    std::size_t entries();

private:
    struct Window {
        Clock::time_point start;
        int count = 0;
    };
    // By address, in the order their windows started (oldest first).
    using Order = std::list<std::pair<std::string, Window>>;

    std::function<Clock::time_point()> now_;
    const int max_per_window_;
    const std::chrono::seconds window_;
    std::mutex mutex_;
    Order order_;
    std::unordered_map<std::string, Order::iterator> index_;
};
