/*
 * Gives the code under test a microphone that the test controls: a file of samples, a named pipe,
 * or the monitor of a private PulseAudio server. Feeding any of them ends in _write_config, which
 * writes a fresh ALSA configuration and points ALSA_CONFIG_PATH of this process at it, so the
 * latest feed decides the default device. A pipe takes its sound from write_pipe and the server
 * from play, each after its own feed call. environment() hands the same device to child processes.
 * The destructor ends the pipe and the server and puts the changed variables back.
 */
#include "fake_mic.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The ALSA file plugin reads its infile as raw samples of the client's format; a named sink keeps
// anything played back out of the way. Standalone on purpose: including the system configuration
// brings back dozens of error lines on a machine without a card.
QByteArray file_device_config(const QString& infile) {
    // The default device has two halves: capture comes from fakemic, which reads the infile, and
    // playback goes to the null sink. The file plugin also needs a slave and an output file, hence
    // "null" and /dev/null.
    return QByteArrayLiteral("pcm.null { type null }\n"
                             "pcm.fakemic {\n"
                             "    type file\n"
                             "    slave.pcm \"null\"\n"
                             "    file \"/dev/null\"\n"
                             "    infile \"") +
           QFile::encodeName(infile) +
           QByteArrayLiteral("\"\n"
                             "    format \"raw\"\n"
                             "}\n"
                             "pcm.!default {\n"
                             "    type asym\n"
                             "    playback.pcm \"null\"\n"
                             "    capture.pcm \"fakemic\"\n"
                             "}\n");
}

// True only for a normal exit with code 0. The limit applies to the start and to the run
// separately, so a call can block for about twice timeout_ms, and 5 seconds more after a kill. The
// merged output is not passed on, which keeps the repeated pactl attempts out of the test's log.
bool run_quietly(const QString& program, const QStringList& args, int timeout_ms) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    if (!process.waitForStarted(timeout_ms))
        return false;
    if (!process.waitForFinished(timeout_ms)) {
        process.kill();
        process.waitForFinished(5000);
        return false;
    }
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace

FakeMic::FakeMic() = default;

bool FakeMic::feeds_exact_samples() {
    return true;
}

FakeMic::~FakeMic() {
    stop_playing();
    close_pipe();
    _stop_pulse();
    // A variable that was unset before is removed again, not set to an empty value, because
    // programs can tell the two apart.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->was_set)
            qputenv(it->name.constData(), it->value);
        else
            qunsetenv(it->name.constData());
    }
}

void FakeMic::feed_file(const QByteArray& samples) {
    // The number is the one _write_config is about to take, so the first feed pairs mic-1.raw with
    // alsa-1.conf. A new name each time leaves the samples of an earlier feed as they were for a
    // reader that still has them open.
    const QString infile = dir_.filePath(QStringLiteral("mic-%1.raw").arg(configs_ + 1));
    QFile file(infile);
    if (!file.open(QIODevice::WriteOnly) || file.write(samples) != samples.size())
        qFatal("FakeMic: cannot write %s", qPrintable(infile));
    // Closing flushes QFile's buffer, so the samples are complete before a configuration names the
    // file.
    file.close();
    infile_ = infile;
    _write_config(file_device_config(infile));
}

void FakeMic::feed_pipe() {
    close_pipe();
    // The name is the same at every call and mkfifo fails on an existing one, so the old pipe is
    // unlinked first.
    const QByteArray path = QFile::encodeName(pipe_path());
    ::unlink(path.constData());
    if (::mkfifo(path.constData(), 0600) != 0)
        qFatal("FakeMic: mkfifo failed: %s", strerror(errno));
    // Opened for reading and writing, so that opening never waits for a reader, and with room for a
    // few seconds of audio, so that a test can write ahead of the recorder.
    pipe_fd_ = ::open(path.constData(), O_RDWR | O_CLOEXEC);
    if (pipe_fd_ < 0)
        qFatal("FakeMic: cannot open the pipe: %s", strerror(errno));
    ::fcntl(pipe_fd_, F_SETPIPE_SZ, 1 << 20);
    infile_ = pipe_path();
    _write_config(file_device_config(pipe_path()));
}

