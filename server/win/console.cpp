/*
 * Switches the standard output streams to untranslated line ends, tells whether input is a
 * console, and turns echo off for the lifetime of an object.
 */
#include "console.h"

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace console {

void plain_line_ends() {
    // Text still buffered must go out under the old mode, before the switch.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
}

bool input_is_terminal() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

struct HiddenInput::Saved {
    DWORD mode = 0;
};

HiddenInput::HiddenInput() {
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    auto saved = std::make_unique<Saved>();
    // Saved only if both calls succeed, so the destructor restores nothing it did not change.
    if (::GetConsoleMode(input, &saved->mode) &&
        ::SetConsoleMode(input, saved->mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)))
        saved_ = std::move(saved);
}

HiddenInput::~HiddenInput() {
    if (saved_)
        ::SetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), saved_->mode);
}

} // namespace console
