#pragma once

#include "account_store.h"
#include "sql_connection.h"

// The accounts in a SQL database, the same tables and statements on SQLite and PostgreSQL. The schema is
// created on first open and upgraded by its version number, under a lock so that processes opening the
// database together do it once.
class SqlAccountStore : public AccountStore {
public:
    // Throws UserError when the database cannot be prepared or was made by a newer version of the service.
    explicit SqlAccountStore(std::unique_ptr<SqlDatabase> database);

    std::optional<std::int64_t> add_user(const std::string& email, const std::string& name,
                                         const std::string& password_hash, bool verified,
                                         const std::string& plan_code) override;
    std::optional<std::int64_t> register_user(const std::string& email, const std::string& name,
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
    std::optional<std::int64_t> use_verification(const std::string& digest, std::int64_t now) override;
    void add_session(const std::string& digest, std::int64_t user_id, std::int64_t expires_at,
                     int keep) override;
    bool end_session(const std::string& digest) override;
    std::vector<std::string> purge_stale(std::int64_t now, std::int64_t unverified_before) override;

    int used_count(std::int64_t user_id, const std::string& month) override;
    std::optional<int> take_use(std::int64_t user_id, const std::string& month,
                                std::optional<int> limit) override;
    void give_back_use(std::int64_t user_id, const std::string& month) override;
    void reset_usage(std::int64_t user_id, const std::string& month) override;

private:
    void _migrate();
    // Runs `operation` on a connection of the database and returns what it returns.
    template <typename Operation> auto _with(SqlDatabase::Repeat repeat, Operation operation);

    std::unique_ptr<SqlDatabase> database_;
};
