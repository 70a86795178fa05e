#include "organizer/import/media_rows.h"

#include <system_error>

#include "base/fs.h"
#include "base/log.h"
#include "indexer/thumbnailer.h"
#include "organizer/import/placement.h"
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

void RowBatch::add(indexer::MediaRecord row, fs::path placed, std::optional<fs::path> moved_from,
                   std::optional<int64_t> replaces, std::string trashed) {
  hashes_.insert(row.hash);
  if (row.rel_path) rels_.insert(*row.rel_path);
  rows_.push_back(Pending{std::move(row), std::move(placed), std::move(moved_from), replaces,
                          std::move(trashed)});
}

std::optional<Superseded> RowBatch::recheck(Pending& p) {
  HashLookup now = lookup_hash(db_, p.row.hash);
  if (now.row) {
    const int64_t id = (*now.row)["id"].as_int();
    if (now.state == Known::live) return Superseded{p.row.hash, false};
    if (p.replaces && *p.replaces == id) return std::nullopt;  // the row it was going to replace
    if (now.state == Known::deleted_by_user && skip_deleted_) return Superseded{p.row.hash, true};
    // Set aside (or thrown away and brought back) meanwhile: it gives way like the one looked up.
    p.replaces = id;
    p.trashed = (*now.row)["trashed_path"].as_text();
    return std::nullopt;
  }
  if (p.replaces) {
    // The row it was going to replace went meanwhile, and whatever became of its file is not
    // this batch's to remove.
    p.replaces.reset();
    p.trashed.clear();
    return std::nullopt;
  }
  if (now.tombstone && skip_deleted_) return Superseded{p.row.hash, true};
  return std::nullopt;
}

// The file of a superseded row: a moved source goes back where it came from, since the archive
// keeps its content under the other writer's row; a copy goes. A file that some row names stays.
void RowBatch::clear_away(const Pending& p, bool file_is_recorded) {
  const std::string what = p.row.origin_path.value_or(path_text(p.placed));
  log("import", what + " was recorded by another writer meanwhile, so it is not imported again");
  if (file_is_recorded) return;
  try {
    if (p.moved_from) {
      fs::create_directories(p.moved_from->parent_path());
      fs::path back = move_into_place(p.placed, *p.moved_from);
      log("import", "Put " + path_text(back) + " back in its source");
    } else if (auto ec = platform::remove_file(p.placed, true);
               ec && ec != std::errc::no_such_file_or_directory) {
      log("import", "Could not remove the copy " + path_text(p.placed) + ": " + ec.message());
    }
  } catch (const std::exception& e) {
    log("import", "Could not put " + path_text(p.placed) + " back in its source, so it stays in " +
                      "the archive: " + describe_exception(e));
  }
}

std::vector<Superseded> RowBatch::commit() {
  for (auto it = dirs_.begin(); it != dirs_.end(); it = dirs_.erase(it)) {
    if (auto ec = platform::sync_directory(*it))
      throw std::system_error(ec, "cannot flush the folder " + path_utf8(*it));
  }
  std::vector<Superseded> superseded;
  if (rows_.empty()) return superseded;
  // The rows not written, and whether a row names their very file.
  std::vector<std::pair<size_t, bool>> not_written;
  {
    db::Transaction tx(db_);
    for (size_t i = 0; i < rows_.size(); ++i) {
      auto& p = rows_[i];
      // Looked up again under the write lock: what another connection committed since the item
      // was looked up is seen here, and nothing can slip in before this commit.
      if (auto s = recheck(p)) {
        bool recorded = p.row.rel_path &&
                        db_.fetchone("SELECT 1 FROM media WHERE library_id IS ? AND rel_path = ?",
                                     {p.row.library_id, *p.row.rel_path})
                            .has_value();
        superseded.push_back(std::move(*s));
        not_written.emplace_back(i, recorded);
        continue;
      }
      if (p.replaces) db_.execute("DELETE FROM media WHERE id = ?", {*p.replaces});
      db_.execute("DELETE FROM deleted_hashes WHERE hash = ?", {p.row.hash});
      indexer::insert_media_row(db_, p.row);
    }
    tx.commit();
  }
  db_.checkpoint();
  for (const auto& [i, recorded] : not_written) {
    clear_away(rows_[i], recorded);
    rows_[i].trashed.clear();
  }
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
  return superseded;
}

}  // namespace orvane::organizer
