/*
 * Implements file and folder operations on Windows. Callers pass and receive narrow strings, which
 * are converted to UTF-16 for the system and std::filesystem and back again for results, so names
 * do not depend on the process code page.
 */
#include "os_files.h"

#include "utf16.h"

#include <filesystem>
#include <shlobj.h>
#include <windows.h>

namespace os_files {

namespace fs = std::filesystem;

namespace {

fs::path native(const std::string& path) {
    return fs::path(utf16(path));
}

std::string text(const fs::path& path) {
    return utf8(path.wstring());
}

} // namespace

std::string resolve(const std::string& base_dir, const std::string& path) {
    // An absolute `path` replaces the base (a drive-relative one keeps the base's drive).
    fs::path whole = (path.empty() ? native(base_dir) : native(base_dir) / native(path)).lexically_normal();
    if (!whole.has_filename() && whole.has_relative_path()) // "C:\data\" is "C:\data"; "C:\" stays
        whole = whole.parent_path();
    // Empty only when both arguments were.
    return whole.empty() ? "." : text(whole);
}

std::string current_dir() {
    // With an error code the call does not throw; a failure gives an empty string.
    std::error_code error;
    return text(fs::current_path(error));
}

std::string folder_of(const std::string& path) {
    // Made absolute first, so that a bare file name has a parent: "a.txt" in C:\work gives
    // C:\work.
    return text(native(resolve(current_dir(), path)).parent_path());
}

// Windows has no umask; new files normally inherit their access rights from the folder.
void keep_new_files_private() {}

void make_file_private(const std::string&) {}

// Creates one level only, and is also false when the directory already exists.
bool create_private_directory(const std::string& path) {
    // Inherits the ACL of its parent under %LOCALAPPDATA%, the user's own.
    return ::CreateDirectoryW(utf16(path).c_str(), nullptr) != 0;
}

std::FILE* open(const std::string& path, const char* mode) {
    return ::_wfopen(utf16(path).c_str(), utf16(mode).c_str());
}

const char* null_device() {
    return "NUL";
}

std::string default_data_dir() {
    // Allocated by the shell and freed below whether or not the call succeeds; freeing null does
    // nothing.
    PWSTR folder = nullptr;
    std::string dir;
    if (::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder) == S_OK)
        dir = utf8(folder);
    ::CoTaskMemFree(folder);
    return dir + "\\Ondel\\server";
}

std::string default_model_dir() {
    std::wstring exe(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
        // A truncated name returns the full buffer size, so 260 of 260 means trying again with
        // 520. Failure returns 0, which leaves an empty name and the folder ".".
        if (n < exe.size()) {
            exe.resize(n);
            break;
        }
        exe.resize(exe.size() * 2);
    }
    const std::size_t slash = exe.find_last_of(L"\\/");
    const std::wstring folder = slash == std::wstring::npos ? L"." : exe.substr(0, slash);
    return utf8(folder) + "\\pocketsphinx\\en-us";
}

} // namespace os_files
