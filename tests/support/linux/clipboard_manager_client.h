#pragma once

#include "child_process.h"

#include <QByteArray>
#include <QStringList>

// Drives ondel_clipboard_manager (tests/support/programs/clipboard_manager.cpp): a clipboard manager in a
// process of its own that takes over the clipboard's content when the owner asks it to (SAVE_TARGETS) and
// keeps serving it afterwards. `args`: none, "--multiple" or "--silent" (never answers).
class ClipboardManager {
public:
    explicit ClipboardManager(const QStringList& args = {});
    ~ClipboardManager();
    ClipboardManager(const ClipboardManager&) = delete;
    ClipboardManager& operator=(const ClipboardManager&) = delete;

    // Waits until it owns the CLIPBOARD_MANAGER selection; false when it never got there.
    bool wait_ready(int timeout_ms = 20000);

    // What it reported about hand-over requests so far, one line each: "request", then "saved
    // <target>=<bytes> ..." or "failed".
    QStringList reports();

    // Whether any program owns CLIPBOARD_MANAGER on the test's display.
    static bool running();

private:
    void _drain();

    ChildProcess process_;
    QByteArray buffer_;
    bool ready_ = false;
    QStringList reports_;
};
