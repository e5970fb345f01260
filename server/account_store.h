#pragma once

#include <cstdint>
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

// The accounts database: one SQLite file (WAL mode), schema created on first open and upgraded by its
// version number. Safe to share between threads; the admin command may open the same file meanwhile.
class AccountStore {
public:
    // Throws UserError when the file cannot be opened or comes from a newer version of the service.
    explicit AccountStore(const std::string& path);
    ~AccountStore();
    AccountStore(const AccountStore&) = delete;
    AccountStore& operator=(const AccountStore&) = delete;

    static int schema_version();

    // Throws ApiError 409 when the address (compared case-insensitively) is taken.
    std::int64_t add_user(const std::string& email, const std::string& name, const std::string& password_hash,
                          bool verified, const std::string& plan_code);
    std::optional<Account> find_by_email(const std::string& email);
    std::optional<Account> find_by_id(std::int64_t id);
    std::vector<Account> all_users();
    void set_verified(std::int64_t user_id);
    void set_plan(std::int64_t user_id, const std::string& plan_code);

    void add_token(const std::string& digest, std::int64_t user_id, TokenKind kind, std::int64_t expires_at);
    // The owner of an unexpired token of that kind.
    std::optional<std::int64_t> user_for_token(const std::string& digest, TokenKind kind, std::int64_t now);
    void delete_token(const std::string& digest);
    void purge_expired_tokens(std::int64_t now);

    int used_count(std::int64_t user_id, const std::string& month);
    // Counts one use when the month's count is below `limit` (none: unlimited). Returns the new count,
    // or nothing when the limit is reached. Atomic, so concurrent requests never overshoot the limit.
    std::optional<int> take_use(std::int64_t user_id, const std::string& month, std::optional<int> limit);
    // Undoes take_use for a transcription that failed after the use was counted.
    void give_back_use(std::int64_t user_id, const std::string& month);
    void reset_usage(std::int64_t user_id, const std::string& month);

private:
    void _migrate();
    void _exec(const char* sql);

    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db_;
    std::mutex mutex_;
};

// Seconds since the epoch, and the calendar month ("2026-01") in UTC that usage is counted in.
std::int64_t unix_now();
std::string utc_month(std::int64_t unix_seconds);
