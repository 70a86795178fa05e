#include "maintenance/purge_trash.h"

#include <filesystem>

#include "base/fs.h"
#include "base/log.h"
#include "organizer/trash_ops.h"
#include "platform/files.h"

namespace orvane::maintenance {

ojson PurgeResult::to_json() const {
  ojson out;
  out["purged"] = purged;
  out["bytes"] = bytes;
  out["file_errors"] = file_errors;
  return out;
}

PurgeResult purge_trash(db::Database& db, int days, bool dry_run) {
  PurgeResult out;
  // Both sides go through datetime(), so times written with a "T" or an offset compare correctly.
  auto rows = db.fetchall(
      "SELECT id, hash, filename, deleted_at, deleted_reason, trashed_path, file_size FROM media "
      "WHERE deleted_at IS NOT NULL AND datetime(deleted_at) <= datetime('now', ?)",
      {"-" + std::to_string(days) + " days"});
  if (rows.empty()) return out;
  // The files go first, outside the index's lock. The read-only flag a trashed file may carry
  // (Windows) is not a reason to keep it.
  for (const auto& row : rows) {
    if (!dry_run) {
      if (auto trashed = organizer::trashed_file(db, row.get("trashed_path").as_text())) {
        if (auto err = platform::remove_file(*trashed, true)) {
          ++out.file_errors;
          log("trash", "Could not remove " + path_utf8(*trashed) + ": " + err.message());
        }
      }
    }
    ++out.purged;
    out.bytes += row.get("file_size").as_int(0);
  }
  if (dry_run) return out;
  // A transaction of the purge's own: a failure part-way takes back every tombstone and deletion
  // of this run, so no tombstone is left for an item that is still in the trash.
  db::Transaction tx(db);
  for (const auto& row : rows) {
    auto hash = row.get("hash").as_text();
    if (row.get("deleted_reason").is_null() && !hash.empty())
      db.execute(
          "INSERT INTO deleted_hashes (hash, filename, deleted_at) VALUES (?, ?, ?) "
          "ON CONFLICT (hash) DO UPDATE SET filename = excluded.filename, deleted_at = "
          "excluded.deleted_at",
          {hash, row.get("filename"), row.get("deleted_at")});
    db.execute("DELETE FROM media WHERE id = ?", {row.get("id")});
  }
  tx.commit();
  return out;
}

}  // namespace orvane::maintenance
