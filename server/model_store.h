#pragma once

#include "model_catalog.h"

#include <string>
#include <vector>

// The whisper models of a data folder: the models the service knows (the published ones, with the
// entries of the folder's own models/catalog.json added or put in their place, for a mirror that hosts
// other files), which of them are installed in its models/ folder, and the file a model name stands for.
// Paths are UTF-8.
namespace model_store {

// <data_dir>/models, joined with the OS's separator
std::string models_dir(const std::string& data_dir);
// <data_dir>/models/ggml-<name>.bin, whether it is there or not.
std::string model_file(const std::string& data_dir, const std::string& name);
bool is_installed(const std::string& data_dir, const std::string& name);

// The known models, smallest first. Throws UserError when models/catalog.json is there but not a list of
// models.
std::vector<models::Model> known_models(const std::string& data_dir);

// Whether a --whisper-model value names a model ("small") rather than a file: no folder in it and no
// ".bin" at its end.
bool is_model_name(const std::string& value);

// The file of a --whisper-model value: a path as it is, a model name's installed file. Throws UserError
// naming the command that installs it when the named model is not installed.
std::string whisper_model_file(const std::string& data_dir, const std::string& value);

} // namespace model_store
