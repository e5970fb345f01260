#include "pg_database.h"

#include "user_error.h"

#include <libpq-fe.h>
#include <stdexcept>

namespace {

// Any number will do as long as it is the service's own: instances starting together take turns on it.
const std::int64_t MIGRATION_LOCK = 7710493021;

// The types libpq is told the parameters have (pg_type's int8 and text), so that statements need no casts.
const Oid INT8_TYPE = 20;
const Oid TEXT_TYPE = 25;

// Thrown when the connection itself failed, so that the operation may run again on a fresh one.
struct ConnectionLost : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string first_line(const char* message) {
    std::string s = message ? message : "";
    const auto nl = s.find('\n');
    return nl == std::string::npos ? s : s.substr(0, nl);
}

using Result = std::unique_ptr<PGresult, void (*)(PGresult*)>;

} // namespace

class PgDatabase::Connection : public SqlConnection {
public:
    explicit Connection(PGconn* conn) : conn_(conn, PQfinish) {}
    bool usable() const {
        return PQstatus(conn_.get()) == CONNECTION_OK && PQtransactionStatus(conn_.get()) == PQTRANS_IDLE;
    }
    bool broken() const { return PQstatus(conn_.get()) != CONNECTION_OK; }

    SqlRows run(const std::string& sql, const std::vector<SqlValue>& parameters) override {
        std::vector<std::string> texts(parameters.size());
        std::vector<const char*> values(parameters.size(), nullptr);
        std::vector<Oid> types(parameters.size(), 0);
        for (std::size_t i = 0; i < parameters.size(); ++i) {
            if (const auto* n = std::get_if<std::int64_t>(&parameters[i])) {
                texts[i] = std::to_string(*n);
                types[i] = INT8_TYPE;
            } else if (const auto* s = std::get_if<std::string>(&parameters[i])) {
                texts[i] = *s;
                types[i] = TEXT_TYPE;
            } else {
                continue;
            }
            values[i] = texts[i].c_str();
        }
        const Result r = _check(PQexecParams(conn_.get(), sql.c_str(), static_cast<int>(values.size()),
                                             types.data(), values.data(), nullptr, nullptr, 0));
        std::vector<std::vector<std::string>> rows(static_cast<std::size_t>(PQntuples(r.get())));
        for (std::size_t row = 0; row < rows.size(); ++row)
            for (int c = 0; c < PQnfields(r.get()); ++c)
                rows[row].emplace_back(PQgetvalue(r.get(), static_cast<int>(row), c));
        const char* changed = PQcmdTuples(r.get());
        return SqlRows(std::move(rows), changed && *changed ? std::stoi(changed) : 0);
    }
    // Several statements in one text: only PQexec takes that, and these carry no input.
    void run_script(const std::string& sql) override { _check(PQexec(conn_.get(), sql.c_str())); }

