#pragma once
// Rebuilding an empty archive from the cloud copy: a preview read from the cloud's index alone,
// and the restore job, which downloads the index beside the live one, brings every listed file
// into the library folders (verified before it takes its name), and only at the end swaps the
// downloaded index in. A failed or cancelled restore leaves the empty archive's index as it was;
// the files already downloaded stay, and the next restore skips them.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "db/database.h"

namespace orvane::cloud {

inline constexpr const char* CLOUD_INDEX_KEY = ".orvane/orvane.db";
inline constexpr size_t MAX_LISTED = 50;
inline constexpr double PREVIEW_TTL_S = 60.0;
// Beside the live index file.
inline constexpr const char* RESTORE_DB_NAME = "orvane.restore.db";
inline constexpr const char* PREVIEW_DB_NAME = "orvane.preview.db";
inline constexpr const char* BEFORE_RESTORE_DB_NAME = "orvane.before-restore.db";
// The archive's job lock, the one imports, reorganize and the backup check's housekeeping take
// too. A restore also holds the push's lock file (PUSH_LOCK_FILE) for as long as it runs.
inline constexpr const char* RESTORE_LOCK_FILE = "archive.lock";
// Downloads running at once; loopback and a fast link need more than one to keep the disk busy
// while each download is hashed and flushed (the benchmark finds four too few on loopback).
inline constexpr int RESTORE_WORKERS = 8;
inline constexpr int64_t ORIGINAL_ELSEWHERE_BATCH = 500;

inline constexpr const char* RESTORE_RUNNING_MESSAGE = "A restore is already running.";
inline constexpr const char* PUSH_RUNNING_MESSAGE =
    "A push is running. Wait for it to finish first.";
inline constexpr const char* NOT_EMPTY_MESSAGE =
    "Restore only fills an empty archive. Switch to a new, empty master folder first (Orvane "
    "Agent \xE2\x86\x92 Change folder\xE2\x80\xA6).";
inline constexpr const char* RESTORE_ARCHIVE_BUSY_MESSAGE =
    "Another program is working on this archive right now (an import, a restore or a "
    "reorganize). Try again when it has finished.";
inline constexpr const char* RESTORE_NOT_SIGNED_IN_MESSAGE =
    "This PC isn't signed in to Tessaly. Open Orvane Agent and click Pair this PC.";
inline constexpr const char* NO_CLOUD_ARCHIVE_MESSAGE =
    "There's no Orvane archive in the cloud for this account.";
inline constexpr const char* NOT_AN_ARCHIVE_MESSAGE =
    "The cloud copy's index isn't a Orvane archive.";
inline constexpr const char* CLOUD_READ_FAILED_PREFIX = "Couldn't read the cloud copy: ";
inline constexpr const char* NO_MASTER_MESSAGE = "This archive has no master folder set.";
inline constexpr const char* RESTORE_CANCELLED_MESSAGE =
    "Restore cancelled. Downloaded files are kept in the library folders; running Restore again "
    "picks up where it stopped.";
inline constexpr const char* NO_LIBRARY_PATH_MESSAGE =
    "No library path in the index (pre-library row); not restored.";
inline constexpr const char* OUTSIDE_MASTER_MESSAGE =
    "Path points outside the master folder; skipped.";
inline constexpr const char* MISMATCH_MESSAGE =
    "The downloaded file differs from its fingerprint in the index; it was not kept.";

// A restore cannot start now (409).
ORVANE_ERROR_KIND(RestoreRefused, Conflict);
// No sign-in stored on this PC (401).
ORVANE_ERROR_KIND(RestoreNotSignedIn, OrvaneError);
// The account holds no index (404).
ORVANE_ERROR_KIND(NoCloudArchive, NotFound);
// The gateway failed, or what it holds is not an archive (502).
ORVANE_ERROR_KIND(CloudCopyUnreadable, OrvaneError);

struct RestoreError {
  std::string file;
  std::string message;
};

// A copy of the job record at one moment.
struct RestoreJobState {
  std::string status = "idle";       // "idle", "running", "done", "cancelled", "error"
  std::optional<std::string> phase;  // "index", "files", "finishing"
  int64_t total_files = 0;
  int64_t total_bytes = 0;
  int64_t downloaded_files = 0;
  int64_t downloaded_bytes = 0;
  int64_t skipped_files = 0;
  int64_t missing_files = 0;
  int64_t mismatched_files = 0;
  int64_t failed_files = 0;
  int64_t copies_restored = 0;
  int64_t copy_only_files = 0;
  std::optional<std::string> current_file;
  std::vector<std::string> missing;
  std::vector<RestoreError> errors;
  std::optional<std::string> message;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  bool cancel_requested = false;

  // The answer RestoreJob.
  ojson to_json(bool local_is_empty) const;
};

RestoreJobState restore_job();

// Every row of `media`, trashed ones included.
int64_t local_media_count(db::Database& db);

// CloudPreview of the signed-in account's cloud copy, cached for PREVIEW_TTL_S.
ojson preview(db::Database& db);
void clear_preview_cache();

// Starts the restore thread, or throws RestoreRefused, RestoreNotSignedIn, SignInExpired or
// TessalyAuthError.
void start_restore(const std::shared_ptr<db::Database>& db);
// Asks a running restore to stop before its next file.
void cancel_restore();
// Waits for a running restore thread to end (tests and shutdown).
void wait_for_restore();

// The start-up repairs a swapped-in index needs (its master folder and tunnel address name the
// old PC); installed by the application, which owns them.
using RestoreHeals = std::function<void(db::Database&)>;
void set_restore_heals(RestoreHeals heals);

}  // namespace orvane::cloud
