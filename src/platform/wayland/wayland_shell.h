#pragma once

class QWindow;

// The program's own shell integration for Qt's Wayland plugin. Qt 5 gives every window of a process the
// same kind of shell surface; this one hands windows marked as overlays to the layer-shell integration
// (zwlr_layer_shell_v1, where the compositor has it) and every other window (dialogs, menus) to
// xdg-shell, as Qt would.
namespace wayland_shell {

// Before the application object exists: makes Qt choose this integration (unless the user chose one).
void prepare();
// Once the application object exists: starts the integration on Wayland and takes the choice back out of
// the environment, so that the programs this one starts choose their own.
void finish_setup();

// Whether windows can become overlays: the integration runs and the compositor has layer surfaces.
bool has_overlays();
bool make_overlay(QWindow& window, int bottom_margin);
void overlay_take_keyboard(QWindow& window);
void overlay_give_back_keyboard(QWindow& window);

} // namespace wayland_shell
