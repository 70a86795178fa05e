#pragma once
// One item at a time: its row, its thumbnails (made on first request), its file or viewing copy,
// its display rotation, its known duplicates, and the two lists of items that needed a viewing
// copy. Files are found only through path composition; nothing here changes a media file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"
#include "db/database.h"

namespace orvane::organizer {

inline constexpr const char* REORGANIZE_REASON =
    "A media file wasn't at its expected location. Run Reorganize to heal the tree.";

// A requested file is not at its place ("File not accessible").
ORVANE_ERROR_KIND(MediaFileMissing, OrvaneError);

// The item's row (every column as stored); trashed items only with `include_deleted`.
std::optional<db::Row> media_row(db::Database& db, int64_t media_id, bool include_deleted);

// [{id, filename, rel_path, media_type, playable_note}] of live items whose viewing copy failed.
ojson needs_attention(db::Database& db);
// Live items served through a viewing copy, with where the original and the copy are.
ojson converted_items(db::Database& db);

// The item's viewing copy when it is on disk.
std::optional<std::filesystem::path> viewing_copy_path(db::Database& db, const db::Row& row);
// The item's file (or with `copy` its viewing copy) when it is on disk.
std::optional<std::filesystem::path> present_file(db::Database& db, const db::Row& row, bool copy);
// Folder of the item's thumbnails: its library's ".thumbs", else ~/.orvane/thumbs; created here.
std::filesystem::path thumbnail_folder(db::Database& db, const db::Row& row);

// A thumbnail to answer: a file on disk, or (when none could be made) the placeholder tile.
struct ThumbnailAnswer {
  std::optional<std::filesystem::path> file;
  std::string placeholder;
};
// The thumbnail of tier "s", "m" or "l", made from the item's picture when missing. Failures
// are logged and answered with the placeholder, never raised.
ThumbnailAnswer ensure_thumbnail(db::Database& db, const db::Row& row, const std::string& tier);

// What the file endpoint sends.
struct FileAnswer {
  std::filesystem::path path;
  std::string content_type;
  std::string download_name;
  bool viewing_copy = false;
};
// The viewing copy when there is one (unless `original`), else the file itself. A missing file
// raises the reorganize banner and throws MediaFileMissing.
FileAnswer item_file(db::Database& db, const db::Row& row, bool original);

// Stores the display rotation (normalised to 0–359) of a live item and rewrites its thumbnails
// turned by it; the file is never changed. Throws MediaNotFound.
int64_t rotate_item(db::Database& db, int64_t media_id, int64_t rotation);

// {duplicates: [...]}: every row of the item's duplicate group, the item included.
ojson duplicates_of(db::Database& db, int64_t media_id);

// Sets the sticky "reorganize needed" flag the settings screen shows as a banner.
void flag_reorganize_needed(db::Database& db, const std::string& reason);

}  // namespace orvane::organizer
