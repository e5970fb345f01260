/*
 * Translates chord keys and modifiers from Qt's and the program's terms into the X server's:
 * keycodes, a modifier per keycode, and the masks a key grab names. Every lookup of keys or
 * modifiers builds a new KeyboardMap from the server and works on that copy, so a result describes
 * the layout at the time of the call and does not follow a later change. The grab masks come from
 * joining the per-keycode modifier table with the server's own modifier mapping. Failed reads
 * raise no error here: they show up as empty sets and zero masks.
 */
#include "platform/x11/x11_keymap.h"

#include "hotkey_chord.h"

// Xlib's macros clash with Qt names, so X11 comes after every Qt header.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <memory>
#include <vector>

namespace x11 {

namespace {

struct XFreeDeleter {
    void operator()(void* p) const { XFree(p); }
};

// Qt and X both number letters, digits and function keys consecutively, so an offset is enough:
// Key_C is Key_A + 2 and becomes XK_a + 2, which is XK_c. Letters map to the lower-case symbol
// because KeyboardMap::base() yields lower case.
KeySym keysym_of(Qt::Key key) {
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return XK_a + (key - Qt::Key_A);
    if (key >= Qt::Key_0 && key <= Qt::Key_9)
        return XK_0 + (key - Qt::Key_0);
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24)
        return XK_F1 + (key - Qt::Key_F1);
    switch (key) {
    case Qt::Key_Space:
        return XK_space;
    case Qt::Key_Return:
        return XK_Return;
    case Qt::Key_Tab:
        return XK_Tab;
    case Qt::Key_Escape:
        return XK_Escape;
    case Qt::Key_Backspace:
        return XK_BackSpace;
    case Qt::Key_Delete:
        return XK_Delete;
    case Qt::Key_Insert:
        return XK_Insert;
    case Qt::Key_Home:
        return XK_Home;
    case Qt::Key_End:
        return XK_End;
    case Qt::Key_PageUp:
        return XK_Prior;
    case Qt::Key_PageDown:
        return XK_Next;
    case Qt::Key_Left:
        return XK_Left;
    case Qt::Key_Right:
        return XK_Right;
    case Qt::Key_Up:
        return XK_Up;
    case Qt::Key_Down:
        return XK_Down;
    case Qt::Key_Print:
        return XK_Print;
    case Qt::Key_Pause:
        return XK_Pause;
    case Qt::Key_ScrollLock:
        return XK_Scroll_Lock;
    case Qt::Key_Menu:
        return XK_Menu;
    case Qt::Key_Minus:
        return XK_minus;
    case Qt::Key_Equal:
        return XK_equal;
    case Qt::Key_Comma:
        return XK_comma;
    case Qt::Key_Period:
        return XK_period;
    case Qt::Key_Slash:
        return XK_slash;
    case Qt::Key_Backslash:
        return XK_backslash;
    case Qt::Key_Semicolon:
        return XK_semicolon;
    case Qt::Key_Apostrophe:
        return XK_apostrophe;
    case Qt::Key_QuoteLeft:
        return XK_grave;
    case Qt::Key_BracketLeft:
        return XK_bracketleft;
    case Qt::Key_BracketRight:
        return XK_bracketright;
    // A key without a mapping ends as an empty keycode set, which Session::add reports as a key
    // the keyboard lacks.
    default:
        return NoSymbol;
    }
}

// The server's keyboard mapping, read fresh (Xlib keeps no cache of it for this call).
class KeyboardMap {
public:
    explicit KeyboardMap(Display* display) {
        XDisplayKeycodes(display, &min_keycode_, &max_keycode_);
        const int count = max_keycode_ - min_keycode_ + 1;
        std::unique_ptr<KeySym, XFreeDeleter> syms(
            XGetKeyboardMapping(display, static_cast<KeyCode>(min_keycode_), count, &per_keycode_));
        // On failure zero columns mark the map as empty, and max_keycode() then falls below
        // min_keycode() (7 against 8), so loops over the range never reach at() with no symbols
        // stored.
        if (syms && per_keycode_ > 0)
            syms_.assign(syms.get(), syms.get() + count * per_keycode_);
        else
            per_keycode_ = 0;
    }

    int min_keycode() const { return min_keycode_; }
    int max_keycode() const { return per_keycode_ ? max_keycode_ : min_keycode_ - 1; }
    int levels() const { return per_keycode_; }

    // One row of levels() symbols per keycode: with 7 columns and a lowest keycode of 8, keycode
    // 10 at column 1 is entry 15. Nothing is range-checked, so callers stay within
    // min_keycode()..max_keycode().
    KeySym at(int keycode, int column) const {
        return syms_[(keycode - min_keycode_) * per_keycode_ + column];
    }

