#pragma once

#include "platform/token_protector.h"

// crypto_secretbox under a 32-byte key kept in <user config dir>/token.key (mode 0600, folder 0700).
// The key is created on the first seal; without it nothing can be opened.
class SodiumTokenProtector : public TokenProtector {
public:
    // An empty `key_dir` means the user's configuration directory, looked up at each use.
    explicit SodiumTokenProtector(QString key_dir = {});

    QString scheme() const override { return QStringLiteral("sbox1"); }
    QByteArray seal(const QByteArray& plain) override;
    std::optional<QByteArray> open(const QByteArray& sealed) override;

    QString key_path() const;

private:
    std::optional<QByteArray> _read_key() const;
    QByteArray _create_key() const;
    QString _key_dir() const;

    QString key_dir_;
};
