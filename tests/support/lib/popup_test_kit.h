#pragma once

// What the popup tests of every desktop share: the other application the user types in while the popup
// is up, and what the popup's buttons reported.
#include "test_waits.h"
#include "ui_popup.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

// What the popup reported, and whether it was still on screen while the receiver ran.
struct PopupReports {
    int cancels = 0;
    QStringList confirms;
    bool visible_while_reported = true;

    void watch(ConfirmPopup& popup) {
        QObject::connect(&popup, &ConfirmPopup::sig_cancel, [this, &popup] {
            ++cancels;
            visible_while_reported &= popup.isVisible();
        });
        QObject::connect(&popup, &ConfirmPopup::sig_confirm, [this, &popup](const QString& text) {
            confirms << text;
            visible_while_reported &= popup.isVisible();
        });
    }
    int total() const { return cancels + confirms.size(); }
};

// Another application with a focused line edit (support/ondel_focus_target), where the user is typing
// while the popup is up.
class FocusTarget {
public:
    FocusTarget() {
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] {
            pending_ += process_.readAllStandardOutput();
            int end;
            while ((end = pending_.indexOf('\n')) >= 0) {
                QByteArray raw = pending_.left(end);
                pending_.remove(0, end + 1);
                if (raw.endsWith('\r')) // a line of a Windows program's text-mode output
                    raw.chop(1);
                const QString line = QString::fromUtf8(raw);
                if (line.startsWith("window ")) {
                    shown = true;
                    window = line.mid(7).toULongLong();
                } else if (line.startsWith("text "))
                    text = line.mid(5);
            }
        });
        process_.start(QCoreApplication::applicationDirPath() + "/support/ondel_focus_target", QStringList());
    }
    ~FocusTarget() {
        process_.kill();
        process_.waitForFinished(WAIT_MS);
    }
    FocusTarget(const FocusTarget&) = delete;
    FocusTarget& operator=(const FocusTarget&) = delete;

    bool shown = false;
    quint64 window = 0; // its native window (X11, Windows)
    QString text;

private:
    QProcess process_;
    QByteArray pending_;
};
