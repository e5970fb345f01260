#pragma once

#include "user_error.h"

#include <cstddef>
#include <mutex>
#include <string>

// The outbox holds as many mails as it may; the text is what the user is told.
class OutboxFull : public UserError {
public:
    OutboxFull();
};

// Mail delivery for a machine without a mail server: each message becomes one file in the outbox
// directory (created private, since a verification link is as good as the password). The outbox holds at
// most `max_files` mails, so that registering again and again cannot fill the disk; a verification mail
// is removed once its account is verified or dropped. A file's name carries a digest of its address's
// e-mail key, which is how an account's mails are found again.
class Outbox {
public:
    explicit Outbox(std::string dir, std::size_t max_files = 10000);

    // Writes the verification mail for `email` with its link; returns the file's path. Throws OutboxFull.
    std::string send_verification(const std::string& email, const std::string& name, const std::string& link);
    // Tells the owner of `email`, which has an account already, that someone tried to register with it;
    // returns the file's path. Fails with the same text as send_verification, since the answer to such a
    // registration must not differ from that to a new one.
    std::string send_registration_attempt(const std::string& email);
    // Throws OutboxFull when no further mail may be written now.
    void check_room();
    // Removes the verification mails to `email` (compared as accounts compare addresses).
    void remove_verification(const std::string& email);

    const std::string& dir() const { return dir_; }

private:
    std::string _send(const std::string& email, const std::string& kind, const std::string& subject,
                      const std::string& text);
    std::size_t _count_files() const;
    void _check_room(); // with mutex_ held

    std::string dir_;
    std::size_t max_files_;
    std::mutex mutex_;
    // The mails written and not removed by this process, plus those found at the start; mails removed by
    // someone else are noticed by counting again when this reaches the bound.
    std::size_t files_ = 0;
};
