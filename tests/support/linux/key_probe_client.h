#pragma once

#include <QChar>
#include <QProcess>
#include <QString>
#include <QStringList>

// Drives a focused window in another process that prints the keys it receives
// (tests/support/programs/key_probe.cpp on X11, qt_key_probe.cpp through Qt): "ready", then
// "press <keysym> <state>" and "release <keysym> <state>" lines.
class KeyProbe {
public:
    // `program`: the probe's file name in the build's tests/support folder.
    explicit KeyProbe(const QString& program);
    ~KeyProbe();
    KeyProbe(const KeyProbe&) = delete;
    KeyProbe& operator=(const KeyProbe&) = delete;

    // Waits until the probe printed `line` `times` times.
    bool wait_for(const QString& line, int times = 1);
    // The letters a to z of the key presses received so far, once a press of `last` has come.
    QString letters(QChar last);
    bool got_press_of(const QString& keysym) const;

private:
    bool _has_prefix(const QString& prefix) const;
    template <typename Done> bool _wait(Done done);

    QProcess process_;
    QStringList lines_;
};
