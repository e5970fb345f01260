#include "fake_mic.h"

#include "host_process.h"

namespace {

// The PulseAudio tools are Linux programs; wine starts them as they are.
const QString PACTL = QStringLiteral("/usr/bin/pactl");
const QString PAPLAY = QStringLiteral("/usr/bin/paplay");
const QString WINE = QStringLiteral("/usr/lib/wine/wine64");

[[noreturn]] void linux_only(const char* what) {
    qFatal("FakeMic::%s exists only on Linux (see FakeMic::feeds_exact_samples())", what);
}

} // namespace

FakeMic::FakeMic() = default;

FakeMic::~FakeMic() {
    stop_playing();
}

bool FakeMic::feeds_exact_samples() {
    return false;
}

void FakeMic::feed_file(const QByteArray&) {
    linux_only("feed_file");
}

void FakeMic::feed_pipe() {
    linux_only("feed_pipe");
}

bool FakeMic::write_pipe(const QByteArray&) {
    linux_only("write_pipe");
}

void FakeMic::close_pipe() {}

QString FakeMic::pipe_path() const {
    linux_only("pipe_path");
}

bool FakeMic::feed_pulse(QString* error) {
    const QString server = qEnvironmentVariable("PULSE_SERVER");
    const auto fail = [&](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    if (server.isEmpty())
        return fail(QStringLiteral("PULSE_SERVER is not set: wine finds the server only through the "
                                   "environment it started with (scripts/test-windows starts one)"));
    const HostProcess::Result info =
        HostProcess::run(PACTL, {QStringLiteral("--server=") + server, QStringLiteral("info")}, {}, 30000);
    if (info.exit_code != 0)
        return fail(QStringLiteral("the PulseAudio server %1 does not answer (pactl: exit code %2, %3)")
                        .arg(server)
                        .arg(info.exit_code)
                        .arg(QString::fromLocal8Bit(info.output)));
    pulse_server_ = server;
    device_removed_ = false;
    return true;
}

bool FakeMic::play(const QByteArray& wav) {
    if (pulse_server_.isEmpty())
        return false;
    // paplay is a Linux program, which cannot open a Windows path: the file goes through its input.
    const int timeout_ms = (wav.size() / 32000 + 60) * 1000;
    return HostProcess::run(PAPLAY, {QStringLiteral("--server=") + pulse_server_}, wav, timeout_ms)
               .exit_code == 0;
}

void FakeMic::remove_device() {
    device_removed_ = true;
}

QProcessEnvironment FakeMic::environment() const {
    return QProcessEnvironment::systemEnvironment();
}

FakeMic::ChildResult FakeMic::run_child(const QString& program, const QStringList& variables) const {
    if (device_removed_) {
        // A Windows child gets the Linux environment of its parent, whatever its Windows one says: only a
        // new wine process, started from Linux with a server address where nothing listens, has no device.
        const HostProcess::Result run = HostProcess::run(
            QStringLiteral("/usr/bin/env"),
            variables + QStringList{QStringLiteral("PULSE_SERVER=unix:/nonexistent/ondel-no-server"), WINE,
                                    HostProcess::host_path(program)});
        ChildResult result;
        result.exit_code = run.exit_code;
        result.output = run.output;
        return result;
    }
    return _run_with_device(program, variables);
}

bool FakeMic::process_has_open(const QString&) {
    linux_only("process_has_open");
}

QString FakeMic::_write_config(const QByteArray&) {
    linux_only("_write_config");
}

void FakeMic::_stop_pulse() {}

void FakeMic::_set_env(const char*, const QByteArray&) {}
