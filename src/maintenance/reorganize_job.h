#pragma once
// The one reorganize a process may run at a time, as a background job with a record the settings
// screen polls.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/errors.h"
#include "base/json.h"
#include "db/database.h"

namespace orvane::maintenance {

inline constexpr const char* REORGANIZE_RUNNING_MESSAGE = "Reorganize already running";
inline constexpr const char* NO_REORGANIZE_MESSAGE = "No reorganize running";
inline constexpr const char* IMPORT_RUNNING_MESSAGE =
    "An import is running. Start Reorganize again when it has finished.";

// A start while a run (or an import) is going (409).
ORVANE_ERROR_KIND(ReorganizeAlreadyRunning, Conflict);
// A cancel with no run going (409).
ORVANE_ERROR_KIND(NoReorganizeRunning, Conflict);

struct ReorganizeJob {
  std::string status = "idle";  // "idle", "running", "done", "error", "cancelled"
  std::optional<std::string> phase;
  int64_t processed = 0;
  int64_t total = 0;
  std::optional<std::string> started_at;  // local time, ISO 8601
  std::optional<std::string> finished_at;
  std::optional<ojson> summary;
  std::optional<std::string> error;
  bool cancel_requested = false;
  ojson to_json()
      const;  // status, phase, processed, total, started_at, finished_at, summary, error
};

// A copy of the record, taken under its lock.
ReorganizeJob reorganize_job();
// True while a run is going (the automatic sync holds back meanwhile).
bool reorganize_running();

// Resets the record and starts the run on a daemon thread that keeps the PC awake; returns at
// once. Throws ReorganizeAlreadyRunning.
void start_reorganize(const std::shared_ptr<db::Database>& db, bool dry_run, bool purge_missing);
// Asks the running job to stop at its next item. Throws NoReorganizeRunning.
void cancel_reorganize();

// {needed, reason, job}.
ojson reorganize_status(db::Database& db);

}  // namespace orvane::maintenance
