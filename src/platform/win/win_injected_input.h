#pragma once

#include <windows.h>

// The program's own synthetic keys (its Ctrl+V) carry this value in dwExtraInfo, so its keyboard hook
// can tell them from the user's keys and from other programs' synthetic keys (on-screen keyboards),
// which still count. Any value works as long as no other program is likely to use it.
constexpr ULONG_PTR ONDEL_INJECTED_INPUT = 0x4F4E44454CULL; // "ONDEL"
