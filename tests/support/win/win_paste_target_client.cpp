/*
 * Drives the helper program with the text field from the test's side. The program reports through
 * lines on its standard output, which are collected in one growing list; waiting for a word,
 * reading the latest text and counting changes all search that list, so no line is used up by a
 * query. A separate wait bridges the gap between a window's foreground under wine and the X
 * server's focus.
 */
#include "win/win_paste_target_client.h"

#include "host_process.h"
#include "test_waits.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QtTest>

WinPasteTarget::WinPasteTarget(const QStringList& args) {
    process_.setProgram(QCoreApplication::applicationDirPath() + "/ondel_win_paste_target.exe");
    process_.setArguments(args);
    process_.start();
}

WinPasteTarget::~WinPasteTarget() {
    process_.kill();
    process_.waitForFinished(5000);
}

std::optional<QByteArray> WinPasteTarget::wait_for(const QByteArray& word) {
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        _read();
        // Searches from the first line ever read, so a word reported before the call matches at
        // once. "READY 123" yields "123"; a line that is just the word yields an empty array,
        // which still differs from nothing.
        for (const QByteArray& line : lines_)
            if (line == word || line.startsWith(word + ' '))
                return line.mid(word.size() + 1);
        // Tested after the search, so lines already read still count when the program has ended.
        if (timer.elapsed() > WAIT_MS || process_.state() == QProcess::NotRunning)
            return std::nullopt;
        process_.waitForReadyRead(100);
    }
}

HWND WinPasteTarget::wait_ready() {
    const std::optional<QByteArray> ready = wait_for("READY");
    HWND window = ready ? reinterpret_cast<HWND>(static_cast<quintptr>(ready->toULongLong())) : nullptr;
    return window && wait_for_x_focus(window) ? window : nullptr;
}

QString WinPasteTarget::text() {
    _read();
    QString text;
    // Later lines overwrite earlier ones, so the last report wins. The text travels as hex of its
    // UTF-8, which keeps line breaks out of the protocol: "TEXT 6869" reads as "hi".
    for (const QByteArray& line : lines_)
        if (line.startsWith("TEXT "))
            text = QString::fromUtf8(QByteArray::fromHex(line.mid(5)));
    return text;
}

int WinPasteTarget::changes() {
    _read();
    int count = 0;
    for (const QByteArray& line : lines_)
        count += line.startsWith("TEXT ") ? 1 : 0;
    return count;
}

void WinPasteTarget::_read() {
    // Takes whole lines only; an unfinished one stays in the process's buffer for the next call.
    while (process_.canReadLine())
        lines_ << process_.readLine().trimmed();
}

bool wait_for_x_focus(HWND window) {
    const auto x_window = reinterpret_cast<quintptr>(GetPropW(window, L"__wine_x11_whole_window"));
    if (!x_window)
        return true;
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        const HostProcess::Result focus =
            HostProcess::run(QStringLiteral("/usr/bin/xdotool"), {"getwindowfocus"}, {}, WAIT_MS);
        if (focus.finished && focus.exit_code == 0 && focus.output.trimmed().toULongLong() == x_window)
            return true;
        if (timer.elapsed() > WAIT_MS)
            return false;
        QTest::qWait(20);
    }
}
