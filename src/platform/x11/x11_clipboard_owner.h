#pragma once

#include "platform/x11/x11_display.h"

#include <QByteArray>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

// Owns the CLIPBOARD selection for the program on a connection and a thread of its own, so that other
// programs get their clipboard requests answered while the GUI thread waits (X11 hands clipboard data
// out from its owner, on request). Answers text targets, TARGETS, TIMESTAMP, MULTIPLE and the clipboard
// managers' secret hint, and large texts in increments (INCR). Before the program ends, the content can be
// handed over to a clipboard manager, which keeps it on the clipboard afterwards.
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

    // Asks the running clipboard manager to save the content (SAVE_TARGETS) and answers its requests
    // until it confirms or `timeout` passes; true when it confirmed. False at once when the clipboard is
    // not the program's or no clipboard manager runs.
    bool hand_over(std::chrono::milliseconds timeout);

    // The content worth keeping after the program ends: the clipboard is still the program's and does not
    // hold a dictation (marked secret); nothing otherwise.
    std::optional<QByteArray> content_to_keep();
    // Waits until another client has taken the clipboard; false when `timeout` passed first.
    bool wait_until_lost(std::chrono::milliseconds timeout);
    // Blocks until another client takes the clipboard.
    void wait_until_lost();

private:
    struct Transfer; // one incremental reply in progress
    using Transfers = std::deque<std::unique_ptr<Transfer>>;

    void _run();
    void _call(std::function<void()> task);
    void _handle(union _XEvent& event);
    void _answer(const union _XEvent& request);
    bool _write_target(unsigned long requestor, unsigned long target, unsigned long property);
    bool _write_multiple(unsigned long requestor, unsigned long property);
    bool _request_hand_over();
    void _hand_over_answered(bool saved);
    void _continue_transfer(unsigned long window, unsigned long property);
    void _drop_stale_transfers();
    Transfers::iterator _end_transfer(Transfers::iterator transfer);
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
    Transfers transfers_;
    size_t max_property_bytes_ = 0;
    bool hand_over_pending_ = false;

    // Shared with callers.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> tasks_;
    bool stop_ = false;
    bool owned_ = false;
    quint64 generation_ = 0;
    quint64 fetches_ = 0;
    bool hand_over_answered_ = false;
    bool handed_over_ = false;
};
