/*
 * Runs a private PostgreSQL server through its own command line programs and reaches it through
 * libpq. start() must succeed first: it finds the programs, creates the data directory and settles
 * the port that the URIs and restart() reuse. initdb and pg_ctl go through _run(), which drops
 * root when needed, while SQL goes through exec() on a connection of its own per call. pause() and
 * resume() bypass both and signal the server processes found in /proc. Failures leave their reason
 * in error_.
 */
#include "pg_cluster.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <csignal>
#include <libpq-fe.h>
#include <memory>
#include <sys/types.h>
#include <unistd.h>

namespace {

// Debian puts the server programs beside their major version; the newest installed one is taken.
QString find_pg_bin() {
    const QDir root(QStringLiteral("/usr/lib/postgresql"));
    QStringList versions = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // Compared as numbers, so 16 comes before 9, which a text sort would reverse. A name that is
    // no number counts as 0 and goes last.
    std::sort(versions.begin(), versions.end(),
              [](const QString& a, const QString& b) { return a.toInt() > b.toInt(); });
    for (const QString& v : versions) {
        const QString bin = root.filePath(v + QStringLiteral("/bin"));
        // Both programs must be there: a version directory without the server programs is passed
        // over for an older one.
        if (QFile::exists(bin + QStringLiteral("/initdb")) && QFile::exists(bin + QStringLiteral("/pg_ctl")))
            return bin;
    }
    return {};
}

int free_port() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    // The probe closes on return, which frees the port for the server but does not reserve it;
    // start() therefore tries more than once.
    return probe.serverPort();
}

} // namespace

bool testing_postgresql() {
    return qEnvironmentVariable("ONDEL_TEST_DATABASE") == QStringLiteral("postgresql");
}

PgCluster::~PgCluster() {
    // The body runs before the members are destroyed, so the server stops while its data directory
    // still exists.
    stop();
}

// Runs a PostgreSQL program by its bare name, the first item of `command`, and waits for its end.
// Needs bin_ to be set. Standard error is merged into the output, so error_ carries the program's
// own message when the exit code is not 0.
bool PgCluster::_run(const QStringList& command, QString* output) {
    QStringList full = command;
    full.first() = bin_ + QLatin1Char('/') + full.first();
    QString program = full.takeFirst();
    if (::geteuid() == 0) { // as `nobody`, which PostgreSQL accepts
        full.prepend(program);
        // Under root, "initdb -D DIR" becomes "setpriv --reuid=nobody --regid=nogroup
        // --clear-groups -- BIN/initdb -D DIR"; the "--" ends the options of setpriv itself.
        full = QStringList{QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                           QStringLiteral("--clear-groups"), QStringLiteral("--")} +
               full;
        program = QStringLiteral("setpriv");
    }
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    // Under root this directory belongs to `nobody`, whereas the test's own working directory may
    // be closed to that user.
    p.setWorkingDirectory(dir_.path());
    p.start(program, full);
    // Longer than the 60 s that start() allows pg_ctl, so pg_ctl gives up first and says why. Also
    // false when the program cannot be started.
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        error_ = QStringLiteral("%1 did not finish: %2").arg(command.first(), p.errorString());
        return false;
    }
    const QString out = QString::fromLocal8Bit(p.readAll());
    if (output)
        *output = out;
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        error_ = QStringLiteral("%1 failed (%2): %3").arg(command.first()).arg(p.exitCode()).arg(out);
        return false;
    }
    return true;
}

bool PgCluster::start() {
    bin_ = find_pg_bin();
    if (bin_.isEmpty()) {
        error_ = QStringLiteral("PostgreSQL server programs (initdb, pg_ctl under /usr/lib/postgresql/*/bin) "
                                "are not installed; scripts/setup installs the postgresql package");
        return false;
    }
    if (!dir_.isValid()) {
        error_ = QStringLiteral("no temporary directory");
        return false;
    }
    // Must come before initdb, which runs as `nobody` and creates the data directory inside this
    // one. execute() returns a negative number when chown cannot run, so that counts as a failure
    // too.
    if (::geteuid() == 0 &&
        QProcess::execute(QStringLiteral("chown"), {QStringLiteral("nobody:nogroup"), dir_.path()}) != 0) {
        error_ = QStringLiteral("cannot give %1 to nobody").arg(dir_.path());
        return false;
    }
    const QString data = dir_.path() + QStringLiteral("/data");
    // The superuser name given here is the one that _uri() connects as and that _signal() looks
    // for in the backend titles.
    if (!_run({QStringLiteral("initdb"), QStringLiteral("-D"), data, QStringLiteral("-U"),
               QStringLiteral("ondel"), QStringLiteral("-A"), QStringLiteral("trust"), QStringLiteral("-E"),
               QStringLiteral("UTF8"), QStringLiteral("--no-sync"), QStringLiteral("--no-instructions")}))
        return false;
    // Loopback only; the tests need neither durability nor the shared memory of a real installation.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A new port for each attempt, since another process may take the probed one before the
        // server binds it. With -w, pg_ctl returns only when the server is ready or the start has
        // failed.
        port_ = free_port();
        const QString opts = QStringLiteral("-c listen_addresses=127.0.0.1 -p %1 -k %2 -c fsync=off "
                                            "-c synchronous_commit=off -c full_page_writes=off "
                                            "-c max_connections=200")
                                 .arg(port_)
                                 .arg(dir_.path());
        server_options_ = opts;
        if (_run({QStringLiteral("pg_ctl"), QStringLiteral("-D"), data, QStringLiteral("-l"),
                  dir_.path() + QStringLiteral("/server.log"), QStringLiteral("-o"), opts,
                  QStringLiteral("-w"), QStringLiteral("-t"), QStringLiteral("60"),
                  QStringLiteral("start")})) {
            running_ = true;
            return true;
        }
    }
    // error_ already holds the last pg_ctl output; the server's log adds the cause.
    QFile log(dir_.path() + QStringLiteral("/server.log"));
    if (log.open(QIODevice::ReadOnly))
        error_ += QStringLiteral("\nserver log:\n") + QString::fromUtf8(log.readAll());
    return false;
}

