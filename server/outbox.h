#pragma once

#include <string>

// Mail delivery for a machine without a mail server: each message becomes one file in the outbox
// directory (created private, since a verification link is as good as the password).
class Outbox {
public:
    explicit Outbox(std::string dir);

    // Writes the verification mail for `email` with its link; returns the file's path.
    std::string send_verification(const std::string& email, const std::string& name, const std::string& link);
    // Tells the owner of `email`, which has an account already, that someone tried to register with it;
    // returns the file's path. Fails with the same text as send_verification, since the answer to such a
    // registration must not differ from that to a new one.
    std::string send_registration_attempt(const std::string& email);

    const std::string& dir() const { return dir_; }

private:
    std::string _send(const std::string& email, const std::string& subject, const std::string& text);

    std::string dir_;
};
