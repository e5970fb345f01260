// wl-keys: the keyboard and mouse of the headless Wayland test desktop. Sends keys and clicks through
// the compositor's virtual keyboard and pointer (wlroots) or its fake input (KWin), as real devices would.
//   wl-keys COMMAND...      each argument one command; "-" reads commands from standard input
// Commands: "chord ctrl+alt+d", "type abc", "press ctrl", "release ctrl", "click X Y" (left button at
// X,Y of the 1280x720 output), "sleep 200", "hold" (keeps
// the keyboard on the seat until killed: a seat without any keyboard loses the first keys of every
// new one). Prints "ready" on standard error once the keyboard exists, "done: CMD" after each command
// read from standard input.
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include "fake-input-client-protocol.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

#define BUTTON_LEFT 0x110
#define OUTPUT_WIDTH 1280
#define OUTPUT_HEIGHT 720

static struct wl_display* dpy;
static struct wl_seat* seat;
static struct zwp_virtual_keyboard_manager_v1* vk_manager;
static struct zwp_virtual_keyboard_v1* vk;
static struct zwlr_virtual_pointer_manager_v1* pointer_manager;
static struct zwlr_virtual_pointer_v1* pointer;
static struct org_kde_kwin_fake_input* fake;
static struct xkb_keymap* keymap;
static uint32_t mods_down;

static void on_global(void* data, struct wl_registry* r, uint32_t name, const char* iface, uint32_t version) {
    (void)data;
    if (!strcmp(iface, wl_seat_interface.name) && !seat)
        seat = wl_registry_bind(r, name, &wl_seat_interface, 1);
    else if (!strcmp(iface, zwp_virtual_keyboard_manager_v1_interface.name))
        vk_manager = wl_registry_bind(r, name, &zwp_virtual_keyboard_manager_v1_interface, 1);
    else if (!strcmp(iface, zwlr_virtual_pointer_manager_v1_interface.name))
        pointer_manager = wl_registry_bind(r, name, &zwlr_virtual_pointer_manager_v1_interface, 1);
    else if (!strcmp(iface, org_kde_kwin_fake_input_interface.name))
        fake = wl_registry_bind(r, name, &org_kde_kwin_fake_input_interface, version < 4 ? version : 4);
}
static void on_global_remove(void* data, struct wl_registry* r, uint32_t name) {
    (void)data, (void)r, (void)name;
}
static const struct wl_registry_listener registry_listener = {on_global, on_global_remove};

