#pragma once

#include "worker_host.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <memory>
#include <optional>

class QProcess;

// The speech service of this machine that the program starts itself when its service address names
// this machine and nothing answers there.
namespace local_service {

// A service address on this machine, as the service's --host and --port take it.
struct Address {
    QString host; // IPv6 without brackets
    int port = 0;
};

// The address that `server_url` names when it is this machine (127.0.0.1, ::1, localhost) over plain
// http at the root; nothing otherwise: another machine, https, or a path (a proxy in front).
std::optional<Address> local_address(const QString& server_url);

// The file name of the bundled service program.
QString program_name();

// The bundled service program: beside the program in `program_dir`, else (not on Windows) on PATH,
// where the Linux package installs it. "" when there is none.
QString find_program(const QString& program_dir);

// The newest ggml-*.bin in `models_dir`, "" when there is none.
QString newest_whisper_model(const QString& models_dir);

// The service's command line: serving `address` from `data_dir` for this user alone, until its standard
// input closes (so it ends with the program, even when the program crashes), with config_path()'s file.
QStringList arguments(const Address& address, const QString& data_dir, const QString& whisper_model);

// The service's configuration file in `data_dir`, and what the program writes there before each start:
// the only account of the user's own service may use every engine of it, whatever its plan.
QString config_path(const QString& data_dir);
QByteArray config_content();

// Asks the service at `server_url` for its status: true when it answers that its whisper engine is not
// available (no model). Blocks; for worker threads.
bool lacks_whisper(const QString& server_url);

// Texts shared with the tests.
extern const char* const PROGRAM_NOT_FOUND; // "%1": the program's file name
extern const char* const PROGRAM_NOT_RUN;   // "%1": the program's path
extern const char* const NO_DATA_DIR;       // "%1": the folder
extern const char* const NOT_STARTED;       // "%1": the reason
extern const char* const NOT_READY;         // "%1": seconds, "%2": the reason
extern const char* const PORT_HELD;         // "%1": the port
extern const char* const ENDED;             // "%1": the reason
extern const char* const EXIT_CODE;         // "%1": the code; the reason when the log says nothing

} // namespace local_service

// Makes sure a speech service answers at the program's address when that address is this machine:
// a service that answers there already (the user's own, the system's unit, scripts/run's) is used as
// it is; when nothing listens, the bundled service is started, with its log in its data folder. The
// service started here ends with this object. Everything runs on the event loop, never blocking it.
class LocalService : public QObject {
    Q_OBJECT

public:
    struct Setup {
        QString program;              // the service program; "" when none was found
        QString data_dir;             // its --data-dir, where its log (server.log) goes as well
        int ready_timeout_ms = 60000; // from its start to its "listening on" line (models load first)
    };

    explicit LocalService(Setup setup, QObject* parent = nullptr);
    ~LocalService() override; // stops the service it started
    LocalService(const LocalService&) = delete;
    LocalService& operator=(const LocalService&) = delete;

    // Called at start-up and at each use. The first call for an address looks what serves it and starts
    // the service when nothing does; later calls start it again only when the service started here has
    // ended by itself since (once per end: a service that fails to start again stays off). `settled`
    // follows every call once the address is served or known not to be, `failed` comes before it with
    // the user's text when the service could not be started or ended.
    void ensure(const QString& server_url);
    // True from ensure() until `settled`.
    bool is_settling() const;

    // The service started here is running and ready.
    bool is_running() const;
    // Its process id; -1 when none runs.
    qint64 pid() const;
    // Where it looks for whisper models (ggml-*.bin): the newest one there is the one it loads.
    QString models_dir() const;

    // Ends the service started here: its input closes and it has a few seconds to end by itself, else it
    // is killed. Returns true when it ended by itself (or none ran).
    bool stop();

    // Starts the service started here anew, so that it takes the newest model of its data folder.
    // False, doing nothing, when no service started here runs; `settled` follows otherwise.
    bool restart();

signals:
    void settled();
    void failed(const QString& text);

private:
    enum class State { Unchecked, Probing, Starting, Running, Ended, Done };

    void _probe(const local_service::Address& address);
    void _check_status();
    void _start(const local_service::Address& address);
    void _on_output();
    void _on_finished(int exit_code);
    void _on_start_error();
    void _on_ready_timeout();
    void _fail(const QString& text);
    void _settle(State state);
    QString _reason(int exit_code) const;
    QString _log_path() const;
    void _end_process(int gentle_ms);

    Setup setup_;
    State state_ = State::Unchecked;
    QString url_;
    int port_ = 0;
    std::unique_ptr<QProcess> process_;
    QByteArray output_;
    // Where this start's part of the log begins.
    qint64 log_start_ = 0;
    QTimer ready_timer_;
    // Last member: late answers of the status check are dropped once it is gone.
    std::unique_ptr<WorkerHost> workers_;
};
