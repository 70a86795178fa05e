#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "db/database.h"
#include "organizer/import/job.h"

namespace orvane::maintenance {

// Files are fingerprinted in blocks of this many bytes so large videos never sit in memory.
inline constexpr size_t CHUNK = 1048576;
// The registry keeps only this many of the newest scans.
inline constexpr size_t MAX_SCANS = 5;
// Files moved to the trash per call.
inline constexpr size_t TRASH_BATCH = 100;
// A finished removal reports at most this many skipped files.
inline constexpr size_t MAX_SKIPPED = 500;

inline constexpr const char* SCAN_GONE_MESSAGE =
    "This duplicate check is no longer available. Run it again.";
inline constexpr const char* SCAN_NOT_READY_MESSAGE = "The check hasn't finished yet.";
inline constexpr const char* BAD_CHOICE_MESSAGE = "choice must be within, library or both";
inline constexpr const char* ALREADY_REMOVING_MESSAGE = "already removing";
inline constexpr const char* INSIDE_ARCHIVE_MESSAGE =
    "That folder is inside your Orvane archive. Choose a source folder outside it.";

// The choice is not one of within, library or both (400).
ORVANE_ERROR_KIND(InvalidChoice, OrvaneError);
// Files under the scan's root cannot be moved to the trash; the text says why (403).
ORVANE_ERROR_KIND(RemovalBlocked, OrvaneError);
// A removal of this scan is already running (409).
ORVANE_ERROR_KIND(AlreadyRemoving, OrvaneError);
// The scan is still walking or failed, so it has nothing to act on (409).
ORVANE_ERROR_KIND(ScanNotReady, OrvaneError);

// One file of a source folder as the scan saw it.
struct SourceFile {
  std::string path;  // absolute
  int64_t size = 0;
  double mtime = 0.0;
  std::optional<std::string> hash;  // absent when not computed or unreadable
};

struct SkippedFile {
  std::string path;
  std::string reason;
};

struct RemovalState {
  std::string status = "running";  // "running", "done" or "error"
  std::string choice;
  int64_t done = 0;
  int64_t total = 0;
  int64_t removed = 0;
  int64_t freed = 0;
  std::vector<SkippedFile> skipped;
  std::optional<std::string> error;
  ojson to_json() const;
};

// One scan of a source folder. `id`, `root`, `kind` and `created_at` never change after
// registration; everything else is written by the scan and removal threads while request
// handlers read it, so it is only touched under `mutex`.
struct Scan {
  std::string id;
  std::string root;
  std::string kind;  // "folder" or "import"
  double created_at = 0.0;

  mutable std::mutex mutex;
  std::string status = "scanning";  // "scanning", "ready" or "error"
  int64_t done = 0;
  int64_t total = 0;
  std::optional<std::string> error;
  // Set once, when the scan becomes ready; shared so readers need not copy the list.
  std::shared_ptr<const std::vector<SourceFile>> files;
  std::optional<RemovalState> removal;
};
using ScanPtr = std::shared_ptr<Scan>;

// A consistent copy of a scan's changing fields, taken under its mutex.
struct ScanSnapshot {
  std::string status;
  int64_t done = 0;
  int64_t total = 0;
  std::optional<std::string> error;
  std::shared_ptr<const std::vector<SourceFile>> files;
  std::optional<RemovalState> removal;
};
ScanSnapshot snapshot(const Scan& scan);

// MD5 of the whole file as 32 lower-case hex digits, read in CHUNK blocks. Throws on a read
// failure.
std::string md5_file(const std::filesystem::path& path);

// Registry of the newest scans (process-wide, memory only). Registering drops all but the
// MAX_SCANS newest by creation time.
ScanPtr new_scan(const std::string& root, const std::string& kind);
void register_scan(const ScanPtr& scan);
ScanPtr get_scan(const std::string& id);  // null when unknown or dropped
void clear_scans();                       // forgets every scan (tests)

// Collects the files an import read from a source folder, so that a duplicate check of that
// folder costs nothing extra. Safe to feed from several threads.
class ScanRecorder {
 public:
  explicit ScanRecorder(std::string root);
  // One file the import read; an absent mtime is stored as 0.0.
  void add(const std::string& path, int64_t size, std::optional<std::string> md5,
           std::optional<double> mtime);
  // Registers a ready scan of kind "import" with the recorded files and returns it.
  ScanPtr finish();

 private:
  std::string root_;
  std::mutex mutex_;
  std::vector<SourceFile> files_;
};

// The duplicate finder's side of an import: records the loose files the run read and, when the
// run is done, registers them as a ready scan of kind "import" (its id goes into the job record).
std::shared_ptr<organizer::SourceFileSink> import_scan_sink(const std::filesystem::path& src);

// Registers a folder scan and starts its background thread; returns at once with status "scanning".
// The shared form keeps the database alive for as long as the thread needs it.
ScanPtr scan_folder(db::Database& db, const std::filesystem::path& root);
ScanPtr scan_folder(std::shared_ptr<db::Database> db, const std::filesystem::path& root);

// Lower is better: (copy-like name, generic parent folder, minus path depth, mtime, lower-case
// path).
using KeepRank = std::tuple<int, int, int64_t, double, std::string>;
KeepRank keep_rank(const std::string& path, double mtime);

// True when the resolved path lies inside the resolved master folder; false without a master
// folder.
bool inside_archive(db::Database& db, const std::filesystem::path& path,
                    const std::optional<std::filesystem::path>& master = std::nullopt);

struct GroupFile {
  std::string path;
  double mtime = 0.0;
};

struct DuplicateGroup {
  std::string hash;
  int64_t size = 0;                         // bytes of one copy
  std::optional<std::string> library_path;  // the archive's own file with this content
  std::string keep;                         // the copy to keep
  std::vector<GroupFile> files;             // keep-rank order
  ojson to_json() const;
};

struct PlanTotals {
  int64_t files = 0;
  int64_t bytes = 0;
};

struct Analysis {
  std::vector<DuplicateGroup> groups;
  std::vector<std::string> within;
  std::vector<std::string> library;
  std::vector<std::string> both;
  PlanTotals within_totals;
  PlanTotals library_totals;
  PlanTotals both_totals;
  const std::vector<std::string>& plan(const std::string& choice) const;  // throws InvalidChoice
  ojson summary_json() const;  // {within: {files, bytes}, library: ..., both: ...}
};

using KeepOverrides = std::map<std::string, std::string>;  // fingerprint -> path to keep

// Groups, plans and summary of a ready scan, computed from the disk as it is now.
Analysis analyse(db::Database& db, const Scan& scan, const KeepOverrides& keep_overrides = {});

// Why files under `root` cannot go to the trash, or absent when they can.
std::optional<std::string> removal_blocked(const std::string& root);

// Checks the choice, the root and that no removal runs, then starts the background removal.
// Throws InvalidChoice, ScanNotReady, RemovalBlocked or AlreadyRemoving.
void start_removal(db::Database& db, const ScanPtr& scan, const std::string& choice,
                   const KeepOverrides& keep_overrides = {});
void start_removal(std::shared_ptr<db::Database> db, const ScanPtr& scan, const std::string& choice,
                   const KeepOverrides& keep_overrides = {});

namespace detail {
// The removal's work on the calling thread: what the background removal runs after `start_removal`
// has checked the request and analysed the scan. Creates the removal state when there is none.
void run_removal(db::Database& db, const ScanPtr& scan, const Analysis& analysis,
                 const std::string& choice);
}  // namespace detail

}  // namespace orvane::maintenance
