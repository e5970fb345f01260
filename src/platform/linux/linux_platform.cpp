// Linux has two kinds of desktop: the platform services follow the one Qt connected to.
#include "platform/desktop_input.h"
#include "platform/desktop_kind.h"
#include "platform/desktop_shell.h"
#include "platform/hotkey_hook.h"
#include "platform/wayland/wayland_desktop_input.h"
#include "platform/wayland/wayland_hotkey_hook.h"
#include "platform/wayland/wayland_shell.h"
#include "platform/wayland/wayland_tray_host.h"
#include "platform/x11/x11_desktop_input.h"
#include "platform/x11/x11_hotkey_hook.h"

#include <QWidget>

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

void prepare_overlay_windows() {
    wayland_shell::prepare();
}

void finish_overlay_setup() {
    wayland_shell::finish_setup();
}

bool make_overlay(QWidget& window, int bottom_margin) {
    // Only Wayland has the program's shell integration running, with the compositor's layer surfaces.
    if (!wayland_shell::has_overlays())
        return false;
    window.winId(); // the native window, to be marked before it is shown
    return wayland_shell::make_overlay(*window.windowHandle(), bottom_margin);
}

void overlay_take_keyboard(QWidget& window) {
    if (QWindow* native = window.windowHandle())
        wayland_shell::overlay_take_keyboard(*native);
}

void overlay_give_back_keyboard(QWidget& window) {
    if (QWindow* native = window.windowHandle())
        wayland_shell::overlay_give_back_keyboard(*native);
}

void when_tray_host_ready(QObject* context, std::function<void()> ready) {
    if (is_wayland(current_desktop_kind()))
        wayland_when_tray_host_ready(context, std::move(ready));
    else
        ready();
}
