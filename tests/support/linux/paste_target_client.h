#pragma once

#include "child_process.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Drives ondel_paste_target (tests/support/programs/paste_target.cpp): a text editor in a process of its own
// that reports, one JSON line each, its readiness, every V key press and every change of its text.
class PasteTarget {
public:
    explicit PasteTarget(const QStringList& args = {});
    ~PasteTarget();
    PasteTarget(const PasteTarget&) = delete;
    PasteTarget& operator=(const PasteTarget&) = delete;

    void stop();

    // Waits until the window has the keyboard focus; its X window, 0 when it never got there.
    quint64 wait_ready(int timeout_ms = 20000);

    QString text();
    int changes();
    // How often its window lost the focus since it was ready.
    int deactivations();
    QList<QJsonObject> keys();

private:
    void _drain();

    ChildProcess process_;
    QByteArray buffer_;
    quint64 window_ = 0;
    QString text_;
    int changes_ = 0;
    int deactivations_ = 0;
    QList<QJsonObject> keys_;
};
