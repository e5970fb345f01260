#pragma once

#include <QApplication>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <functional>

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

// Runs `act` on the first visible modal dialog of type T as soon as it opens, then stops watching.
template <typename T> class WhenModal : public QObject {
public:
    explicit WhenModal(std::function<void(T*)> act) : act_(std::move(act)) {
        connect(&timer_, &QTimer::timeout, this, [this] {
            auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible())
                return;
            timer_.stop();
            ++seen;
            act_(dialog);
        });
        timer_.start(20);
    }
    int seen = 0; // how many dialogs it acted on: 0 or 1

private:
    std::function<void(T*)> act_;
    QTimer timer_;
};
