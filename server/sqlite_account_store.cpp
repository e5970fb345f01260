/*
 * Keeps accounts, tokens and monthly usage counts in one SQLite file, reached through a single
 * connection. Opening runs in a fixed order: connection settings, schema migration, a trial write,
 * then file permissions. After that each operation locks mutex_, prepares a short-lived Statement,
 * binds its values and steps it. The lock covers more than the statement itself, because the
 * change count, the last row id and an open transaction belong to the connection and would mix
 * between threads. Changes that must succeed or fail together go through _transaction(), while the
 * rest rely on single statements being atomic.
 */
#include "sqlite_account_store.h"

#include "account_rules.h"
#include "api_error.h"

#include <filesystem>
#include <sqlite3.h>

namespace {

// Each entry upgrades the schema by one version; entry i brings it to version i + 1.
const char* const MIGRATIONS[] = {
    R"sql(
    CREATE TABLE users (
        id            INTEGER PRIMARY KEY,
        email         TEXT NOT NULL,
        email_key     TEXT NOT NULL UNIQUE,
        name          TEXT NOT NULL,
        password_hash TEXT NOT NULL,
        plan_code     TEXT NOT NULL DEFAULT 'FREE',
        verified      INTEGER NOT NULL DEFAULT 0,
        created_at    INTEGER NOT NULL
    );
    CREATE TABLE tokens (
        digest     TEXT PRIMARY KEY,
        user_id    INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
        kind       INTEGER NOT NULL,
        expires_at INTEGER NOT NULL
    );
    CREATE INDEX tokens_by_expiry ON tokens(expires_at);
    CREATE TABLE usage (
        user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
        month   TEXT NOT NULL,
        count   INTEGER NOT NULL,
        PRIMARY KEY (user_id, month)
    );
    )sql",
};
// One entry gives version 1. Databases in use record how many entries they have run, so new
// upgrades go at the end and existing entries keep their place.
const int SCHEMA_VERSION = sizeof MIGRATIONS / sizeof MIGRATIONS[0];

// Reads the connection's latest error, so it must be called before another SQLite call on the same
// connection replaces the message.
std::runtime_error db_error(sqlite3* db) {
    return std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db));
}

