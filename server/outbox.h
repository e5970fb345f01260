#pragma once

#include <string>

// Mail delivery for a machine without a mail server: each message becomes one file in the outbox
// directory (created private, since a verification link is as good as the password).
class Outbox {
public:
    explicit Outbox(std::string dir);

    // Writes the verification mail for `email` with its link; returns the file's path.
    std::string send_verification(const std::string& email, const std::string& name, const std::string& link);

    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
};
