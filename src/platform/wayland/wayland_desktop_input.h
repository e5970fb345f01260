#pragma once

#include "platform/desktop_input.h"

#include <optional>

// The Wayland desktop's input, one per process.
DesktopInput& wayland_desktop_input();

// Runs the Wayland helper the command line names; nothing otherwise.
std::optional<int> run_wayland_desktop_helper(int argc, char** argv);
