#pragma once

#include "platform/x11/x11_display.h"

#include <QByteArray>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// Owns the CLIPBOARD selection for the program on a connection and a thread of its own, so that other
// programs get their clipboard requests answered while the GUI thread waits (X11 hands clipboard data
// out from its owner, on request). Answers text targets, TARGETS, TIMESTAMP and the clipboard managers'
// secret hint, and large texts in increments (INCR).
class X11ClipboardOwner {
public:
    // Throws UserError when there is no X server.
    X11ClipboardOwner();
    ~X11ClipboardOwner();
    X11ClipboardOwner(const X11ClipboardOwner&) = delete;
    X11ClipboardOwner& operator=(const X11ClipboardOwner&) = delete;

    // Takes the clipboard with `utf8` as its content. Throws UserError when the server refuses.
    void put(const QByteArray& utf8, bool secret);
    // Replaces the content while the clipboard is still the program's; false when someone else took it.
    bool replace_if_owned(const QByteArray& utf8);

    quint64 fetches();
    bool wait_for_fetch(quint64 seen, std::chrono::milliseconds timeout);

private:
    struct Transfer; // one incremental reply in progress

    void _run();
    void _call(std::function<void()> task);
    void _handle(union _XEvent& event);
    void _answer(const union _XEvent& request);
    bool _write_target(const union _XEvent& request, unsigned long property);
    void _continue_transfer(unsigned long window, unsigned long property);
    void _drop_stale_transfers();
    unsigned long _server_time();
    void _count_fetch(quint64 generation);
    void _lost();

    x11::DisplayPtr display_;
    x11::Atoms atoms_{};
    unsigned long window_ = 0;
    int wake_fd_ = -1;
    std::thread thread_;

    // Owner thread only.
    QByteArray content_;
    bool secret_ = false;
    unsigned long acquired_at_ = 0;
    std::deque<std::unique_ptr<Transfer>> transfers_;
    size_t max_property_bytes_ = 0;

    // Shared with callers.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> tasks_;
    bool stop_ = false;
    bool owned_ = false;
    quint64 generation_ = 0;
    quint64 fetches_ = 0;
};
