/*
 * Maps model names to files in the data folder's models directory and builds the list of models
 * that can be named. known_models takes the built-in catalog, lays the entries of an optional JSON
 * file over it and sorts the result; entry_of checks each entry and stops at the first fault by
 * throwing through bad_catalog. The file path is put together in model_file alone, so is_installed
 * and whisper_model_file agree on where a model lies. The catalog file and the installed files are
 * looked up anew on each call, so changes on disk show without a restart.
 */
#include "model_store.h"

#include "os_files.h"
#include "user_error.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

namespace model_store {

namespace {

using Json = nlohmann::json;

const char* const CATALOG_FILE = "catalog.json";

// A name becomes part of a file name, so separators are refused: "base.en" passes, "models/base"
// does not. The characters are taken as unsigned because std::isalnum is undefined for negative
// values.
bool is_name(const std::string& text) {
    return !text.empty() && text.size() <= 100 && text.front() != '.' &&
           std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-' || c == '_'; });
}

bool is_sha1(const std::string& text) {
    return text.size() == 40 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

bool ends_with(const std::string& text, const std::string& tail) {
    // The size test comes first, as the subtraction would wrap for a text shorter than the tail.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

[[noreturn]] void bad_catalog(const std::string& path, const std::string& why) {
    throw UserError("모델 목록 파일이 올바르지 않습니다: " + path + " (" + why + ")");
}

// The key must be present: operator[] on a const Json is undefined for a missing one, so callers
// test contains() first.
std::uint64_t byte_count(const Json& entry, const char* key, const std::string& path) {
    const Json& value = entry[key];
    // The parser stores non-negative whole numbers as unsigned, so -1, 1.5 and "10" in quotes all
    // fail here.
    if (!value.is_number_unsigned())
        bad_catalog(path, std::string(key) + " 값은 0 이상의 정수(바이트)여야 합니다");
    return value.get<std::uint64_t>();
}

models::Model entry_of(const Json& entry, const std::string& path) {
    if (!entry.is_object())
        bad_catalog(path, "항목마다 name, size, sha1 이 있는 객체여야 합니다");
    // Unknown keys are refused, so that a misspelt optional key is reported instead of silently
    // leaving its default in force.
    for (const auto& item : entry.items()) {
        static const std::vector<std::string> KEYS{"name", "size", "sha1", "multilingual", "memory"};
        if (std::find(KEYS.begin(), KEYS.end(), item.key()) == KEYS.end())
            bad_catalog(path, "알 수 없는 항목 " + item.key());
    }
    models::Model model;
    // The order of the tests matters: get<std::string>() on a missing or non-string value would
    // not end in the UserError that callers handle. The name is read before the rest so that later
    // messages can say which entry is wrong.
    if (!entry.contains("name") || !entry["name"].is_string() || !is_name(entry["name"].get<std::string>()))
        bad_catalog(path, "name 값은 영문자, 숫자, '.', '-', '_' 로 된 이름이어야 합니다");
    model.name = entry["name"].get<std::string>();
    if (!entry.contains("size"))
        bad_catalog(path, model.name + " 의 size 가 없습니다");
    model.size_bytes = byte_count(entry, "size", path);
    if (!entry.contains("sha1") || !entry["sha1"].is_string() || !is_sha1(entry["sha1"].get<std::string>()))
        bad_catalog(path, model.name + " 의 sha1 값은 16진수 40자여야 합니다");
    model.sha1 = entry["sha1"].get<std::string>();
    // Either case is accepted in the file; lower case gives the digest one spelling from here on.
    std::transform(model.sha1.begin(), model.sha1.end(), model.sha1.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    // Whisper's English-only models are the ".en" ones; a model needs at least its file in memory.
    model.multilingual = !ends_with(model.name, ".en");
    if (entry.contains("multilingual")) {
        if (!entry["multilingual"].is_boolean())
            bad_catalog(path, model.name + " 의 multilingual 값은 true 또는 false 여야 합니다");
        model.multilingual = entry["multilingual"].get<bool>();
    }
    model.memory_bytes = entry.contains("memory") ? byte_count(entry, "memory", path) : model.size_bytes;
    return model;
}

} // namespace

// Joined with the OS's separator, so that Windows shows its own kind of path.
std::string models_dir(const std::string& data_dir) {
    return os_files::text_of(os_files::path_of(data_dir) / "models");
}

std::string model_file(const std::string& data_dir, const std::string& name) {
    return os_files::text_of(os_files::path_of(models_dir(data_dir)) / models::file_name(name));
}

bool is_installed(const std::string& data_dir, const std::string& name) {
    // With an error code the test does not throw: a missing folder or an unreadable path counts as
    // not installed.
    std::error_code error;
    return std::filesystem::is_regular_file(os_files::path_of(model_file(data_dir, name)), error);
}

std::vector<models::Model> known_models(const std::string& data_dir) {
    std::vector<models::Model> list = models::catalog();
    const std::string path = os_files::text_of(os_files::path_of(models_dir(data_dir)) / CATALOG_FILE);
    std::ifstream in(os_files::path_of(path), std::ios::binary);
    // A file that cannot be opened leaves the built-in list as it is; an empty one opens, fails to
    // parse and is refused.
    if (in) {
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // With exceptions turned off, a syntax error gives a discarded value, which the next test
        // turns into a UserError.
        const Json entries = Json::parse(text, nullptr, false);
        if (entries.is_discarded() || !entries.is_array())
            bad_catalog(path, "모델 항목의 JSON 배열이어야 합니다");
        for (const Json& entry : entries) {
            models::Model model = entry_of(entry, path);
            // An entry replaces a known model whole, not key by key: without "memory" it gets its
            // own file size, not the built-in figure. Of two entries with the same name the later
            // wins, since the first is in the list by then.
            const auto same = std::find_if(list.begin(), list.end(),
                                           [&model](const models::Model& m) { return m.name == model.name; });
            if (same != list.end())
                *same = std::move(model);
            else
                list.push_back(std::move(model));
        }
    }
    // Stable, so models of equal size keep the catalog's order, with added ones after the built-in
    // ones.
    std::stable_sort(list.begin(), list.end(), [](const models::Model& a, const models::Model& b) {
        return a.size_bytes < b.size_bytes;
    });
    return list;
}

bool is_model_name(const std::string& value) {
    return is_name(value) && !ends_with(value, ".bin");
}

std::string whisper_model_file(const std::string& data_dir, const std::string& value) {
    // A bare "small" is taken as a model name even if a file of that name lies in the current
    // folder; "./small" begins with a dot and stays a path.
    if (!is_model_name(value))
        return value;
    if (!is_installed(data_dir, value))
        throw UserError("Whisper 모델이 설치되어 있지 않습니다: " + value + " (ondel-server models pull " +
                        value + " 로 받을 수 있습니다)");
    return model_file(data_dir, value);
}

} // namespace model_store
