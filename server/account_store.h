#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct Account {
    std::int64_t id = 0;
    std::string email; // as registered
    std::string name;
    std::string plan_code;
    std::string password_hash;
    bool verified = false;
};

enum class TokenKind { session, verification };

// The accounts database as the service and the admin command see it. Two kinds sit behind it: one SQLite
// file for a single service, and a PostgreSQL database that several instances of the service share. Every
// operation is safe to call from several threads, and from several processes on the same database.
class AccountStore {
public:
    virtual ~AccountStore() = default;

    // The new user's id, or nothing when the address (compared case-insensitively) is taken.
    virtual std::optional<std::int64_t> add_user(const std::string& email, const std::string& name,
                                                 const std::string& password_hash, bool verified,
                                                 const std::string& plan_code) = 0;
    // Adds the user and its verification token and calls `deliver` (which writes the mail), all in one
    // transaction: when `deliver` throws, neither the user nor the token is kept. Nothing (and no call of
    // `deliver`) when the address is taken.
    virtual std::optional<std::int64_t>
    register_user(const std::string& email, const std::string& name, const std::string& password_hash,
                  const std::string& plan_code, const std::string& token_digest,
                  std::int64_t token_expires_at, const std::function<void()>& deliver) = 0;
    virtual std::optional<Account> find_by_email(const std::string& email) = 0;
    virtual std::optional<Account> find_by_id(std::int64_t id) = 0;
    virtual std::vector<Account> all_users() = 0;
    virtual void set_verified(std::int64_t user_id) = 0;
    virtual void set_plan(std::int64_t user_id, const std::string& plan_code) = 0;
    // Sets the password and ends every session of the user, at once.
    virtual void set_password(std::int64_t user_id, const std::string& password_hash) = 0;
    // Ends every session of the user; returns how many there were.
    virtual int revoke_sessions(std::int64_t user_id) = 0;

    virtual void add_token(const std::string& digest, std::int64_t user_id, TokenKind kind,
                           std::int64_t expires_at) = 0;
    // The owner of an unexpired token of that kind.
    virtual std::optional<std::int64_t> user_for_token(const std::string& digest, TokenKind kind,
                                                       std::int64_t now) = 0;
    // Marks the owner of an unexpired verification token verified and drops the token (a link works once).
    virtual std::optional<std::int64_t> use_verification(const std::string& digest, std::int64_t now) = 0;
    // Adds a session of the user and ends its oldest sessions beyond the newest `keep`, so that logging in
    // again and again cannot grow the store.
    virtual void add_session(const std::string& digest, std::int64_t user_id, std::int64_t expires_at,
                             int keep) = 0;
    // Ends that one session; false when there is no such session.
    virtual bool end_session(const std::string& digest) = 0;
    // Drops expired tokens, and the accounts still unverified that were created before `unverified_before`;
    // returns the addresses of the accounts dropped.
    virtual std::vector<std::string> purge_stale(std::int64_t now, std::int64_t unverified_before) = 0;

    virtual int used_count(std::int64_t user_id, const std::string& month) = 0;
    // Counts one use when the month's count is below `limit` (none: unlimited). Returns the new count,
    // or nothing when the limit is reached. Atomic, so concurrent requests never overshoot the limit, even
    // from several instances of the service.
    virtual std::optional<int> take_use(std::int64_t user_id, const std::string& month,
                                        std::optional<int> limit) = 0;
    // Undoes take_use for a transcription that failed after the use was counted.
    virtual void give_back_use(std::int64_t user_id, const std::string& month) = 0;
    virtual void reset_usage(std::int64_t user_id, const std::string& month) = 0;
};

// True for a `postgresql://` or `postgres://` connection URI; anything else names a SQLite file.
bool is_postgresql_uri(const std::string& database);

// Opens the store that `database` names: a PostgreSQL URI, or the path of a SQLite file. Throws UserError.
std::unique_ptr<AccountStore> open_account_store(const std::string& database);

// Seconds since the epoch, and the calendar month ("2026-01") in UTC that usage is counted in.
std::int64_t unix_now();
std::string utc_month(std::int64_t unix_seconds);
