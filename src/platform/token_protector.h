#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// The platform's per-user data protection, used to keep the login token out of the settings file
// in the clear. Linux: libsodium secretbox under a per-user key file; Windows: the user's DPAPI.
class TokenProtector {
public:
    virtual ~TokenProtector() = default;

    // A short name of the scheme, stored in front of every sealed value.
    virtual QString scheme() const = 0;
    // Seals `plain` for the current user. Throws UserError when that is impossible.
    virtual QByteArray seal(const QByteArray& plain) = 0;
    // Opens a value sealed by seal(); nothing when it cannot (another user or key, damaged data).
    virtual std::optional<QByteArray> open(const QByteArray& sealed) = 0;
};

// The protector of the platform the program runs on.
TokenProtector& platform_token_protector();
