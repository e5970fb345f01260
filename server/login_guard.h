#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

// Slows down password guessing without letting a stranger lock the owner out. Failed logins are counted
// per (account, client address) pair, per address and per account; past a count's free failures each
// further one makes the next try wait, the wait doubling from 2 s up to a ceiling:
//   per pair:    5 free failures, then up to 60 s (one address guessing one account, or the owner mistyping);
//   per address: 20 free failures, then up to 15 min (one address guessing across many accounts);
//   per account: 10 free failures, then up to 60 s (many addresses guessing one account), applied only to
//                addresses that have failed on that account themselves within the last 15 minutes.
// So failures never make a client wait that has not failed itself: the owner, logging in from an address
// of their own with the right password, gets in whatever a stranger tries against their e-mail.
// A successful login clears its pair; the address's and the account's counts stay, or logging in to an
// account of one's own would reset a guesser's count. Counts are forgotten 15 minutes after their last
// failure. Kept in memory only, a restart forgets them, and bounded: each table holds at most
// MAX_ENTRIES; at the cap the entry whose last failure is oldest is dropped (that count starts again from
// zero), and account keys are cut to the length of the longest e-mail address.
class LoginGuard {
public:
    using Clock = std::chrono::steady_clock;
    static const std::size_t MAX_ENTRIES;

    explicit LoginGuard(std::function<Clock::time_point()> now = Clock::now);

    // Seconds until this account may be tried from this address; 0 when it may be tried now.
    int wait_seconds(const std::string& account_key, const std::string& address);
    void failed(const std::string& account_key, const std::string& address);
    void succeeded(const std::string& account_key, const std::string& address);
    // The entries of all tables, what the memory bound is about.
    std::size_t entries();

private:
    struct Rule {
        int free_failures;
        std::chrono::seconds max_wait;
    };
    struct Record {
        int failures = 0;
        Clock::time_point last_failure;
        Clock::time_point blocked_until;
    };
    // Counts by key, in the order of their last failure (oldest first), which makes forgetting the
    // expired ones and dropping the oldest at the cap cheap.
    class Table {
    public:
        explicit Table(Rule rule) : rule_(rule) {}
        int wait(const std::string& key, Clock::time_point now) const;
        bool failing(const std::string& key, Clock::time_point now) const;
        void fail(const std::string& key, Clock::time_point now);
        void clear(const std::string& key);
        std::size_t size() const { return index_.size(); }

    private:
        using Order = std::list<std::pair<std::string, Record>>;
        const Record* _live(const std::string& key, Clock::time_point now) const;

        Rule rule_;
        Order order_;
        std::unordered_map<std::string, Order::iterator> index_;
    };

    std::function<Clock::time_point()> now_;
    std::mutex mutex_;
    Table pairs_;
    Table addresses_;
    Table accounts_;
};
