/*
 * Runs the service under test as a child process with its data, configuration and log in a
 * temporary directory of its own. start() assembles the arguments, launches the program and polls
 * its output until it announces its address, which becomes url_. The mail functions read the
 * outbox folder, and admin() runs the same program separately on the same data directory.
 * ONDEL_SERVER_EXE decides between a native run and one under wine, which changes the command
 * prefix, the form of paths and the way stop() ends the service.
 */
#include "server_process.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

ServerProcess::ServerProcess() : ServerProcess(Options()) {}

ServerProcess::ServerProcess(Options options) : options_(std::move(options)) {}

ServerProcess::~ServerProcess() {
    stop();
}

QString ServerProcess::executable() {
    // The service is a Linux program: the Windows tests run it from the Linux build (wine starts it as
    // it is), which ONDEL_LINUX_BUILD_DIR names there.
    QString build_dir = qEnvironmentVariable("ONDEL_LINUX_BUILD_DIR");
    if (build_dir.isEmpty())
        build_dir = qEnvironmentVariable("ONDEL_BUILD_DIR");
    return build_dir + QStringLiteral("/server/ondel-server");
}

bool ServerProcess::is_windows_build() {
    return !qEnvironmentVariableIsEmpty("ONDEL_SERVER_EXE");
}

// Under wine the launcher comes first and the exe is its argument; callers split off the first
// element as the program to start.
QStringList ServerProcess::command(const QStringList& args) {
    if (!is_windows_build())
        return QStringList{executable()} + args;
    return QStringList{qEnvironmentVariable("ONDEL_WINE_EXEC"), qEnvironmentVariable("ONDEL_SERVER_EXE")} +
           args;
}

QString ServerProcess::service_path(const QString& path) {
    // wine's drive Z: is the host's root.
    return is_windows_build() ? QStringLiteral("Z:") + path : path;
}

QString ServerProcess::_program() const {
    return options_.program.isEmpty() ? executable() : options_.program;
}

QStringList ServerProcess::_command(const QStringList& args) const {
    return options_.program.isEmpty() ? command(args) : QStringList{options_.program} + args;
}

QString ServerProcess::data_dir() const {
    return QDir(dir_.path()).filePath(QStringLiteral("data"));
}

bool ServerProcess::start(int timeout_ms) {
    if (!dir_.isValid()) {
        error_ = QStringLiteral("no temporary directory");
        return false;
    }
    // The port is passed as 0, so the real address has to be learned from the service's output
    // below.
    QStringList args{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--data-dir"),
                     service_path(HostProcess::host_path(data_dir()))};
    if (is_windows_build()) {
        args << QStringLiteral("--until-stdin-closes");
        // The model the packages put beside the exe is Debian's: the build's folder has none.
        args << QStringLiteral("--model-dir")
             << service_path(QStringLiteral("/usr/share/pocketsphinx/model/en-us"));
    }
    if (!options_.database.isEmpty())
        args << QStringLiteral("--database") << options_.database;
    if (!options_.verify_email)
        args << QStringLiteral("--no-verify");
    if (!options_.config_json.isEmpty()) {
        const QString config = QDir(dir_.path()).filePath(QStringLiteral("config.json"));
        // The file has to be complete before the service starts, so a short write counts as a
        // failure just like a failed open.
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(options_.config_json) != options_.config_json.size()) {
            error_ = QStringLiteral("cannot write %1").arg(config);
            return false;
        }
        args << QStringLiteral("--config") << service_path(HostProcess::host_path(config));
    }
    args << options_.extra_args;

    // The log goes to a file: a pipe nobody reads would fill up and stall the service.
    process_.set_standard_error_file(log_path());
    // Output of an earlier run must go, or its address line would match at once and give the old
    // port.
    stdout_.clear();
    url_.clear();
    QString why;
    QStringList started = _command(args);
    const QString program = started.takeFirst();
    if (!process_.start(program, started, timeout_ms, &why)) {
        error_ = QStringLiteral("%1 did not start: %2").arg(_program(), why);
        return false;
    }
    const QDeadlineTimer deadline(timeout_ms);
    // The closing newline matters: output can arrive in pieces, and without it an address cut off
    // at ":80" could be taken for the whole of ":8080". With no multiline option, ^ matches only
    // at the very start of the output.
    static const QRegularExpression listening(QStringLiteral("^listening on (http://\\S+)\\n"));
    while (!deadline.hasExpired()) {
        stdout_ += process_.take_output();
        const auto match = listening.match(QString::fromUtf8(stdout_));
        if (match.hasMatch()) {
            url_ = match.captured(1);
            return true;
        }
        if (!process_.is_running())
            break;
        // Waits of at most 200 ms let the loop notice an early exit; with 50 ms left to the
        // deadline it waits no longer than 50.
        process_.wait_for_output(static_cast<int>(qMin<qint64>(deadline.remainingTime(), 200)));
    }
    // stop() is called here only for a program that has already ended, to get its exit code; one
    // still running after the timeout is left to a later stop() or the destructor.
    const bool running = process_.is_running();
    error_ = QStringLiteral("the service did not report listening (%1). stderr:\n%2")
                 .arg(running ? QStringLiteral("still running")
                              : QStringLiteral("exit code %1").arg(process_.stop()))
                 .arg(QString::fromUtf8(log()));
    return false;
}

