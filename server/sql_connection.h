#pragma once

#include "user_error.h"

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

// The little of a SQL database that the accounts store needs, so that the store is written once for
// SQLite and PostgreSQL. Statements name their parameters $1, $2, ... in both.

// A parameter's value: NULL, a number or a text.
using SqlValue = std::variant<std::monostate, std::int64_t, std::string>;

// What a statement gave back: its rows (every value as text, NULL as "") and how many rows it changed.
class SqlRows {
public:
    SqlRows(std::vector<std::vector<std::string>> rows, int changed)
        : rows_(std::move(rows)), changed_(changed) {}
    bool empty() const { return rows_.empty(); }
    std::size_t size() const { return rows_.size(); }
    const std::string& text(std::size_t row, std::size_t column) const { return rows_.at(row).at(column); }
    std::int64_t integer(std::size_t row, std::size_t column) const { return std::stoll(text(row, column)); }
    // For INSERT, UPDATE and DELETE.
    int changed() const { return changed_; }

private:
    std::vector<std::vector<std::string>> rows_;
    int changed_;
};

enum class SqlDialect { sqlite, postgresql };

// One open connection, used by one thread at a time. Failures throw std::runtime_error (UserError where
// the message is for the user).
class SqlConnection {
public:
    virtual ~SqlConnection() = default;
    virtual SqlRows run(const std::string& sql, const std::vector<SqlValue>& parameters = {}) = 0;
    // Several statements in one text, without parameters (the schema).
    virtual void run_script(const std::string& sql) = 0;

    // A transaction that writes: on SQLite it takes the write lock at once, so that two writers do not
    // both read and then fail to write.
    virtual void begin() = 0;
    virtual void commit() = 0;
    // Never throws: it runs while another failure is on its way out.
    virtual void rollback() noexcept = 0;

    // Within a transaction: other processes that migrate the same database wait until it ends.
    virtual void lock_schema() = 0;
    virtual int schema_version() = 0;
    virtual void set_schema_version(int version) = 0;
};

// Hands out connections to one database.
class SqlDatabase {
public:
    // Whether an operation may run a second time when its connection was lost on the way: only when
    // running it twice does no more than running it once.
    enum class Repeat { never, once };

    virtual ~SqlDatabase() = default;
    virtual SqlDialect dialect() const = 0;
    // The database as messages name it (never with a password).
    virtual std::string name() const = 0;
    virtual void with_connection(Repeat repeat, const std::function<void(SqlConnection&)>& operation) = 0;
};

// The database did not answer in time, or could not be reached: the request is refused for now (the HTTP
// layer answers 503) and the service goes on. what() is for the user; cause() says what failed, for the
// log and for an administrator.
class DatabaseUnavailable : public UserError {
public:
    explicit DatabaseUnavailable(const std::string& cause)
        : UserError("데이터베이스가 응답하지 않습니다. 잠시 후 다시 시도해주세요."), cause_(cause) {}
    const std::string& cause() const { return cause_; }

private:
    std::string cause_;
};

// Runs `prepare`, turning a failure other than a UserError into "cannot prepare `database`" for the user.
void preparing(const std::string& database, const std::function<void()>& prepare);