// One prepared statement, finalized on every path.
class Statement {
public:
    // When preparing fails, SQLite leaves `raw` null, so there is nothing to finalize on the
    // throwing path.
    Statement(sqlite3* db, const char* sql) : db_(db), stmt_(nullptr, sqlite3_finalize) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK)
            throw db_error(db);
        stmt_.reset(raw);
    }
    // Parameter numbers start at 1, whereas the column numbers of int_at() and text_at() start at
    // 0. Returning *this lets binds and the final step() be chained.
    Statement& bind(int i, std::int64_t v) {
        _check(sqlite3_bind_int64(stmt_.get(), i, v));
        return *this;
    }
    Statement& bind(int i, const std::string& v) {
        // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary string may be bound and be
        // gone before step().
        _check(sqlite3_bind_text(stmt_.get(), i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bind_null(int i) {
        _check(sqlite3_bind_null(stmt_.get(), i));
        return *this;
    }
    // True while a row is available.
    bool step() {
        // A statement that changes data does its work here, so constraint violations and lock
        // timeouts surface as exceptions from step(), not from the constructor.
        const int rc = sqlite3_step(stmt_.get());
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        throw db_error(db_);
    }
    std::int64_t int_at(int col) const { return sqlite3_column_int64(stmt_.get(), col); }
    std::string text_at(int col) const {
        // The byte count is asked for after the text, since the text call may convert the value.
        // Using the count keeps embedded zero bytes, and NULL becomes an empty string.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), col));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), col)))
                 : std::string();
    }

private:
    void _check(int rc) {
        if (rc != SQLITE_OK)
            throw db_error(db_);
    }
    // Borrowed from the store, which must keep the connection open while the Statement lives.
    sqlite3* db_;
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt_;
};

std::string not_writable(const std::string& path) {
    return "계정 데이터베이스에 쓸 수 없습니다: " + path +
           " (파일과 그 폴더에 쓰기 권한이 있는지, 디스크가 가득 차거나 읽기 전용이 아닌지 확인해주세요.)";
}

// account_from() reads these columns by position, so a change of order or a new column must be
// made in both places.
const char* const ACCOUNT_COLUMNS = "id, email, name, plan_code, password_hash, verified";

Account account_from(const Statement& s) {
    Account a;
    a.id = s.int_at(0);
    a.email = s.text_at(1);
    a.name = s.text_at(2);
    a.plan_code = s.text_at(3);
    a.password_hash = s.text_at(4);
    a.verified = s.int_at(5) != 0;
    return a;
}

// Reads the first row only, which is enough because its callers select by id or by the unique
// email_key.
std::optional<Account> one_account(Statement& s) {
    if (!s.step())
        return std::nullopt;
    return account_from(s);
}

} // namespace

SqliteAccountStore::SqliteAccountStore(const std::string& path) : db_(nullptr, sqlite3_close_v2) {
    std::error_code error;
    // Must be asked before opening, because SQLITE_OPEN_CREATE may create the file and the answer
    // would then be lost.
    const bool is_new = !std::filesystem::exists(path, error);
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(
        path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    // Takes ownership before rc is checked: a failed open usually still returns a handle, which
    // holds the error text and has to be closed. The handle is null when SQLite could not allocate
    // it.
    db_.reset(raw);
    if (rc != SQLITE_OK)
        throw UserError("계정 데이터베이스를 열 수 없습니다: " + path + " (" +
                        (raw ? sqlite3_errmsg(raw) : "메모리 부족") + ")");
    // SQLite opens a file it may not write read-only without a word, and every later write would fail.
    if (sqlite3_db_readonly(raw, "main") == 1)
        throw UserError(not_writable(path));
    try {
        // The admin command may write while the service runs: wait for its lock instead of failing.
        sqlite3_busy_timeout(db_.get(), 5000);
        _exec("PRAGMA journal_mode=WAL");
        // SQLite enforces foreign keys per connection and only on request. Without this, the ON
        // DELETE CASCADE clauses would do nothing and a deleted user's tokens and usage would
        // stay. The setting is ignored inside a transaction, so it has to come before one begins.
        _exec("PRAGMA foreign_keys=ON");
        // In WAL mode NORMAL does not sync at every commit: a power cut may lose the latest
        // commits but leaves the database consistent.
        _exec("PRAGMA synchronous=NORMAL");
        _migrate();
        _check_writable(path);
        if (is_new) // whatever the umask: the file holds password hashes
            std::filesystem::permissions(
                path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, error);
    } catch (const UserError&) {
        // These already carry a text for the user; the handler below would wrap it in a second
        // one.
        throw;
    } catch (const std::exception& e) {
        throw UserError("계정 데이터베이스를 준비할 수 없습니다: " + path + " (" + e.what() + ")");
    }
}

SqliteAccountStore::~SqliteAccountStore() = default;

int SqliteAccountStore::schema_version() {
    return SCHEMA_VERSION;
}

// For SQL without parameters or wanted rows; the text may hold several statements, as the
// migrations do. The error text is allocated by SQLite, so it is copied and freed before the
// throw.
void SqliteAccountStore::_exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &err) != SQLITE_OK) {
        const std::string message = err ? err : "unknown error";
        sqlite3_free(err);
        throw std::runtime_error("sqlite: " + message);
    }
}

