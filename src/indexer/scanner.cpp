#include "indexer/scanner.h"

#include <chrono>
#include <exception>
#include <map>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "indexer/date_resolver.h"
#include "indexer/exif.h"
#include "indexer/formats.h"
#include "indexer/media_rows.h"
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

  // A path that is not UTF-8 is keyed by its text (utf8_text), which another file may already
  // have as its very name: two files behind one key would take turns in one row.
  std::map<std::string, int> keys;
  for (const auto& f : files) ++keys[utf8_text(f.path)];

  ScanResult result;
  result.total = static_cast<int64_t>(files.size());
  pending_.clear();
  pending_hashes_.clear();
  for (size_t i = 0; i < files.size(); ++i) {
    try {
      const std::string key = utf8_text(files[i].path);
      if (key != files[i].path && keys[key] > 1)
        throw StorageError("The name of " + key +
                           " is not UTF-8 and cannot be told apart from another file's");
      switch (index_file(files[i], key)) {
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
      log(TAG, "Could not index " + utf8_text(files[i].path) + ": " + describe_exception(e));
    }
    int64_t done = static_cast<int64_t>(i) + 1;
    if (on_progress_ && done % SCAN_PROGRESS_EVERY == 0) on_progress_(done, result.total);
  }
  write_pending(result);
  if (on_progress_) on_progress_(result.total, result.total);
  return result;
}

// The rows of the whole scan in one short transaction: the scan commits once, and the files were
// read and their thumbnails made before the index was locked. A row the index refuses (a
// fingerprint another row holds) is an error of that file alone.
void Scanner::write_pending(ScanResult& result) {
  if (!pending_.empty()) {
    db::Transaction tx(db_);
    for (const auto& p : pending_) {
      try {
        if (p.refresh_id)
          refresh_media_row(db_, *p.refresh_id, p.record);
        else
          insert_media_row(db_, p.record);
      } catch (const db::DatabaseError& e) {
        --result.new_;
        --result.processed;
        ++result.errors;
        log(TAG, "Could not index " + p.record.path + ": " + describe_exception(e));
      }
    }
    tx.commit();
  }
  pending_.clear();
  pending_hashes_.clear();
  db_.checkpoint();
}

// The file is read through the backend's own path; the row holds well-formed text, `key` for
// the path.
Scanner::Outcome Scanner::index_file(const FileInfo& info, const std::string& key) {
  // 1. Unchanged since the last scan: one lookup, nothing read.
  auto existing = db_.fetchone(
      "SELECT id, file_mtime FROM media WHERE source_type = ? AND path = ?", {source_type_, key});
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
  if (!existing &&
      (pending_hashes_.count(hash) || db_.fetchone("SELECT 1 FROM media WHERE hash = ?", {hash})))
    return Outcome::Duplicate;

  // 3. Metadata, as the import gathers it.
  MediaRecord rec;
  rec.hash = hash;
  rec.path = key;
  rec.filename = utf8_text(info.name);
  rec.source_type = source_type_;
  rec.media_type = media_type;
  rec.mime_type = info.mime_type;
  std::string ext = extension_of(info.name);
  rec.format = to_lower(ext.empty() ? ext : ext.substr(1));
  std::string link = storage_.get_retrieval_link(info.path);
  rec.retrieval_link = utf8_text(link);
  rec.file_size = info.size;
  rec.dominant_color = FALLBACK_COLOR;
  rec.file_mtime = info.mtime;
  rec.file_ctime = info.ctime;
  DateSignals sig;
  sig.filename = info.name;
  sig.path = info.path;
  sig.file_mtime = info.mtime;
  sig.file_ctime = info.ctime;
  if (!video) {
    try {
      rec.exif = extract_exif(data);
    } catch (const std::exception& e) {
      log(TAG, "No metadata for " + key + ": " + describe_exception(e));
    }
    rec.width = rec.exif.width;
    rec.height = rec.exif.height;
    rec.dominant_color = get_dominant_color(data);
    if (rec.exif.taken_at) sig.exif_date = NaiveDateTime(*rec.exif.taken_at);
    sig.exif_date_tag = rec.exif.taken_at_source;
    if (rec.exif.gps_taken_at) sig.gps_date = NaiveDateTime(*rec.exif.gps_taken_at);
  } else {
    try {
      auto vm = extract_video_meta(link);
      rec.width = vm.width;
      rec.height = vm.height;
      if (vm.taken_at) sig.video_date = NaiveDateTime(*vm.taken_at);
      if (vm.taken_at) sig.video_date_read_by = vm.read_by;
    } catch (const std::exception& e) {
      log(TAG, "No metadata for " + key + ": " + describe_exception(e));
    }
  }

  // 4-5. Date, event and folder.
  rec.date = resolve_date(sig);
  rec.event_name = extract_event_name(key);
  rec.source_folder = parent_folder_name(key);

  // 6. Small thumbnail; without one the row simply says so.
  try {
    std::string jpeg = video ? generate_video_thumbnail(link, "s") : generate_thumbnail(data, "s");
    save_thumbnail(jpeg, thumb_dir_, hash, "s");
    rec.has_thumb_s = true;
  } catch (const std::exception& e) {
    log(TAG, "No thumbnail for " + key + ": " + describe_exception(e));
  }

  // 7-8. A known path whose file changed gets its row refreshed; a new path a row of its own,
  // outside every library. Both are written with the rest of the scan.
  Pending p;
  if (existing) p.refresh_id = existing->get("id").as_int();
  p.record = std::move(rec);
  pending_hashes_.insert(hash);
  pending_.push_back(std::move(p));
  return Outcome::New;
}

}  // namespace orvane::indexer
