#pragma once

// The terminal (console) the admin command may run in, one implementation per OS (posix/, win/).

#include <memory>

namespace console {

// Standard output and error end their lines with "\n" alone on every OS (Windows' C library would
// write "\r\n"), so that the "listening on" line and the request log read the same everywhere.
void plain_line_ends();

// Standard input is a terminal a person types into.
bool input_is_terminal();

// While it lives, what is typed on standard input is not shown (a password).
class HiddenInput {
public:
    HiddenInput();
    ~HiddenInput();
    HiddenInput(const HiddenInput&) = delete;
    HiddenInput& operator=(const HiddenInput&) = delete;

private:
    struct Saved; // the settings before, put back at the end
    std::unique_ptr<Saved> saved_;
};

} // namespace console
