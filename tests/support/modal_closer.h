#pragma once

#include <QObject>
#include <QStringList>
#include <QTimer>

// Rejects every modal dialog that opens while it exists (for example the start-up login dialog of a
// controller under test), and remembers the class names of the dialogs it closed.
class ModalDialogCloser : public QObject {
    Q_OBJECT

public:
    explicit ModalDialogCloser(QObject* parent = nullptr);

    QStringList closed() const { return closed_; }

private:
    void _poll();

    QTimer timer_;
    QStringList closed_;
};
