#pragma once

// The service's files and folders where the OSes differ, one implementation per OS (posix/, win/).
// Paths are UTF-8.

#include <cstdio>
#include <filesystem>
#include <string>

namespace os_files {

// std::filesystem's path of a UTF-8 path, and back. Plain std::string conversions would take the C
// library's narrow encoding on Windows, which is not UTF-8.
inline std::filesystem::path path_of(const std::string& utf8) {
    return std::filesystem::u8path(utf8);
}
inline std::string text_of(const std::filesystem::path& path) {
    return path.u8string();
}

// Makes what the process creates from now on its user's alone (POSIX: umask 077). On Windows there is
// nothing to do: the data folder lies under %LOCALAPPDATA%, whose per-user ACL everything in it inherits.
void keep_new_files_private();
// Makes the file at `path` readable and writable by its owner alone (POSIX: mode 0600; Windows: the
// folder's inherited ACL already does).
void make_file_private(const std::string& path);
// Creates the folder `path`, whose parent exists, for its owner alone from the start; false when it
// could not be created.
bool create_private_directory(const std::string& path);
// `path` taken from `base_dir` when relative, cleaned: without "." parts, doubled and trailing
// separators, and with each ".." taking the part before it away (a ".." at the top stays).
std::string resolve(const std::string& base_dir, const std::string& path);
std::string current_dir();
// The folder holding the file at `path`.
std::string folder_of(const std::string& path);
// std::fopen() of a UTF-8 path.
std::FILE* open(const std::string& path, const char* mode);
// The file that swallows what is written to it, for libraries that insist on a log file.
const char* null_device();
// Where the service keeps its data when not told: POSIX $XDG_DATA_HOME/ondel-server (or
// ~/.local/share/ondel-server); Windows %LOCALAPPDATA%\Ondel\server.
std::string default_data_dir();
// The pocketsphinx en-us model: POSIX Debian's /usr/share/pocketsphinx/model/en-us; Windows the
// pocketsphinx\en-us folder beside ondel-server.exe, where the packages put it.
std::string default_model_dir();

} // namespace os_files
