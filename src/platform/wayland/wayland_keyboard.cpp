#include "platform/wayland/wayland_keyboard.h"

#include "errors.h"
#include "platform/wayland/wayland_connection.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include "fake-input-client-protocol.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace {

const char* const NO_KEYBOARD = "이 화면은 키 입력 보내기를 지원하지 않아 붙여넣을 수 없습니다.";
const char* const CHORD_FAILED = "붙여넣기 키(Ctrl+V)를 보낼 수 없습니다.";

// The kernel's codes of both Ctrl, Shift, Alt (AltGr) and Super keys.
constexpr uint32_t MODIFIER_KEYS[] = {29, 97, 42, 54, 56, 100, 125, 126};

// xkb key codes are the kernel's (evdev) codes plus 8.
constexpr xkb_keycode_t EVDEV_OFFSET = 8;

struct XkbFree {
    void operator()(xkb_context* context) const { xkb_context_unref(context); }
    void operator()(xkb_keymap* keymap) const { xkb_keymap_unref(keymap); }
};

// The key giving `sym` unshifted, in the first layout that has one; false when none does.
bool _find_key(xkb_keymap* keymap, xkb_keysym_t sym, uint32_t& code, uint32_t& layout) {
    for (xkb_layout_index_t group = 0; group < xkb_keymap_num_layouts(keymap); ++group) {
        for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap); key <= xkb_keymap_max_keycode(keymap);
             ++key) {
            if (group >= xkb_keymap_num_layouts_for_key(keymap, key))
                continue;
            const xkb_keysym_t* syms = nullptr;
            const int count = xkb_keymap_key_get_syms_by_level(keymap, key, group, 0, &syms);
            for (int i = 0; i < count; ++i) {
                if (syms[i] == sym) {
                    code = key - EVDEV_OFFSET;
                    layout = group;
                    return true;
                }
            }
        }
    }
    return false;
}

uint32_t _now_ms() {
    using namespace std::chrono;
    return uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

} // namespace

WaylandKeyboard::WaylandKeyboard(WaylandConnection& connection) : connection_(connection) {
    connection_.call([this] { _create(); });
}

WaylandKeyboard::~WaylandKeyboard() {
    if (!keyboard_)
        return;
    try {
        connection_.call([this] {
            zwp_virtual_keyboard_v1_destroy(keyboard_);
            connection_.roundtrip();
        });
    } catch (const UserError&) {
        // The connection is gone, and the keyboard with it.
    }
}

void WaylandKeyboard::_create() {
    if (!connection_.seat() || (!connection_.virtual_keyboard() && !connection_.fake_input()))
        throw UserError(NO_KEYBOARD);
    std::unique_ptr<xkb_context, XkbFree> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    std::unique_ptr<xkb_keymap, XkbFree> keymap;
    std::string text = connection_.seat_keymap();
    if (context && !text.empty())
        keymap.reset(xkb_keymap_new_from_string(context.get(), text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (context && !keymap) {
        // A seat without a keyboard yet: the layout the session names (XKB_DEFAULT_LAYOUT), else "us".
        keymap.reset(xkb_keymap_new_from_names(context.get(), nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS));
        if (keymap) {
            char* own = xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1);
            text = own ? own : "";
            free(own);
        }
    }
    if (!keymap)
        throw UserError(NO_KEYBOARD);
    uint32_t control_layout = 0;
    if (!_find_key(keymap.get(), XKB_KEY_Control_L, control_, control_layout) ||
        !_find_key(keymap.get(), XKB_KEY_v, v_, v_layout_))
        throw UserError(NO_KEYBOARD);
    const xkb_mod_index_t control_index = xkb_keymap_mod_get_index(keymap.get(), XKB_MOD_NAME_CTRL);
    if (control_index != XKB_MOD_INVALID)
        control_mask_ = 1u << control_index;

    if (connection_.virtual_keyboard()) {
        keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(connection_.virtual_keyboard(),
                                                                            connection_.seat());
        const size_t size = text.size() + 1; // with its terminating zero, as compositors send it
        const int fd = memfd_create("ondel-keymap", MFD_CLOEXEC);
        void* map = fd < 0 || ftruncate(fd, off_t(size)) < 0
                        ? MAP_FAILED
                        : mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) {
            if (fd >= 0)
                close(fd);
            throw UserError(NO_KEYBOARD);
        }
        std::memcpy(map, text.c_str(), size);
        munmap(map, size);
        zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, uint32_t(fd),
                                       uint32_t(size));
        close(fd);
    } else {
        // KWin asks the user (or the program's desktop entry) once, for the whole connection.
        org_kde_kwin_fake_input_authenticate(connection_.fake_input(), "Ondel",
                                             "받아쓴 글을 붙여넣으려고 Ctrl+V를 보냅니다");
    }
    if (!connection_.roundtrip())
        throw UserError(NO_KEYBOARD);
}

void WaylandKeyboard::send_paste_chord() {
    connection_.call([this] {
        if (keyboard_) {
            // wlroots takes the modifier state from the keyboard as it is told, not from its keys; the
            // layout is the one whose key gives 'v', so that Ctrl+V is read as such.
            const uint32_t time = _now_ms();
            zwp_virtual_keyboard_v1_key(keyboard_, time, control_, WL_KEYBOARD_KEY_STATE_PRESSED);
            zwp_virtual_keyboard_v1_modifiers(keyboard_, control_mask_, 0, 0, v_layout_);
            zwp_virtual_keyboard_v1_key(keyboard_, time, v_, WL_KEYBOARD_KEY_STATE_PRESSED);
            zwp_virtual_keyboard_v1_key(keyboard_, time, v_, WL_KEYBOARD_KEY_STATE_RELEASED);
            zwp_virtual_keyboard_v1_key(keyboard_, time, control_, WL_KEYBOARD_KEY_STATE_RELEASED);
            zwp_virtual_keyboard_v1_modifiers(keyboard_, 0, 0, 0, v_layout_);
        } else {
            org_kde_kwin_fake_input* fake = connection_.fake_input();
            // KWin keeps one modifier state for all keyboards, and tells it only to the focused client:
            // modifiers the person may still hold are lifted, or Ctrl+V would arrive as Ctrl+Shift+V.
            // They cannot be put back, not being known; a key still held counts again when next pressed.
            for (const uint32_t key : MODIFIER_KEYS)
                org_kde_kwin_fake_input_keyboard_key(fake, key, WL_KEYBOARD_KEY_STATE_RELEASED);
            org_kde_kwin_fake_input_keyboard_key(fake, control_, WL_KEYBOARD_KEY_STATE_PRESSED);
            org_kde_kwin_fake_input_keyboard_key(fake, v_, WL_KEYBOARD_KEY_STATE_PRESSED);
            org_kde_kwin_fake_input_keyboard_key(fake, v_, WL_KEYBOARD_KEY_STATE_RELEASED);
            org_kde_kwin_fake_input_keyboard_key(fake, control_, WL_KEYBOARD_KEY_STATE_RELEASED);
        }
        if (!connection_.roundtrip())
            throw UserError(CHORD_FAILED);
    });
}
