#pragma once
// The one writer of `media` rows. The import and the in-place scanner describe a file as a
// MediaRecord and hand it here, so the column list and the photo-only fields live in one place.
#include <cstdint>
#include <optional>
#include <string>

#include "db/database.h"
#include "indexer/date_resolver.h"
#include "indexer/exif.h"

namespace orvane::indexer {

// A new or refreshed media row. Fields left absent are written as NULL.
struct MediaRecord {
  std::string hash;
  std::string path;                     // relative to the storage root it was indexed from
  std::optional<std::string> rel_path;  // inside the library, for items in the archive
  std::string filename;
  std::string source_type = "local";
  std::optional<std::string> retrieval_link;
  std::string media_type;  // "photo" or "video"
  std::optional<std::string> mime_type;
  std::string format;
  int64_t file_size = 0;
  std::optional<int> width, height;
  std::string dominant_color;
  DateResolution date;
  // Photos only; a video's stay NULL whatever it carries.
  ExifData exif;
  std::optional<std::string> event_name;
  std::optional<std::string> source_folder;
  std::optional<int64_t> origin_source_id;
  std::optional<std::string> origin_path;
  bool has_thumb_s = false;
  std::optional<double> file_mtime, file_ctime;
  std::optional<int64_t> library_id;
};

// Inserts the row; answers its id.
int64_t insert_media_row(db::Database& db, const MediaRecord& r);

// Rewrites what a changed file says about itself in row `id` (not its path, folder or library),
// and stamps `updated_at`.
void refresh_media_row(db::Database& db, int64_t id, const MediaRecord& r);

}  // namespace orvane::indexer