    void begin() override { run_script("BEGIN"); }
    void commit() override { run_script("COMMIT"); }
    void rollback() noexcept override {
        if (PQstatus(conn_.get()) == CONNECTION_OK)
            PQclear(PQexec(conn_.get(), "ROLLBACK"));
    }
    void lock_schema() override {
        run("SELECT pg_advisory_xact_lock($1)", {MIGRATION_LOCK});
        run_script("SET LOCAL client_min_messages = warning"); // no NOTICE for what exists already
    }
    // Kept in a table of its own, made on first start.
    int schema_version() override {
        run_script("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
        const SqlRows r = run("SELECT version FROM schema_version", {});
        if (!r.empty())
            return static_cast<int>(r.integer(0, 0));
        run_script("INSERT INTO schema_version(version) VALUES (0)");
        return 0;
    }
    void set_schema_version(int version) override {
        run("UPDATE schema_version SET version = $1", {std::int64_t{version}});
    }

private:
    Result _check(PGresult* raw) {
        Result result(raw, PQclear);
        const ExecStatusType status = raw ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
            return result;
        const std::string message = "postgresql: " + first_line(PQerrorMessage(conn_.get()));
        if (broken())
            throw ConnectionLost(message);
        throw std::runtime_error(message);
    }

    std::unique_ptr<PGconn, void (*)(PGconn*)> conn_;
};

std::string masked_database_uri(const std::string& uri) {
    std::string out = uri;
    // user:password@ in the authority part
    const auto scheme_end = out.find("://");
    if (scheme_end != std::string::npos) {
        const auto start = scheme_end + 3;
        const auto at = out.find('@', start);
        const auto slash = out.find('/', start);
        if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
            const auto colon = out.find(':', start);
            if (colon != std::string::npos && colon < at)
                out.replace(colon + 1, at - colon - 1, "****");
        }
    }
    // password=... among the query parameters
    for (std::size_t pos = out.find("password="); pos != std::string::npos;
         pos = out.find("password=", pos + 1)) {
        if (pos > 0 && out[pos - 1] != '?' && out[pos - 1] != '&')
            continue;
        const auto value = pos + 9;
        const auto end = out.find('&', value);
        out.replace(value, (end == std::string::npos ? out.size() : end) - value, "****");
    }
    return out;
}

// A connection borrowed from the pool for one operation; a broken one is not given back.
class PgDatabase::Lease {
public:
    explicit Lease(PgDatabase& database) : database_(database), connection_(database._acquire()) {}
    ~Lease() { database_._release(std::move(connection_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Connection& get() const { return *connection_; }

private:
    PgDatabase& database_;
    std::unique_ptr<Connection> connection_;
};

PgDatabase::PgDatabase(const std::string& uri) : uri_(uri) {
    _release(_connect());
}

PgDatabase::~PgDatabase() = default;

std::string PgDatabase::name() const {
    return masked_database_uri(uri_);
}

// When the connection turns out broken (the database restarted, a proxy dropped it), an operation that is
// safe to repeat runs once more on a fresh connection; the idle ones went to the same server and are
// dropped too, or the repeat would only meet the next broken one.
void PgDatabase::with_connection(Repeat repeat, const std::function<void(SqlConnection&)>& operation) {
    for (int attempt = 0;; ++attempt) {
        try {
            Lease lease(*this);
            operation(lease.get());
            return;
        } catch (const ConnectionLost&) {
            _drop_idle();
            if (repeat == Repeat::never || attempt > 0)
                throw;
        }
    }
}

void PgDatabase::_drop_idle() {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.clear();
}

std::unique_ptr<PgDatabase::Connection> PgDatabase::_connect() {
    // The URI's own settings win over these defaults, as they come later.
    const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char* values[] = {"10", "ondel-server", uri_.c_str(), nullptr};
    PGconn* conn = PQconnectdbParams(keys, values, 1);
    if (!conn)
        throw UserError("PostgreSQL 연결을 만들 수 없습니다 (메모리 부족).");
    auto connection = std::make_unique<Connection>(conn);
    if (PQstatus(conn) != CONNECTION_OK)
        throw UserError("계정 데이터베이스(PostgreSQL)에 연결할 수 없습니다: " + masked_database_uri(uri_) +
                        " (" + first_line(PQerrorMessage(conn)) + ")");
    return connection;
}

std::unique_ptr<PgDatabase::Connection> PgDatabase::_acquire() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        while (!idle_.empty()) {
            std::unique_ptr<Connection> c = std::move(idle_.back());
            idle_.pop_back();
            if (!c->broken())
                return c;
        }
    }
    try {
        return _connect();
    } catch (const UserError& e) {
        throw ConnectionLost(e.what());
    }
}

void PgDatabase::_release(std::unique_ptr<Connection> connection) {
    // A connection left inside a transaction (an exception between BEGIN and the rollback) is not reused.
    if (!connection || !connection->usable())
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(std::move(connection));
}

bool postgresql_supported() {
    return true;
}
