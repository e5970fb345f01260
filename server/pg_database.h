#pragma once

#include "sql_connection.h"

#include <memory>
#include <mutex>

// A PostgreSQL database that several instances of the service share. Connections come from a small pool,
// one per thread that needs it at the moment; a connection found broken is dropped and a fresh one made.
class PgDatabase : public SqlDatabase {
public:
    // Throws UserError (with the password masked) when the database cannot be reached.
    explicit PgDatabase(const std::string& uri);
    ~PgDatabase() override;
    PgDatabase(const PgDatabase&) = delete;
    PgDatabase& operator=(const PgDatabase&) = delete;

    SqlDialect dialect() const override { return SqlDialect::postgresql; }
    std::string name() const override;
    void with_connection(Repeat repeat, const std::function<void(SqlConnection&)>& operation) override;

private:
    class Connection;
    class Lease;
    std::string _unreachable(const std::string& cause) const;
    std::unique_ptr<Connection> _connect();
    std::unique_ptr<Connection> _acquire();
    void _release(std::unique_ptr<Connection> connection);
    void _drop_idle();

    std::string uri_;
    std::mutex mutex_; // guards idle_
    std::vector<std::unique_ptr<Connection>> idle_;
};

// False in a build without the PostgreSQL client (Windows): there PgDatabase cannot be made.
bool postgresql_supported();

// The URI with its password (user:PASSWORD@ or password=...) replaced by "****", for messages.
std::string masked_database_uri(const std::string& uri);
