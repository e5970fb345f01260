#pragma once

#include <nlohmann/json.hpp>

// The JSON value of the program and the service: objects keep the order their keys came in.
using Json = nlohmann::ordered_json;
