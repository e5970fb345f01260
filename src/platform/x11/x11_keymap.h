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

} // namespace x11