void SqliteAccountStore::_migrate() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Takes the write lock before the version is read. If two processes open a new file together,
    // the second waits here, then reads the version the first one committed and skips the loop.
    _exec("BEGIN IMMEDIATE");
    try {
        Statement version(db_.get(), "PRAGMA user_version");
        version.step();
        // A new file reports 0, so the loop runs MIGRATIONS[0] and stores version 1; a file
        // already at 1 runs nothing.
        const int current = static_cast<int>(version.int_at(0));
        if (current > SCHEMA_VERSION)
            throw UserError("계정 데이터베이스가 더 새로운 버전의 서버에서 만들어졌습니다 (스키마 " +
                            std::to_string(current) + "). 서버를 업데이트해주세요.");
        for (int v = current; v < SCHEMA_VERSION; ++v) {
            _exec(MIGRATIONS[v]);
            _exec(("PRAGMA user_version=" + std::to_string(v + 1)).c_str());
        }
        _exec("COMMIT");
    } catch (...) {
        sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void SqliteAccountStore::_check_writable(const std::string& path) {
    // A writable file in a read-only place (a read-only mount, a full disk) fails only on the first write.
    std::lock_guard<std::mutex> lock(mutex_);
    bool writable = true;
    {
        try {
            // The probe table never stays: the logic_error makes _transaction() roll back. _exec()
            // reports failures as runtime_error, which is how the two handlers below tell the
            // intended exit from a refused write.
            _transaction([&] {
                _exec("CREATE TABLE write_check(x)");
                throw std::logic_error("roll back");
            });
        } catch (const std::logic_error&) {
        } catch (const std::exception&) {
            writable = false;
        }
    }
    if (!writable)
        throw UserError(not_writable(path));
}

void SqliteAccountStore::_transaction(const std::function<void()>& body) {
    // Outside the try, because a BEGIN that fails has opened nothing to roll back. SQLite does not
    // nest BEGIN, so `body` must not call _transaction() again.
    _exec("BEGIN IMMEDIATE");
    try {
        body();
        _exec("COMMIT");
    } catch (...) {
        // Called directly and not through _exec(), so that a failing rollback cannot replace the
        // exception on its way out.
        sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

std::int64_t SqliteAccountStore::add_user(const std::string& email, const std::string& name,
                                          const std::string& password_hash, bool verified,
                                          const std::string& plan_code) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement s(db_.get(),
                "INSERT INTO users(email, email_key, name, password_hash, plan_code, verified, created_at) "
                "VALUES(?,?,?,?,?,?,?) ON CONFLICT(email_key) DO NOTHING");
    // The address is stored as given, while uniqueness is judged on the key derived from it. Two
    // spellings that yield the same key therefore count as one account.
    s.bind(1, email).bind(2, account_rules::email_key(email)).bind(3, name).bind(4, password_hash);
    s.bind(5, plan_code).bind(6, verified ? 1 : 0).bind(7, unix_now());
    s.step();
    // DO NOTHING turns a duplicate into zero changed rows instead of an error. The check must come
    // before last_insert_rowid, which would still hold the id of an earlier insert.
    if (sqlite3_changes(db_.get()) == 0)
        throw ApiError(409, "이미 가입된 이메일입니다.");
    return sqlite3_last_insert_rowid(db_.get());
}

std::int64_t SqliteAccountStore::register_user(const std::string& email, const std::string& name,
                                               const std::string& password_hash, const std::string& plan_code,
                                               const std::string& token_digest, std::int64_t token_expires_at,
                                               const std::function<void()>& deliver) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::int64_t id = 0;
    _transaction([&] {
        Statement s(
            db_.get(),
            "INSERT INTO users(email, email_key, name, password_hash, plan_code, verified, created_at) "
            "VALUES(?,?,?,?,?,0,?) ON CONFLICT(email_key) DO NOTHING");
        s.bind(1, email).bind(2, account_rules::email_key(email)).bind(3, name).bind(4, password_hash);
        s.bind(5, plan_code).bind(6, unix_now());
        s.step();
        if (sqlite3_changes(db_.get()) == 0)
            throw ApiError(409, "이미 가입된 이메일입니다.");
        id = sqlite3_last_insert_rowid(db_.get());
        Statement t(db_.get(), "INSERT INTO tokens(digest, user_id, kind, expires_at) VALUES(?,?,?,?)");
        t.bind(1, token_digest).bind(2, id).bind(3, static_cast<std::int64_t>(TokenKind::verification));
        t.bind(4, token_expires_at).step();
        // Runs last, before COMMIT, so that a delivery that throws undoes both the user and the
        // token. mutex_ and the write lock are held meanwhile, so `deliver` must not call back
        // into this store: the mutex is not recursive.
        deliver();
    });
    return id;
}

std::optional<Account> SqliteAccountStore::find_by_email(const std::string& email) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement s(db_.get(),
                (std::string("SELECT ") + ACCOUNT_COLUMNS + " FROM users WHERE email_key = ?").c_str());
    // Looks up by the same derived key that add_user() and register_user() store, not by the
    // address as typed.
    s.bind(1, account_rules::email_key(email));
    return one_account(s);
}

