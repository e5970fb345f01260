#pragma once

#include "account_store.h"

#include <mutex>

struct sqlite3;

// One SQLite file (WAL mode, created 0600), schema created on first open and upgraded by its version
// number. The admin command may open the same file while the service runs.
class SqliteAccountStore : public AccountStore {
public:
    // Throws UserError when the file cannot be opened or written (a read-only file or directory) or comes
    // from a newer version of the service.
    explicit SqliteAccountStore(const std::string& path);
    ~SqliteAccountStore() override;
    SqliteAccountStore(const SqliteAccountStore&) = delete;
    SqliteAccountStore& operator=(const SqliteAccountStore&) = delete;

    static int schema_version();

    std::int64_t add_user(const std::string& email, const std::string& name, const std::string& password_hash,
                          bool verified, const std::string& plan_code) override;
    std::int64_t register_user(const std::string& email, const std::string& name,
                               const std::string& password_hash, const std::string& plan_code,
                               const std::string& token_digest, std::int64_t token_expires_at,
                               const std::function<void()>& deliver) override;
    std::optional<Account> find_by_email(const std::string& email) override;
    std::optional<Account> find_by_id(std::int64_t id) override;
    std::vector<Account> all_users() override;
    void set_verified(std::int64_t user_id) override;
    void set_plan(std::int64_t user_id, const std::string& plan_code) override;
    void set_password(std::int64_t user_id, const std::string& password_hash) override;
    int revoke_sessions(std::int64_t user_id) override;

    void add_token(const std::string& digest, std::int64_t user_id, TokenKind kind,
                   std::int64_t expires_at) override;
    std::optional<std::int64_t> user_for_token(const std::string& digest, TokenKind kind,
                                               std::int64_t now) override;
    void delete_token(const std::string& digest) override;
    std::optional<std::int64_t> use_verification(const std::string& digest, std::int64_t now) override;
    void purge_stale(std::int64_t now, std::int64_t unverified_before) override;

    int used_count(std::int64_t user_id, const std::string& month) override;
    std::optional<int> take_use(std::int64_t user_id, const std::string& month,
                                std::optional<int> limit) override;
    void give_back_use(std::int64_t user_id, const std::string& month) override;
    void reset_usage(std::int64_t user_id, const std::string& month) override;

private:
    void _migrate();
    void _check_writable(const std::string& path);
    void _exec(const char* sql);
    // Runs `body` between BEGIN IMMEDIATE and COMMIT, rolling back when it throws. The caller holds mutex_.
    void _transaction(const std::function<void()>& body);

    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db_;
    std::mutex mutex_;
};
