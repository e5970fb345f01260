/*
 * Seals and opens byte strings with Windows data protection, passing the same entropy both ways.
 * Each direction wraps its input in a blob, and one helper copies out and frees the result. A
 * failed seal throws, while a failed open returns no value.
 */
#include "platform/win/dpapi_token_protector.h"

#include "errors.h"

#include <windows.h>

#include <dpapi.h>

namespace {

// Values sealed under one string do not open under another, so a change here makes stored ones
// unreadable.
const char ENTROPY[] = "ondel login token v1";

// The blob borrows the array's buffer, so the array must outlive its use.
DATA_BLOB blob_of(const QByteArray& bytes) {
    DATA_BLOB blob;
    blob.cbData = static_cast<DWORD>(bytes.size());
    blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.constData()));
    return blob;
}

DATA_BLOB entropy() {
    DATA_BLOB blob;
    // The array has 21 bytes with its terminating NUL; 20 are passed.
    blob.cbData = sizeof(ENTROPY) - 1;
    blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(ENTROPY));
    return blob;
}

// Takes the output blob of a Crypt*Data call and frees it; the plain text is wiped first.
QByteArray take(DATA_BLOB& out) {
    QByteArray bytes(reinterpret_cast<const char*>(out.pbData), static_cast<int>(out.cbData));
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return bytes;
}

} // namespace

QByteArray DpapiTokenProtector::seal(const QByteArray& plain) {
    DATA_BLOB in = blob_of(plain);
    DATA_BLOB extra = entropy();
    DATA_BLOB out{};
    if (!CryptProtectData(&in, L"Ondel", &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        throw UserError(QStringLiteral("로그인 정보를 보호할 수 없습니다 (Windows 데이터 보호 오류 %1).")
                            .arg(GetLastError()));
    return take(out);
}

std::optional<QByteArray> DpapiTokenProtector::open(const QByteArray& sealed) {
    if (sealed.isEmpty())
        return std::nullopt;
    DATA_BLOB in = blob_of(sealed);
    DATA_BLOB extra = entropy();
    DATA_BLOB out{};
    // Damaged data and another account's value end alike here.
    if (!CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return std::nullopt;
    return take(out);
}

TokenProtector& platform_token_protector() {
    static DpapiTokenProtector protector;
    return protector;
}
