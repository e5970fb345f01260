/*
 * Seals and opens byte strings with libsodium's secretbox, under one key held in a file. Sealing
 * reads that key, or creates and stores it when no usable one is found; opening only reads it, and
 * returns nothing without it. A sealed value is the nonce, then the authentication tag and
 * ciphertext, so seal and open must agree on this layout. Failures to set up the library or store
 * a key throw, while a value that cannot be opened is an empty result.
 */
#include "platform/linux/sodium_token_protector.h"

#include "app_paths.h"
#include "errors.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void ensure_sodium() {
    // Runs once, on the first call; sodium_init returns 1 when the library was already
    // initialised, so only a negative result is a failure.
    static const int result = sodium_init();
    if (result < 0)
        throw UserError(QStringLiteral("암호화 라이브러리를 초기화할 수 없습니다."));
}

QString key_error(const QString& reason) {
    return QStringLiteral("로그인 정보를 보호할 키를 만들 수 없습니다: %1").arg(reason);
}

} // namespace

SodiumTokenProtector::SodiumTokenProtector(QString key_dir) : key_dir_(std::move(key_dir)) {}

QString SodiumTokenProtector::_key_dir() const {
    return key_dir_.isEmpty() ? app_paths::user_config_dir() : key_dir_;
}

QString SodiumTokenProtector::key_path() const { return QDir(_key_dir()).filePath(QStringLiteral("token.key")); }

// A missing, unreadable, short or overlong file all give nothing: seal then makes a new key, open
// gives up.
std::optional<QByteArray> SodiumTokenProtector::_read_key() const {
    QFile file(key_path());
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Asks for one byte too many, so that a file of 33 bytes or more fails the size check instead
    // of passing as its first 32.
    QByteArray key = file.read(crypto_secretbox_KEYBYTES + 1);
    if (key.size() != crypto_secretbox_KEYBYTES)
        return std::nullopt;
    return key;
}

QByteArray SodiumTokenProtector::_create_key() const {
    const QString dir = _key_dir();
    if (!QDir().mkpath(dir))
        throw UserError(key_error(QStringLiteral("폴더를 만들 수 없습니다")));
    ::chmod(QFile::encodeName(dir).constData(), 0700);

    QByteArray key(crypto_secretbox_KEYBYTES, '\0');
    randombytes_buf(key.data(), static_cast<size_t>(key.size()));

    // Write under a temporary name created 0600 from the start, then rename: the key is never
    // readable by others, and a crash never leaves a short key file.
    const QByteArray final_path = QFile::encodeName(key_path());
    // In the same folder as the final name, because rename cannot cross file systems; the process
    // id keeps two processes off one temporary file.
    const QByteArray temp_path = final_path + ".tmp" + QByteArray::number(::getpid());
    const int fd = ::open(temp_path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw UserError(key_error(QString::fromLocal8Bit(std::strerror(errno))));
    const bool written = ::write(fd, key.constData(), static_cast<size_t>(key.size())) == key.size() &&
                         ::fsync(fd) == 0;
    // Kept because close may overwrite errno before the message is built.
    const int saved_errno = errno;
    ::close(fd);
    if (!written || ::rename(temp_path.constData(), final_path.constData()) != 0) {
        const int err = written ? errno : saved_errno;
        ::unlink(temp_path.constData());
        throw UserError(key_error(QString::fromLocal8Bit(std::strerror(err))));
    }
    return key;
}

QByteArray SodiumTokenProtector::seal(const QByteArray& plain) {
    ensure_sodium();
    QByteArray key = _read_key().value_or(QByteArray());
    if (key.isEmpty())
        key = _create_key();

    QByteArray out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    // Drawn anew for each seal, since a nonce must not repeat under one key; open reads it back
    // from the front.
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(plain.constData()),
                          static_cast<unsigned long long>(plain.size()), nonce,
                          reinterpret_cast<const unsigned char*>(key.constData()));
    sodium_memzero(key.data(), static_cast<size_t>(key.size()));
    return out;
}

std::optional<QByteArray> SodiumTokenProtector::open(const QByteArray& sealed) {
    ensure_sodium();
    // Anything under 24 + 16 bytes would make the sizes below negative; exactly 40 is a sealed
    // empty string.
    if (sealed.size() < static_cast<int>(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES))
        return std::nullopt;
    std::optional<QByteArray> key = _read_key();
    if (!key)
        return std::nullopt;

    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.constData());
    // For a 140-byte value: 140 - 24 = 116 bytes of tag and ciphertext, and 116 - 16 = 100 of
    // plain text.
    const int cipher_size = sealed.size() - static_cast<int>(crypto_secretbox_NONCEBYTES);
    QByteArray plain(cipher_size - static_cast<int>(crypto_secretbox_MACBYTES), '\0');
    const int result = crypto_secretbox_open_easy(
        reinterpret_cast<unsigned char*>(plain.data()), nonce + crypto_secretbox_NONCEBYTES,
        static_cast<unsigned long long>(cipher_size), nonce,
        reinterpret_cast<const unsigned char*>(key->constData()));
    // Before the result is checked, so the key is wiped on failure too.
    sodium_memzero(key->data(), static_cast<size_t>(key->size()));
    if (result != 0)
        return std::nullopt;
    return plain;
}

TokenProtector& platform_token_protector() {
    static SodiumTokenProtector protector;
    return protector;
}
