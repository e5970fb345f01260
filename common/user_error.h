#pragma once

#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

// A failure the user is told about: what() is the (Korean, UTF-8) text shown to the user.
// It never carries a token, a password or a request body.
class UserError : public std::runtime_error {
public:
    explicit UserError(const std::string& message) : std::runtime_error(message) {}
    explicit UserError(const char* message) : std::runtime_error(message) {}
    // The program's Qt strings, without this header depending on Qt: anything whose toStdString()
    // gives the UTF-8 text.
    template <typename Text, typename = std::enable_if_t<std::is_convertible_v<
                                 decltype(std::declval<const Text&>().toStdString()), std::string>>>
    explicit UserError(const Text& message) : std::runtime_error(message.toStdString()) {}
};
