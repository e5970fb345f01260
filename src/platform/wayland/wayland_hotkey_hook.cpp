#include "platform/wayland/wayland_hotkey_hook.h"

#include "platform/wayland/portal_hotkey_hook.h"

// Wayland lets no ordinary client watch the keyboard: the desktop portal registers the chords where the
// desktop offers one; elsewhere the user binds them to `ondel --dictate` in the desktop's own settings.
HotkeyHook& wayland_hotkey_hook() {
    static PortalHotkeyHook hook;
    return hook;
}
