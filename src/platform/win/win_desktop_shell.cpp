// Windows places and focuses the program's windows as the program asks, and shows its tray icon at any
// time: nothing to prepare and nothing to wait for.
#include "platform/desktop_shell.h"

void prepare_overlay_windows() {}

void finish_overlay_setup() {}

bool make_overlay(QWidget& /*window*/, int /*bottom_margin*/) {
    return false;
}

void overlay_take_keyboard(QWidget& /*window*/) {}

void overlay_give_back_keyboard(QWidget& /*window*/) {}

void when_tray_host_ready(QObject* /*context*/, std::function<void()> ready) {
    ready();
}
