#include "sqlite_database.h"

#include "os_files.h"
#include "user_error.h"

#include <filesystem>
#include <sqlite3.h>
#include <stdexcept>

namespace {

// sqlite3_errmsg describes the latest call on the connection, so build this before making another
// one.
std::runtime_error db_error(sqlite3* db) {
    return std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db));
}

std::string not_writable(const std::string& path) {
    return "계정 데이터베이스에 쓸 수 없습니다: " + path +
           " (파일과 그 폴더에 쓰기 권한이 있는지, 디스크가 가득 차거나 읽기 전용이 아닌지 확인해주세요.)";
}

// One prepared statement, finalized on every path.
class Statement {
public:
    // Compiles only the first statement in sql, as no tail pointer is passed; several statements
    // at once belong in run_script.
    Statement(sqlite3* db, const std::string& sql) : db_(db), stmt_(nullptr, sqlite3_finalize) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK)
            throw db_error(db);
        stmt_.reset(raw);
    }
    // $1 is the first value, whichever place the statement first names it in.
    void bind(const std::vector<SqlValue>& values) {
        // SQLite numbers named parameters by first appearance: in "b=$2 AND a=$1", $2 has index 1
        // and $1 index 2. Looking up the name puts values[0] at index 2.
        for (std::size_t i = 0; i < values.size(); ++i) {
            const int at = sqlite3_bind_parameter_index(stmt_.get(), ("$" + std::to_string(i + 1)).c_str());
            // Index 0 means the statement does not name this parameter, so its value is skipped.
            if (at == 0)
                continue;
            const SqlValue& v = values[i];
            int rc = SQLITE_OK;
            // Text is bound with its explicit length and copied by SQLite, so the values need not
            // outlive this call.
            if (const auto* n = std::get_if<std::int64_t>(&v))
                rc = sqlite3_bind_int64(stmt_.get(), at, *n);
            else if (const auto* s = std::get_if<std::string>(&v))
                rc = sqlite3_bind_text(stmt_.get(), at, s->data(), static_cast<int>(s->size()),
                                       SQLITE_TRANSIENT);
            else
                rc = sqlite3_bind_null(stmt_.get(), at);
            if (rc != SQLITE_OK)
                throw db_error(db_);
        }
    }
    // Stepping is what executes the statement, so an INSERT needs this call too; it simply yields
    // no rows.
    std::vector<std::vector<std::string>> rows() {
        std::vector<std::vector<std::string>> out;
        const int columns = sqlite3_column_count(stmt_.get());
        for (;;) {
            const int rc = sqlite3_step(stmt_.get());
            if (rc == SQLITE_DONE)
                return out;
            if (rc != SQLITE_ROW)
                throw db_error(db_);
            std::vector<std::string>& row = out.emplace_back();
            for (int c = 0; c < columns; ++c) {
                // Fetch the text before its byte count: the fetch may convert the value, and the
                // count must be of the converted form. SQL NULL becomes an empty string, so
                // callers cannot tell the two apart.
                const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), c));
                row.emplace_back(
                    p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), c)))
                      : std::string());
            }
        }
    }

private:
    // Borrowed for error messages; the Connection owns the handle.
    sqlite3* db_;
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt_;
};

} // namespace

class SqliteDatabase::Connection : public SqlConnection {
public:
    explicit Connection(sqlite3* db) : db_(db, sqlite3_close_v2) {}
    sqlite3* get() const { return db_.get(); }

    SqlRows run(const std::string& sql, const std::vector<SqlValue>& parameters) override {
        Statement s(db_.get(), sql);
        s.bind(parameters);
        auto rows = s.rows();
        // The count is that of the latest INSERT, UPDATE or DELETE, so after a SELECT it still
        // shows an earlier write.
        return SqlRows(std::move(rows), sqlite3_changes(db_.get()));
    }
    void run_script(const std::string& sql) override {
        char* err = nullptr;
        if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            // Copy the message before freeing SQLite's buffer.
            const std::string message = err ? err : "unknown error";
            sqlite3_free(err);
            throw std::runtime_error("sqlite: " + message);
        }
    }
    void begin() override { run_script("BEGIN IMMEDIATE"); }
    void commit() override { run_script("COMMIT"); }
    // Errors are ignored because this runs during failure handling, possibly with no transaction
    // open.
    void rollback() noexcept override { sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr); }
    // BEGIN IMMEDIATE holds the file's write lock already.
    void lock_schema() override {}
    int schema_version() override { return static_cast<int>(run("PRAGMA user_version", {}).integer(0, 0)); }
    void set_schema_version(int version) override {
        run_script("PRAGMA user_version=" + std::to_string(version));
    }

private:
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db_;
};

SqliteDatabase::SqliteDatabase(const std::string& path) : path_(path) {
    std::error_code ignored;
    // Must be asked before opening, which creates a missing file. A file that already existed
    // keeps its mode.
    const bool is_new = !std::filesystem::exists(os_files::path_of(path), ignored);
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(
        path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    // Take ownership before checking rc: a failed open usually still returns a handle, which must
    // be closed and which holds the error message.
    connection_ = std::make_unique<Connection>(raw);
    if (rc != SQLITE_OK)
        throw UserError("계정 데이터베이스를 열 수 없습니다: " + path + " (" +
                        (raw ? sqlite3_errmsg(raw) : "메모리 부족") + ")");
    // SQLite opens a file it may not write read-only without a word, and every later write would fail.
    if (sqlite3_db_readonly(raw, "main") == 1)
        throw UserError(not_writable(path));
    if (is_new) // before SQLite makes its -wal and -shm files, which take the file's mode
        os_files::make_file_private(path); // whatever the umask: the file holds password hashes
    preparing(path, [&] {
        // The admin command may write while the service runs: wait for its lock instead of failing.
        sqlite3_busy_timeout(raw, 5000);
        connection_->run_script("PRAGMA journal_mode=WAL");
        // SQLite keeps this setting per connection, so it has to be set on every open.
        connection_->run_script("PRAGMA foreign_keys=ON");
        connection_->run_script("PRAGMA synchronous=NORMAL");
        _check_writable();
    });
}

// Defined here because unique_ptr needs the complete Connection type to delete it.
SqliteDatabase::~SqliteDatabase() = default;

void SqliteDatabase::_check_writable() {
    // A writable file in a read-only place (a read-only mount, a full disk) fails only on the first write.
    try {
        connection_->begin();
        connection_->run_script("CREATE TABLE write_check(x)");
    } catch (const std::exception&) {
        connection_->rollback();
        throw UserError(not_writable(path_));
    }
    // Success rolls back as well, so the trial table is never committed.
    connection_->rollback();
}

// The Repeat argument is ignored: the operation runs once, and its exceptions reach the caller
// after the mutex is released. The mutex is not recursive, so an operation must not call
// with_connection again.
void SqliteDatabase::with_connection(Repeat, const std::function<void(SqlConnection&)>& operation) {
    std::lock_guard<std::mutex> lock(mutex_);
    operation(*connection_);
}