void PgCluster::stop() {
    if (!running_)
        return;
    // Cleared before the command runs, so a second call, such as the destructor's, does nothing
    // even if pg_ctl fails. The fast mode disconnects the clients instead of waiting for them to
    // leave. A paused server must be resumed first, as a stopped process cannot act on the
    // shutdown request.
    running_ = false;
    _run({QStringLiteral("pg_ctl"), QStringLiteral("-D"), dir_.path() + QStringLiteral("/data"),
          QStringLiteral("-m"), QStringLiteral("fast"), QStringLiteral("-w"), QStringLiteral("stop")});
}

// Needs an earlier successful start(): server_options_ holds the port and settings chosen there.
bool PgCluster::restart() {
    return _run({QStringLiteral("pg_ctl"), QStringLiteral("-D"), dir_.path() + QStringLiteral("/data"),
                 QStringLiteral("-l"), dir_.path() + QStringLiteral("/server.log"), QStringLiteral("-o"),
                 server_options_, QStringLiteral("-m"), QStringLiteral("fast"), QStringLiteral("-w"),
                 QStringLiteral("restart")});
}

// The postmaster first, so that it forks no backend the list below would miss.
bool PgCluster::_signal(int signal, const QString& only_uri) {
    QFile pid_file(dir_.path() + QStringLiteral("/data/postmaster.pid"));
    if (!pid_file.open(QIODevice::ReadOnly)) {
        error_ = QStringLiteral("no postmaster.pid: the server does not run");
        return false;
    }
    // The first line of postmaster.pid is the process id. With a URI the postmaster itself is not
    // signalled, so it can still fork backends for new connections.
    const qint64 postmaster = pid_file.readLine().trimmed().toLongLong();
    if (postmaster <= 0 || (only_uri.isEmpty() && ::kill(static_cast<pid_t>(postmaster), signal) != 0)) {
        error_ = QStringLiteral("cannot signal the postmaster %1").arg(postmaster);
        return false;
    }
    // A backend's title is "postgres: USER DATABASE HOST(PORT) STATE".
    const QByteArray backend_of =
        "postgres: ondel " + only_uri.mid(only_uri.lastIndexOf(QLatin1Char('/')) + 1).toUtf8() + ' ';
    int signalled = 0;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool is_pid = false;
        const qint64 pid = entry.toLongLong(&is_pid);
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        // A process may end between the listing and this open; it is then skipped.
        if (!is_pid || !stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid ...": the name may hold spaces and parentheses, so count from the last ')'.
        const QByteArray line = stat.readAll();
        // For "812 (postgres) S 640 ..." the text after ") " splits into "S", "640", ..., so
        // fields[1] is the parent's id. Only direct children of the postmaster pass.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 2 || fields[1].toLongLong() != postmaster)
            continue;
        // For a URI ending in /ondel_2 the title must start with "postgres: ondel ondel_2 "; the
        // final space keeps ondel_21 from matching.
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (!only_uri.isEmpty() && !(cmdline.open(QIODevice::ReadOnly) &&
                                     cmdline.readAll().replace('\0', ' ').startsWith(backend_of)))
            continue;
        if (::kill(static_cast<pid_t>(pid), signal) == 0)
            ++signalled;
    }
    // Without a URI no count is needed, because the postmaster has already been signalled.
    if (!only_uri.isEmpty() && signalled == 0) {
        error_ = QStringLiteral("no backend has a connection open to %1").arg(only_uri);
        return false;
    }
    return true;
}

bool PgCluster::pause(const QString& only_uri) {
    return _signal(SIGSTOP, only_uri);
}

bool PgCluster::resume(const QString& only_uri) {
    return _signal(SIGCONT, only_uri);
}

QString PgCluster::_uri(const QString& db) const {
    return QStringLiteral("postgresql://ondel@127.0.0.1:%1/%2").arg(port_).arg(db);
}

bool PgCluster::exec(const QString& uri, const QString& sql) {
    // PQconnectdb() returns an object even when the connection fails; it holds the error message
    // and still needs PQfinish(). The result below is declared later and so is freed before the
    // connection.
    std::unique_ptr<PGconn, void (*)(PGconn*)> conn(PQconnectdb(uri.toUtf8().constData()), PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        error_ = QStringLiteral("cannot connect to %1: %2")
                     .arg(uri, QString::fromUtf8(PQerrorMessage(conn.get())));
        return false;
    }
    std::unique_ptr<PGresult, void (*)(PGresult*)> r(PQexec(conn.get(), sql.toUtf8().constData()), PQclear);
    const ExecStatusType status = PQresultStatus(r.get());
    // COMMAND_OK is for statements without rows, TUPLES_OK for queries. With several statements in
    // `sql`, PQexec() reports the last one run.
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        error_ = QStringLiteral("%1: %2").arg(sql, QString::fromUtf8(PQerrorMessage(conn.get())));
        return false;
    }
    return true;
}

QString PgCluster::create_database() {
    // The counter moves on even when creation fails, so names run ondel_1, ondel_2, ... without
    // repeats in this cluster.
    const QString name = QStringLiteral("ondel_%1").arg(++next_db_);
    if (!exec(_uri(QStringLiteral("postgres")), QStringLiteral("CREATE DATABASE %1").arg(name)))
        return {};
    return _uri(name);
}
