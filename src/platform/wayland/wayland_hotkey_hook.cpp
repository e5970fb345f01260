#include "platform/wayland/wayland_hotkey_hook.h"

#include "platform/x11/x11_hotkey_hook.h"

// Until the Wayland services exist, the X11 hook sees the keys typed into windows run through XWayland.
HotkeyHook& wayland_hotkey_hook() {
    return x11_hotkey_hook();
}
