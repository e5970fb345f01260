#pragma once

#include "host_process.h"

#include <QByteArray>

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// Runs the built speech service (`ondel-server` under $ONDEL_BUILD_DIR/server, or the Linux build's
// $ONDEL_LINUX_BUILD_DIR/server in the Windows tests) for a test, with its own
// temporary data directory, on a free loopback port. The process is stopped when the object goes away.
// With $ONDEL_SERVER_EXE set, the Linux tests run the Windows build of the service instead, that
// ondel-server.exe under wine ($ONDEL_WINE_EXEC, scripts/wine-exec).
//
//     ServerProcess server;               // e-mail verification on, as the service's default
//     QVERIFY2(server.start(), qPrintable(server.error()));
//     ... server.url() ... server.verification_link_for("kim@example.com") ...
class ServerProcess {
public:
    struct Options {
        bool verify_email = true; // false passes --no-verify
        QByteArray config_json;   // when set, written to a file and passed with --config
        QStringList extra_args;   // further options, e.g. {"--max-upload-mb", "1"}
        QString database;         // when set, passed with --database (to the admin command too)
        QString program;          // another build of the service to run; executable() when empty
    };

    ServerProcess();
    explicit ServerProcess(Options options);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts (or, after stop(), restarts with the same data) the service and waits (up to `timeout_ms`) for
    // its "listening on" line. On failure returns false and error() tells why, with what the service wrote to
    // stderr.
    bool start(int timeout_ms = 60000);
    QString error() const { return error_; }

    QString url() const { return url_; } // "http://127.0.0.1:PORT", no trailing slash
    QString data_dir() const;
    // The mails the service has written, oldest first (absolute paths).
    QStringList outbox_files() const;
    // The verification link of the newest mail to `email`, or "" when none was sent.
    QString verification_link_for(const QString& email) const;

    // Runs `ondel-server admin --data-dir <data dir> [--config <config>] <args...>` and returns its standard
    // output and error together. `input` goes to its standard input (add-user reads the password there).
    QString admin(const QStringList& args, int* exit_code = nullptr,
                  const QByteArray& input = QByteArray()) const;
    // Creates a verified account directly (admin add-user); returns false with the reason in error().
    bool add_user(const QString& email, const QString& name, const QString& password,
                  const QString& plan = QStringLiteral("FREE"));

    // Everything the service has written to stderr so far (its request log).
    QByteArray log() const;
    QString log_path() const;
    bool is_running() { return process_.is_running(); }
    // Its process id (see HostProcess::pid).
    qint64 pid() const { return process_.pid(); }
    // SIGTERM, then SIGKILL if it has not ended within 10 s. Returns the exit code (-1 when killed). The
    // Windows build is stopped the way the program stops it: its standard input is closed
    // (--until-stdin-closes); it is killed only when it has not ended within 10 s.
    int stop();

    static QString executable();
    // The Windows build runs under wine ($ONDEL_SERVER_EXE).
    static bool is_windows_build();
    // The program to start and its arguments for the service with `args` (under wine: wine-exec, the
    // exe, then `args`).
    static QStringList command(const QStringList& args);
    // The name under which the service finds the test's file at `path` (under wine: on drive Z:).
    static QString service_path(const QString& path);

private:
    QString _program() const;
    QStringList _command(const QStringList& args) const;

    Options options_;
    QTemporaryDir dir_;
    HostProcess process_;
    QString url_;
    QString error_;
    QByteArray stdout_;
};
