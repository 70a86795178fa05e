#include "indexer/scanner.h"

#include <chrono>
#include <exception>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "indexer/date_resolver.h"
#include "indexer/exif.h"
#include "indexer/formats.h"
#include "indexer/thumbnailer.h"
#include "indexer/video_meta.h"

namespace orvane::indexer {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* TAG = "scan";
// Videos are fingerprinted in blocks of this size so a long film is never held in memory.
constexpr int64_t READ_BLOCK = 1048576;

// Kept when the path, with "\" turned into "/", has no component in `skip_dirs` and none that is
// hidden.
bool wanted_path(const std::string& path, const std::optional<std::set<std::string>>& skip_dirs) {
  for (const auto& part : split(replace_all(path, "\\", "/"), '/')) {
    if (part.empty()) continue;
    if (part[0] == '.' && part != "." && part != "..") return false;
    if (skip_dirs && skip_dirs->count(part)) return false;
  }
  return true;
}

// The second-to-last component of the path, absent when it has only one.
std::optional<std::string> parent_folder_name(const std::string& path) {
  std::string p = replace_all(path, "\\", "/");
  while (!p.empty() && p.back() == '/') p.pop_back();
  auto parts = split(p, '/');
  if (parts.size() < 2) return std::nullopt;
  return parts[parts.size() - 2];
}

db::Value iso_or_null(const std::optional<std::chrono::local_seconds>& t) {
  if (!t) return nullptr;
  return iso_datetime(NaiveDateTime(*t));
}

}  // namespace

Scanner::Scanner(db::Database& db, StorageBackend& storage, std::string source_type,
                 std::optional<stdfs::path> thumb_dir, ScanProgress on_progress)
    : db_(db),
      storage_(storage),
      source_type_(std::move(source_type)),
      thumb_dir_(thumb_dir ? *thumb_dir : orvane_home() / "thumbs"),
      on_progress_(std::move(on_progress)) {
  stdfs::create_directories(thumb_dir_);
}

ScanResult Scanner::scan(const std::string& path,
                         const std::optional<std::set<std::string>>& skip_dirs) {
  std::vector<FileInfo> files;
  for (auto& f : storage_.list_files(path, true))
    if (!f.is_dir && is_media(f.name) && wanted_path(f.path, skip_dirs))
      files.push_back(std::move(f));

  ScanResult result;
  result.total = static_cast<int64_t>(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    try {
      switch (index_file(files[i])) {
        case Outcome::New:
          ++result.new_;
          break;
        case Outcome::Duplicate:
          ++result.duplicates;
          break;
        case Outcome::Exists:
          break;
      }
      ++result.processed;
    } catch (const std::exception& e) {
      ++result.errors;
      log(TAG, "Could not index " + files[i].path + ": " + describe_exception(e));
    }
    int64_t done = static_cast<int64_t>(i) + 1;
    if (on_progress_ && done % SCAN_PROGRESS_EVERY == 0) on_progress_(done, result.total);
  }
  db_.commit();
  if (on_progress_) on_progress_(result.total, result.total);
  return result;
}

