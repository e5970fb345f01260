#include "model_catalog.h"

namespace models {

namespace {

constexpr std::uint64_t MIB = 1024ull * 1024;
constexpr std::uint64_t MB = 1000ull * 1000;

// Memory needs: whisper.cpp's published figures for tiny, base, small, medium and large. A quantised or
// "turbo" model needs its file's size plus the compute buffers and caches of its shape: a large model's
// 1.6 GB overhead (4.7 GB need less its 3.1 GB file), less the decoder caches for turbo's 4 decoder
// layers instead of 32 (about 1.3 GB left).
const std::vector<Model> CATALOG = {
    {"tiny", 75 * MIB, "bd577a113a864445d4c299885e0cb97d4ba92b5f", true, 390 * MB},
    {"tiny.en", 75 * MIB, "c78c86eb1a8faa21b369bcd33207cc90d64ae9df", false, 390 * MB},
    {"base", 142 * MIB, "465707469ff3a37a2b9b8d8f89f2f99de7299dac", true, 500 * MB},
    {"base.en", 142 * MIB, "137c40403d78fd54d454da0f9bd998f78703390c", false, 500 * MB},
    {"small", 466 * MIB, "55356645c2b361a969dfd0ef2c5a50d530afd8d5", true, 1000 * MB},
    {"small.en", 466 * MIB, "db8a495a91d927739e50b3fc1cc4c6b8f6c2d022", false, 1000 * MB},
    {"large-v3-turbo-q5_0", 547 * MIB, "e050f7970618a659205450ad97eb95a18d69c9ee", true, 1900 * MB},
    {"large-v3-q5_0", 1126 * MIB, "e6e2ed78495d403bef4b7cff42ef4aaadcfea8de", true, 2800 * MB},
    {"medium", 1536 * MIB, "fd9727b6e1217c2f614f9b698455c4ffd82463b4", true, 2600 * MB},
    {"medium.en", 1536 * MIB, "8c30f0e44ce9560643ebd10bbe50cd20eafd3723", false, 2600 * MB},
    {"large-v3-turbo", 1536 * MIB, "4af2b29d7ec73d781377bfd1758ca957a807e941", true, 2900 * MB},
    {"large-v3", 2970 * MIB, "ad82bf6a9043ceed055076d0fd39f5f186ff8062", true, 4700 * MB},
};

} // namespace

const std::vector<Model>& catalog() {
    return CATALOG;
}

const Model* find(const std::vector<Model>& list, std::string_view name) {
    for (const Model& model : list) {
        if (model.name == name)
            return &model;
    }
    return nullptr;
}

std::string file_name(std::string_view name) {
    return "ggml-" + std::string(name) + ".bin";
}

std::string default_source() {
    return "https://huggingface.co/ggerganov/whisper.cpp/resolve/main";
}

std::string url(std::string_view source, std::string_view name) {
    while (!source.empty() && source.back() == '/')
        source.remove_suffix(1);
    return std::string(source) + "/" + file_name(name);
}

const Model* recommended(const std::vector<Model>& list, std::uint64_t physical_memory_bytes) {
    // The service shares the machine with the desktop and the programs the user dictates into: a model
    // may take about a third of it. The smallest multilingual one when none fits, since without a model
    // there is no Korean at all.
    const Model* best = nullptr;
    const Model* smallest = nullptr;
    for (const Model& model : list) {
        if (!model.multilingual)
            continue;
        if (!smallest || model.memory_bytes < smallest->memory_bytes)
            smallest = &model;
        if (model.memory_bytes > physical_memory_bytes / 3)
            continue;
        if (!best || model.memory_bytes > best->memory_bytes ||
            (model.memory_bytes == best->memory_bytes && model.size_bytes > best->size_bytes))
            best = &model;
    }
    return best ? best : smallest;
}

} // namespace models