// Blocks while the pipe is full, until a recorder has read some of it. With no recorder there is
// no broken pipe either, since pipe_fd_ is itself open for reading.
bool FakeMic::write_pipe(const QByteArray& samples) {
    const char* data = samples.constData();
    qsizetype left = samples.size();
    while (left > 0) {
        const ssize_t n = ::write(pipe_fd_, data, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // A write may take only part of the samples; the loop goes on with the rest.
        data += n;
        left -= n;
    }
    return true;
}

// May be called with no pipe open, as feed_pipe and the destructor do: -1 marks that state. The
// pipe's name stays in the directory until the next feed_pipe.
void FakeMic::close_pipe() {
    if (pipe_fd_ >= 0)
        ::close(pipe_fd_);
    pipe_fd_ = -1;
}

QString FakeMic::pipe_path() const {
    return dir_.filePath(QStringLiteral("mic.pipe"));
}

// The first call starts the server; later ones find pulse_ set and only make it the default device
// again. After a failure pulse_ is empty, so the next call starts from the beginning.
bool FakeMic::feed_pulse(QString* error) {
    auto fail = [&](const QString& why) {
        if (error)
            *error = why;
        _stop_pulse();
        return false;
    };
    if (!pulse_) {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("pulseaudio"));
        if (program.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("pactl")).isEmpty())
            return fail(QStringLiteral("pulseaudio/pactl not installed"));
        const QString base = dir_.filePath(QStringLiteral("pulse"));
        QDir().mkpath(base + QStringLiteral("/run"));
        QDir().mkpath(base + QStringLiteral("/home"));
        ::chmod(QFile::encodeName(base + QStringLiteral("/run")).constData(), 0700);
        pulse_server_ = QStringLiteral("unix:") + base + QStringLiteral("/native");

        const QString script = base + QStringLiteral("/mic.pa");
        QFile file(script);
        if (!file.open(QIODevice::WriteOnly))
            return fail(file.errorString());
        // What is played into the null sink comes out of its monitor, which is the default source,
        // so play() is heard as speech into a microphone. The socket path must match
        // pulse_server_.
        file.write(
            "load-module module-native-protocol-unix auth-anonymous=1 socket=" + QFile::encodeName(base) +
            "/native\n"
            "load-module module-null-sink sink_name=fakesink rate=16000 "
            "channels=1 format=s16le\n"
            "set-default-sink fakesink\n"
            "set-default-source fakesink.monitor\n");
        file.close();

        pulse_ = std::make_unique<ChildProcess>();
        // A runtime directory and home of its own keep the server away from the user's PulseAudio
        // and its settings.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), base + QStringLiteral("/run"));
        env.insert(QStringLiteral("HOME"), base + QStringLiteral("/home"));
        pulse_->setProcessEnvironment(env);
        pulse_->setProcessChannelMode(QProcess::MergedChannels);
        pulse_->setStandardOutputFile(base + QStringLiteral("/pa.out"));
        // The server stays in the foreground, so that pulse_ is the server itself and _stop_pulse
        // can end it, and it does not exit while it has no clients.
        pulse_->start(program,
                      {QStringLiteral("-n"), QStringLiteral("-F"), script, QStringLiteral("--daemonize=no"),
                       QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--use-pid-file=no"),
                       QStringLiteral("--log-target=file:") + base + QStringLiteral("/pa.log")});
        if (!pulse_->waitForStarted(10000))
            return fail(QStringLiteral("pulseaudio did not start: ") + pulse_->errorString());

        // A started process does not accept clients yet, so pactl is tried until it gets an
        // answer. The 30 seconds are checked between tries only.
        QElapsedTimer waited;
        waited.start();
        while (!run_quietly(QStringLiteral("pactl"),
                            {QStringLiteral("--server=") + pulse_server_, QStringLiteral("info")}, 10000)) {
            if (pulse_->state() != QProcess::Running)
                return fail(QStringLiteral("pulseaudio exited; see ") + base + QStringLiteral("/pa.log"));
            if (waited.elapsed() > 30000)
                return fail(QStringLiteral("pulseaudio does not accept clients"));
            QThread::msleep(50);
        }
    }
    infile_.clear();
    _write_config(QByteArrayLiteral("pcm.!default {\n    type pulse\n    server \"") +
                  QFile::encodeName(pulse_server_) +
                  QByteArrayLiteral("\"\n}\n"
                                    "ctl.!default {\n    type pulse\n    server \"") +
                  QFile::encodeName(pulse_server_) + QByteArrayLiteral("\"\n}\n"));
    // For clients that connect to PulseAudio directly and do not read the ALSA configuration.
    _set_env("PULSE_SERVER", QFile::encodeName(pulse_server_));
    return true;
}

