/*
 * Switches terminal echo off while a HiddenInput lives and puts the earlier settings back in its
 * destructor.
 */
#include "console.h"

#include <termios.h>
#include <unistd.h>

namespace console {

void plain_line_ends() {}

bool input_is_terminal() {
    return ::isatty(STDIN_FILENO);
}

struct HiddenInput::Saved {
    termios settings{};
};

HiddenInput::HiddenInput() {
    auto saved = std::make_unique<Saved>();
    if (::tcgetattr(STDIN_FILENO, &saved->settings) != 0)
        return;
    termios quiet = saved->settings;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    // saved_ is set only when the change succeeded, so the destructor leaves an unchanged terminal
    // or redirected input alone.
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0)
        saved_ = std::move(saved);
}

HiddenInput::~HiddenInput() {
    if (saved_)
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_->settings);
}

} // namespace console
