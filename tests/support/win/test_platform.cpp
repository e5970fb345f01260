#include "test_platform.h"

#include <QDir>

#include <windows.h>

namespace test_platform {

const char* const FILE_LINE_BREAK = "\r\n";
const char* const TOKEN_SCHEME = "dpapi1";
// "tok-1" as the Linux build seals it (libsodium secretbox under a key file of that machine).
const char* const OTHER_OS_SEALED_TOKEN =
    "ondel:sbox1:ExOEcP+TjHMKxLAHhpsrNjd3Foo/SfAOd0qnkolNBO+XVnD2sX8VshMAzYk+";

QString token_key_file() {
    return QString(); // DPAPI keeps the user's keys itself
}

} // namespace test_platform

struct FailingSaves::Saved {
    HANDLE file = INVALID_HANDLE_VALUE;
};

// Open without FILE_SHARE_DELETE: nobody can delete or replace the file while this handle stays, so the
// atomic save's final rename fails as it does when a virus scanner or an editor holds the file.
FailingSaves::FailingSaves(const QString& path) : saved_(std::make_unique<Saved>()) {
    const QString native = QDir::toNativeSeparators(path);
    saved_->file = CreateFileW(reinterpret_cast<const wchar_t*>(native.utf16()), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (saved_->file == INVALID_HANDLE_VALUE)
        qFatal("FailingSaves: cannot open %s (error %lu)", qPrintable(path), GetLastError());
}

FailingSaves::~FailingSaves() {
    CloseHandle(saved_->file);
}
