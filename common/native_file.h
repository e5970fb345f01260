#pragma once

// The OS calls behind write_file_atomically, one implementation per OS (posix/, win/). Each returns
// the OS's error (empty on success) so that the caller decides what the user reads.

#include "atomic_write.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace native_file {

using Handle = std::intptr_t;

// Creates `path`, which must not exist yet, for writing. With FileAccess::keep it takes the
// permissions of `like` when that file exists.
std::error_code create_new(const std::filesystem::path& path, FileAccess access,
                           const std::filesystem::path& like, Handle& handle);
// Opens `path` for writing at its end, creating it when missing; `truncate` empties it first.
std::error_code open_for_append(const std::filesystem::path& path, bool truncate, Handle& handle);
// Writes all of `content`.
std::error_code write_all(Handle handle, std::string_view content);
// Flushes what was written to the disk.
std::error_code sync(Handle handle);
// write_all, then sync.
std::error_code write_and_sync(Handle handle, std::string_view content);
std::error_code close(Handle handle);
// Renames `from` over `to`, replacing `to` in one step.
std::error_code replace(const std::filesystem::path& from, const std::filesystem::path& to);
// The OS's text for a failure, in the user's language where the OS has it.
std::string error_text(const std::error_code& error);
// The disk (or the user's quota on it) is full.
bool is_disk_full(const std::error_code& error);

} // namespace native_file
