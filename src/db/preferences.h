#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace orvane::db {
std::optional<std::string> read_preference(const std::string& key);
// Merges one key into ~/.orvane/preferences.json (a malformed file counts as empty). A file that
// is there but cannot be read is left alone: the write throws std::system_error.
void write_preference(const std::string& key, const std::string& value);
std::optional<std::filesystem::path> load_master_preference();
void save_master_preference(const std::filesystem::path& master);
}  // namespace orvane::db
