#pragma once

#include <QString>
#include <stdexcept>
#include <string>

// A failure the user is told about: what() is the (Korean, UTF-8) text shown to the user.
// It never carries a token, a password or a request body.
class UserError : public std::runtime_error {
public:
    explicit UserError(const QString& message) : std::runtime_error(message.toStdString()) {}
    explicit UserError(const std::string& message) : std::runtime_error(message) {}
    explicit UserError(const char* message) : std::runtime_error(message) {}

    QString message() const { return QString::fromUtf8(what()); }
};
