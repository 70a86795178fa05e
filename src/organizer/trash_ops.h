#pragma once
// A user's deletion moves the file into the archive's trash folder first and only then marks the
// row trashed; restoring moves it back to where the item lives. Files are only ever moved with
// the safe move, so a failure leaves the file where it was and the row unchanged.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "db/database.h"

namespace orvane::organizer {

// Days an item waits in the trash before the start-up purge removes it for good.
inline constexpr int RETENTION_DAYS = 30;
inline constexpr int TRASH_MOVE_ATTEMPTS = 12;
inline constexpr std::chrono::milliseconds TRASH_RETRY_WAIT{500};
inline constexpr const char* TRASH_IN_USE_MESSAGE =
    "This file is in use right now, so it couldn't be moved to the Trash. It may still be playing, "
    "or being backed "
    "up to the cloud. Try again in a minute.";

// No live (or, where asked, no trashed) item with that id.
ORVANE_ERROR_KIND(MediaNotFound, OrvaneError);
// Another program kept the file open through every attempt; the message is TRASH_IN_USE_MESSAGE.
class TrashInUse : public OrvaneError {
 public:
  TrashInUse() : OrvaneError(TRASH_IN_USE_MESSAGE) {}
  std::string kind() const override { return "FileInUse"; }
};
// Any other failure to move a file into the trash; the message is the underlying error.
ORVANE_ERROR_KIND(TrashMoveFailed, OrvaneError);
// A trashed item that cannot go back: no place to put it, or its file cannot be moved there.
ORVANE_ERROR_KIND(RestoreFailed, OrvaneError);

// How files are moved into the trash: the safe move, and the pause after a refusal because the
// file is in use. Replaceable so the retry rule can be exercised where files are never locked.
struct TrashMover {
  std::function<void(const std::filesystem::path&, const std::filesystem::path&)> move;
  std::chrono::milliseconds wait = TRASH_RETRY_WAIT;
};
TrashMover default_trash_mover();

// <orvane_path>/.orvane/trash (else the master folder's, else ~/.orvane/trash); created here.
std::filesystem::path trash_folder(db::Database& db);

// The trashed file a row's stored `trashed_path` names (UTF-8), looked for in this archive's trash
// folder too when the archive has moved since; absent when it is in neither place.
std::optional<std::filesystem::path> trashed_file(db::Database& db, const std::string& stored);
// Local time as "YYYYMMDD-HHMMSS", shared by every item of one request.
std::string trash_stamp(std::time_t when);
// "<stamp>-<id>-<file name>", the name kept to a single path component.
std::string trashed_file_name(const std::string& stamp, int64_t media_id,
                              const std::string& filename);

// Moves `src` to `target` with up to TRASH_MOVE_ATTEMPTS tries while the file is in use. Throws
// TrashInUse after the last refusal and TrashMoveFailed at once for any other failure.
void move_into_trash(const std::filesystem::path& src, const std::filesystem::path& target,
                     const TrashMover& mover = default_trash_mover());

struct DeleteOutcome {
  bool file_moved = false;
  std::optional<std::filesystem::path> trash_path;
  ojson to_json() const;  // {deleted: true, file_moved, trash_path}
};

// Trashes one live item and commits. A missing file does not block it (no trash_path then).
// Throws MediaNotFound, TrashInUse or TrashMoveFailed; on failure nothing has changed.
DeleteOutcome delete_item(db::Database& db, int64_t media_id,
                          const TrashMover& mover = default_trash_mover());

struct BulkDeleteOutcome {
  int64_t deleted = 0;
  int64_t moved = 0;
  ojson failed = ojson::array();  // [{id, error}]
  ojson to_json() const;          // {deleted, moved, failed}
};

// Trashes each live item in order under one stamp, skipping failures, and commits once.
BulkDeleteOutcome bulk_delete(db::Database& db, const std::vector<int64_t>& ids,
                              const TrashMover& mover = default_trash_mover());

struct RestoreOutcome {
  int64_t id = 0;
  std::optional<std::string>
      path;               // where the file went back to (absolute, "/"), absent for a row only
  ojson to_json() const;  // {id, restored: true, path}
};

// Brings one trashed item back, its file to its own place (under a free name when another file
// took it meanwhile). Throws MediaNotFound "not found or not deleted", or RestoreFailed when the
// item has no place to go back to or its file cannot be moved there.
RestoreOutcome restore_item(db::Database& db, int64_t media_id);

struct BulkRestoreOutcome {
  int64_t restored = 0;
  ojson failed = ojson::array();  // [{id, error}]
  ojson to_json() const;          // {restored, failed}
};

// Restores each item in order; the failures are listed, not thrown.
BulkRestoreOutcome bulk_restore(db::Database& db, const std::vector<int64_t>& ids);

}  // namespace orvane::organizer
