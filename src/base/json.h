#pragma once
#include <nlohmann/json.hpp>

namespace orvane {
using json = nlohmann::json;
// Key order is part of most answers, so ordered_json is the default for anything sent out.
using ojson = nlohmann::ordered_json;
}  // namespace orvane
