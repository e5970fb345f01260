#include "host_process.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <windows.h>

namespace {

// The shell's last line: the program's exit status ($?, 128 + the signal number when a signal ended it).
const QByteArray EXIT_MARK = "ondel-host-exit ";

// What a Windows program and a Linux program it started under wine can share: files. wine cannot hand a
// Windows pipe to a Linux program and gives no process handle for it (no wait, no exit code, no kill).
// So the shell gets files as its standard input and output, reports the program's end with a last line
// of output, and takes a line on its input as the request to stop. (The Linux program gets the Linux
// environment the wine session started with, PATH included, not the Windows one.)

// "$@" runs in the background, its standard error written to $2, while the shell watches for a line on
// its input, the end of the program, and the end of the wine server (its Linux process id is $1): then
// SIGTERM, and SIGKILL after 10 s. (wine hands over standard input and output, not standard error.)
const QString SUPERVISE =
    QStringLiteral("owner=$1; errors=$2; shift 2; \"$@\" </dev/null 2>\"$errors\" & child=$!; "
                   "while kill -0 $child 2>/dev/null && kill -0 $owner 2>/dev/null; do "
                   "if read -r request; then break; fi; sleep 0.05; done; "
                   "kill -TERM $child 2>/dev/null; i=0; "
                   "while kill -0 $child 2>/dev/null && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; "
                   "kill -KILL $child 2>/dev/null; wait $child; echo \"") +
    QString::fromLatin1(EXIT_MARK) + QStringLiteral("$?\"");

// Runs "$@" to its end, with a time limit of its own: the test cannot end it.
QString run_to_end(int timeout_ms) {
    return QStringLiteral("exec 2>&1; timeout -k 5 %1 \"$@\"; echo \"").arg(qMax(1, timeout_ms / 1000)) +
           QString::fromLatin1(EXIT_MARK) + QStringLiteral("$?\"");
}

// The Linux process id of the wine server of this prefix (it opens files for its processes, so
// /proc/self is its own): wine ends it soon after the last Windows process of the prefix, and
// scripts/test-windows at the end of the run. The shell ends the program when the wine server is gone,
// so a test that crashes leaves no service behind.
QString wine_server_pid() {
    QFile stat(QStringLiteral("Z:/proc/self/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return QStringLiteral("0");
    const QByteArray pid = stat.readLine().split(' ').value(0);
    return pid.toInt() > 0 ? QString::fromLatin1(pid) : QStringLiteral("0");
}

// Starts the shell with files for its standard streams. QProcess would wait on the process handle wine
// never gives, so it is told at once that the process is done with: the files carry the rest.
class Shell : public QProcess {
public:
    bool launch(const QString& script, const QStringList& args, const QString& input, const QString& output,
                int timeout_ms) {
        // Every stream a file: a Linux program cannot be handed anything else. wine hands them over only
        // to a process started without CREATE_NO_WINDOW, which QProcess sets when it has no console.
        setCreateProcessArgumentsModifier(
            [](CreateProcessArguments* arguments) { arguments->flags &= ~DWORD(CREATE_NO_WINDOW); });
        setStandardInputFile(input);
        setStandardOutputFile(output);
        start(QStringLiteral("/bin/sh"),
              QStringList{QStringLiteral("-c"), script, QStringLiteral("sh")} + args);
        const bool started = waitForStarted(timeout_ms);
        if (state() != NotRunning)
            setProcessState(NotRunning);
        return started;
    }
};

bool write_file(const QString& path, const QByteArray& bytes,
                QIODevice::OpenMode mode = QIODevice::WriteOnly) {
    QFile file(path);
    return file.open(mode) && file.write(bytes) == bytes.size();
}

// Reads what `path` gained since `offset`.
QByteArray read_from(const QString& path, qint64& offset) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(offset))
        return QByteArray();
    const QByteArray bytes = file.readAll();
    offset += bytes.size();
    return bytes;
}

// Removes the exit line from `output` once it is complete: the program's exit status, or -1 until then.
int take_exit_mark(QByteArray& output) {
    const int at = output.lastIndexOf(EXIT_MARK);
    if (at < 0 || !output.endsWith('\n'))
        return -1;
    bool ok = false;
    const int status = output.mid(at + EXIT_MARK.size()).trimmed().toInt(&ok);
    if (!ok)
        return -1;
    output.truncate(at);
    return status;
}

} // namespace

