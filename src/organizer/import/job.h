#pragma once
// The one background import a process may run at a time, its progress record, and the checks and
// previews the web app makes before starting one.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/errors.h"
#include "base/json.h"
#include "db/database.h"

namespace orvane::organizer {

inline constexpr const char* IMPORT_RUNNING_MESSAGE = "Import already in progress";
inline constexpr const char* NO_IMPORT_MESSAGE = "No import in progress";
inline constexpr const char* NO_ROOT_MESSAGE =
    "Library has no resolvable root; set master_path and libraries.folder first";

// A start while an import runs (409).
ORVANE_ERROR_KIND(ImportInProgress, OrvaneError);
// A request that names a bad source, library or folder (400).
ORVANE_ERROR_KIND(ImportRequestError, OrvaneError);
// A folder whose listing the system refused (403).
ORVANE_ERROR_KIND(FolderUnreadable, OrvaneError);

// The progress record of the process's import, answered as it is by the status endpoint.
struct ImportProgress {
  std::string status = "idle";  // "idle", "running", "done", "error"
  int64_t total_files = 0;
  int64_t processed = 0;
  int64_t imported = 0;
  int64_t skipped_dup = 0;
  int64_t skipped_deleted = 0;
  int64_t errors = 0;
  std::string current_file;
  std::string error_message;
  std::optional<std::string> started_at;  // local time, ISO form
  std::optional<std::string> finished_at;
  bool cancel_requested = false;
  std::optional<std::string> duplicates_scan_id;
  ojson to_json() const;
};

// A copy of the record, taken under its guard.
ImportProgress import_progress();
// True while an import runs (the automatic sync holds back meanwhile).
bool import_running();

// Where a run hands the loose files it read (path, size, fingerprint), such as the duplicate
// finder; one per run.
class SourceFileSink {
 public:
  virtual ~SourceFileSink() = default;
  virtual void add(const std::filesystem::path& path, int64_t size, const std::string& hash) = 0;
  // The run is done: answers the id the job record names (`duplicates_scan_id`), if any.
  virtual std::optional<std::string> finish() = 0;
};
// Makes the sink of a run from the source's path.
using SourceFileSinkFactory =
    std::function<std::shared_ptr<SourceFileSink>(const std::filesystem::path& src)>;

struct ImportStartRequest {
  std::string source_path;
  std::optional<std::string> library_slug;
  std::string mode = "copy";  // "move" moves; anything else copies
  std::optional<std::string> label;
  bool skip_deleted = true;
  SourceFileSinkFactory source_files;  // absent: the files read go nowhere
};

// Checks the request, resets the progress record and starts the import on a daemon thread that
// keeps the PC awake; that thread takes the archive's job lock and records the source, and the
// source's id is answered as soon as it has. Throws ImportInProgress, ImportRequestError, or
// ArchiveInUse (with nothing written) when another program holds the archive.
int64_t start_import(const std::shared_ptr<db::Database>& db, const ImportStartRequest& request);

// Asks the running import to stop before its next item. Throws ImportRequestError when none runs.
void cancel_import();

// exists, is_dir, readable, file_count (always null).
ojson validate_import_path(const std::string& path);

// The folder browser: without a path the drive roots (Windows) or the folders in "/"; with one its
// sub-folders and its number of media files. Throws ImportRequestError or FolderUnreadable.
ojson browse_folders(const std::optional<std::string>& path);

// What a walk of an import source meets, reading no file content except zip directories.
struct SourceCounts {
  int64_t media_files = 0;  // loose media files and the media members of readable zips
  int64_t non_media = 0;    // every other file, and zips that cannot be read
  int64_t video_files = 0;
  int64_t zip_files = 0;
};
// `src` is a resolved folder or .zip file.
SourceCounts count_source_files(const std::filesystem::path& src);

// Counts what an import of `source_path` would meet, reading no file content except zip
// directories. Throws ImportRequestError.
ojson preview_import(db::Database& db, const std::string& source_path,
                     const std::optional<std::string>& library_slug);

}  // namespace orvane::organizer
