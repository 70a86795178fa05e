#pragma once
#include <filesystem>
#include <optional>

namespace orvane::db {
struct Discovered {
  std::optional<std::filesystem::path> master;
  std::filesystem::path db;
};
// The archive to open, or absent when none is found.
std::optional<Discovered> discover_orvane(
    const std::optional<std::filesystem::path>& explicit_db = std::nullopt);
// Discovery, creating a new archive at the default master folder when nothing is found.
Discovered discover_or_setup(
    const std::optional<std::filesystem::path>& explicit_db = std::nullopt);
std::filesystem::path default_master_path();
}  // namespace orvane::db
