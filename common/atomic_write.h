#pragma once

#include "user_error.h"

#include <filesystem>
#include <string>
#include <string_view>

// A failed whole-file write. what() is "<file name> 파일을 저장할 수 없습니다: <reason>"; reason() alone
// is for callers that word the failure their own way.
class FileWriteError : public UserError {
public:
    FileWriteError(const std::filesystem::path& path, const std::string& reason);
    const std::string& reason() const { return reason_; }

private:
    std::string reason_;
};

enum class FileAccess {
    keep,       // an existing file's permissions, else the default ones (0666 less the umask)
    owner_only, // read and write for the owner only (POSIX; on Windows the folder's rights apply)
};

// Replaces the file at `path` (a symbolic link: its target) with `content` as a whole: the content goes
// to a temporary file in the same directory, which is flushed to the disk and renamed over the old
// file, so a crash or a full disk never leaves a truncated file behind. On failure the old file is
// untouched, the temporary file is gone, and FileWriteError is thrown.
void write_file_atomically(const std::filesystem::path& path, std::string_view content,
                           FileAccess access = FileAccess::keep);
