/*
 * Saves a whole file by filling a randomly named sibling and renaming it over the target once its
 * content is flushed. Links are resolved first, because both the sibling's directory and the
 * rename depend on the real target. Errors pass between the steps as std::error_code and end in a
 * FileWriteError that names the path the caller gave, not the link's target.
 */
#include "atomic_write.h"

#include "native_file.h"

#include <random>

namespace fs = std::filesystem;

namespace {

// Short writes on a full disk may come without a text of the OS.
const char* const NO_SPACE_TEXT = "디스크에 쓸 수 없습니다(공간 부족 등)";
// More links than this in a row are a loop.
const int MAX_LINK_HOPS = 40;

std::string file_name_utf8(const fs::path& path) {
    return path.filename().u8string();
}

std::string reason_of(const std::error_code& error) {
    const std::string text = native_file::error_text(error);
    return text.empty() ? NO_SPACE_TEXT : text;
}

fs::path final_target(fs::path path) {
    for (int hop = 0; hop < MAX_LINK_HOPS; ++hop) {
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(path, error)))
            return path;
        const fs::path target = fs::read_symlink(path, error);
        if (error)
            return path;
        // A relative link counts from the directory that holds it: /a/link pointing to ../b/f
        // becomes /a/../b/f.
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path;
}

// In the target's directory, so that the rename stays on one file system.
fs::path temporary_beside(const fs::path& target) {
    static const char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 random{std::random_device{}()};
    // sizeof includes the closing NUL: 37 bytes for 36 characters, so the last valid index is 35.
    std::uniform_int_distribution<int> pick(0, sizeof(LETTERS) - 2);
    std::string suffix = ".";
    for (int i = 0; i < 6; ++i)
        suffix += LETTERS[pick(random)];
    fs::path temporary = target;
    temporary += suffix + ".tmp";
    return temporary;
}

} // namespace

FileWriteError::FileWriteError(const fs::path& path, const std::string& reason)
    : UserError(file_name_utf8(path) + " 파일을 저장할 수 없습니다: " + reason), reason_(reason) {}

void write_file_atomically(const fs::path& path, std::string_view content, FileAccess access) {
    const fs::path target = final_target(path);
    fs::path temporary;
    native_file::Handle handle{};
    std::error_code error;
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary = temporary_beside(target);
        error = native_file::create_new(temporary, access, target, handle);
        // Another random name helps against a name clash alone; success or a different error ends
        // the loop.
        if (error != std::errc::file_exists)
            break;
    }
    if (error)
        throw FileWriteError(path, reason_of(error));
    error = native_file::write_and_sync(handle, content);
    // The handle is closed even after a failed write, whose error then takes precedence.
    const std::error_code closed = native_file::close(handle);
    if (!error)
        error = closed;
    if (!error)
        error = native_file::replace(temporary, target);
    if (error) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw FileWriteError(path, reason_of(error));
    }
}
