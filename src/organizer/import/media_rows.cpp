#include "organizer/import/media_rows.h"

#include <system_error>

#include "base/fs.h"
#include "base/log.h"
#include "indexer/thumbnailer.h"
#include "platform/files.h"

namespace orvane::organizer {

namespace fs = std::filesystem;

indexer::MediaRecord media_record(const PreparedFile& p, const std::string& rel, bool has_thumb,
                                  std::optional<int64_t> source_id,
                                  std::optional<int64_t> library_id) {
  indexer::MediaRecord r;
  r.hash = p.hash;
  r.path = rel;
  r.rel_path = rel;
  r.filename = p.item.name;
  r.media_type = p.media_type;
  r.mime_type = p.mime_type;
  r.format = p.format;
  r.file_size = p.size;
  r.width = p.width;
  r.height = p.height;
  r.dominant_color =
      p.media_type == "photo" ? p.dominant_color : std::string(indexer::FALLBACK_COLOR);
  r.date = p.date;
  r.exif = p.exif;
  r.source_folder = p.item.source_folder;
  r.origin_source_id = source_id;
  r.origin_path = p.item.origin_path;
  r.has_thumb_s = has_thumb;
  r.file_mtime = p.times.mtime;
  r.file_ctime = p.times.ctime;
  r.library_id = library_id;
  return r;
}

void RowBatch::add(indexer::MediaRecord row, std::optional<int64_t> replaces, std::string trashed) {
  hashes_.insert(row.hash);
  if (row.rel_path) rels_.insert(*row.rel_path);
  rows_.push_back(Pending{std::move(row), replaces, std::move(trashed)});
}

void RowBatch::commit() {
  for (auto it = dirs_.begin(); it != dirs_.end(); it = dirs_.erase(it)) {
    if (auto ec = platform::sync_directory(*it))
      throw std::system_error(ec, "cannot flush the folder " + path_utf8(*it));
  }
  if (rows_.empty()) return;
  {
    db::Transaction tx(db_);
    for (const auto& p : rows_) {
      if (p.replaces) db_.execute("DELETE FROM media WHERE id = ?", {*p.replaces});
      db_.execute("DELETE FROM deleted_hashes WHERE hash = ?", {p.row.hash});
      indexer::insert_media_row(db_, p.row);
    }
    tx.commit();
  }
  db_.checkpoint();
  // The replaced items' files go only now that their content is recorded in its new place.
  for (const auto& p : rows_) {
    if (p.trashed.empty()) continue;
    if (auto ec = platform::remove_file(path_from_utf8(p.trashed));
        ec && ec != std::errc::no_such_file_or_directory)
      log("import", "Could not remove the replaced " + p.trashed + ": " + ec.message());
  }
  rows_.clear();
  hashes_.clear();
  rels_.clear();
}

}  // namespace orvane::organizer
