#pragma once

#include "hotkey_chord.h"
#include "platform/desktop_kind.h"

#include <QString>

// How the two chords come to work on each kind of desktop, in the words the user reads: on most Wayland
// desktops no program may register global chords, and the desktop runs the program's commands instead.
namespace chord_setup {

// The commands a desktop binding runs for the chords of `hotkey_new` and `hotkey_append`.
extern const QString NEW_COMMAND;
extern const QString APPEND_COMMAND;

// The chord in sway's binding syntax ("Ctrl+Shift+m", "Mod4+space", "Alt+F9").
QString sway_chord(const hotkey::Chord& chord);
// The line of sway's configuration that runs `command` on the chord, once per press.
QString sway_binding(const hotkey::Chord& chord, const QString& command);

// What the settings' shortcut tab says on this desktop, for the chords as written in its fields.
struct Setup {
    QString text; // what applies here and what to do; empty where the program registers the chords itself
    QString
        lines; // what to put into the desktop's settings, one line each (copied by a button); may be empty
};
Setup setup_for(DesktopKind kind, const QString& new_chord, const QString& append_chord);

// The tray notification's text when the desktop lets no program register chords: what to do instead.
QString unsupported_notice(DesktopKind kind);

} // namespace chord_setup
