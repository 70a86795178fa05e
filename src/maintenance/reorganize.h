#pragma once
// Heals the folder tree against the index: every live row gets its own file back (by content
// first, by name only when that is unambiguous), exact duplicates and extra copies are set aside,
// files no row knows are swept into `unorganized`, and, when asked, rows whose file is gone go to
// the trash. Every file move is the rename-only safe move; no file is ever deleted.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/errors.h"
#include "base/json.h"
#include "db/database.h"

namespace orvane::maintenance {

inline constexpr int PROGRESS_INTERVAL = 50;
inline constexpr const char* NO_MASTER_ERROR = "master_path not set or missing";
inline constexpr const char* SAME_FINGERPRINT_MESSAGE =
    "Reorganize planned the same fingerprint for two photos; nothing was changed.";
inline constexpr const char* REORGANIZE_CANCELLED_MESSAGE = "Reorganize was cancelled.";
inline constexpr const char* ARCHIVE_BUSY_MESSAGE =
    "Another program is working on this archive right now (an import, a restore or a "
    "reorganize). Try again when it has finished.";
// Marker of a row whose final place is being written; never left behind by a finished run.
inline constexpr const char* PLACEHOLDER_PREFIX = "~reorganize/";
// Names inside the index folder (beside orvane.db).
inline constexpr const char* JOURNAL_FILE = "reorganize.journal";
inline constexpr const char* ARCHIVE_LOCK_FILE = "archive.lock";

// A plan that would give two rows one fingerprint; the run stops before changing anything.
ORVANE_ERROR_KIND(ReorganizeConflict, OrvaneError);
// The run was asked to stop; what was done before stays done and consistent.
ORVANE_ERROR_KIND(ReorganizeCancelled, OrvaneError);
// Another process (or job) holds the archive's job lock.
ORVANE_ERROR_KIND(ArchiveBusy, Conflict);

struct ReorganizeReport {
  ojson healed = ojson::array();
  ojson missing = ojson::array();
  ojson orphaned = ojson::array();
  ojson purged = ojson::array();
  ojson duplicates = ojson::array();
  ojson copies = ojson::array();
  int64_t scanned_files = 0;
  bool dry_run = false;
  bool purge_missing = false;

  ojson to_json() const;
  // Counts: brought_back, healed, rehashed, missing, orphaned, purged, duplicates, copies, then
  // scanned_files, dry_run, purge_missing.
  ojson summary() const;
};

// (phase, processed, total): "heal" every PROGRESS_INTERVAL rows of the per-row pass (total =
// rows queued so far), "orphans" every PROGRESS_INTERVAL orphans moved (total 0).
using ReorganizeProgress =
    std::function<void(const std::string& phase, int64_t processed, int64_t total)>;
// Asked between items; true stops the run.
using ReorganizeCancel = std::function<bool()>;

// Runs one reorganize over the archive of `db`. Holds the archive's job lock for the whole run
// (ArchiveBusy when another holder has it) and first finishes the bookkeeping of a run that was
// killed part-way. Throws ReorganizeConflict, ReorganizeCancelled, and the failure of a move to the
// trash, to "Exact copies" or to "unorganized".
ReorganizeReport run_reorganize(db::Database& db, bool dry_run = false, bool purge_missing = false,
                                const ReorganizeProgress& on_progress = {},
                                const ReorganizeCancel& cancelled = {});

// Sets the sticky "reorganize needed" flag (and its banner text when a reason is given).
void mark_reorganize_needed(db::Database& db, const std::string& reason = "");

}  // namespace orvane::maintenance
