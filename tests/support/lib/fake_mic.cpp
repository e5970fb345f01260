/*
 * Runs programs in the microphone's environment and plays a WAV file to it in the background.
 * _run_with_device() blocks until the program ends or 60 seconds have passed. play_in_background()
 * needs a PulseAudio server and keeps its player in background_ until stop_playing().
 */
#include "fake_mic.h"

#include <QFile>

FakeMic::ChildResult FakeMic::_run_with_device(const QString& program, const QStringList& variables) const {
    QProcessEnvironment env = environment();
    for (const QString& variable : variables)
        env.insert(variable.section('=', 0, 0), variable.section('=', 1));
    // Splits at the first "=" only: "A=b=c" sets A to "b=c".
    QProcess child;
    child.setProcessEnvironment(env);
    child.start(program, QStringList());
    ChildResult result;
    if (!child.waitForFinished(60000)) {
        child.kill();
        child.waitForFinished(5000);
        // After a timeout the result keeps its initial values, without the output so far.
        return result;
    }
    // A crashed child leaves exit_code at its initial value.
    if (child.exitStatus() == QProcess::NormalExit)
        result.exit_code = child.exitCode();
    result.output = child.readAllStandardOutput();
    return result;
}

bool FakeMic::play_in_background(const QByteArray& wav, QString* error) {
    // The previous player goes first, because its file is overwritten below.
    stop_playing();
    if (pulse_server_.isEmpty()) {
        if (error)
            *error = QStringLiteral("no PulseAudio microphone (feed_pulse)");
        return false;
    }
    const QString path = dir_.filePath(QStringLiteral("background.wav"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(wav) != wav.size()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    // Closing writes out buffered data before the player opens the file.
    file.close();
    background_ = std::make_unique<HostProcess>();
    return background_->start(QStringLiteral("/usr/bin/paplay"),
                              {QStringLiteral("--server=") + pulse_server_, HostProcess::host_path(path)},
                              30000, error);
}

void FakeMic::stop_playing() {
    background_.reset();
}
