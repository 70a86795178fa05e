#include "organizer/trash_ops.h"

#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "db/paths.h"
#include "organizer/mover.h"

namespace orvane::organizer {

namespace stdfs = std::filesystem;

namespace {

bool file_exists(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(p, ec);
}

// The item's file, when it is where the row says.
std::optional<stdfs::path> present_file(db::Database& db, const db::Row& row) {
  auto p = db::abs_path_for_row(db, row);
  if (!p || !file_exists(*p)) return std::nullopt;
  return p;
}

// Moves the row's file into the trash; absent when there was no file to move.
std::optional<stdfs::path> trash_file_of(db::Database& db, const db::Row& row,
                                         const std::string& stamp, const TrashMover& mover) {
  auto src = present_file(db, row);
  if (!src) return std::nullopt;
  stdfs::path folder;
  stdfs::path target;
  try {
    folder = trash_folder(db);
    target = resolve_collision(
        folder / trashed_file_name(stamp, row.get("id").as_int(), row.get("filename").as_text()));
  } catch (const std::exception& e) {
    throw TrashMoveFailed(e.what());
  }
  move_into_trash(*src, target, mover);
  return target;
}

// Best effort after the row could not be updated: the file goes back to where it was.
void put_back(const stdfs::path& trashed, const stdfs::path& original) {
  try {
    move_file(trashed, original);
  } catch (const std::exception& e) {
    log("trash", "could not move " + path_utf8(trashed) + " back to " + path_utf8(original) + ": " +
                     e.what());
  }
}

void mark_trashed(db::Database& db, int64_t id, const std::optional<stdfs::path>& trashed) {
  db.execute("UPDATE media SET deleted_at = datetime('now'), trashed_path = ? WHERE id = ?",
             {trashed ? db::Value(path_utf8(*trashed)) : db::Value(), id});
}

}  // namespace

std::optional<stdfs::path> trashed_file(db::Database& db, const std::string& stored) {
  if (stored.empty()) return std::nullopt;
  auto p = path_from_utf8(stored);
  if (file_exists(p)) return p;
  // The stored path names the folder the archive was in when the item was trashed; after the
  // archive moved, the file is in the same place within its trash folder.
  if (p.filename().empty()) return std::nullopt;
  stdfs::path here;
  try {
    here = trash_folder(db) / p.filename();
  } catch (const std::exception&) {
    return std::nullopt;  // no trash folder can be had: the archive's drive is not there
  }
  std::error_code ec;
  if (stdfs::is_regular_file(here, ec)) return here;
  return std::nullopt;
}

TrashMover default_trash_mover() {
  return TrashMover{[](const stdfs::path& s, const stdfs::path& d) { move_file(s, d); },
                    TRASH_RETRY_WAIT};
}

stdfs::path trash_folder(db::Database& db) {
  auto base = db::config_get(db, "orvane_path");
  if (!base || base->empty()) base = db::config_get(db, "master_path");
  stdfs::path folder = base && !base->empty() ? path_from_utf8(*base) / db::INDEX_FOLDER / "trash"
                                              : orvane_home() / "trash";
  stdfs::create_directories(folder);
  return folder;
}

std::string trash_stamp(std::time_t when) {
  std::tm tm{};
  local_tm(when, tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

std::string trashed_file_name(const std::string& stamp, int64_t media_id,
                              const std::string& filename) {
  // A stored name is never allowed to lead out of the trash folder.
  std::string name = replace_all(replace_all(filename, "/", "_"), "\\", "_");
  if (name.empty() || name == "." || name == "..") name = "file";
  return stamp + "-" + std::to_string(media_id) + "-" + name;
}

void move_into_trash(const stdfs::path& src, const stdfs::path& target, const TrashMover& mover) {
  for (int attempt = 1;; ++attempt) {
    try {
      mover.move(src, target);
      return;
    } catch (const FileInUse&) {
      if (attempt >= TRASH_MOVE_ATTEMPTS) throw TrashInUse();
      std::this_thread::sleep_for(mover.wait);
    } catch (const std::exception& e) {
      throw TrashMoveFailed(e.what());
    }
  }
}

ojson DeleteOutcome::to_json() const {
  ojson out;
  out["deleted"] = true;
  out["file_moved"] = file_moved;
  out["trash_path"] = trash_path ? ojson(path_utf8(*trash_path)) : ojson(nullptr);
  return out;
}

DeleteOutcome delete_item(db::Database& db, int64_t media_id, const TrashMover& mover) {
  auto row = db.fetchone("SELECT * FROM media WHERE id = ? AND deleted_at IS NULL", {media_id});
  if (!row) throw MediaNotFound("Media not found");
  auto original = present_file(db, *row);
  auto trashed = trash_file_of(db, *row, trash_stamp(std::time(nullptr)), mover);
  try {
    mark_trashed(db, media_id, trashed);
  } catch (...) {
    if (trashed && original) put_back(*trashed, *original);
    throw;
  }
  return DeleteOutcome{trashed.has_value(), trashed};
}

ojson BulkDeleteOutcome::to_json() const {
  ojson out;
  out["deleted"] = deleted;
  out["moved"] = moved;
  out["failed"] = failed;
  return out;
}

BulkDeleteOutcome bulk_delete(db::Database& db, const std::vector<int64_t>& ids,
                              const TrashMover& mover) {
  BulkDeleteOutcome out;
  std::string stamp = trash_stamp(std::time(nullptr));
  auto fail = [&](int64_t id, const std::string& error) {
    out.failed.push_back(ojson{{"id", id}, {"error", error}});
  };
  for (int64_t id : ids) {
    auto row = db.fetchone("SELECT * FROM media WHERE id = ? AND deleted_at IS NULL", {id});
    if (!row) {
      fail(id, "not found");
      continue;
    }
    auto original = present_file(db, *row);
    std::optional<stdfs::path> trashed;
    try {
      trashed = trash_file_of(db, *row, stamp, mover);
    } catch (const TrashInUse& e) {
      fail(id, row->get("filename").as_text() + ": " + e.what());
      continue;
    } catch (const std::exception& e) {
      fail(id, e.what());
      continue;
    }
    try {
      mark_trashed(db, id, trashed);
    } catch (const std::exception& e) {
      if (trashed && original) put_back(*trashed, *original);
      fail(id, e.what());
      continue;
    }
    ++out.deleted;
    if (trashed) ++out.moved;
  }
  return out;
}

ojson RestoreOutcome::to_json() const {
  ojson out;
  out["id"] = id;
  out["restored"] = true;
  out["path"] = path ? ojson(*path) : ojson(nullptr);
  return out;
}

RestoreOutcome restore_item(db::Database& db, int64_t media_id) {
  RestoreOutcome out;
  out.id = media_id;
  auto row = db.fetchone("SELECT * FROM media WHERE id = ? AND deleted_at IS NOT NULL", {media_id});
  if (!row) throw MediaNotFound("not found or not deleted");
  std::string sql =
      "UPDATE media SET deleted_at = NULL, trashed_path = NULL, deleted_reason = NULL";
  db::Params params;
  std::optional<std::pair<stdfs::path, stdfs::path>> moved;  // (back at, came from)
  auto trashed = trashed_file(db, row->get("trashed_path").as_text());
  if (trashed) {
    std::optional<stdfs::path> dest, root;
    auto lib = row->get("library_id").opt_int();
    auto rel = replace_all(row->get("rel_path").as_text(), "\\", "/");
    if (lib && !rel.empty()) {
      root = db::library_root(db, *lib);
      if (root) dest = *root / rel;
    }
    if (!dest && !row->get("retrieval_link").as_text().empty())
      dest = path_from_utf8(row->get("retrieval_link").as_text());
    if (!dest) throw RestoreFailed("cannot resolve restore destination");
    stdfs::path final_dest;
    try {
      final_dest = resolve_collision(*dest);
      stdfs::create_directories(final_dest.parent_path());
      move_file(*trashed, final_dest);
    } catch (const std::exception& e) {
      throw RestoreFailed(std::string("failed to move file: ") + e.what());
    }
    moved = std::make_pair(final_dest, *trashed);
    out.path = generic(final_dest);
    sql += ", retrieval_link = ?";
    params.push_back(*out.path);
    if (root && final_dest != *dest) {
      // Renamed on the way back: the row follows, so it points at its own file.
      auto new_rel = db::compute_rel_path(final_dest, *root);
      std::string rel_text = new_rel ? *new_rel : generic(final_dest.lexically_relative(*root));
      sql += ", rel_path = ?, path = ?";
      params.push_back(rel_text);
      params.push_back(rel_text);
    }
  }
  sql += " WHERE id = ?";
  params.push_back(media_id);
  try {
    db.execute(sql, params);
  } catch (...) {
    if (moved) put_back(moved->first, moved->second);
    throw;
  }
  return out;
}

ojson BulkRestoreOutcome::to_json() const {
  ojson out;
  out["restored"] = restored;
  out["failed"] = failed;
  return out;
}

BulkRestoreOutcome bulk_restore(db::Database& db, const std::vector<int64_t>& ids) {
  BulkRestoreOutcome out;
  for (int64_t id : ids) {
    try {
      restore_item(db, id);
      ++out.restored;
    } catch (const MediaNotFound& e) {
      out.failed.push_back(ojson{{"id", id}, {"error", e.what()}});
    } catch (const RestoreFailed& e) {
      out.failed.push_back(ojson{{"id", id}, {"error", e.what()}});
    }
  }
  return out;
}

}  // namespace orvane::organizer
