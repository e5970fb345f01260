#pragma once

#include "sql_connection.h"

#include <memory>
#include <mutex>

struct sqlite3;

// One SQLite file (WAL mode, created owner-only) behind one connection that operations take in turn. The
// admin command may open the same file while the service runs.
class SqliteDatabase : public SqlDatabase {
public:
    // Throws UserError when the file cannot be opened or written (a read-only file or directory).
    explicit SqliteDatabase(const std::string& path);
    ~SqliteDatabase() override;
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    SqlDialect dialect() const override { return SqlDialect::sqlite; }
    std::string name() const override { return path_; }
    // One connection and one process-local writer: a lost connection is not a thing here.
    void with_connection(Repeat repeat, const std::function<void(SqlConnection&)>& operation) override;

private:
    class Connection;
    void _check_writable();

    std::string path_;
    std::unique_ptr<Connection> connection_;
    std::mutex mutex_;
};
