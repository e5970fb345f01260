#pragma once

#include <Qt>
#include <array>
#include <bitset>

typedef struct _XDisplay Display;

namespace x11 {

using KeycodeSet = std::bitset<256>;

// The keycodes of the server's keyboard that type `key`: the keys that carry it unshifted or, failing
// that, at any level (the digits of a French layout sit at level 1). Empty when no key does.
KeycodeSet keycodes_for(Display* display, Qt::Key key);

// For each keycode, the chord modifier (hotkey::MOD_*) its key is, or 0.
std::array<unsigned char, 256> modifier_table(Display* display);

// The X modifier masks (ShiftMask, Mod1Mask, ...) behind the chord modifiers and the lock keys, as the
// server's modifier mapping assigns them: what a key grab has to name.
struct ModifierMasks {
    std::array<unsigned, 4> of_chord_bit{}; // indexed by the bit number of hotkey::MOD_*
    unsigned caps_lock = 0;
    unsigned num_lock = 0;

    // The mask of a chord's modifiers (hotkey::MOD_*); 0 when one of them sits on no modifier of the
    // server, so that no grab can tell it apart.
    unsigned of_chord(unsigned modifiers) const;
};
ModifierMasks modifier_masks(Display* display);

} // namespace x11
