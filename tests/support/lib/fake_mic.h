#pragma once

#include "child_process.h"
#include "host_process.h"

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <vector>

// A default input device for the real PortAudio path on a machine without a sound card.
//
// Linux: it writes a standalone ALSA configuration into a temporary directory and points ALSA_CONFIG_PATH
// at it, for this process (before the next PortAudio initialisation) and, through environment(), for a
// child process. Every feed_* call replaces the device; the environment is restored when the FakeMic goes
// away.
// - feed_file: exact samples, delivered as fast as they are read; once the file is used up, the device
//   keeps returning its last 2048 frames.
// - feed_pipe: exact samples through a named pipe; a read waits while the pipe is empty, so a test
//   decides how many blocks exist.
// - feed_pulse: a private PulseAudio server whose null sink is the microphone; real-time pacing,
//   silence until play().
// - remove_device: no capture device at all.
//
// Windows (under wine): wine reaches PulseAudio only through the PULSE_SERVER its first process started
// with (a Windows child gets the same), so the test run starts the server (scripts/test-windows) and
// feed_pulse only uses it. There are no file or pipe devices (feeds_exact_samples() is false), and
// remove_device() takes the device away from run_child() only.
class FakeMic {
public:
    FakeMic();
    ~FakeMic();
    FakeMic(const FakeMic&) = delete;
    FakeMic& operator=(const FakeMic&) = delete;

    // Whether feed_file, feed_pipe and the in-process remove_device exist here (Linux only).
    static bool feeds_exact_samples();

    // Raw signed 16-bit little-endian, 16 kHz mono samples, no header.
    void feed_file(const QByteArray& samples);
    void feed_pipe();
    bool write_pipe(const QByteArray& samples);
    void close_pipe();
    QString pipe_path() const;
    // Starts (Windows: finds) the server and waits until it accepts clients; false (with a reason) if it
    // does not come up.
    bool feed_pulse(QString* error);
    // Plays a WAV file into the microphone and returns once it has been played.
    bool play(const QByteArray& wav);
    // Plays a WAV file into the microphone and returns at once; the playing goes on until stop_playing(),
    // the next call or the end of the file. False (with a reason) when it did not start.
    bool play_in_background(const QByteArray& wav, QString* error);
    void stop_playing();
    void remove_device();

    // This process's environment with the current device, for a child process that records.
    QProcessEnvironment environment() const;
    struct ChildResult {
        int exit_code = -1; // -1 when it did not end normally within a minute
        QByteArray output;  // its standard output
    };
    // Runs `program` with the current device and the `variables` ("NAME=value") added to its environment.
    ChildResult run_child(const QString& program, const QStringList& variables) const;
    QString config_path() const { return config_path_; }
    // The file or pipe the current device reads from.
    QString infile_path() const { return infile_; }
    // Whether this process still has a file descriptor open on path (a device not yet released).
    static bool process_has_open(const QString& path);

private:
    // run_child() with the current device in the child's environment (the same on both systems).
    ChildResult _run_with_device(const QString& program, const QStringList& variables) const;
    QString _write_config(const QByteArray& body);
    void _stop_pulse();
    void _set_env(const char* name, const QByteArray& value);

    QTemporaryDir dir_;
    int configs_ = 0;
    QString config_path_;
    QString infile_;
    int pipe_fd_ = -1;
    std::unique_ptr<ChildProcess> pulse_;
    QString pulse_server_;
    std::unique_ptr<HostProcess> background_;
    bool device_removed_ = false;
    struct SavedVar {
        QByteArray name;
        QByteArray value;
        bool was_set;
    };
    std::vector<SavedVar> saved_;
};
