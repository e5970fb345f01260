#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

// A program of the Linux host that a test runs: the speech service, xdotool, the PulseAudio tools.
// On Linux it is a child process like any other. Under wine a Windows program can start a Linux program
// but gets no handle on it (it can neither wait for it, nor learn its exit code, nor end it) and can
// hand it only files as its standard input and output. So the Windows tests run it under /bin/sh, with
// files for its streams: the shell reports the program's end with a last line of output, and ends the
// program when the test asks (a line on the shell's input) or when the test's wine session is over.
class HostProcess {
public:
    HostProcess();
    ~HostProcess(); // stops the program
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // Where the program's standard error goes (a file of the test); its standard output comes through
    // take_output().
    void set_standard_error_file(const QString& path);
    // Starts the program; false, with the reason in `error`, when it did not start within `timeout_ms`.
    bool start(const QString& program, const QStringList& args, int timeout_ms, QString* error);
    // The standard output that arrived since the last call, without waiting.
    QByteArray take_output();
    // Waits up to `timeout_ms` for more standard output.
    void wait_for_output(int timeout_ms);
    bool is_running();
    // The program's process id on the host; -1 where it cannot be known (under wine: the program is not
    // a Windows process).
    qint64 pid() const;
    // Closes the program's standard input (Linux; under wine its input is a file that stop() uses).
    void close_input();
    // Ends the program (SIGTERM, then SIGKILL if it has not ended within 10 s) and returns its exit code,
    // -1 when it was killed. Once it has ended, returns the same again.
    int stop();

    // The path under which a host program finds the file or folder at `path` (Windows: its Linux path).
    static QString host_path(const QString& path);

    struct Result {
        bool finished = false; // ended by itself within the time
        int exit_code = -1;    // -1 unless finished
        QByteArray output;     // standard output and error together
    };
    // Runs a program to its end with `input` on its standard input.
    static Result run(const QString& program, const QStringList& args, const QByteArray& input = {},
                      int timeout_ms = 60000);

private:
    struct Native;
    std::unique_ptr<Native> native_;
};
