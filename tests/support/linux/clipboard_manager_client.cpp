/*
 * Starts the clipboard manager program and turns its standard output into a ready flag and a list
 * of report lines. The constructor does not wait for the program, so wait_ready() comes before any
 * use that depends on it. Both wait_ready() and reports() read through _drain(), which keeps what
 * it has parsed, so neither loses lines the other has read.
 */
#include "clipboard_manager_client.h"

#include <QElapsedTimer>
#include <QtTest>
#include <memory>

// After the Qt headers: Xlib's macros (None, Bool, Status) clash with them.
#include <X11/Xlib.h>

ClipboardManager::ClipboardManager(const QStringList& args) {
    process_.setProgram(qEnvironmentVariable("ONDEL_BUILD_DIR") + "/tests/support/ondel_clipboard_manager");
    process_.setArguments(args);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start();
}

ClipboardManager::~ClipboardManager() {
    if (process_.state() == QProcess::NotRunning)
        return;
    process_.kill();
    process_.waitForFinished(5000);
}

bool ClipboardManager::wait_ready(int timeout_ms) {
    QElapsedTimer waited;
    waited.start();
    while (!ready_ && waited.elapsed() < timeout_ms && process_.state() != QProcess::NotRunning) {
        // qWait keeps this process's event loop running between the checks.
        QTest::qWait(20);
        _drain();
    }
    // Catches a "ready" printed just before the process ended or the time ran out.
    _drain();
    return ready_;
}

QStringList ClipboardManager::reports() {
    _drain();
    return reports_;
}

void ClipboardManager::_drain() {
    // Without an event loop running, output reaches the buffer only when waited for.
    while (process_.waitForReadyRead(0)) {
    }
    buffer_ += process_.readAllStandardOutput();
    int end;
    // Only whole lines are taken: "ready\nreq" sets ready_ and leaves "req" in buffer_ for the
    // next call.
    while ((end = buffer_.indexOf('\n')) >= 0) {
        const QString line = QString::fromUtf8(buffer_.left(end));
        buffer_.remove(0, end + 1);
        if (line == QLatin1String("ready"))
            ready_ = true;
        else
            reports_ << line;
    }
}

bool ClipboardManager::running() {
    std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
    if (!display)
        return false;
    return XGetSelectionOwner(display.get(), XInternAtom(display.get(), "CLIPBOARD_MANAGER", False)) != None;
}
