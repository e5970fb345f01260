#pragma once

#include "platform/token_protector.h"

// The current user's DPAPI (CryptProtectData, no UI): only the same Windows account on the same machine
// (or its roaming profile) can open a value. An entropy string of the program's own keeps other
// programs of that user from opening it by accident.
class DpapiTokenProtector : public TokenProtector {
public:
    QString scheme() const override { return QStringLiteral("dpapi1"); }
    QByteArray seal(const QByteArray& plain) override;
    std::optional<QByteArray> open(const QByteArray& sealed) override;
};
