#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <optional>

#include <windows.h>

// ondel_win_paste_target (support/programs/win_paste_target.cpp), started beside the test: a window
// with a Win32 text field that reports its text.
class WinPasteTarget {
public:
    explicit WinPasteTarget(const QStringList& args = {});
    ~WinPasteTarget();
    WinPasteTarget(const WinPasteTarget&) = delete;
    WinPasteTarget& operator=(const WinPasteTarget&) = delete;

    // Waits for the line that starts with `word`; its rest, or nothing.
    std::optional<QByteArray> wait_for(const QByteArray& word);
    // Its window, once its text field has the keyboard focus (and the X focus is on it).
    HWND wait_ready();
    // The text of its text field after the last change.
    QString text();
    // How many times its text changed.
    int changes();
    QProcess& process() { return process_; }

private:
    void _read();

    QProcess process_;
    QByteArrayList lines_;
};

// Under wine, a window's foreground is followed a moment later by the X server's focus; keys pressed
// on the X server go to where that is, and a late focus event takes the foreground back. Waits until
// the X focus is on `window` (true at once on a desktop without X).
bool wait_for_x_focus(HWND window);