QStringList ServerProcess::outbox_files() const {
    const QDir outbox(QDir(data_dir()).filePath(QStringLiteral("outbox")));
    QStringList files;
    // The names start with the sending time, so name order is sending order.
    for (const QString& name : outbox.entryList({QStringLiteral("*.eml")}, QDir::Files, QDir::Name))
        files << outbox.filePath(name);
    return files;
}

QString ServerProcess::verification_link_for(const QString& email) const {
    static const QRegularExpression link(
        QStringLiteral("(http://\\S+/api/auth/verify\\?token=[A-Za-z0-9_-]+)"));
    QString found;
    for (const QString& path : outbox_files()) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QString mail = QString::fromUtf8(file.readAll());
        // The line breaks on both sides make the whole header line match, so a longer address
        // containing this one does not.
        if (!mail.contains(QStringLiteral("\nTo: %1\n").arg(email), Qt::CaseInsensitive))
            continue;
        const auto match = link.match(mail);
        // Later files overwrite earlier finds, so the newest mail's link is returned, or an empty
        // string if none matches.
        if (match.hasMatch())
            found = match.captured(1);
    }
    return found;
}

// The config file named here is the one start() writes, so with a configuration start() has to
// come first.
QString ServerProcess::admin(const QStringList& args, int* exit_code, const QByteArray& input) const {
    QStringList all{QStringLiteral("admin"), QStringLiteral("--data-dir"),
                    service_path(HostProcess::host_path(data_dir()))};
    if (!options_.database.isEmpty())
        all << QStringLiteral("--database") << options_.database;
    if (!options_.config_json.isEmpty()) // the plan limits come from there
        all << QStringLiteral("--config")
            << service_path(
                   HostProcess::host_path(QDir(dir_.path()).filePath(QStringLiteral("config.json"))));
    QStringList started = _command(all + args);
    const QString program = started.takeFirst();
    const HostProcess::Result result = HostProcess::run(program, started, input, 60000);
    if (exit_code)
        *exit_code = result.exit_code;
    return QString::fromUtf8(result.output);
}

bool ServerProcess::add_user(const QString& email, const QString& name, const QString& password,
                             const QString& plan) {
    // The password goes through standard input, ended by a newline, and so stays off the command
    // line.
    int code = -1;
    const QString out = admin({QStringLiteral("add-user"), email, name, plan}, &code,
                              password.toUtf8() + QByteArrayLiteral("\n"));
    if (code != 0)
        error_ = out;
    return code == 0;
}

QString ServerProcess::log_path() const {
    return QDir(dir_.path()).filePath(QStringLiteral("server.log"));
}

QByteArray ServerProcess::log() const {
    QFile file(log_path());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

int ServerProcess::stop() {
    if (is_windows_build() && options_.program.isEmpty() && process_.is_running()) {
        // A signal to wine would end the exe at once: the end of its input stops it cleanly.
        process_.close_input();
        // The exe gets 10 s to finish by itself; after that process_.stop() ends it. If it has
        // ended already, that call just returns its exit code.
        const QDeadlineTimer deadline(10000);
        while (process_.is_running() && !deadline.hasExpired())
            process_.wait_for_output(100);
    }
    return process_.stop();
}
