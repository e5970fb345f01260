#include "platform/wayland/wayland_desktop_input.h"

#include "platform/x11/x11_desktop_input.h"

// Until the Wayland services exist, the X11 ones serve the windows that run through XWayland.
DesktopInput& wayland_desktop_input() {
    return x11_desktop_input();
}

std::optional<int> run_wayland_desktop_helper(int, char**) {
    return std::nullopt;
}
