/*
 * Turns failed logins into waiting times, using three tables that one mutex guards. Each table
 * pairs a list, sorted by last failure, with an index of iterators into it. wait_seconds() only
 * reads and failed() counts even while a wait runs, so it is the caller who must ask first and
 * turn the attempt away.
 */
#include "login_guard.h"

#include <algorithm>

namespace {

using std::chrono::minutes;
using std::chrono::seconds;

const seconds FIRST_WAIT{2};
// Longer than every ceiling, so a forgotten count has no wait left either.
const minutes FORGET_AFTER{15};
// An e-mail address has at most 254 characters; a longer key cannot be an account.
const std::size_t MAX_ACCOUNT_KEY = 254;

std::string pair_key(const std::string& account_key, const std::string& address) {
    // An address has no space in it, so the two parts cannot run into each other.
    return address + " " + account_key;
}

} // namespace

const std::size_t LoginGuard::MAX_ENTRIES = 10000;

// The pointer refers into a list node, so it holds only until that entry is next changed. Expired
// entries stay stored until a later fail() and are treated as absent here.
const LoginGuard::Record* LoginGuard::Table::_live(const std::string& key, Clock::time_point now) const {
    const auto it = index_.find(key);
    if (it == index_.end() || now - it->second->second.last_failure > FORGET_AFTER)
        return nullptr;
    return &it->second->second;
}

int LoginGuard::Table::wait(const std::string& key, Clock::time_point now) const {
    const Record* r = _live(key, now);
    if (!r || r->blocked_until <= now)
        return 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(r->blocked_until - now);
    // Rounds up, so 1 ms gives 1 and 1001 ms gives 2; rounding down would report 0 during the last
    // second.
    return static_cast<int>((left.count() + 999) / 1000);
}

bool LoginGuard::Table::failing(const std::string& key, Clock::time_point now) const {
    return _live(key, now) != nullptr;
}

void LoginGuard::Table::fail(const std::string& key, Clock::time_point now) {
    // Runs before the lookup, so an expired count for this same key restarts at zero.
    while (!order_.empty() && now - order_.front().second.last_failure > FORGET_AFTER) {
        index_.erase(order_.front().first);
        order_.pop_front();
    }
    Record record;
    if (const auto it = index_.find(key); it != index_.end()) {
        record = it->second->second;
        order_.erase(it->second);
        index_.erase(it);
    } else if (index_.size() >= MAX_ENTRIES) {
        // The key is read from the front node, so the index entry must go before the node does.
        index_.erase(order_.front().first);
        order_.pop_front();
    }
    ++record.failures;
    record.last_failure = now;
    const int over = record.failures - rule_.free_failures;
    // With 5 free failures, the 6th waits 2 s, the 7th 4 s, the 10th 32 s, and the 11th 60 s
    // instead of 64. Capping the shift at 20 keeps it in range however high the count climbs.
    if (over > 0)
        record.blocked_until =
            now + std::min<seconds>(rule_.max_wait, FIRST_WAIT * (1LL << std::min(over - 1, 20)));
    order_.emplace_back(key, record);
    index_[key] = std::prev(order_.end());
}

void LoginGuard::Table::clear(const std::string& key) {
    if (const auto it = index_.find(key); it != index_.end()) {
        order_.erase(it->second);
        index_.erase(it);
    }
}

LoginGuard::LoginGuard(std::function<Clock::time_point()> now)
    : now_(std::move(now)), pairs_(Rule{5, seconds(60)}), addresses_(Rule{20, minutes(15)}),
      accounts_(Rule{10, seconds(60)}) {}

int LoginGuard::wait_seconds(const std::string& account_key, const std::string& address) {
    const std::string account = account_key.substr(0, MAX_ACCOUNT_KEY);
    const std::string pair = pair_key(account, address);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = now_();
    // One live failure of the pair is enough to apply the account's wait, even within the pair's
    // free failures.
    const int account_wait = pairs_.failing(pair, now) ? accounts_.wait(account, now) : 0;
    return std::max({pairs_.wait(pair, now), addresses_.wait(address, now), account_wait});
}

void LoginGuard::failed(const std::string& account_key, const std::string& address) {
    const std::string account = account_key.substr(0, MAX_ACCOUNT_KEY);
    std::lock_guard<std::mutex> lock(mutex_);
    // Read under the lock, so entries are appended in time order, which expiry from the front
    // relies on.
    const auto now = now_();
    pairs_.fail(pair_key(account, address), now);
    addresses_.fail(address, now);
    accounts_.fail(account, now);
}

void LoginGuard::succeeded(const std::string& account_key, const std::string& address) {
    const std::string account = account_key.substr(0, MAX_ACCOUNT_KEY);
    std::lock_guard<std::mutex> lock(mutex_);
    // This also lifts the account's wait for this address, since the pair no longer counts as
    // failing.
    pairs_.clear(pair_key(account, address));
}

std::size_t LoginGuard::entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pairs_.size() + addresses_.size() + accounts_.size();
}
