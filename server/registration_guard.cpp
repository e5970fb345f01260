#include "registration_guard.h"

const int RegistrationGuard::MAX_PER_WINDOW = 5;
const std::chrono::seconds RegistrationGuard::WINDOW{60 * 60};
const std::size_t RegistrationGuard::MAX_ENTRIES = 10000;

RegistrationGuard::RegistrationGuard(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

int RegistrationGuard::take(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = now_();
    while (!order_.empty() && now - order_.front().second.start >= WINDOW) {
        index_.erase(order_.front().first);
        order_.pop_front();
    }
    if (const auto it = index_.find(address); it != index_.end()) {
        Window& window = it->second->second;
        if (window.count >= MAX_PER_WINDOW) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(window.start + WINDOW - now);
            return static_cast<int>((left.count() + 999) / 1000);
        }
        ++window.count;
        return 0;
    }
    if (index_.size() >= MAX_ENTRIES) {
        index_.erase(order_.front().first);
        order_.pop_front();
    }
    order_.emplace_back(address, Window{now, 1});
    index_[address] = std::prev(order_.end());
    return 0;
}

std::size_t RegistrationGuard::entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return index_.size();
}
