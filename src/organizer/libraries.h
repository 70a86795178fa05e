#pragma once
// Libraries: listing, creation (each a folder directly inside the master folder), renaming, the
// default, deletion, and moving items between libraries. A move between libraries is journalled
// in the index before the file moves, so that a process killed between the file move and the row
// update is healed at the next move or start: each file is in exactly one library folder at every
// moment, and its row points at it once the journal is settled.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "db/database.h"

namespace orvane::organizer {

// "Library not found", "Target library not found", "Media not found" (404).
ORVANE_ERROR_KIND(LibraryNotFound, NotFound);
// A request the libraries cannot take (400).
ORVANE_ERROR_KIND(LibraryRequestError, InvalidRequest);
// A library that cannot go yet, or another move running (409).
ORVANE_ERROR_KIND(LibraryConflict, Conflict);

// The first free slug of slugify(name), slugify(name)-2, -3, ... among all libraries; a slug that
// was ever shared is not free.
std::string unique_library_slug(db::Database& db, const std::string& name);

// Why a library name cannot be its folder name, or absent when it can: it must be one plain
// folder name directly inside the master folder, holdable by Windows, and not hidden.
std::optional<std::string> folder_name_problem(const std::string& name);

// Every library ordered by id, with its composed root and its number of live items.
ojson list_libraries(db::Database& db);
// The stored row of the new library. Throws LibraryRequestError.
ojson create_library(db::Database& db, const std::string& name, bool is_default);
// The stored row after the change. Throws LibraryNotFound, LibraryRequestError.
ojson update_library(db::Database& db, int64_t library_id, const std::optional<std::string>& name,
                     std::optional<bool> is_default);
// Deletes the row (the folder stays). Throws LibraryNotFound, LibraryRequestError (default, live
// items) and LibraryConflict (items waiting in the Trash).
void delete_library(db::Database& db, int64_t library_id);

// Called after each file of a move has reached its new place: the item and its new relative path.
using LibraryMoveProgress = std::function<void(int64_t media_id, const std::string& new_rel)>;

// Moves one live item into another library. {moved: true, id, new_path, library_id} or
// {moved: false, reason}. Throws LibraryNotFound, FileInUse, LibraryConflict, and OrvaneError
// for other failures ("Source file missing: ...").
ojson move_to_library(db::Database& db, int64_t media_id, int64_t target_library_id);

struct BulkMoveResult {
  int64_t moved = 0;
  int64_t skipped = 0;
  ojson failed = ojson::array();  // [{id, error}]
  ojson to_json() const;          // {moved, skipped, failed}
};

// Items per journalled batch of a bulk move.
inline constexpr size_t BULK_MOVE_BATCH = 100;

// Moves each id in order; one item's failure never stops the others. Throws LibraryNotFound for an
// unknown target and LibraryConflict when another move holds the archive.
BulkMoveResult bulk_move_to_library(db::Database& db, const std::vector<int64_t>& ids,
                                    int64_t target_library_id,
                                    const LibraryMoveProgress& progress = {});

// Runs `move`, which moves one item's file from `src` to `dst` (a free name) inside library
// `library_id` and then updates its row, under the same journal as the moves between libraries:
// a process killed between the two leaves an entry that the next move or start settles.
void journalled_move(db::Database& db, int64_t media_id, int64_t library_id,
                     const std::filesystem::path& src, const std::filesystem::path& dst,
                     const std::string& dst_rel, const std::function<void()>& move);

// Settles moves a killed process left half done: finished file moves get their rows, unstarted
// ones are forgotten. Returns how many journal entries were settled. With `wait` false it gives up
// at once (returning 0) when another process is moving.
int64_t heal_library_moves(db::Database& db, bool wait = true);

}  // namespace orvane::organizer
