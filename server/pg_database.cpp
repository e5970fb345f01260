#include "pg_database.h"

#include "user_error.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <libpq-fe.h>
#include <poll.h>
#include <stdexcept>

namespace {

using Clock = std::chrono::steady_clock;

// How long a new connection or one statement may take before the database counts as not answering; the
// request then gets a 503 in time, and its worker is free again.
const std::chrono::seconds ANSWER_TIME{5};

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
    bool usable() const { return !broken() && PQtransactionStatus(conn_.get()) == PQTRANS_IDLE; }
    bool broken() const { return !conn_ || PQstatus(conn_.get()) != CONNECTION_OK; }

    // Opens a connection within ANSWER_TIME, or throws ConnectionLost (refused, failed) or
    // DatabaseUnavailable (no answer). `keys` and `values` as for PQconnectStartParams.
    static std::unique_ptr<Connection> open(const char* const* keys, const char* const* values) {
        PGconn* conn = PQconnectStartParams(keys, values, 1);
        if (!conn)
            throw UserError("PostgreSQL 연결을 만들 수 없습니다 (메모리 부족).");
        auto connection = std::make_unique<Connection>(conn);
        const Clock::time_point deadline = Clock::now() + ANSWER_TIME;
        // libpq asks to be called again once the socket (which may change between hosts) is ready.
        for (PostgresPollingStatusType state = PGRES_POLLING_WRITING;;) {
            if (PQstatus(conn) == CONNECTION_BAD || state == PGRES_POLLING_FAILED)
                throw ConnectionLost(first_line(PQerrorMessage(conn)));
            // Non-blocking, so that a full send buffer cannot hold the thread past its deadline either.
            if (state == PGRES_POLLING_OK && PQsetnonblocking(conn, 1) == 0)
                return connection;
            if (state == PGRES_POLLING_OK)
                throw ConnectionLost(first_line(PQerrorMessage(conn)));
            connection->_wait(state == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline, "연결");
            state = PQconnectPoll(conn);
        }
    }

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
        const Clock::time_point deadline = Clock::now() + ANSWER_TIME;
        _live();
        _sent(PQsendQueryParams(conn_.get(), sql.c_str(), static_cast<int>(values.size()), types.data(),
                                values.data(), nullptr, nullptr, 0),
              deadline);
        const Result r = _result(deadline);
        std::vector<std::vector<std::string>> rows(static_cast<std::size_t>(PQntuples(r.get())));
        for (std::size_t row = 0; row < rows.size(); ++row)
            for (int c = 0; c < PQnfields(r.get()); ++c)
                rows[row].emplace_back(PQgetvalue(r.get(), static_cast<int>(row), c));
        const char* changed = PQcmdTuples(r.get());
        return SqlRows(std::move(rows), changed && *changed ? std::stoi(changed) : 0);
    }
    // Several statements in one text, which only the simple protocol takes; these carry no input.
    void run_script(const std::string& sql) override {
        const Clock::time_point deadline = Clock::now() + ANSWER_TIME;
        _live();
        _sent(PQsendQuery(conn_.get(), sql.c_str()), deadline);
        _result(deadline);
    }

    void begin() override { run_script("BEGIN"); }
    void commit() override { run_script("COMMIT"); }
    // After a time-out the connection is gone already, and the transaction with it.
    void rollback() noexcept override {
        if (broken())
            return;
        try {
            run_script("ROLLBACK");
        } catch (...) {
        }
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
    void _live() const {
        if (!conn_)
            throw ConnectionLost("postgresql: the connection was closed after a time-out");
    }

    // Sends what libpq queued.
    void _sent(int queued, const Clock::time_point deadline) {
        if (!queued)
            _failed();
        for (;;) {
            const int left = PQflush(conn_.get());
            if (left == 0)
                return;
            if (left < 0)
                _failed();
            // The server may be sending while it reads: take that in, or both sides wait on each other.
            if ((_wait(POLLIN | POLLOUT, deadline, "요청 보내기") & POLLIN) && !PQconsumeInput(conn_.get()))
                _failed();
        }
    }

    // Every result of what was sent (a script gives one per statement): the last, or the first failure.
    Result _result(const Clock::time_point deadline) {
        Result last(nullptr, PQclear);
        std::string failure;
        for (;;) {
            while (PQisBusy(conn_.get())) {
                _wait(POLLIN, deadline, "결과 기다리기");
                if (!PQconsumeInput(conn_.get()))
                    _failed();
            }
            PGresult* raw = PQgetResult(conn_.get());
            if (!raw)
                break;
            last.reset(raw);
            const ExecStatusType status = PQresultStatus(raw);
            if (failure.empty() && status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
                failure = "postgresql: " + first_line(PQresultErrorMessage(raw));
        }
        if (!failure.empty() && broken())
            throw ConnectionLost(failure);
        if (!failure.empty())
            throw std::runtime_error(failure);
        if (!last)
            _failed();
        return last;
    }

    [[noreturn]] void _failed() {
        const std::string message = "postgresql: " + first_line(PQerrorMessage(conn_.get()));
        if (broken())
            throw ConnectionLost(message);
        throw std::runtime_error(message);
    }

    // Waits until the socket is ready for `events` and returns what it is ready for. At the deadline the
    // connection is closed: what it was doing may still happen on the server, but nothing will wait on it.
    // A server that is stopped still has its kernel acknowledge every packet, so no TCP time-out fires.
    short _wait(short events, const Clock::time_point deadline, const char* what) {
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd fd{PQsocket(conn_.get()), events, 0};
            const int ready = left > 0 ? ::poll(&fd, 1, static_cast<int>(left) + 1) : 0;
            if (ready > 0)
                return fd.revents;
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0)
                throw ConnectionLost(std::string("postgresql: poll: ") + std::strerror(errno));
            conn_.reset();
            throw DatabaseUnavailable("PostgreSQL이 " + std::to_string(ANSWER_TIME.count()) +
                                      "초 안에 답하지 않았습니다: " + what);
        }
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

// The first connection says at once, with the address, whether the database can be reached at all.
PgDatabase::PgDatabase(const std::string& uri) : uri_(uri) {
    try {
        _release(_connect());
    } catch (const ConnectionLost& e) {
        throw UserError(_unreachable(e.what()));
    } catch (const DatabaseUnavailable& e) {
        throw UserError(_unreachable(e.cause()));
    }
}

std::string PgDatabase::_unreachable(const std::string& cause) const {
    return "계정 데이터베이스(PostgreSQL)에 연결할 수 없습니다: " + masked_database_uri(uri_) + " (" + cause +
           ")";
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
        } catch (const ConnectionLost& e) {
            _drop_idle();
            if (repeat == Repeat::never || attempt > 0)
                throw DatabaseUnavailable(e.what());
        } catch (const DatabaseUnavailable&) {
            // Never repeated: the statement may still have run (a use counted), and the database that did
            // not answer would only be waited on once more.
            _drop_idle();
            throw;
        }
    }
}

void PgDatabase::_drop_idle() {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.clear();
}

std::unique_ptr<PgDatabase::Connection> PgDatabase::_connect() {
    // The URI's own settings win over these defaults, as they come later. libpq's connect_timeout is not
    // among them: a connection made step by step keeps the deadline of Connection::open instead.
    const char* keys[] = {"application_name", "dbname", nullptr};
    const char* values[] = {"ondel-server", uri_.c_str(), nullptr};
    return Connection::open(keys, values);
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
    return _connect();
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
