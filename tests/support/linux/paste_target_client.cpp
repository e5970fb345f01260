/*
 * Starts the paste target process and turns the JSON lines on its standard output into plain
 * values. Nothing is read in the background: wait_ready() and the getters call _drain(), which
 * appends new output to buffer_ and consumes it line by line. A value is therefore as fresh as the
 * call that asks for it.
 */
#include "paste_target_client.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QtTest>

PasteTarget::PasteTarget(const QStringList& args) {
    process_.setProgram(qEnvironmentVariable("ONDEL_BUILD_DIR") + "/tests/support/ondel_paste_target");
    process_.setArguments(args);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start();
}

PasteTarget::~PasteTarget() {
    stop();
}

void PasteTarget::stop() {
    if (process_.state() == QProcess::NotRunning)
        return;
    process_.kill();
    process_.waitForFinished(5000);
}

quint64 PasteTarget::wait_ready(int timeout_ms) {
    QElapsedTimer waited;
    waited.start();
    // qWait keeps this process's own event loop running between two looks at the output. On a
    // timeout window_ is still 0.
    while (window_ == 0 && waited.elapsed() < timeout_ms) {
        QTest::qWait(20);
        _drain();
    }
    return window_;
}

QString PasteTarget::text() {
    _drain();
    return text_;
}

int PasteTarget::changes() {
    _drain();
    return changes_;
}

int PasteTarget::deactivations() {
    _drain();
    return deactivations_;
}

QList<QJsonObject> PasteTarget::keys() {
    _drain();
    return keys_;
}

void PasteTarget::_drain() {
    buffer_ += process_.readAllStandardOutput();
    int end;
    // Only complete lines are parsed; a half-received one stays in buffer_ until a later call
    // finds its newline.
    while ((end = buffer_.indexOf('\n')) >= 0) {
        const QJsonObject event = QJsonDocument::fromJson(buffer_.left(end)).object();
        buffer_.remove(0, end + 1);
        const QString kind = event.value("event").toString();
        if (kind == "ready")
            window_ = static_cast<quint64>(event.value("window").toDouble());
        else if (kind == "key")
            keys_ << event;
        else if (kind == "deactivated")
            ++deactivations_;
        else if (kind == "changed") {
            text_ = event.value("text").toString();
            changes_ = event.value("changes").toInt();
        }
    }
}
