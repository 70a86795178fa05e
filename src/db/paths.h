/*
 * Declares the folder layout of an archive and the functions that resolve stored rows to paths
 * within it. A master folder holds the index folder with the database, and beside it one folder
 * per library with its own media and thumbnail folders.
 */
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"

namespace orvane::db {

inline constexpr const char* PHOTO_FOLDER = "Photos";
inline constexpr const char* VIDEO_FOLDER = "Videos";
// is_originals_rel spells this name out in its own test, so the two must change together.
inline constexpr const char* ORIGINALS_FOLDER = "Originals";
inline constexpr const char* THUMBS_FOLDER = ".thumbs";
inline constexpr const char* PLAYABLE_FOLDER = ".playable";
// Discovery recognizes an archive by this folder and the database name below it; renaming either
// hides existing archives.
inline constexpr const char* INDEX_FOLDER = ".orvane";
inline constexpr const char* DB_FILENAME = "orvane.db";

std::string media_subfolder(const std::string& media_type);
bool is_originals_rel(const std::optional<std::string>& rel_path);
std::optional<std::filesystem::path> master_path(Database& db);
// Absent when no such library exists or it has no usable location.
std::optional<std::filesystem::path> library_root(Database& db, int64_t library_id);
std::optional<std::filesystem::path> library_root_from_row(Database& db, const Row& library_row);
std::optional<std::filesystem::path> thumb_dir_for_library(Database& db, int64_t library_id);
std::optional<std::filesystem::path> abs_path_for_row(Database& db, const Row& media_row);
std::optional<std::string> compute_rel_path(const std::filesystem::path& abs_path,
                                            const std::filesystem::path& library_folder);
std::filesystem::path init_orvane(
    const std::filesystem::path& target,
    const std::optional<std::vector<std::string>>& library_names = std::nullopt);
std::string slugify(const std::string& name);
std::vector<Row> list_sources(Database& db);

}  // namespace orvane::db
