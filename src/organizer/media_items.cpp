#include "organizer/media_items.h"

#include <map>

#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "db/paths.h"
#include "indexer/thumbnailer.h"
#include "indexer/viewing_copy.h"
#include "organizer/trash_ops.h"

namespace orvane::organizer {

namespace stdfs = std::filesystem;

namespace {

bool non_empty_file(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec) && stdfs::file_size(p, ec) > 0 && !ec;
}

bool file_present(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(p, ec);
}

std::optional<stdfs::path> item_path(db::Database& db, const db::Row& row) {
  auto p = db::abs_path_for_row(db, row);
  if (!p || !file_present(*p)) return std::nullopt;
  return p;
}

// Where a thumbnail's picture comes from: a photo's viewing copy first (a camera RAW or HEIC
// decodes only through it), a video's own file first (a frame of the original is truer).
std::optional<stdfs::path> picture_source(db::Database& db, const db::Row& row) {
  bool video = row.get("media_type").as_text() == "video";
  auto file = item_path(db, row);
  auto copy = viewing_copy_path(db, row);
  if (video) return file ? file : copy;
  return copy ? copy : file;
}

// JPEG of one tier from the source, turned by `rotation` (a video through one of its frames).
std::string make_thumbnail(const stdfs::path& source, bool video, const std::string& tier,
                           int rotation) {
  if (video) {
    if (rotation == 0) return indexer::generate_video_thumbnail(source, tier);
    return indexer::generate_thumbnail(indexer::extract_video_frame(source), tier, rotation);
  }
  return indexer::generate_thumbnail(read_file(source), tier, rotation);
}

}  // namespace

std::optional<db::Row> media_row(db::Database& db, int64_t media_id, bool include_deleted) {
  return db.fetchone(include_deleted ? "SELECT * FROM media WHERE id = ?"
                                     : "SELECT * FROM media WHERE id = ? AND deleted_at IS NULL",
                     {media_id});
}

ojson needs_attention(db::Database& db) {
  ojson out = ojson::array();
  for (const auto& row :
       db.fetchall("SELECT id, filename, rel_path, media_type, playable_note FROM media "
                   "WHERE deleted_at IS NULL AND playable_status = 'failed' ORDER BY filename"))
    out.push_back(row.to_json());
  return out;
}

ojson converted_items(db::Database& db) {
  ojson out = ojson::array();
  std::map<int64_t, std::optional<stdfs::path>> roots;
  auto root_of = [&](std::optional<int64_t> lib) -> std::optional<stdfs::path> {
    if (!lib) return std::nullopt;
    auto it = roots.find(*lib);
    if (it == roots.end()) it = roots.emplace(*lib, db::library_root(db, *lib)).first;
    return it->second;
  };
  auto rows = db.fetchall(
      "SELECT m.id, m.filename, m.rel_path, m.media_type, m.taken_at, m.file_size, m.hash, "
      "m.playable_ext, "
      "m.original_elsewhere, m.library_id, l.name AS library_name FROM media m "
      "LEFT JOIN libraries l ON l.id = m.library_id "
      "WHERE m.deleted_at IS NULL AND m.playable_status = 'ok' ORDER BY m.taken_at DESC, "
      "m.filename");
  for (const auto& row : rows) {
    auto root = root_of(row.get("library_id").opt_int());
    std::string folder_name = root ? path_utf8(root->filename()) : "";
    std::string rel = row.get("rel_path").as_text();
    ojson item;
    item["id"] = row.get("id").to_json();
    item["filename"] = row.get("filename").to_json();
    item["rel_path"] = row.get("rel_path").to_json();
    item["media_type"] = row.get("media_type").to_json();
    item["taken_at"] = row.get("taken_at").to_json();
    item["library"] = row.get("library_name").to_json();
    item["original_path"] = root ? folder_name + "/" + rel : rel;
    item["original_bytes"] = row.get("file_size").as_int(0);
    ojson copy_path = nullptr, copy_bytes = nullptr;
    auto ext = row.get("playable_ext").as_text();
    auto hash = row.get("hash").as_text();
    if (root && !ext.empty() && hash.size() >= 2) {
      auto copy = indexer::playable_path(*root, hash, ext);
      std::error_code ec;
      auto size = stdfs::file_size(copy, ec);
      if (!ec) {
        copy_path = folder_name + "/" + copy.lexically_relative(*root).generic_string();
        copy_bytes = static_cast<int64_t>(size);
      }
    }
    item["copy_path"] = copy_path;
    item["copy_bytes"] = copy_bytes;
    item["copy_format"] = to_upper(ext);
    item["original_elsewhere"] = row.get("original_elsewhere").as_int(0) != 0;
    out.push_back(std::move(item));
  }
  return out;
}

std::optional<stdfs::path> viewing_copy_path(db::Database& db, const db::Row& row) {
  auto ext = row.get("playable_ext").as_text();
  auto hash = row.get("hash").as_text();
  auto lib = row.get("library_id").opt_int();
  if (row.get("playable_status").as_text() != "ok" || ext.empty() || hash.size() < 2 || !lib)
    return std::nullopt;
  auto root = db::library_root(db, *lib);
  if (!root) return std::nullopt;
  auto copy = indexer::playable_path(*root, hash, ext);
  if (!file_present(copy)) return std::nullopt;
  return copy;
}

