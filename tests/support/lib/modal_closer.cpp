/*
 * Polls every 20 ms for an active modal dialog, notes its class name and rejects it, so that a
 * blocking exec() in the tested code returns.
 */
#include "modal_closer.h"

#include <QApplication>
#include <QDialog>

ModalDialogCloser::ModalDialogCloser(QObject* parent) : QObject(parent) {
    connect(&timer_, &QTimer::timeout, this, &ModalDialogCloser::_poll);
    timer_.start(20);
}

void ModalDialogCloser::_poll() {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!dialog || !dialog->isVisible())
        return;
    closed_ << QString::fromLatin1(dialog->metaObject()->className());
    dialog->reject();
}
