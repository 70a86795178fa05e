#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace orvane::agent {
std::optional<std::string> read_preference(const std::string& key);
// Merges one key into ~/.orvane/preferences.json (a broken file counts as empty).
void write_preference(const std::string& key, const std::string& value);
std::optional<std::filesystem::path> load_master_preference();
void save_master_preference(const std::filesystem::path& master);
}  // namespace orvane::agent
