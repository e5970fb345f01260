#pragma once

#include <cstdint>

class WaylandConnection;
struct zwp_virtual_keyboard_v1;

// The program's synthetic keys: a virtual keyboard of its own on the seat (wlroots) or the compositor's
// fake input (KWin). The virtual keyboard is made once, when the program starts, and kept: a keyboard
// that appears just before its first key loses that key at clients that bind the seat's keyboard only
// when one shows up. It types with the user's own keymap (taken from the seat's keyboard), since the
// focused window switches to the keymap of whichever keyboard typed last.
class WaylandKeyboard {
public:
    // `connection` must outlive this object. Throws UserError when the compositor offers no way to
    // send keys.
    explicit WaylandKeyboard(WaylandConnection& connection);
    ~WaylandKeyboard();
    WaylandKeyboard(const WaylandKeyboard&) = delete;
    WaylandKeyboard& operator=(const WaylandKeyboard&) = delete;

    // Ctrl+V to the focused window. The virtual keyboard carries its own modifier state, so keys the
    // person still holds on their keyboard do not mix in; with fake input, which shares KWin's state,
    // they are lifted first. Throws UserError.
    void send_paste_chord();

private:
    void _create();

    WaylandConnection& connection_;
    zwp_virtual_keyboard_v1* keyboard_ = nullptr; // none with fake input
    uint32_t control_ = 29;                       // evdev codes
    uint32_t v_ = 47;
    uint32_t v_layout_ = 0; // the layout (xkb group) in which the key gives 'v'
    uint32_t control_mask_ = 1u << 2;
};