    // The key's symbol with no modifier and no lock (Shift and CapsLock do not turn "m" into "M").
    KeySym base(int keycode) const {
        KeySym lower = NoSymbol, upper = NoSymbol;
        XConvertCase(at(keycode, 0), &lower, &upper);
        return lower;
    }

private:
    int min_keycode_ = 8;
    int max_keycode_ = 255;
    int per_keycode_ = 0;
    std::vector<KeySym> syms_;
};

// The keys that carry `sym` unshifted; failing that, the keys that carry it at any level (the digits
// of a French layout sit at level 1).
KeycodeSet keycodes_for_sym(const KeyboardMap& map, KeySym sym) {
    KeycodeSet keys;
    // Unused columns hold NoSymbol, so searching for it would match unrelated keys.
    if (sym == NoSymbol)
        return keys;
    for (int kc = map.min_keycode(); kc <= map.max_keycode(); ++kc)
        if (map.base(kc) == sym)
            keys.set(static_cast<size_t>(kc));
    if (keys.none())
        for (int kc = map.min_keycode(); kc <= map.max_keycode(); ++kc)
            for (int level = 0; level < map.levels(); ++level)
                if (map.at(kc, level) == sym)
                    keys.set(static_cast<size_t>(kc));
    return keys;
}

// Judges each key by its first column alone. Keycodes outside the server's range stay 0, as does a
// key with ISO_Level3_Shift (AltGr on many layouts), which therefore counts as an ordinary key.
std::array<unsigned char, 256> modifiers_of(const KeyboardMap& map) {
    std::array<unsigned char, 256> table{};
    for (int kc = map.min_keycode(); kc <= map.max_keycode(); ++kc) {
        unsigned modifier = 0;
        switch (map.at(kc, 0)) {
        case XK_Control_L:
        case XK_Control_R:
            modifier = hotkey::MOD_CTRL;
            break;
        case XK_Shift_L:
        case XK_Shift_R:
            modifier = hotkey::MOD_SHIFT;
            break;
        case XK_Alt_L:
        case XK_Alt_R:
        case XK_Meta_L:
        case XK_Meta_R:
            modifier = hotkey::MOD_ALT;
            break;
        case XK_Super_L:
        case XK_Super_R:
        case XK_Hyper_L:
        case XK_Hyper_R:
            modifier = hotkey::MOD_SUPER;
            break;
        default:
            break;
        }
        table[static_cast<size_t>(kc)] = static_cast<unsigned char>(modifier);
    }
    return table;
}

} // namespace

KeycodeSet keycodes_for(Display* display, Qt::Key key) {
    return keycodes_for_sym(KeyboardMap(display), keysym_of(key));
}

std::array<unsigned char, 256> modifier_table(Display* display) {
    return modifiers_of(KeyboardMap(display));
}

unsigned ModifierMasks::of_chord(unsigned modifiers) const {
    unsigned mask = 0;
    for (size_t bit = 0; bit < of_chord_bit.size(); ++bit) {
        if (!(modifiers & (1u << bit)))
            continue;
        // A partial mask would make the grab catch a chord with fewer modifiers. An empty chord
        // also gives 0, so the caller has to look at `modifiers` to tell the two apart.
        if (!of_chord_bit[bit])
            return 0;
        mask |= of_chord_bit[bit];
    }
    return mask;
}

ModifierMasks modifier_masks(Display* display) {
    const std::array<unsigned char, 256> chord_modifier = modifier_table(display);
    const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
    ModifierMasks masks;
    masks.caps_lock = LockMask;
    std::unique_ptr<XModifierKeymap, decltype(&XFreeModifiermap)> map(XGetModifierMapping(display),
                                                                      &XFreeModifiermap);
    // Without the mapping every chord modifier keeps mask 0, and of_chord() returns 0 for any
    // chord that has one.
    if (map) {
        for (int index = 0; index < 8; ++index)
            for (int i = 0; i < map->max_keypermod; ++i) {
                // The mapping has eight rows, Shift, Lock, Control, Mod1 to Mod5, of max_keypermod
                // keycodes each. A key in row 3 belongs to Mod1, and 1u << 3 is 8, Mod1Mask.
                const KeyCode kc = map->modifiermap[index * map->max_keypermod + i];
                // Zero fills unused slots. Skipping it also keeps a keyboard without Num Lock,
                // where num_lock is 0, from matching them.
                if (!kc)
                    continue;
                const unsigned bits = chord_modifier[kc];
                for (size_t bit = 0; bit < masks.of_chord_bit.size(); ++bit)
                    if (bits & (1u << bit))
                        masks.of_chord_bit[bit] |= 1u << index;
                if (kc == num_lock)
                    masks.num_lock |= 1u << index;
            }
    }
    // Num Lock sits on Mod2 on practically every server; keep that when the mapping does not say.
    if (!masks.num_lock)
        masks.num_lock = Mod2Mask;
    return masks;
}

} // namespace x11
