#include "indexer/media_rows.h"

#include <chrono>

namespace orvane::indexer {

namespace {

db::Value iso_or_null(const std::optional<std::chrono::local_seconds>& t) {
  if (!t) return nullptr;
  return iso_datetime(NaiveDateTime(*t));
}

// The columns a file describes, in the order of both statements below.
db::Params described(const MediaRecord& r) {
  const bool photo = r.media_type == "photo";
  const ExifData& ex = r.exif;
  auto only_photo = [photo](db::Value v) { return photo ? v : db::Value(); };
  return {
      r.hash,
      r.filename,
      r.retrieval_link,
      r.media_type,
      r.mime_type,
      r.format,
      r.file_size,
      r.width,
      r.height,
      only_photo(ex.orientation),
      r.dominant_color,
      r.date.taken_at_iso(),
      r.date.source,
      r.date.confidence,
      r.date.reason,
      r.date.conflicts_json(),
      only_photo(iso_or_null(ex.gps_taken_at)),
      only_photo(ex.camera_make),
      only_photo(ex.camera_model),
      only_photo(ex.focal_length),
      only_photo(ex.aperture),
      only_photo(ex.iso),
      only_photo(ex.shutter_speed),
      only_photo(ex.latitude),
      only_photo(ex.longitude),
      only_photo(ex.altitude),
      r.event_name,
      r.has_thumb_s ? 1 : 0,
      r.file_mtime,
      r.file_ctime,
  };
}

constexpr const char* DESCRIBED_COLUMNS =
    "hash, filename, retrieval_link, media_type, mime_type, format, file_size, width, height, "
    "orientation, dominant_color, taken_at, date_source, date_confidence, date_reason, "
    "date_conflicts, gps_taken_at, camera_make, camera_model, focal_length, aperture, iso, "
    "shutter_speed, latitude, longitude, altitude, event_name, has_thumb_s, file_mtime, file_ctime";

}  // namespace

int64_t insert_media_row(db::Database& db, const MediaRecord& r) {
  static const std::string sql = [] {
    std::string s = std::string("INSERT INTO media (") + DESCRIBED_COLUMNS +
                    ", path, rel_path, source_type, source_folder, origin_source_id, "
                    "origin_path, library_id) VALUES (?";
    for (int i = 1; i < 37; ++i) s += ", ?";
    return s + ")";
  }();
  db::Params params = described(r);
  params.insert(params.end(), {r.path, r.rel_path, r.source_type, r.source_folder,
                               r.origin_source_id, r.origin_path, r.library_id});
  return db.execute(sql, params).lastrowid;
}

void refresh_media_row(db::Database& db, int64_t id, const MediaRecord& r) {
  static const std::string sql = [] {
    std::string s = "UPDATE media SET ";
    std::string cols = DESCRIBED_COLUMNS;
    size_t at = 0;
    for (;;) {
      size_t comma = cols.find(", ", at);
      s += cols.substr(at, comma == std::string::npos ? std::string::npos : comma - at) + " = ?, ";
      if (comma == std::string::npos) break;
      at = comma + 2;
    }
    return s + "updated_at = datetime('now') WHERE id = ?";
  }();
  db::Params params = described(r);
  params.push_back(id);
  db.execute(sql, params);
}

}  // namespace orvane::indexer
