#pragma once

#include <QString>
#include <QtGlobal>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <windows.h>

// The Win32 clipboard for pasting. The program's window on the clipboard is a message-only window on a
// thread of its own with its own message loop, so that the text put there with delayed rendering is
// handed out (WM_RENDERFORMAT) while the GUI thread waits for the paste. Each WM_RENDERFORMAT of the
// text is one fetch. The calls themselves open the clipboard on the caller's thread: a previous owner
// on the GUI thread (a text copied in one of the program's own windows) is then served by that very
// thread, without a round trip through a thread that waits for it.
class WinClipboardOwner {
public:
    // Throws UserError when the window cannot be made.
    WinClipboardOwner();
    ~WinClipboardOwner();
    WinClipboardOwner(const WinClipboardOwner&) = delete;
    WinClipboardOwner& operator=(const WinClipboardOwner&) = delete;

    // The clipboard's text; empty when it holds none. Throws UserError when the clipboard stays open
    // in another program or its owner does not hand out the text it offers.
    QString text();
    // Makes `text` the whole content, rendered on request and marked to stay out of clipboard history
    // and cloud sync. Throws UserError when the clipboard stays busy.
    void put_transient(const QString& text);
    // Puts `text` (nothing when empty) as the whole content while nobody else has changed the clipboard
    // since the program's own last write; false when it left a newer content alone.
    bool replace_if_unchanged(const QString& text);

    quint64 fetches();
    bool wait_for_fetch(quint64 seen, std::chrono::milliseconds timeout);

private:
    static LRESULT CALLBACK _window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    void _run(std::promise<HWND>* ready);
    void _render(bool count);
    void _lost();
    void _remember_sequence();

    HWND window_ = nullptr;
    std::thread thread_;

    // Shared between the callers and the owner thread.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::wstring content_;   // the transient text while it is on the clipboard
    bool transient_ = false; // the clipboard holds the transient text
    quint64 generation_ = 0; // one per put
    quint64 fetches_ = 0;    // of the current generation
    DWORD paster_ = 0;       // the process that fetched it last (0: unknown)
    bool has_sequence_ = false;
    DWORD sequence_ = 0; // the clipboard's sequence number right after the program's own write
};