Scanner::Outcome Scanner::index_file(const FileInfo& info) {
  // 1. Unchanged since the last scan: one lookup, nothing read.
  auto existing =
      db_.fetchone("SELECT id, file_mtime FROM media WHERE source_type = ? AND path = ?",
                   {source_type_, info.path});
  if (existing) {
    auto known = existing->get("file_mtime").opt_double();
    if (known && *known == info.mtime) return Outcome::Exists;
  }

  // 2. Read and fingerprint.
  const bool video = is_video(info.name);
  const std::string media_type = video ? "video" : "photo";
  std::string data;
  std::string hash;
  if (video) {
    Md5Stream md5;
    for (int64_t off = 0;; off += READ_BLOCK) {
      std::string block = storage_.read_bytes(info.path, off, READ_BLOCK);
      if (!block.empty()) md5.update(block.data(), block.size());
      if (static_cast<int64_t>(block.size()) < READ_BLOCK) break;
    }
    hash = md5.hex_digest();
  } else {
    data = storage_.read_file(info.path);
    hash = file_hash(data.data(), data.size());
  }
  if (!existing && db_.fetchone("SELECT 1 FROM media WHERE hash = ?", {hash}))
    return Outcome::Duplicate;

  // 3. Metadata, as the import gathers it.
  std::string ext = extension_of(info.name);
  std::string format = to_lower(ext.empty() ? ext : ext.substr(1));
  std::string link = storage_.get_retrieval_link(info.path);
  ExifData exif;
  std::optional<int> width, height;
  std::string color = FALLBACK_COLOR;
  DateSignals sig;
  sig.filename = info.name;
  sig.path = info.path;
  sig.file_mtime = info.mtime;
  sig.file_ctime = info.ctime;
  if (!video) {
    try {
      exif = extract_exif(data);
    } catch (const std::exception& e) {
      log(TAG, "No metadata for " + info.path + ": " + describe_exception(e));
    }
    width = exif.width;
    height = exif.height;
    color = get_dominant_color(data);
    if (exif.taken_at) sig.exif_date = NaiveDateTime(*exif.taken_at);
    sig.exif_date_tag = exif.taken_at_source;
    if (exif.gps_taken_at) sig.gps_date = NaiveDateTime(*exif.gps_taken_at);
  } else {
    try {
      auto vm = extract_video_meta(link);
      width = vm.width;
      height = vm.height;
      if (vm.taken_at) sig.video_date = NaiveDateTime(*vm.taken_at);
      if (vm.taken_at) sig.video_date_read_by = vm.read_by;
    } catch (const std::exception& e) {
      log(TAG, "No metadata for " + info.path + ": " + describe_exception(e));
    }
  }

  // 4-5. Date, event and folder.
  DateResolution date = resolve_date(sig);
  std::optional<std::string> event = extract_event_name(info.path);
  std::optional<std::string> source_folder = parent_folder_name(info.path);

  // 6. Small thumbnail; without one the row simply says so.
  bool has_thumb = false;
  try {
    std::string jpeg = video ? generate_video_thumbnail(link, "s") : generate_thumbnail(data, "s");
    save_thumbnail(jpeg, thumb_dir_, hash, "s");
    has_thumb = true;
  } catch (const std::exception& e) {
    log(TAG, "No thumbnail for " + info.path + ": " + describe_exception(e));
  }

  const bool photo = !video;
  db::Params meta = {
      hash,
      info.name,
      link,
      media_type,
      info.mime_type,
      format,
      info.size,
      width,
      height,
      photo ? db::Value(exif.orientation) : db::Value(),
      color,
      date.taken_at_iso(),
      date.source,
      date.confidence,
      date.reason,
      date.conflicts_json(),
      photo ? iso_or_null(exif.gps_taken_at) : db::Value(),
      photo ? db::Value(exif.camera_make) : db::Value(),
      photo ? db::Value(exif.camera_model) : db::Value(),
      photo ? db::Value(exif.focal_length) : db::Value(),
      photo ? db::Value(exif.aperture) : db::Value(),
      photo ? db::Value(exif.iso) : db::Value(),
      photo ? db::Value(exif.shutter_speed) : db::Value(),
      photo ? db::Value(exif.latitude) : db::Value(),
      photo ? db::Value(exif.longitude) : db::Value(),
      photo ? db::Value(exif.altitude) : db::Value(),
      event,
      has_thumb ? 1 : 0,
      info.mtime,
      info.ctime,
  };

  // 7. A known path whose file changed: refresh its row.
  if (existing) {
    meta.push_back(existing->get("id"));
    db_.execute(
        "UPDATE media SET hash = ?, filename = ?, retrieval_link = ?, media_type = ?, mime_type = "
        "?, format = ?, "
        "file_size = ?, width = ?, height = ?, orientation = ?, dominant_color = ?, taken_at = ?, "
        "date_source = ?, "
        "date_confidence = ?, date_reason = ?, date_conflicts = ?, gps_taken_at = ?, camera_make = "
        "?, "
        "camera_model = ?, focal_length = ?, aperture = ?, iso = ?, shutter_speed = ?, latitude = "
        "?, longitude = ?, "
        "altitude = ?, event_name = ?, has_thumb_s = ?, file_mtime = ?, file_ctime = ?, updated_at "
        "= datetime('now') "
        "WHERE id = ?",
        meta);
    return Outcome::New;
  }

  // 8. A new path: a row of its own, outside every library.
  meta.insert(meta.begin() + 1, info.path);
  meta.insert(meta.begin() + 3, source_type_);
  meta.push_back(source_folder);
  db_.execute(
      "INSERT INTO media (hash, path, filename, source_type, retrieval_link, media_type, "
      "mime_type, format, "
      "file_size, width, height, orientation, dominant_color, taken_at, date_source, "
      "date_confidence, date_reason, "
      "date_conflicts, gps_taken_at, camera_make, camera_model, focal_length, aperture, iso, "
      "shutter_speed, "
      "latitude, longitude, altitude, event_name, has_thumb_s, file_mtime, file_ctime, "
      "source_folder) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
      "?, ?, ?, ?, ?)",
      meta);
  return Outcome::New;
}

}  // namespace orvane::indexer
