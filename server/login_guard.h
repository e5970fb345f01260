#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

// Slows down password guessing without locking the owner out for long. Failed logins are counted per
// account and per client address; past a few free failures each further one makes that account (or
// address) wait before the next try, the wait doubling from 2 s up to a ceiling:
//   per account: 5 free failures, then 2 s doubling up to 60 s (what the real owner may have to wait);
//   per address: 20 free failures, then 2 s doubling up to 15 min (guessing across many accounts).
// A successful login clears the account's count; counts are forgotten 15 minutes after the last failure.
// Kept in memory only: a restart forgets them.
class LoginGuard {
public:
    // Seconds until this account may be tried from this address; 0 when it may be tried now.
    int wait_seconds(const std::string& account_key, const std::string& address);
    void failed(const std::string& account_key, const std::string& address);
    void succeeded(const std::string& account_key);

private:
    using Clock = std::chrono::steady_clock;
    struct Record {
        int failures = 0;
        Clock::time_point last_failure;
        Clock::time_point blocked_until;
    };
    struct Rule {
        int free_failures;
        std::chrono::seconds max_wait;
    };
    using Table = std::map<std::string, Record>;

    static void _fail(Table& table, const std::string& key, const Rule& rule, Clock::time_point now);
    static int _wait(Table& table, const std::string& key, Clock::time_point now);

    std::mutex mutex_;
    Table accounts_;
    Table addresses_;
};
