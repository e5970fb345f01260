#include "private_dir.h"

#include "os_files.h"
#include "user_error.h"

#include <filesystem>

void make_private_dir(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code error;
    if (fs::is_directory(os_files::path_of(path), error))
        return;
    const fs::path parent = fs::absolute(os_files::path_of(path), error).parent_path();
    fs::create_directories(parent, error);
    // Created for the owner alone from the start, so that nobody else can open it in between.
    if (!fs::is_directory(parent, error) || !os_files::create_private_directory(path))
        throw UserError("폴더를 만들 수 없습니다: " + path);
}
