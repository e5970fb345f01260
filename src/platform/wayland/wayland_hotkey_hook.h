#pragma once

#include "platform/hotkey_hook.h"

// The Wayland desktop's hook, one per process.
HotkeyHook& wayland_hotkey_hook();
