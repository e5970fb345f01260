#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

struct Account {
    std::int64_t id = 0;
    std::string email; // as registered
    std::string name;
    std::string plan_code;
    std::string password_hash;
    bool verified = false;
};

enum class TokenKind { session, verification };

// The accounts database: one SQLite file (WAL mode, created 0600), schema created on first open and
// upgraded by its version number. Safe to share between threads; the admin command may open the same file
// meanwhile.
class AccountStore {
public:
    // Throws UserError when the file cannot be opened or written (a read-only file or directory) or comes
    // from a newer version of the service.
    explicit AccountStore(const std::string& path);
    ~AccountStore();
    AccountStore(const AccountStore&) = delete;
    AccountStore& operator=(const AccountStore&) = delete;

    static int schema_version();

    // Throws ApiError 409 when the address (compared case-insensitively) is taken.
    std::int64_t add_user(const std::string& email, const std::string& name, const std::string& password_hash,
                          bool verified, const std::string& plan_code);
    // Adds the user and its verification token and calls `deliver` (which writes the mail), all in one
    // transaction: when `deliver` throws, neither the user nor the token is kept.
    std::int64_t register_user(const std::string& email, const std::string& name,
                               const std::string& password_hash, const std::string& plan_code,
                               const std::string& token_digest, std::int64_t token_expires_at,
                               const std::function<void()>& deliver);
    std::optional<Account> find_by_email(const std::string& email);
    std::optional<Account> find_by_id(std::int64_t id);
    std::vector<Account> all_users();
    void set_verified(std::int64_t user_id);
    void set_plan(std::int64_t user_id, const std::string& plan_code);
    // Sets the password and ends every session of the user, at once.
    void set_password(std::int64_t user_id, const std::string& password_hash);
    // Ends every session of the user; returns how many there were.
    int revoke_sessions(std::int64_t user_id);

    void add_token(const std::string& digest, std::int64_t user_id, TokenKind kind, std::int64_t expires_at);
    // The owner of an unexpired token of that kind.
    std::optional<std::int64_t> user_for_token(const std::string& digest, TokenKind kind, std::int64_t now);
    void delete_token(const std::string& digest);
    // Marks the owner of an unexpired verification token verified and drops the token (a link works once).
    std::optional<std::int64_t> use_verification(const std::string& digest, std::int64_t now);
    // Drops expired tokens, and the accounts still unverified that were created before `unverified_before`.
    void purge_stale(std::int64_t now, std::int64_t unverified_before);

    int used_count(std::int64_t user_id, const std::string& month);
    // Counts one use when the month's count is below `limit` (none: unlimited). Returns the new count,
    // or nothing when the limit is reached. Atomic, so concurrent requests never overshoot the limit.
    std::optional<int> take_use(std::int64_t user_id, const std::string& month, std::optional<int> limit);
    // Undoes take_use for a transcription that failed after the use was counted.
    void give_back_use(std::int64_t user_id, const std::string& month);
    void reset_usage(std::int64_t user_id, const std::string& month);

private:
    void _migrate();
    void _check_writable(const std::string& path);
    void _exec(const char* sql);
    // Runs `body` between BEGIN IMMEDIATE and COMMIT, rolling back when it throws. The caller holds mutex_.
    void _transaction(const std::function<void()>& body);

    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db_;
    std::mutex mutex_;
};

// Seconds since the epoch, and the calendar month ("2026-01") in UTC that usage is counted in.
std::int64_t unix_now();
std::string utc_month(std::int64_t unix_seconds);
