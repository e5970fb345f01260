/*
 * Turns a typed key chord into modifier bits plus one key, and back into text. parse_chord()
 * splits at "+", looks each lowercased part up with modifier_named() and then key_named(), and
 * refuses chords that collide with typing or pasting. In the other direction to_string() gives one
 * fixed spelling, to_label() derives the display form from it, and xkb_key_name() gives the
 * keysym. Both directions share NAMED_KEYS, where the order of the names matters. There is no
 * state beyond constant tables.
 */
#include "hotkey_chord.h"

#include "errors.h"

#include <QStringList>
#include <utility>

namespace hotkey {

namespace {

struct ModifierName {
    const char* name;
    Modifier modifier;
};

// Names must be lower case, since parse_chord() lowercases a part before the lookup. This table is
// asked first, so a name in it cannot also serve as a key.
const ModifierName MODIFIER_NAMES[] = {
    {"ctrl", MOD_CTRL},   {"control", MOD_CTRL},  {"ctl", MOD_CTRL},      {"strg", MOD_CTRL},
    {"shift", MOD_SHIFT}, {"alt", MOD_ALT},       {"option", MOD_ALT},    {"opt", MOD_ALT},
    {"super", MOD_SUPER}, {"win", MOD_SUPER},     {"windows", MOD_SUPER}, {"meta", MOD_SUPER},
    {"cmd", MOD_SUPER},   {"command", MOD_SUPER}, {"logo", MOD_SUPER},
};

// The first name of each key is its canonical spelling.
struct KeyName {
    const char* name;
    Qt::Key key;
};

// parse_chord() accepts any name here, while key_name() returns the first for a key: "del" is read
// as Key_Delete and written back as "delete". Moving a line within a key's group can change the
// canonical spelling. A name containing "+" could never match, as the text is split there.
const KeyName NAMED_KEYS[] = {
    {"space", Qt::Key_Space},
    {"spacebar", Qt::Key_Space},
    {"enter", Qt::Key_Return},
    {"return", Qt::Key_Return},
    {"tab", Qt::Key_Tab},
    {"esc", Qt::Key_Escape},
    {"escape", Qt::Key_Escape},
    {"backspace", Qt::Key_Backspace},
    {"delete", Qt::Key_Delete},
    {"del", Qt::Key_Delete},
    {"insert", Qt::Key_Insert},
    {"ins", Qt::Key_Insert},
    {"home", Qt::Key_Home},
    {"end", Qt::Key_End},
    {"pageup", Qt::Key_PageUp},
    {"pgup", Qt::Key_PageUp},
    {"page_up", Qt::Key_PageUp},
    {"prior", Qt::Key_PageUp},
    {"pagedown", Qt::Key_PageDown},
    {"pgdn", Qt::Key_PageDown},
    {"page_down", Qt::Key_PageDown},
    {"next", Qt::Key_PageDown},
    {"left", Qt::Key_Left},
    {"right", Qt::Key_Right},
    {"up", Qt::Key_Up},
    {"down", Qt::Key_Down},
    {"print", Qt::Key_Print},
    {"printscreen", Qt::Key_Print},
    {"prtsc", Qt::Key_Print},
    {"pause", Qt::Key_Pause},
    {"break", Qt::Key_Pause},
    {"scrolllock", Qt::Key_ScrollLock},
    {"menu", Qt::Key_Menu},
    {"apps", Qt::Key_Menu},
    {"minus", Qt::Key_Minus},
    {"-", Qt::Key_Minus},
    {"equal", Qt::Key_Equal},
    {"equals", Qt::Key_Equal},
    {"=", Qt::Key_Equal},
    {"comma", Qt::Key_Comma},
    {",", Qt::Key_Comma},
    {"period", Qt::Key_Period},
    {"dot", Qt::Key_Period},
    {".", Qt::Key_Period},
    {"slash", Qt::Key_Slash},
    {"/", Qt::Key_Slash},
    {"backslash", Qt::Key_Backslash},
    {"\\", Qt::Key_Backslash},
    {"semicolon", Qt::Key_Semicolon},
    {";", Qt::Key_Semicolon},
    {"apostrophe", Qt::Key_Apostrophe},
    {"quote", Qt::Key_Apostrophe},
    {"'", Qt::Key_Apostrophe},
    {"grave", Qt::Key_QuoteLeft},
    {"backtick", Qt::Key_QuoteLeft},
    {"`", Qt::Key_QuoteLeft},
    {"bracketleft", Qt::Key_BracketLeft},
    {"[", Qt::Key_BracketLeft},
    {"bracketright", Qt::Key_BracketRight},
    {"]", Qt::Key_BracketRight},
};

// Keys that type nothing and edit nothing, so they may form a chord without ctrl, alt or super.
bool is_standalone_key(Qt::Key key) {
    // F1 to F24 have consecutive values in Qt::Key, so a range test is enough.
    return (key >= Qt::Key_F1 && key <= Qt::Key_F24) || key == Qt::Key_Print || key == Qt::Key_Pause ||
           key == Qt::Key_ScrollLock;
}

unsigned modifier_named(const QString& name) {
    for (const ModifierName& m : MODIFIER_NAMES)
        if (name == QLatin1String(m.name))
            return m.modifier;
    return 0;
}

Qt::Key key_named(const QString& name) {
    // Letters and digits are computed from their offset: "m" is 12 after "a", so Key_A + 12 is
    // Key_M. Other single characters, such as ",", go on to the table.
    if (name.size() == 1) {
        const QChar c = name.at(0);
        if (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
            return static_cast<Qt::Key>(Qt::Key_A + (c.unicode() - 'a'));
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            return static_cast<Qt::Key>(Qt::Key_0 + (c.unicode() - '0'));
    }
    if (name.size() >= 2 && name.size() <= 3 && name.at(0) == QLatin1Char('f')) {
        bool ok = false;
        const int n = name.mid(1).toInt(&ok);
        // "f13" gives n = 13 and Key_F1 + 12. The check for a leading zero turns away "f05", which
        // toInt() would read as 5. A plain "f" is too short to get here and was taken as a letter.
        if (ok && n >= 1 && n <= 24 && name.at(1) != QLatin1Char('0'))
            return static_cast<Qt::Key>(Qt::Key_F1 + (n - 1));
    }
    for (const KeyName& k : NAMED_KEYS)
        if (name == QLatin1String(k.name))
            return k.key;
    return Qt::Key_unknown;
}

} // namespace

Chord parse_chord(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        throw UserError(QStringLiteral("단축키가 비어 있습니다."));

    Chord chord;
    QString key_text;
    // split() keeps empty parts, so "ctrl+", "+m" and "ctrl++m" each yield an empty name and are
    // refused below.
    for (const QString& part : trimmed.split(QLatin1Char('+'))) {
        const QString name = part.trimmed().toLower();
        if (name.isEmpty())
            throw UserError(QStringLiteral("단축키 '%1'의 형식이 잘못되었습니다: '+' 앞뒤에 키 이름이 있어야 "
                                           "합니다.")
                                .arg(trimmed));
        // Bits are joined with OR, so order and repetition do not matter: "control+ctrl+m" is the
        // same chord as "ctrl+m".
        if (const unsigned modifier = modifier_named(name)) {
            chord.modifiers |= modifier;
            continue;
        }
        const Qt::Key key = key_named(name);
        if (key == Qt::Key_unknown)
            throw UserError(QStringLiteral("단축키 '%1'의 '%2'은(는) 알 수 없는 키 이름입니다.")
                                .arg(trimmed, part.trimmed()));
        // Key_unknown marks that no key was found yet. A second key is refused even if it is the
        // same one, as in "ctrl+m+m".
        if (chord.key != Qt::Key_unknown)
            throw UserError(QStringLiteral("단축키 '%1'에는 ctrl, shift, alt, super 말고 키가 하나만 있어야 "
                                           "합니다: '%2', '%3'")
                                .arg(trimmed, key_text, part.trimmed()));
        chord.key = key;
        key_text = part.trimmed();
    }
    if (chord.key == Qt::Key_unknown)
        throw UserError(QStringLiteral("단축키 '%1'에는 ctrl, shift, alt, super 말고 누를 키가 하나 있어야 "
                                       "합니다.")
                            .arg(trimmed));
    // Shift does not count here, because shift with a letter is ordinary typing: "shift+a" is
    // refused, while "shift+f5" passes through is_standalone_key().
    if (!(chord.modifiers & (MOD_CTRL | MOD_ALT | MOD_SUPER)) && !is_standalone_key(chord.key))
        throw UserError(QStringLiteral("단축키 '%1'은(는) 평소 입력과 겹칩니다: ctrl, alt, super 중 하나를 "
                                       "함께 쓰세요 (F1~F24는 단독으로 쓸 수 있습니다).")
                            .arg(trimmed));
    // Compares the whole set of bits, so only plain ctrl+v is refused; "ctrl+shift+v" has the
    // shift bit too and is accepted.
    if (chord.modifiers == MOD_CTRL && chord.key == Qt::Key_V)
        throw UserError(
            QStringLiteral("단축키 '%1'은(는) 붙여넣기(Ctrl+V)와 겹쳐서 쓸 수 없습니다.").arg(trimmed));
    return chord;
}

QString key_name(Qt::Key key) {
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return QString(QChar('a' + (key - Qt::Key_A)));
    if (key >= Qt::Key_0 && key <= Qt::Key_9)
        return QString(QChar('0' + (key - Qt::Key_0)));
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24)
        return QStringLiteral("f%1").arg(key - Qt::Key_F1 + 1);
    for (const KeyName& k : NAMED_KEYS)
        if (k.key == key)
            return QLatin1String(k.name);
    return {};
}

QString xkb_key_name(Qt::Key key) {
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24)
        return QStringLiteral("F%1").arg(key - Qt::Key_F1 + 1);
    // The named keys whose keysym is not their canonical name.
    static const std::pair<Qt::Key, const char*> KEYSYMS[] = {
        {Qt::Key_Return, "Return"},
        {Qt::Key_Tab, "Tab"},
        {Qt::Key_Escape, "Escape"},
        {Qt::Key_Backspace, "BackSpace"},
        {Qt::Key_Delete, "Delete"},
        {Qt::Key_Insert, "Insert"},
        {Qt::Key_Home, "Home"},
        {Qt::Key_End, "End"},
        {Qt::Key_PageUp, "Page_Up"},
        {Qt::Key_PageDown, "Page_Down"},
        {Qt::Key_Left, "Left"},
        {Qt::Key_Right, "Right"},
        {Qt::Key_Up, "Up"},
        {Qt::Key_Down, "Down"},
        {Qt::Key_Print, "Print"},
        {Qt::Key_Pause, "Pause"},
        {Qt::Key_ScrollLock, "Scroll_Lock"},
        {Qt::Key_Menu, "Menu"},
    };
    // A named key added to NAMED_KEYS needs an entry in KEYSYMS if its keysym differs; otherwise
    // the canonical name is returned, which is right for "comma" but would not be for "pageup".
    for (const auto& [k, name] : KEYSYMS)
        if (k == key)
            return QLatin1String(name);
    // Letters, digits, space and the punctuation keys: the canonical name is the keysym.
    return key_name(key);
}

