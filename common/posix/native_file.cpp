/*
 * Creates, appends to, flushes and renames files through POSIX descriptors, reporting failures as
 * error codes instead of exceptions. A safe replacement runs in order: create_new makes a fresh
 * file, write_and_sync fills it and forces it to disk, close releases it, and replace renames it
 * over the old one. The openers set the caller's handle only on success, and the caller must then
 * close it.
 */
#include "native_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace native_file {

namespace {

std::error_code last_error() {
    return {errno, std::generic_category()};
}

} // namespace

std::error_code create_new(const std::filesystem::path& path, FileAccess access,
                           const std::filesystem::path& like, Handle& handle) {
    // O_EXCL makes an existing path fail with EEXIST instead of being overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return last_error();
    // open()'s mode passes through the umask; these are meant as they are.
    struct stat existing {};
    // When `like` cannot be read, the mode open() gave stays. The mask drops the file type bits:
    // 0100640 becomes 0640.
    if (access == FileAccess::owner_only)
        ::fchmod(fd, S_IRUSR | S_IWUSR);
    else if (::stat(like.c_str(), &existing) == 0)
        ::fchmod(fd, existing.st_mode & 07777);
    handle = fd;
    return {};
}

std::error_code open_for_append(const std::filesystem::path& path, bool truncate, Handle& handle) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0666);
    if (fd < 0)
        return last_error();
    handle = fd;
    return {};
}

std::error_code write_all(Handle handle, std::string_view content) {
    const int fd = static_cast<int>(handle);
    // write() may take only part of the content, so each round drops what was written and goes on
    // with the rest.
    while (!content.empty()) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return last_error();
        // Without this, a write that makes no progress would loop forever.
        if (written == 0)
            return std::make_error_code(std::errc::no_space_on_device);
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

std::error_code sync(Handle handle) {
    // Written is not yet on the disk: a failure here (a full disk on some file systems) must keep the
    // old file.
    if (::fsync(static_cast<int>(handle)) != 0)
        return last_error();
    return {};
}

std::error_code write_and_sync(Handle handle, std::string_view content) {
    const std::error_code error = write_all(handle, content);
    return error ? error : sync(handle);
}

std::error_code close(Handle handle) {
    // Not retried on EINTR: Linux has closed the descriptor already.
    if (::close(static_cast<int>(handle)) != 0 && errno != EINTR)
        return last_error();
    return {};
}

std::error_code replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    // rename() swaps the name in one step, but only within one file system.
    if (std::rename(from.c_str(), to.c_str()) != 0)
        return last_error();
    return {};
}

std::string error_text(const std::error_code& error) {
    return error.message();
}

// A used-up quota (EDQUOT) counts as a full disk too.
bool is_disk_full(const std::error_code& error) {
    return error == std::errc::no_space_on_device ||
           (error.category() == std::generic_category() && error.value() == EDQUOT);
}

} // namespace native_file
