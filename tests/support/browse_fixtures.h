#pragma once
// Rows and files for the browsing and media endpoint tests: media rows inserted straight into the
// index (column name -> value), and real pictures placed where an item's path says.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "db/database.h"

namespace orvane::testing {

using Fields = std::vector<std::pair<std::string, db::Value>>;

// Inserts one media row and commits. Unless given: a unique `hash`, `filename` "IMG_<n>.jpg",
// `media_type` "photo", `library_id` of "personal", `source_type` "local", `file_size` 1000.
int64_t insert_media(db::Database& db, const Fields& fields);
int64_t library_id(db::Database& db, const std::string& slug);
// A 32-hex-digit fingerprint unique within the test run.
std::string unique_hash();
// Absolute path of a row's file in its library.
std::filesystem::path library_file(db::Database& db, const std::string& slug,
                                   const std::string& rel_path);
// A JPEG of width x height written at `p` (folders created).
void write_photo(const std::filesystem::path& p, int width = 64, int height = 48);
// Width and height of a JPEG/PNG held in memory.
std::pair<int, int> image_size(const std::string& bytes);

}  // namespace orvane::testing
