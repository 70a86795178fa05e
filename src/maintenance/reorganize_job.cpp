/*
 * Runs one reorganize at a time on a detached thread and keeps its progress and outcome in a
 * single record shared by the whole process. A start marks the record running and launches the
 * worker, which passes run_reorganize two callbacks: one writes progress into the record, the
 * other reads the cancel flag from it. Status calls work on a copy. Every access to the record
 * goes through its mutex, which is not recursive, so code holding it must not call the functions
 * that lock it again.
 */
#include "maintenance/reorganize_job.h"

#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/time.h"
#include "maintenance/reorganize.h"
#include "organizer/import/job.h"
#include "platform/power.h"

namespace orvane::maintenance {

namespace {

struct JobState {
  std::mutex mu;
  ReorganizeJob record;
};

// Built on first use and shared by all callers; references to it stay valid while the detached
// worker runs.
JobState& job() {
  static JobState s;
  return s;
}

template <typename T>
ojson or_null(const std::optional<T>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}

void run_job(const std::shared_ptr<db::Database>& db, bool dry_run, bool purge_missing) {
  auto& s = job();
  ReorganizeProgress progress = [&s](const std::string& phase, int64_t processed, int64_t total) {
    std::lock_guard lock(s.mu);
    s.record.phase = phase;
    s.record.processed = processed;
    s.record.total = total;
  };
  // Cancelling is cooperative: the flag is only seen when the run asks, so items finished before
  // that stay done.
  ReorganizeCancel cancelled = [&s] {
    std::lock_guard lock(s.mu);
    return s.record.cancel_requested;
  };
  // Each way out sets a final status. Without that the record would stay "running" and refuse all
  // later starts, and an exception leaving the thread would end the process.
  try {
    auto report = run_reorganize(*db, dry_run, purge_missing, progress, cancelled);
    std::lock_guard lock(s.mu);
    s.record.summary = report.summary();
    s.record.status = "done";
    s.record.finished_at = local_iso_now();
  } catch (const ReorganizeCancelled&) {
    log("reorganize", "cancelled");
    std::lock_guard lock(s.mu);
    s.record.status = "cancelled";
    s.record.finished_at = local_iso_now();
  } catch (...) {
    std::string what = describe_current_exception();
    log("reorganize", "failed: " + what);
    std::lock_guard lock(s.mu);
    s.record.status = "error";
    s.record.error = what;
    s.record.finished_at = local_iso_now();
  }
}

}  // namespace

ojson ReorganizeJob::to_json() const {
  ojson j;
  j["status"] = status;
  j["phase"] = or_null(phase);
  j["processed"] = processed;
  j["total"] = total;
  j["started_at"] = or_null(started_at);
  j["finished_at"] = or_null(finished_at);
  j["summary"] = summary ? *summary : ojson(nullptr);
  j["error"] = or_null(error);
  return j;
}

ReorganizeJob reorganize_job() {
  auto& s = job();
  std::lock_guard lock(s.mu);
  return s.record;
}

bool reorganize_running() {
  auto& s = job();
  std::lock_guard lock(s.mu);
  return s.record.status == "running";
}

// The check and the switch to "running" share one lock, so of two simultaneous starts only one
// gets through. The worker's own copy of the shared pointer keeps the database alive after the
// caller returns.
void start_reorganize(const std::shared_ptr<db::Database>& db, bool dry_run, bool purge_missing) {
  auto& s = job();
  {
    std::lock_guard lock(s.mu);
    if (s.record.status == "running") throw ReorganizeAlreadyRunning(REORGANIZE_RUNNING_MESSAGE);
    // An import's new files wait for their rows in batches; a sweep meanwhile would take them for
    // strays.
    if (organizer::import_running()) throw ReorganizeAlreadyRunning(IMPORT_RUNNING_MESSAGE);
    // A fresh record also clears the previous run's cancel request, which would otherwise stop
    // this run at its first check.
    s.record = ReorganizeJob{};
    s.record.status = "running";
    s.record.started_at = local_iso_now();
  }
  try {
    std::thread(platform::awake([db, dry_run, purge_missing] {
      run_job(db, dry_run, purge_missing);
    })).detach();
  } catch (...) {
    std::lock_guard lock(s.mu);
    s.record.status = "error";
    s.record.error = describe_current_exception();
    s.record.finished_at = local_iso_now();
    throw;
  }
}

// The status stays "running" until the worker reacts, and a run already past its last check still
// ends as "done".
void cancel_reorganize() {
  auto& s = job();
  std::lock_guard lock(s.mu);
  if (s.record.status != "running") throw NoReorganizeRunning(NO_REORGANIZE_MESSAGE);
  s.record.cancel_requested = true;
}

ojson reorganize_status(db::Database& db) {
  ojson j;
  j["needed"] = db::config_get(db, "reorganize_needed").value_or("0") == "1";
  j["reason"] = db::config_get(db, "reorganize_reason").value_or("");
  j["job"] = reorganize_job().to_json();
  return j;
}

}  // namespace orvane::maintenance
