#pragma once
// The import pipeline: walks a source folder or a .zip file, fingerprints every media file, skips
// what the archive already holds or what the user threw away, resolves each new file's capture
// date, files it into its library's year folder, makes its small thumbnail and records it.
//
// Its stages have a file each in this folder: sources (the folder walk, zip members, staging),
// prepare (the per-file work, run ahead on the workers of pool), placement (hidden temporary
// copies, adoption of a killed run's copy, moves), media_rows (the batches of rows), and this
// pipeline (the ordered step, commits, progress, result). job holds the record the API polls.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/errors.h"
#include "base/json.h"
#include "db/database.h"
#include "organizer/import/placement.h"
#include "organizer/import/pool.h"
#include "organizer/import/sources.h"
#include "platform/job_lock.h"

namespace orvane::organizer {

// The index is committed after this many imported files (and at the end).
inline constexpr int64_t COMMIT_EVERY = 50;

// No library can take the import (unknown slug, none configured).
ORVANE_ERROR_KIND(LibraryError, OrvaneError);

// The archive's job lock beside the index, the same file reorganize and restore take: jobs that
// write the whole archive exclude each other, across processes too (the agent and the console).
inline constexpr const char* ARCHIVE_LOCK_FILE = "archive.lock";
inline constexpr const char* ARCHIVE_IN_USE_MESSAGE =
    "Another program is working on this archive right now (an import, a restore or a "
    "reorganize). Try again when it has finished.";
ORVANE_ERROR_KIND(ArchiveInUse, Conflict);
// How long a job waits for the archive's lock while another thread of this program holds it.
inline constexpr std::chrono::minutes ARCHIVE_WAIT_HERE{30};

// The archive's job lock, held by the calling thread while this object lives. A caller that
// writes before the run (the console records its source first) takes it before that write; a run
// on the same thread then goes on under it instead of finding it taken. Throws ArchiveInUse when
// another program or job holds it. An index without a file (in memory) has no lock.
class ArchiveLock {
 public:
  // `wait_here`: while another thread of this program holds it, wait for it (at most
  // ARCHIVE_WAIT_HERE) rather than refuse.
  explicit ArchiveLock(const db::Database& db, bool wait_here = true);
  ~ArchiveLock();
  ArchiveLock(const ArchiveLock&) = delete;
  ArchiveLock& operator=(const ArchiveLock&) = delete;

 private:
  std::filesystem::path file_;
  std::optional<platform::JobLock> lock_;  // absent when this thread held it already
};

// What became of one item.
enum class ItemOutcome { imported, duplicate, deleted_before, error };

struct ImportCounters {
  int64_t imported = 0;
  int64_t skipped_dup = 0;
  int64_t skipped_deleted = 0;
  int64_t errors = 0;
  // The item the latest progress call is about: what became of it (in a dry run "imported" means
  // it would be), where it came from (a loose file's path, "<zip>!/<member>" for a zip member)
  // and, when it failed, why.
  ItemOutcome last_outcome = ItemOutcome::imported;
  std::string last_origin;
  std::string last_error;
};

// (processed, total, current file name, counters), after every item.
using ProgressCallback = std::function<void(
    int64_t processed, int64_t total, const std::string& current_file, const ImportCounters&)>;
// Asked before every item; true stops the run.
using CancelFlag = std::function<bool()>;
// (path, size, fingerprint) of every loose source file that was read, duplicates included.
using SourceFileCallback =
    std::function<void(const std::filesystem::path&, int64_t, const std::string&)>;

struct ImportResult {
  int64_t imported = 0;
  int64_t skipped_dup = 0;
  int64_t skipped_deleted = 0;
  int64_t errors = 0;
  int64_t total = 0;
  std::optional<int64_t> source_id;
  ojson to_json() const;  // imported, skipped_dup, skipped_deleted, errors, total, source_id
};

// The `sources` row of the resolved path and kind, created when missing. For an existing row a
// differing `mode`, or a differing non-empty `label`, is written back. Commits.
db::Row get_or_create_source(db::Database& db, const std::filesystem::path& root_path,
                             const std::string& kind = "local",
                             const std::optional<std::string>& label = std::nullopt,
                             const std::string& mode = "one_time");

// The library with `slug`; without one the default library, else the one with the lowest id.
// Throws LibraryError "Library not found: {slug}", or when no library exists at all.
db::Row resolve_library(db::Database& db, const std::optional<std::string>& slug = std::nullopt);

// Settles the files an import moved in and was killed before it wrote their rows: each goes back
// to the source folder it came from, to be imported again. Called at the start of every import.
void settle_interrupted_moves(db::Database& db);

// Runs one import. `source` is the `sources` row (its id may be absent in a dry run); `library` the
// target library row (absent only for an import into a bare folder); `master` the resolved library
// root, which every destination must lie inside; `src_root` the resolved source folder or .zip
// file. Per-item failures count in `errors`; any other failure (the index, for example) ends the
// run and propagates, after the staging folder is cleaned up.
//
// `workers` threads (import_worker_count: 0 means one per hardware thread, 1 runs everything on
// the calling thread) read, fingerprint, describe and copy loose files ahead of the ordered step;
// every result is the same as with one: the work order, duplicates within the run (the first in
// work order is imported), one progress call per item in order, cancel before the next item,
// commits every COMMIT_EVERY imports, the same rows, names and counters. Zip members stay one at
// a time, on the calling thread.
ImportResult import_source_with_db(db::Database& db, const db::Row& source,
                                   const std::optional<db::Row>& library,
                                   const std::filesystem::path& master,
                                   const std::filesystem::path& src_root, bool do_move = false,
                                   bool dry_run = false, const ProgressCallback& on_progress = {},
                                   const CancelFlag& cancel_flag = {},
                                   const SourceFileCallback& on_source_file = {},
                                   bool skip_deleted = true, int workers = 0);

namespace detail {
// The memory budget of the next runs instead of IN_FLIGHT_BYTES when not 0, so that a test can
// put a run under budget pressure with small files.
extern uint64_t in_flight_bytes_for_testing;
}  // namespace detail

}  // namespace orvane::organizer
