// Linux has two kinds of desktop: the platform services follow the one Qt connected to.
#include "platform/desktop_input.h"
#include "platform/desktop_kind.h"
#include "platform/hotkey_hook.h"
#include "platform/wayland/wayland_desktop_input.h"
#include "platform/wayland/wayland_hotkey_hook.h"
#include "platform/x11/x11_desktop_input.h"
#include "platform/x11/x11_hotkey_hook.h"

DesktopInput& platform_desktop_input() {
    return is_wayland(current_desktop_kind()) ? wayland_desktop_input() : x11_desktop_input();
}

HotkeyHook& platform_hotkey_hook() {
    return is_wayland(current_desktop_kind()) ? wayland_hotkey_hook() : x11_hotkey_hook();
}

std::optional<int> run_desktop_helper(int argc, char** argv) {
    if (std::optional<int> code = run_x11_desktop_helper(argc, argv))
        return code;
    return run_wayland_desktop_helper(argc, argv);
}
