#pragma once

#include "account_store.h"

#include <mutex>

struct pg_conn;

// A PostgreSQL database that several instances of the service share. The schema is created on first
// start and upgraded by the number in its `schema_version` table, under a lock so that instances
// starting together do it once. Connections come from a small pool, one per thread that needs it at the
// moment; a connection found broken is dropped and a fresh one made.
class PgAccountStore : public AccountStore {
public:
    // Throws UserError (with the password masked) when the database cannot be reached or prepared, or was
    // made by a newer version of the service.
    explicit PgAccountStore(const std::string& uri);
    ~PgAccountStore() override;
    PgAccountStore(const PgAccountStore&) = delete;
    PgAccountStore& operator=(const PgAccountStore&) = delete;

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
    class Lease;
    pg_conn* _connect();
    pg_conn* _acquire();
    void _release(pg_conn* conn);
    void _migrate();
    void _drop_idle();
    template <typename Op> auto _with_connection(bool may_repeat, Op op);

    std::string uri_;
    std::mutex mutex_; // guards idle_
    std::vector<pg_conn*> idle_;
};

// The URI with its password (user:PASSWORD@ or password=...) replaced by "****", for messages.
std::string masked_database_uri(const std::string& uri);
