/*
 * Runs programs for the tests as ordinary child processes. An object holds one child: start it,
 * read it with wait_for_output and take_output, and stop it, which the destructor also does. run()
 * stands apart, with a process of its own for a single call.
 */
#include "host_process.h"

#include "child_process.h"

struct HostProcess::Native {
    ChildProcess process;
};

HostProcess::HostProcess() : native_(std::make_unique<Native>()) {}

HostProcess::~HostProcess() {
    stop();
}

// Has to be called before start(): QProcess applies the redirection when it launches the child.
void HostProcess::set_standard_error_file(const QString& path) {
    native_->process.setStandardErrorFile(path);
}

bool HostProcess::start(const QString& program, const QStringList& args, int timeout_ms, QString* error) {
    native_->process.start(program, args);
    if (native_->process.waitForStarted(timeout_ms))
        return true;
    if (error)
        *error = native_->process.errorString();
    return false;
}

QByteArray HostProcess::take_output() {
    return native_->process.readAllStandardOutput();
}

void HostProcess::wait_for_output(int timeout_ms) {
    native_->process.waitForReadyRead(timeout_ms);
}

bool HostProcess::is_running() {
    return native_->process.state() != QProcess::NotRunning;
}

qint64 HostProcess::pid() const {
    return native_->process.processId();
}

void HostProcess::close_input() {
    native_->process.closeWriteChannel();
}

// Asks first and kills after 10 seconds. A child that handles the request and exits with 0 gives
// 0; one that dies from a signal gives -1.
int HostProcess::stop() {
    QProcess& process = native_->process;
    if (process.state() != QProcess::NotRunning) {
        process.terminate();
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(10000);
        }
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

QString HostProcess::host_path(const QString& path) {
    return path;
}

HostProcess::Result HostProcess::run(const QString& program, const QStringList& args, const QByteArray& input,
                                     int timeout_ms) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    // QProcess buffers the input and closes the channel once it is written, so a child that reads
    // to the end of its input can finish.
    process.write(input);
    process.closeWriteChannel();
    Result result;
    const bool finished = process.waitForFinished(timeout_ms);
    if (!finished) {
        process.kill();
        process.waitForFinished();
    }
    result.finished = finished && process.exitStatus() == QProcess::NormalExit;
    result.exit_code = result.finished ? process.exitCode() : -1;
    result.output = process.readAll();
    return result;
}
