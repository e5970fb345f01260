#include "registration_guard.h"

const int RegistrationGuard::MAX_PER_WINDOW = 5;
const std::chrono::seconds RegistrationGuard::WINDOW{60 * 60};
const std::size_t RegistrationGuard::MAX_ENTRIES = 10000;

RegistrationGuard::RegistrationGuard(std::function<Clock::time_point()> now, int max_per_window,
                                     std::chrono::seconds window)
    : now_(std::move(now)), max_per_window_(max_per_window), window_(window) {}

int RegistrationGuard::take(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = now_();
    while (!order_.empty() && now - order_.front().second.start >= window_) {
        index_.erase(order_.front().first);
        order_.pop_front();
    }
    if (const auto it = index_.find(key); it != index_.end()) {
        Window& window = it->second->second;
        if (window.count >= max_per_window_) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(window.start + window_ - now);
            return static_cast<int>((left.count() + 999) / 1000);
        }
        ++window.count;
        return 0;
    }
    if (index_.size() >= MAX_ENTRIES) {
        index_.erase(order_.front().first);
        order_.pop_front();
    }
    order_.emplace_back(key, Window{now, 1});
    index_[key] = std::prev(order_.end());
    return 0;
}

std::size_t RegistrationGuard::entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return index_.size();
}