QString to_string(const Chord& chord) {
    // The modifiers come in a fixed order whatever the user wrote, so equal chords give equal
    // strings: "shift+ctrl+m" becomes "ctrl+shift+m".
    QStringList parts;
    if (chord.modifiers & MOD_CTRL)
        parts << QStringLiteral("ctrl");
    if (chord.modifiers & MOD_SHIFT)
        parts << QStringLiteral("shift");
    if (chord.modifiers & MOD_ALT)
        parts << QStringLiteral("alt");
    if (chord.modifiers & MOD_SUPER)
        parts << QStringLiteral("super");
    parts << key_name(chord.key);
    return parts.join(QLatin1Char('+'));
}

QString to_label(const Chord& chord) {
    // The canonical spelling, each name capitalised; two-word key names get both capitals.
    QStringList parts = to_string(chord).split(QLatin1Char('+'));
    // Outside the two-word names only the first character changes: "f9" becomes "F9", and a digit
    // stays as it is.
    for (QString& part : parts) {
        if (part == QLatin1String("pageup"))
            part = QStringLiteral("PageUp");
        else if (part == QLatin1String("pagedown"))
            part = QStringLiteral("PageDown");
        else if (part == QLatin1String("scrolllock"))
            part = QStringLiteral("ScrollLock");
        else if (!part.isEmpty())
            part[0] = part.at(0).toUpper();
    }
    return parts.join(QLatin1Char('+'));
}

QString label_of(const QString& text) {
    try {
        // A valid chord comes out in canonical form, so "control+pgup" is shown as "Ctrl+PageUp";
        // only a UserError from the parser leads to the text as written.
        return to_label(parse_chord(text));
    } catch (const UserError&) {
        return text.trimmed();
    }
}

} // namespace hotkey
