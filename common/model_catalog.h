#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The whisper models the program and the service know how to get: their published sizes and
// SHA-1 sums, and where they download from.
namespace models {

struct Model {
    std::string name;               // "small", "large-v3-turbo-q5_0"
    std::uint64_t size_bytes = 0;   // as published
    std::string sha1;               // lowercase hex
    bool multilingual = false;      // false for the English-only ".en" models
    std::uint64_t memory_bytes = 0; // memory the service needs to run it
};

// The published models, smallest first.
const std::vector<Model>& catalog();

// The model called `name` in `list`; nullptr when there is none.
const Model* find(const std::vector<Model>& list, std::string_view name);

// "ggml-<name>.bin": the file name a model is kept and downloaded under.
std::string file_name(std::string_view name);

// The published download folder; a mirror or proxy is another folder holding the same file names.
std::string default_source();

// `source` + "/" + file_name(name), with exactly one "/" between them.
std::string url(std::string_view source, std::string_view name);

// The multilingual model of `list` recommended for a machine with `physical_memory_bytes`: the
// largest whose memory need leaves the rest of the machine room. nullptr when `list` has none.
const Model* recommended(const std::vector<Model>& list, std::uint64_t physical_memory_bytes);

// This machine's physical memory in bytes; 0 when it cannot be read.
std::uint64_t physical_memory();

} // namespace models
