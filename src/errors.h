#pragma once

#include "user_error.h"

#include <QString>
#include <exception>

// The text of a failure as the program shows it (what() is UTF-8).
inline QString user_message(const std::exception& error) {
    return QString::fromUtf8(error.what());
}