bool FakeMic::play(const QByteArray& wav) {
    if (!pulse_)
        return false;
    const QString path = dir_.filePath(QStringLiteral("play.wav"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(wav) != wav.size())
        return false;
    file.close();
    // The sink's format, 16000 mono samples of 2 bytes, makes 32000 bytes a second. A WAV of
    // 320044 bytes counts as 10 seconds and gets a limit of 70000 ms.
    const int seconds = wav.size() / 32000;
    return run_quietly(QStringLiteral("paplay"), {QStringLiteral("--server=") + pulse_server_, path},
                       (seconds + 60) * 1000);
}

void FakeMic::remove_device() {
    // A file device whose infile is missing shows no input channels: PortAudio then has no default
    // input device, as on a machine without a microphone.
    infile_ = dir_.filePath(QStringLiteral("no-such-mic.raw"));
    _write_config(file_device_config(infile_));
}

QProcessEnvironment FakeMic::environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ALSA_CONFIG_PATH"), config_path_);
    // The server keeps running after a later feed_file or feed_pipe, and children still get its
    // variables then. XDG_RUNTIME_DIR is changed for children only, not in this process.
    if (pulse_) {
        env.insert(QStringLiteral("PULSE_SERVER"), pulse_server_);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir_.filePath(QStringLiteral("pulse/run")));
    }
    return env;
}

FakeMic::ChildResult FakeMic::run_child(const QString& program, const QStringList& variables) const {
    return _run_with_device(program, variables);
}

bool FakeMic::process_has_open(const QString& path) {
    const QString target = QFileInfo(path).canonicalFilePath();
    const QDir fds(QStringLiteral("/proc/self/fd"));
    // Without QDir::System the list would leave out named pipes. While feed_pipe's descriptor is
    // open, this process itself has pipe_path() open.
    for (const QString& fd : fds.entryList(QDir::Files | QDir::System)) {
        if (QFileInfo(fds.filePath(fd)).symLinkTarget() == target)
            return true;
    }
    return false;
}

QString FakeMic::_write_config(const QByteArray& body) {
    // A new file each time: ALSA reloads its configuration only when the file list or a file's time
    // stamp changes, and PortAudio rereads it at every initialisation.
    config_path_ = dir_.filePath(QStringLiteral("alsa-%1.conf").arg(++configs_));
    QFile file(config_path_);
    if (!file.open(QIODevice::WriteOnly) || file.write(body) != body.size())
        qFatal("FakeMic: cannot write %s", qPrintable(config_path_));
    file.close();
    // Set last, so that the variable names a configuration only once it is fully written.
    _set_env("ALSA_CONFIG_PATH", QFile::encodeName(config_path_));
    return config_path_;
}

void FakeMic::_stop_pulse() {
    if (!pulse_)
        return;
    pulse_->terminate();
    if (!pulse_->waitForFinished(10000)) {
        pulse_->kill();
        pulse_->waitForFinished(5000);
    }
    // An empty pulse_ tells feed_pulse to start a new server and play() to refuse.
    pulse_.reset();
}

void FakeMic::_set_env(const char* name, const QByteArray& value) {
    bool known = false;
    for (const SavedVar& saved : saved_)
        known = known || saved.name == name;
    // Only the value from before the first change is kept; a later call would save one that was
    // set here.
    if (!known)
        saved_.push_back({name, qgetenv(name), qEnvironmentVariableIsSet(name)});
    qputenv(name, value);
}
