#pragma once

#include <QString>
#include <Qt>

// Key chords as the user writes them in the settings ("ctrl+shift+m"), parsed into a value that every
// platform's hotkey hook can translate into its own key codes.
namespace hotkey {

// The modifier bits of a chord.
enum Modifier : unsigned {
    MOD_CTRL = 1u << 0,
    MOD_SHIFT = 1u << 1,
    MOD_ALT = 1u << 2,
    MOD_SUPER = 1u << 3,
};

struct Chord {
    unsigned modifiers = 0; // Modifier bits
    // The one key that is not a modifier: Key_A..Key_Z, Key_0..Key_9, Key_F1..Key_F24 or a named key
    // such as Key_Space, Key_Return or Key_Comma (always the unshifted key).
    Qt::Key key = Qt::Key_unknown;

    bool operator==(const Chord& other) const { return modifiers == other.modifiers && key == other.key; }
    bool operator!=(const Chord& other) const { return !(*this == other); }
};

// Parses key names joined by "+": case-insensitive, white space around names ignored, modifiers in any
// order, exactly one other key. Throws UserError with a Korean message when the text is empty, malformed,
// names an unknown key, or would fire on ordinary typing (a text or editing key without ctrl, alt or
// super) or on every paste (ctrl+v): the hook never swallows keys, so such a chord would start a
// dictation in the middle of normal work.
Chord parse_chord(const QString& text);

// The canonical spelling, e.g. "ctrl+shift+m" or "super+space"; parse_chord() reads it back unchanged.
QString to_string(const Chord& chord);

// The chord as the menu and messages show it, e.g. "Ctrl+Shift+M", "Alt+F9", "Super+PageUp".
QString to_label(const Chord& chord);
// The label of a chord as written in the settings; the text itself, trimmed, when it is no valid chord.
QString label_of(const QString& text);

// The canonical name of a non-modifier key ("m", "f13", "pageup"); empty for a key the parser never yields.
QString key_name(Qt::Key key);

// The key's XKB keysym name ("m", "F13", "Page_Up", "comma"), the spelling Wayland desktops take in
// their key bindings; empty for a key the parser never yields.
QString xkb_key_name(Qt::Key key);

} // namespace hotkey