std::optional<Account> SqliteAccountStore::find_by_id(std::int64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement s(db_.get(), (std::string("SELECT ") + ACCOUNT_COLUMNS + " FROM users WHERE id = ?").c_str());
    s.bind(1, id);
    return one_account(s);
}

std::vector<Account> SqliteAccountStore::all_users() {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement s(db_.get(), (std::string("SELECT ") + ACCOUNT_COLUMNS + " FROM users ORDER BY id").c_str());
    std::vector<Account> out;
    while (s.step())
        out.push_back(account_from(s));
    return out;
}

// An unknown id matches no row and passes silently, as in set_plan().
void SqliteAccountStore::set_verified(std::int64_t user_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement(db_.get(), "UPDATE users SET verified = 1 WHERE id = ?").bind(1, user_id).step();
}

void SqliteAccountStore::set_plan(std::int64_t user_id, const std::string& plan_code) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement(db_.get(), "UPDATE users SET plan_code = ? WHERE id = ?")
        .bind(1, plan_code)
        .bind(2, user_id)
        .step();
}

void SqliteAccountStore::set_password(std::int64_t user_id, const std::string& password_hash) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The new hash and the removal of the user's sessions commit together, so a login made with
    // the old password does not outlast the change. Verification tokens are kept.
    _transaction([&] {
        Statement(db_.get(), "UPDATE users SET password_hash = ? WHERE id = ?")
            .bind(1, password_hash)
            .bind(2, user_id)
            .step();
        Statement(db_.get(), "DELETE FROM tokens WHERE user_id = ? AND kind = ?")
            .bind(1, user_id)
            .bind(2, static_cast<std::int64_t>(TokenKind::session))
            .step();
    });
}

int SqliteAccountStore::revoke_sessions(std::int64_t user_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement(db_.get(), "DELETE FROM tokens WHERE user_id = ? AND kind = ?")
        .bind(1, user_id)
        .bind(2, static_cast<std::int64_t>(TokenKind::session))
        .step();
    // Still under the lock, so this is the number of sessions just deleted; 0 when the user had
    // none.
    return sqlite3_changes(db_.get());
}

void SqliteAccountStore::add_token(const std::string& digest, std::int64_t user_id, TokenKind kind,
                                   std::int64_t expires_at) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement s(db_.get(), "INSERT INTO tokens(digest, user_id, kind, expires_at) VALUES(?,?,?,?)");
    // Throws when the digest already exists, as it is the primary key, or when user_id names no
    // user.
    s.bind(1, digest).bind(2, user_id).bind(3, static_cast<std::int64_t>(kind)).bind(4, expires_at).step();
}

std::optional<std::int64_t> SqliteAccountStore::user_for_token(const std::string& digest, TokenKind kind,
                                                               std::int64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The kind must match too, so the digest of a verification token is not accepted as a session.
    // A token is no longer valid in the second it expires: with expires_at 100 it works at 99 but
    // not at 100.
    Statement s(db_.get(), "SELECT user_id FROM tokens WHERE digest = ? AND kind = ? AND expires_at > ?");
    s.bind(1, digest).bind(2, static_cast<std::int64_t>(kind)).bind(3, now);
    if (!s.step())
        return std::nullopt;
    return s.int_at(0);
}

void SqliteAccountStore::delete_token(const std::string& digest) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement(db_.get(), "DELETE FROM tokens WHERE digest = ?").bind(1, digest).step();
}

