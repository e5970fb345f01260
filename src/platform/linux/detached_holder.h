#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>
#include <optional>

// A detached process of the program that keeps a clipboard text alive after the program ends: on X11
// and on Wayland the clipboard's content is served by its owner and would go with the program.
namespace detached_holder {

// Starts `program option` in a session of its own, detached from this process (no parent to wait for
// it, standard output and error on /dev/null, no other descriptor inherited), and hands it `input`
// through its standard input. False when it could not be started or did not take the input within
// `timeout`.
bool start(const QString& program, const char* option, const QByteArray& input,
           std::chrono::milliseconds timeout);

// The holder's side: standard input up to its end; nothing when it could not be read.
std::optional<QByteArray> read_standard_input();

} // namespace detached_holder
