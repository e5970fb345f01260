#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>

// Keeps the clipboard's text alive after the program ends on a desktop without a clipboard manager:
// X11 hands clipboard data out from its owner, so the content would go with the program. A detached
// process of the program itself (started with HOLD_OPTION) takes the clipboard over and serves the same
// text until another client takes the clipboard or the X server goes away, as command-line clipboard
// tools do.
namespace x11_clipboard_holder {

// The hidden command-line option of the program that makes it the holder.
extern const char* const HOLD_OPTION;

// Starts `program HOLD_OPTION` in a session of its own, detached from this process (no parent to wait
// for it, standard output and error on /dev/null, no other descriptor inherited), and hands it `utf8`
// through its standard input. False when it could not be started or did not take the text within
// `timeout`.
bool start(const QString& program, const QByteArray& utf8, std::chrono::milliseconds timeout);

// The holder itself: reads the text from standard input up to its end, takes the clipboard with it and
// returns once another client has taken it. Returns the process's exit code.
int serve_standard_input();

} // namespace x11_clipboard_holder
