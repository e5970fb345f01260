#pragma once

#include <functional>

class QObject;
class QWidget;

// What the desktop's shell does for the program's windows and its tray icon, where desktops differ.

// Overlays: windows that stand above every other window without taking the keyboard focus, at the
// bottom centre of the screen. X11 and Windows let a program place such a window itself (one that
// declines the focus, moved where it belongs); Wayland lets only the compositor place windows and hand
// out the focus, so there such a window becomes a surface of the compositor's overlay layer.

// Before the application object exists: lets make_overlay work in this process.
void prepare_overlay_windows();
// Once the application object exists: ends what prepare_overlay_windows set up for it.
void finish_overlay_setup();
// Makes `window` (a top-level widget not shown yet) such an overlay, `bottom_margin` above the lower edge
// of the free area of the screen the desktop picks, taking no keyboard focus. False where the desktop
// places and focuses the program's windows as the program asks: the caller then does both itself.
bool make_overlay(QWidget& window, int bottom_margin);
// Lets an overlay take the keyboard focus at once: the user clicked into it to type.
void overlay_take_keyboard(QWidget& window);
// Gives the keyboard focus back, at once, to the window that had it before overlay_take_keyboard (the
// desktop does so by itself too when the overlay hides).
void overlay_give_back_keyboard(QWidget& window);

// Calls `ready` once the desktop can show the program's tray icon: at once where an icon may be made at
// any time (Windows; X11, whose tray Qt docks an icon in whenever one appears), and on Wayland once a
// StatusNotifierItem host is registered on the session bus. Qt 5 looks for that host once per process,
// when the first icon is made, and never again: an icon made before the host came would never show.
// Nothing is called once `context` is gone.
void when_tray_host_ready(QObject* context, std::function<void()> ready);