struct HostProcess::Native {
    std::unique_ptr<QTemporaryDir> dir;
    QString error_file;
    qint64 offset = 0;
    QByteArray pending;
    bool ended = true;
    int status = 0;

    QString input() const { return dir->filePath(QStringLiteral("input")); }
    QString output() const { return dir->filePath(QStringLiteral("output")); }

    void drain() {
        if (ended)
            return;
        pending += read_from(output(), offset);
        const int mark = take_exit_mark(pending);
        if (mark >= 0) {
            ended = true;
            status = mark;
        }
    }
};

HostProcess::HostProcess() : native_(std::make_unique<Native>()) {}

HostProcess::~HostProcess() {
    stop();
}

void HostProcess::set_standard_error_file(const QString& path) {
    native_->error_file = path;
}

bool HostProcess::start(const QString& program, const QStringList& args, int timeout_ms, QString* error) {
    Native& n = *native_;
    n.dir = std::make_unique<QTemporaryDir>();
    n.offset = 0;
    n.pending.clear();
    n.status = 0;
    if (!n.dir->isValid() || !write_file(n.input(), {})) {
        if (error)
            *error = QStringLiteral("no temporary directory");
        return false;
    }
    Shell shell;
    const QString errors = n.error_file.isEmpty() ? QStringLiteral("/dev/null") : host_path(n.error_file);
    n.ended = !shell.launch(SUPERVISE, QStringList{wine_server_pid(), errors, program} + args, n.input(),
                            n.output(), timeout_ms);
    if (n.ended && error)
        *error = shell.errorString();
    return !n.ended;
}

QByteArray HostProcess::take_output() {
    native_->drain();
    QByteArray out;
    out.swap(native_->pending);
    return out;
}

void HostProcess::wait_for_output(int timeout_ms) {
    Native& n = *native_;
    const QDeadlineTimer deadline(timeout_ms);
    while (!n.ended && QFileInfo(n.output()).size() == n.offset && !deadline.hasExpired())
        QThread::msleep(10);
}

bool HostProcess::is_running() {
    native_->drain();
    return !native_->ended;
}

qint64 HostProcess::pid() const {
    return -1;
}

void HostProcess::close_input() {}

int HostProcess::stop() {
    Native& n = *native_;
    if (!n.ended) {
        write_file(n.input(), "stop\n", QIODevice::Append);
        const QDeadlineTimer deadline(25000);
        while (!n.ended && !deadline.hasExpired()) {
            QThread::msleep(20);
            n.drain();
        }
        if (!n.ended) { // the shell itself is stuck: nothing more can be done from here
            n.ended = true;
            n.status = -1;
        }
    }
    return n.status >= 0 && n.status < 128 ? n.status : -1;
}

QString HostProcess::host_path(const QString& path) {
    // wine's own export for this; a Windows program not under wine has no host to hand paths to.
    using UnixFileName = char*(CDECL*)(const WCHAR*);
    const auto unix_file_name = reinterpret_cast<UnixFileName>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!unix_file_name)
        qFatal("HostProcess::host_path: not running under wine");
    const QString native = QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
    char* name = unix_file_name(reinterpret_cast<const WCHAR*>(native.utf16()));
    if (!name)
        return QString();
    const QString result = QFile::decodeName(name);
    HeapFree(GetProcessHeap(), 0, name);
    return result;
}

HostProcess::Result HostProcess::run(const QString& program, const QStringList& args, const QByteArray& input,
                                     int timeout_ms) {
    Result result;
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("input"));
    const QString out = dir.filePath(QStringLiteral("output"));
    if (!dir.isValid() || !write_file(in, input))
        return result;
    Shell shell;
    if (!shell.launch(run_to_end(timeout_ms), QStringList{program} + args, in, out, timeout_ms))
        return result;
    // The shell's own limit ends the program; this one only guards against a shell that never reports.
    const QDeadlineTimer deadline(timeout_ms + 10000);
    qint64 offset = 0;
    int status = -1;
    while (status < 0 && !deadline.hasExpired()) {
        QThread::msleep(10);
        result.output += read_from(out, offset);
        status = take_exit_mark(result.output);
    }
    // timeout(1) reports 124 for a program it had to end, 128 + the signal for one it killed.
    result.finished = status >= 0 && status != 124 && status < 128;
    result.exit_code = result.finished ? status : -1;
    return result;
}
