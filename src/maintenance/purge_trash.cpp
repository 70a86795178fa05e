#include "maintenance/purge_trash.h"

#include <filesystem>
#include <mutex>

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
  // Held throughout, so no other thread's writes mix into the purge's own.
  std::lock_guard lock(db.mutex());
  // Both sides go through datetime(), so times written with a "T" or an offset compare correctly.
  auto rows = db.fetchall(
      "SELECT id, hash, filename, deleted_at, deleted_reason, trashed_path, file_size FROM media "
      "WHERE deleted_at IS NOT NULL AND datetime(deleted_at) <= datetime('now', ?)",
      {"-" + std::to_string(days) + " days"});
  if (rows.empty()) return out;
  // A failure part-way takes back every tombstone and deletion of this run, so no tombstone
  // is left for an item that is still in the trash.
  if (!dry_run) db.executescript("SAVEPOINT purge_trash");
  try {
    for (const auto& row : rows) {
      auto trashed = row.get("trashed_path").as_text();
      std::error_code ec;
      if (!trashed.empty() && std::filesystem::exists(trashed, ec) && !dry_run) {
        if (platform::remove_file(trashed)) ++out.file_errors;
      }
      if (!dry_run) {
        auto hash = row.get("hash").as_text();
        if (row.get("deleted_reason").is_null() && !hash.empty())
          db.execute(
              "INSERT INTO deleted_hashes (hash, filename, deleted_at) VALUES (?, ?, ?) "
              "ON CONFLICT (hash) DO UPDATE SET filename = excluded.filename, deleted_at = "
              "excluded.deleted_at",
              {hash, row.get("filename"), row.get("deleted_at")});
        db.execute("DELETE FROM media WHERE id = ?", {row.get("id")});
      }
      ++out.purged;
      out.bytes += row.get("file_size").as_int(0);
    }
  } catch (...) {
    if (!dry_run) db.executescript("ROLLBACK TO purge_trash; RELEASE purge_trash");
    throw;
  }
  if (!dry_run) {
    db.executescript("RELEASE purge_trash");
    db.commit();
  }
  return out;
}

}  // namespace orvane::maintenance