std::optional<stdfs::path> present_file(db::Database& db, const db::Row& row, bool copy) {
  return copy ? viewing_copy_path(db, row) : item_path(db, row);
}

stdfs::path thumbnail_folder(db::Database& db, const db::Row& row) {
  std::optional<stdfs::path> folder;
  if (auto lib = row.get("library_id").opt_int()) folder = db::thumb_dir_for_library(db, *lib);
  stdfs::path out = folder ? *folder : orvane_home() / "thumbs";
  stdfs::create_directories(out);
  return out;
}

ThumbnailAnswer ensure_thumbnail(db::Database& db, const db::Row& row, const std::string& tier) {
  ThumbnailAnswer out;
  auto hash = row.get("hash").as_text();
  auto id = row.get("id").as_int();
  auto type = row.get("media_type").as_text();
  try {
    if (hash.size() >= 2) {
      auto folder = thumbnail_folder(db, row);
      auto path = indexer::get_thumbnail_path(folder, hash, tier);
      if (file_present(path)) {
        out.file = path;
        return out;
      }
      auto source = picture_source(db, row);
      if (source && non_empty_file(*source)) {
        auto jpeg = make_thumbnail(*source, type == "video", tier,
                                   static_cast<int>(row.get("rotation").as_int(0)));
        out.file = indexer::save_thumbnail(jpeg, folder, hash, tier);
        if (row.get("deleted_at").is_null() && (tier == "s" || tier == "m")) {
          db.execute(tier == "s" ? "UPDATE media SET has_thumb_s = 1 WHERE id = ?"
                                 : "UPDATE media SET has_thumb_m = 1 WHERE id = ?",
                     {id});
        }
        return out;
      }
    }
  } catch (const std::exception& e) {
    log("thumb", "media " + std::to_string(id) + " (" + type + "): " + describe_exception(e));
  }
  out.file.reset();
  out.placeholder = indexer::generate_placeholder(row.get("dominant_color").as_text(), tier);
  return out;
}

FileAnswer item_file(db::Database& db, const db::Row& row, bool original) {
  auto filename = row.get("filename").as_text();
  if (!original) {
    if (auto copy = viewing_copy_path(db, row)) {
      auto ext = row.get("playable_ext").as_text();
      return FileAnswer{*copy, ext == "mp4" ? "video/mp4" : "image/jpeg",
                        stdfs::path(filename).stem().string() + "." + ext, true};
    }
  }
  auto file = item_path(db, row);
  if (!file) {
    flag_reorganize_needed(db, REORGANIZE_REASON);
    throw MediaFileMissing("File not accessible");
  }
  auto mime = row.get("mime_type").as_text();
  return FileAnswer{*file, mime.empty() ? "application/octet-stream" : mime, filename, false};
}

int64_t rotate_item(db::Database& db, int64_t media_id, int64_t rotation) {
  auto row = media_row(db, media_id, false);
  if (!row) throw MediaNotFound("Media not found");
  int64_t r = ((rotation % 360) + 360) % 360;
  db.execute("UPDATE media SET rotation = ?, updated_at = datetime('now') WHERE id = ?",
             {r, media_id});
  auto hash = row->get("hash").as_text();
  bool video = row->get("media_type").as_text() == "video";
  if (!item_path(db, *row) || hash.size() < 2) return r;
  try {
    auto source = picture_source(db, *row);
    if (!source) return r;
    // One decode of the picture serves all three tiers.
    std::string picture = video ? indexer::extract_video_frame(*source) : read_file(*source);
    auto folder = thumbnail_folder(db, *row);
    for (const char* tier : {"s", "m", "l"})
      indexer::save_thumbnail(indexer::generate_thumbnail(picture, tier, static_cast<int>(r)),
                              folder, hash, tier);
    db.execute("UPDATE media SET has_thumb_s = 1, has_thumb_m = 1 WHERE id = ?", {media_id});
    log("rotate", "media " + std::to_string(media_id) + ": thumbnails turned to " +
                      std::to_string(r) + " degrees");
  } catch (const std::exception& e) {
    log("rotate",
        "media " + std::to_string(media_id) + ": thumbnails not turned: " + describe_exception(e));
  }
  return r;
}

ojson duplicates_of(db::Database& db, int64_t media_id) {
  ojson list = ojson::array();
  auto row = db.fetchone("SELECT duplicate_group_id FROM media WHERE id = ?", {media_id});
  if (row && !row->get("duplicate_group_id").is_null()) {
    for (const auto& r : db.fetchall(
             "SELECT id, path, source_type, file_size, taken_at, date_source, width, height "
             "FROM media WHERE duplicate_group_id = ? ORDER BY date_source, path",
             {row->get("duplicate_group_id")}))
      list.push_back(r.to_json());
  }
  return ojson{{"duplicates", list}};
}

void flag_reorganize_needed(db::Database& db, const std::string& reason) {
  db::config_set(db, "reorganize_needed", "1");
  if (!reason.empty()) db::config_set(db, "reorganize_reason", reason);
}

}  // namespace orvane::organizer
