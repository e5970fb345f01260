/*
 * Handles paths and files for POSIX systems. Paths are cleaned purely as text, without looking at
 * the disk, so symbolic links are not followed and the path need not exist. Functions that create
 * or open something report failure through their return value.
 */
#include "os_files.h"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <vector>

namespace os_files {

namespace {

bool is_absolute(const std::string& path) {
    return !path.empty() && path.front() == '/';
}

// Without "." parts, doubled and trailing slashes, and with each ".." taking the part before it away
// (a ".." at the top stays).
std::string clean_path(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The bound includes size() so that an empty path or a trailing slash ends in one empty part,
    // which is then skipped.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(start, end - start);
        // For "/a/./b//../c/" the ".." removes "b", leaving "a" and "c", so the result is "/a/c".
        // In "../../x" both ".." stay, since there is nothing before them to remove.
        if (part == ".." && !parts.empty() && parts.back() != "..")
            parts.pop_back();
        else if (!part.empty() && part != ".")
            parts.push_back(part);
        start = end + 1;
    }
    std::string cleaned = is_absolute(path) ? "/" : "";
    for (const std::string& part : parts)
        cleaned += (cleaned.empty() || cleaned.back() == '/' ? "" : "/") + part;
    return cleaned.empty() ? "." : cleaned;
}

} // namespace

std::string resolve(const std::string& base_dir, const std::string& path) {
    if (path.empty())
        return clean_path(base_dir);
    return clean_path(is_absolute(path) ? path : base_dir + "/" + path);
}

std::string current_dir() {
    std::error_code error;
    // With the error_code overload a failure gives an empty string instead of an exception.
    return std::filesystem::current_path(error).string();
}

std::string folder_of(const std::string& path) {
    const std::string absolute = resolve(current_dir(), path);
    const std::size_t slash = absolute.rfind('/');
    // For "/file" the only slash is at 0 and substr would give an empty string, so the root is
    // returned; "/a/b" gives "/a".
    return slash == 0 || slash == std::string::npos ? "/" : absolute.substr(0, slash);
}

void keep_new_files_private() {
    ::umask(077);
}

void make_file_private(const std::string& path) {
    ::chmod(path.c_str(), S_IRUSR | S_IWUSR);
}

// mkdir also fails when the path already exists, so true means that this call created the
// directory.
bool create_private_directory(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0)
        return false;
    ::chmod(path.c_str(), 0700); // mkdir's mode passes through the umask
    return true;
}

std::FILE* open(const std::string& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}

const char* null_device() {
    return "/dev/null";
}

std::string default_data_dir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // A relative or empty value is ignored, as the XDG specification requires, and the home
    // directory is used.
    if (xdg && *xdg == '/')
        return std::string(xdg) + "/ondel-server";
    // $HOME, or the root when it is not set.
    const char* home = std::getenv("HOME");
    return clean_path(home && *home ? home : "/") + "/.local/share/ondel-server";
}

std::string default_model_dir() {
    return "/usr/share/pocketsphinx/model/en-us";
}

} // namespace os_files
