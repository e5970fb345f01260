#include "login_guard.h"

#include <algorithm>

namespace {

const std::chrono::seconds FIRST_WAIT{2};
const std::chrono::minutes FORGET_AFTER{15};
// Bounds the memory an attacker can make the tables take with made-up addresses.
const std::size_t MAX_RECORDS = 10000;

} // namespace

int LoginGuard::_wait(Table& table, const std::string& key, Clock::time_point now) {
    const auto it = table.find(key);
    if (it == table.end() || it->second.blocked_until <= now)
        return 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(it->second.blocked_until - now);
    return static_cast<int>((left.count() + 999) / 1000);
}

void LoginGuard::_fail(Table& table, const std::string& key, const Rule& rule, Clock::time_point now) {
    if (table.size() >= MAX_RECORDS && table.find(key) == table.end()) {
        for (auto it = table.begin(); it != table.end();) {
            const bool stale =
                now - it->second.last_failure > FORGET_AFTER && it->second.blocked_until <= now;
            it = stale ? table.erase(it) : std::next(it);
        }
        if (table.size() >= MAX_RECORDS)
            table.erase(std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
                return a.second.last_failure < b.second.last_failure;
            }));
    }
    Record& r = table[key];
    if (r.failures > 0 && now - r.last_failure > FORGET_AFTER && r.blocked_until <= now)
        r = Record();
    ++r.failures;
    r.last_failure = now;
    const int over = r.failures - rule.free_failures;
    if (over > 0) {
        const auto wait =
            std::min<std::chrono::seconds>(rule.max_wait, FIRST_WAIT * (1LL << std::min(over - 1, 20)));
        r.blocked_until = now + wait;
    }
}

int LoginGuard::wait_seconds(const std::string& account_key, const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = Clock::now();
    return std::max(_wait(accounts_, account_key, now), _wait(addresses_, address, now));
}

void LoginGuard::failed(const std::string& account_key, const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = Clock::now();
    _fail(accounts_, account_key, Rule{5, std::chrono::seconds(60)}, now);
    _fail(addresses_, address, Rule{20, std::chrono::minutes(15)}, now);
}

void LoginGuard::succeeded(const std::string& account_key) {
    std::lock_guard<std::mutex> lock(mutex_);
    accounts_.erase(account_key);
}
