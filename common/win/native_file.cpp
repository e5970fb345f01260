/*
 * Does the file work through Win32 handles: create, append, write, flush, close and rename, with
 * failures returned as error codes. Handles travel as the plain Handle type and are cast back by
 * handle_of() for each call. Errors come in two categories: Windows codes in the system category,
 * and the few conditions that are given a portable meaning in the generic one. error_text() and
 * is_disk_full() must tell the two apart.
 */
#include "native_file.h"

#include <windows.h>

namespace native_file {

namespace {

// Call it right after the failing function, before another API call can change the code. An
// existing file is reported as the portable file_exists, whichever of the two Windows codes came.
std::error_code last_error() {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS)
        return std::make_error_code(std::errc::file_exists);
    return {static_cast<int>(code), std::system_category()};
}

HANDLE handle_of(Handle handle) {
    return reinterpret_cast<HANDLE>(handle);
}

std::string utf8(const wchar_t* text, int length) {
    // The first call only measures, the second converts. As the length is passed in, no
    // terminating null is counted.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, text, length, result.data(), size, nullptr, nullptr);
    return result;
}

} // namespace

std::error_code create_new(const std::filesystem::path& path, FileAccess, const std::filesystem::path&,
                           Handle& handle) {
    // The new file inherits the folder's access rights, as the replaced one did.
    const HANDLE file =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return last_error();
    handle = reinterpret_cast<Handle>(file);
    return {};
}

std::error_code open_for_append(const std::filesystem::path& path, bool truncate, Handle& handle) {
    // Others may read the file while it is open, but not write to it.
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    truncate ? CREATE_ALWAYS : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return last_error();
    // OPEN_ALWAYS starts at offset 0, so without this move writes would overwrite the existing
    // content.
    LARGE_INTEGER end{};
    if (!SetFilePointerEx(file, end, nullptr, FILE_END)) {
        // Saved first, because CloseHandle may change the last error.
        const std::error_code error = last_error();
        CloseHandle(file);
        return error;
    }
    handle = reinterpret_cast<Handle>(file);
    return {};
}

std::error_code write_all(Handle handle, std::string_view content) {
    // WriteFile takes a 32-bit count, so larger content goes in pieces: 2.5 GiB takes at least
    // three writes.
    const DWORD MAX_CHUNK = 1 << 30;
    while (!content.empty()) {
        const DWORD chunk = content.size() < MAX_CHUNK ? static_cast<DWORD>(content.size()) : MAX_CHUNK;
        DWORD written = 0;
        if (!WriteFile(handle_of(handle), content.data(), chunk, &written, nullptr))
            return last_error();
        if (written == 0)
            return std::make_error_code(std::errc::no_space_on_device);
        content.remove_prefix(written);
    }
    return {};
}

std::error_code sync(Handle handle) {
    if (!FlushFileBuffers(handle_of(handle)))
        return last_error();
    return {};
}

std::error_code write_and_sync(Handle handle, std::string_view content) {
    const std::error_code error = write_all(handle, content);
    return error ? error : sync(handle);
}

std::error_code close(Handle handle) {
    if (!CloseHandle(handle_of(handle)))
        return last_error();
    return {};
}

std::error_code replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Without MOVEFILE_COPY_ALLOWED, a move to another volume fails rather than becoming a copy.
    // Write-through makes the call wait until the move has reached the disk.
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return last_error();
    return {};
}

std::string error_text(const std::error_code& error) {
    // Generic values are errno numbers, which Windows would read as its own codes: 17 is EEXIST
    // there but ERROR_NOT_SAME_DEVICE here.
    if (error.category() != std::system_category())
        return error.message();
    wchar_t* text = nullptr;
    // Windows allocates the buffer, so the argument is really the address of `text`, and LocalFree
    // must release it. On failure `text` stays null and the result is empty.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(error.value()), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string result = length > 0 ? utf8(text, static_cast<int>(length)) : std::string();
    LocalFree(text);
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r'))
        result.pop_back();
    return result;
}

bool is_disk_full(const std::error_code& error) {
    // The short write's own code, or Windows' codes (whose numbers mean other things as errno values).
    if (error.category() == std::generic_category())
        return error.value() == static_cast<int>(std::errc::no_space_on_device);
    return error.category() == std::system_category() &&
           (error.value() == ERROR_DISK_FULL || error.value() == ERROR_HANDLE_DISK_FULL);
}

} // namespace native_file
