/*
 * Chooses the database backend from the form of the database setting, and supplies the clock and
 * the month key that callers pass to the store.
 */
#include "account_store.h"

#include "pg_database.h"
#include "sql_account_store.h"
#include "sqlite_database.h"
#include "utc_time.h"

#include <chrono>
#include <ctime>

bool is_postgresql_uri(const std::string& database) {
    // A search from position 0 can match only at the start, so a path merely containing the scheme
    // stays a SQLite file.
    return database.rfind("postgresql://", 0) == 0 || database.rfind("postgres://", 0) == 0;
}

std::unique_ptr<AccountStore> open_account_store(const std::string& database) {
    if (is_postgresql_uri(database))
        return std::make_unique<SqlAccountStore>(std::make_unique<PgDatabase>(database));
    return std::make_unique<SqlAccountStore>(std::make_unique<SqliteDatabase>(database));
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string utc_month(std::int64_t unix_seconds) {
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    const std::tm tm = utc_fields(t);
    char buf[16];
    // Zero-padded: 1767225600 gives "2026-01", one second less "2025-12".
    std::strftime(buf, sizeof buf, "%Y-%m", &tm);
    return buf;
}
