#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

// What the tests expect to differ between the OSes, in one place; each OS's values live in
// linux/test_platform.cpp and win/test_platform.cpp.
namespace test_platform {

// The line break of the program's JSON files ("\n" on Linux, "\r\n" on Windows).
extern const char* const FILE_LINE_BREAK;

// `text` with every "\n" written as the file line break of this OS: byte-exact file expectations are
// written once, with "\n".
inline QByteArray in_file_layout(QByteArray text) {
    return text.replace("\n", FILE_LINE_BREAK);
}

// The scheme of this OS's token protector, as stored in "ondel:<scheme>:<base64>".
extern const char* const TOKEN_SCHEME;

// A token as the other OS stores it (sealed there for real): this OS cannot open it.
extern const char* const OTHER_OS_SEALED_TOKEN;

// The file that holds the token key of the current user, or "" where the OS keeps the key itself.
QString token_key_file();

} // namespace test_platform

// Makes every save of the file at `path` by this process fail while the object lives. Linux: as on a
// full disk (the file size limit of the process). Windows: as while another program holds the file
// open, which keeps it from being replaced.
class FailingSaves {
public:
    explicit FailingSaves(const QString& path);
    ~FailingSaves();
    FailingSaves(const FailingSaves&) = delete;
    FailingSaves& operator=(const FailingSaves&) = delete;

private:
    struct Saved;
    std::unique_ptr<Saved> saved_;
};