static uint32_t now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint32_t)(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

// The evdev code of the key that gives `sym` on the first level of the US layout.
static int keycode_for(xkb_keysym_t sym) {
    for (xkb_keycode_t kc = xkb_keymap_min_keycode(keymap); kc <= xkb_keymap_max_keycode(keymap); kc++) {
        const xkb_keysym_t* syms;
        int n = xkb_keymap_key_get_syms_by_level(keymap, kc, 0, 0, &syms);
        for (int i = 0; i < n; i++)
            if (syms[i] == sym)
                return (int)kc - 8;
    }
    return -1;
}

struct modifier {
    const char* name;
    const char* xkb_name;
    int code;
};
static const struct modifier MODIFIERS[] = {
    {"ctrl", XKB_MOD_NAME_CTRL, 29},
    {"alt", XKB_MOD_NAME_ALT, 56},
    {"shift", XKB_MOD_NAME_SHIFT, 42},
    {"super", XKB_MOD_NAME_LOGO, 125},
};

static const struct modifier* modifier_named(const char* name) {
    for (size_t i = 0; i < sizeof MODIFIERS / sizeof MODIFIERS[0]; i++)
        if (!strcasecmp(name, MODIFIERS[i].name))
            return &MODIFIERS[i];
    return NULL;
}

static void key(int code, int down) {
    if (vk)
        zwp_virtual_keyboard_v1_key(vk, now_ms(), (uint32_t)code,
                                    down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    else
        org_kde_kwin_fake_input_keyboard_key(fake, (uint32_t)code, down ? 1 : 0);
}

// A virtual keyboard carries its modifier state itself; KWin works it out from the keys.
static void set_modifier(const struct modifier* m, int down) {
    uint32_t bit = 1u << xkb_keymap_mod_get_index(keymap, m->xkb_name);
    mods_down = down ? (mods_down | bit) : (mods_down & ~bit);
    if (vk)
        zwp_virtual_keyboard_v1_modifiers(vk, mods_down, 0, 0, 0);
}

static int press_release(const char* name, int down) {
    const struct modifier* m = modifier_named(name);
    int code = m ? m->code : keycode_for(xkb_keysym_from_name(name, XKB_KEYSYM_CASE_INSENSITIVE));
    if (code < 0) {
        fprintf(stderr, "wl-keys: no key for %s\n", name);
        return -1;
    }
    key(code, down);
    if (m)
        set_modifier(m, down);
    return wl_display_roundtrip(dpy) < 0 ? -1 : 0;
}

static int chord(const char* keys) {
    char buf[128];
    snprintf(buf, sizeof buf, "%s", keys);
    const char* parts[8];
    int n = 0;
    for (char* tok = strtok(buf, "+"); tok && n < 8; tok = strtok(NULL, "+"))
        parts[n++] = tok;
    for (int i = 0; i < n; i++)
        if (press_release(parts[i], 1) < 0)
            return -1;
    for (int i = n - 1; i >= 0; i--)
        if (press_release(parts[i], 0) < 0)
            return -1;
    return 0;
}

static int click(const char* where) {
    unsigned x = 0, y = 0;
    if (sscanf(where, "%u %u", &x, &y) != 2 || x >= OUTPUT_WIDTH || y >= OUTPUT_HEIGHT) {
        fprintf(stderr, "wl-keys: no place %s\n", where);
        return -1;
    }
    if (pointer_manager) {
        if (!pointer)
            pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(pointer_manager, seat);
        zwlr_virtual_pointer_v1_motion_absolute(pointer, now_ms(), x, y, OUTPUT_WIDTH, OUTPUT_HEIGHT);
        zwlr_virtual_pointer_v1_frame(pointer);
        wl_display_roundtrip(dpy);
        usleep(50 * 1000); // the window under the pointer learns of it before the button goes down
        zwlr_virtual_pointer_v1_button(pointer, now_ms(), BUTTON_LEFT, WL_POINTER_BUTTON_STATE_PRESSED);
        zwlr_virtual_pointer_v1_frame(pointer);
        zwlr_virtual_pointer_v1_button(pointer, now_ms(), BUTTON_LEFT, WL_POINTER_BUTTON_STATE_RELEASED);
        zwlr_virtual_pointer_v1_frame(pointer);
    } else if (fake) {
        org_kde_kwin_fake_input_pointer_motion_absolute(fake, wl_fixed_from_int((int)x),
                                                        wl_fixed_from_int((int)y));
        wl_display_roundtrip(dpy);
        usleep(50 * 1000);
        org_kde_kwin_fake_input_button(fake, BUTTON_LEFT, WL_POINTER_BUTTON_STATE_PRESSED);
        org_kde_kwin_fake_input_button(fake, BUTTON_LEFT, WL_POINTER_BUTTON_STATE_RELEASED);
    } else {
        fprintf(stderr, "wl-keys: the compositor offers no pointer\n");
        return -1;
    }
    return wl_display_roundtrip(dpy) < 0 ? -1 : 0;
}

static int run(const char* cmd) {
    if (!strncmp(cmd, "click ", 6))
        return click(cmd + 6);
    if (!strncmp(cmd, "press ", 6))
        return press_release(cmd + 6, 1);
    if (!strncmp(cmd, "release ", 8))
        return press_release(cmd + 8, 0);
    if (!strncmp(cmd, "chord ", 6))
        return chord(cmd + 6);
    if (!strncmp(cmd, "sleep ", 6)) {
        usleep((useconds_t)atoi(cmd + 6) * 1000);
        return 0;
    }
    if (!strncmp(cmd, "type ", 5)) {
        for (const char* p = cmd + 5; *p; p++) {
            char one[2] = {*p, 0};
            if (chord(*p == ' ' ? "space" : one) < 0)
                return -1;
        }
        return 0;
    }
    if (!strcmp(cmd, "hold")) {
        // A mouse stays on the seat too: a client binds its pointer when the seat first has one, and
        // the pointer of a later click would move before the client listens.
        if (pointer_manager && !pointer)
            pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(pointer_manager, seat);
        while (wl_display_dispatch(dpy) >= 0) {
        }
        return -1;
    }
    fprintf(stderr, "wl-keys: unknown command %s\n", cmd);
    return -1;
}

int main(int argc, char** argv) {
    dpy = wl_display_connect(NULL);
    if (!dpy) {
        perror("wl-keys: wl_display_connect");
        return 1;
    }
    struct wl_registry* registry = wl_display_get_registry(dpy);
    wl_registry_add_listener(registry, &registry_listener, NULL);
    wl_display_roundtrip(dpy);
    if (!seat || (!vk_manager && !fake)) {
        fprintf(stderr, "wl-keys: the compositor offers neither a virtual keyboard nor fake input\n");
        return 2;
    }

    struct xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    struct xkb_rule_names names = {.layout = "us"};
    keymap = xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (vk_manager) {
        vk = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(vk_manager, seat);
        char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
        size_t len = strlen(text) + 1;
        int fd = memfd_create("keymap", MFD_CLOEXEC);
        if (fd < 0 || ftruncate(fd, (off_t)len) < 0)
            return 3;
        void* map = mmap(NULL, len, PROT_WRITE, MAP_SHARED, fd, 0);
        memcpy(map, text, len);
        munmap(map, len);
        free(text);
        zwp_virtual_keyboard_v1_keymap(vk, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, (uint32_t)fd, (uint32_t)len);
        close(fd);
    } else {
        org_kde_kwin_fake_input_authenticate(fake, "wl-keys", "headless test keyboard");
    }
    if (wl_display_roundtrip(dpy) < 0) {
        fprintf(stderr, "wl-keys: the compositor refused the keyboard\n");
        return 4;
    }
    fprintf(stderr, "ready\n");

    int status = 0;
    if (argc == 2 && !strcmp(argv[1], "-")) {
        char line[512];
        while (fgets(line, sizeof line, stdin)) {
            line[strcspn(line, "\n")] = 0;
            if (!*line)
                continue;
            if (!strcmp(line, "quit"))
                break;
            status |= run(line) < 0;
            fprintf(stderr, "done: %s\n", line);
        }
    } else {
        for (int i = 1; i < argc; i++)
            status |= run(argv[i]) < 0;
    }
    wl_display_roundtrip(dpy);
    wl_display_disconnect(dpy);
    return status;
}