std::optional<std::int64_t> SqliteAccountStore::use_verification(const std::string& digest,
                                                                 std::int64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<std::int64_t> id;
    // Checking, verifying and deleting form one transaction, so a token cannot be used twice. An
    // unknown or expired token returns early from the body, commits no change and leaves `id`
    // empty.
    _transaction([&] {
        Statement s(db_.get(), "SELECT user_id FROM tokens WHERE digest = ? AND kind = ? AND expires_at > ?");
        s.bind(1, digest).bind(2, static_cast<std::int64_t>(TokenKind::verification)).bind(3, now);
        if (!s.step())
            return;
        id = s.int_at(0);
        Statement(db_.get(), "UPDATE users SET verified = 1 WHERE id = ?").bind(1, *id).step();
        // Removes the user's other verification tokens as well, so older ones stop working once
        // one has been used.
        Statement(db_.get(), "DELETE FROM tokens WHERE user_id = ? AND kind = ?")
            .bind(1, *id)
            .bind(2, static_cast<std::int64_t>(TokenKind::verification))
            .step();
    });
    return id;
}

void SqliteAccountStore::purge_stale(std::int64_t now, std::int64_t unverified_before) {
    std::lock_guard<std::mutex> lock(mutex_);
    _transaction([&] {
        // The exact counterpart of the `expires_at > ?` test in the lookups: a row is deleted only
        // when it would no longer be accepted. Deleting users below also removes their remaining
        // tokens and usage by cascade.
        Statement(db_.get(), "DELETE FROM tokens WHERE expires_at <= ?").bind(1, now).step();
        Statement(db_.get(), "DELETE FROM users WHERE verified = 0 AND created_at < ?")
            .bind(1, unverified_before)
            .step();
    });
}

int SqliteAccountStore::used_count(std::int64_t user_id, const std::string& month) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement s(db_.get(), "SELECT count FROM usage WHERE user_id = ? AND month = ?");
    s.bind(1, user_id).bind(2, month);
    // No row means that nothing was counted in that month.
    return s.step() ? static_cast<int>(s.int_at(0)) : 0;
}

// Counts one use if the limit allows it and returns the new count, or nothing when refused. With
// limit 3 and count 2 the row becomes 3 and 3 is returned; the next call fails `count < 3` and
// yields no row. A limit of 0 is stopped by the SELECT's own condition, since the first use of a
// month has no row to compare with. No limit is bound as NULL, which passes both conditions.
std::optional<int> SqliteAccountStore::take_use(std::int64_t user_id, const std::string& month,
                                                std::optional<int> limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    // One statement, so a second process (admin reset) cannot interleave.
    Statement s(db_.get(),
                "INSERT INTO usage(user_id, month, count) SELECT ?1, ?2, 1 WHERE ?3 IS NULL OR ?3 > 0 "
                "ON CONFLICT(user_id, month) DO UPDATE SET count = count + 1 "
                "WHERE ?3 IS NULL OR count < ?3 RETURNING count");
    s.bind(1, user_id).bind(2, month);
    if (limit)
        s.bind(3, static_cast<std::int64_t>(*limit));
    else
        s.bind_null(3);
    if (!s.step())
        return std::nullopt;
    const int count = static_cast<int>(s.int_at(0));
    // Steps on to the end so that the statement completes and its implicit commit happens here,
    // where a failure still throws.
    while (s.step()) {
    }
    return count;
}

void SqliteAccountStore::give_back_use(std::int64_t user_id, const std::string& month) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The `count > 0` condition keeps the count from going negative, for instance when
    // reset_usage() or an earlier give-back came first. A missing row is left missing.
    Statement(db_.get(), "UPDATE usage SET count = count - 1 WHERE user_id = ? AND month = ? AND count > 0")
        .bind(1, user_id)
        .bind(2, month)
        .step();
}

void SqliteAccountStore::reset_usage(std::int64_t user_id, const std::string& month) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Dropping the row is enough: used_count() then reads 0 and the next take_use() inserts a
    // fresh 1.
    Statement(db_.get(), "DELETE FROM usage WHERE user_id = ? AND month = ?")
        .bind(1, user_id)
        .bind(2, month)
        .step();
}
