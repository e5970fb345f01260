#pragma once

// A private PostgreSQL cluster for the server tests: initdb in a temporary directory, the server on a free
// loopback port with its socket in that directory, trust authentication on loopback only, stopped when the
// object goes away. PostgreSQL refuses to run as root, so under root the cluster belongs to `nobody`.
//
//     PgCluster pg;
//     QVERIFY2(pg.start(), qPrintable(pg.error()));
//     const QString uri = pg.create_database();   // a fresh, empty database per service under test

#include <QString>
#include <QTemporaryDir>

class PgCluster {
public:
    PgCluster() = default;
    ~PgCluster();
    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;

    // False with the reason in error(), e.g. when the PostgreSQL server programs are not installed.
    bool start();
    void stop();
    // Stops and starts the server again on the same port, which breaks every open connection.
    bool restart();
    // Stops (SIGSTOP) or continues (SIGCONT) the server and all its backends: a database that hangs without
    // closing anything, its kernel still accepting connections and acknowledging what is sent. With a
    // database's URI, only the backends of the connections open to that database: new connections work.
    bool pause(const QString& only_uri = QString());
    bool resume(const QString& only_uri = QString());
    QString error() const { return error_; }

    // Creates a new empty database and returns its postgresql:// URI ("" with error() on failure).
    QString create_database();
    // Runs one SQL text (test-made, no input) on the database of `uri`; false with error() on failure.
    bool exec(const QString& uri, const QString& sql);
    int port() const { return port_; }

private:
    bool _run(const QStringList& command, QString* output = nullptr);
    QString _uri(const QString& db) const;
    bool _signal(int signal, const QString& only_uri);

    QTemporaryDir dir_{QStringLiteral("/tmp/ondel-pg-XXXXXX")};
    QString bin_;
    int port_ = 0;
    bool running_ = false;
    int next_db_ = 0;
    QString server_options_;
    QString error_;
};

// True when this test run is meant for PostgreSQL (ctest sets ONDEL_TEST_DATABASE=postgresql).
bool testing_postgresql();
