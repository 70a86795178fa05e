/*
 * Holds the progress of the upload job for the threads that run it and those that watch it. Each
 * PushJob method takes the object's mutex for its own duration, so a decision based on two calls
 * is not atomic. A run begins with reset_for_start; then set_current, note_sent and complete_file
 * move the byte counts that rate_bps turns into a speed. The job, the cloud job mutex and the
 * restore flag exist once per process.
 */
#include "cloud/push_job.h"

#include <atomic>

namespace orvane::cloud {

namespace {
template <class T>
ojson optional_json(const std::optional<T>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}
}  // namespace

ojson PushJobState::to_json() const {
  ojson errs = ojson::array();
  for (const auto& e : errors) errs.push_back({{"file", e.file}, {"message", e.message}});
  ojson over = ojson::array();
  for (const auto& o : oversized)
    over.push_back(
        {{"file", o.file}, {"size_bytes", o.size_bytes}, {"limit_bytes", o.limit_bytes}});
  // The cancel and quota flags and the current file's byte counts are not written out; code that
  // needs them reads the state itself.
  ojson j = ojson::object();
  j["status"] = status;
  j["total_files"] = total_files;
  j["total_bytes"] = total_bytes;
  j["uploaded_files"] = uploaded_files;
  j["uploaded_bytes"] = uploaded_bytes;
  j["skipped_files"] = skipped_files;
  j["failed_files"] = failed_files;
  j["oversized_files"] = oversized_files;
  j["missing_local_files"] = missing_local_files;
  j["deleted_files"] = deleted_files;
  j["deleted_bytes"] = deleted_bytes;
  j["current_file"] = optional_json(current_file);
  j["errors"] = errs;
  j["oversized"] = over;
  j["max_file_bytes"] = optional_json(max_file_bytes);
  j["message"] = optional_json(message);
  j["started_at"] = optional_json(started_at);
  j["finished_at"] = optional_json(finished_at);
  return j;
}

// Returns a copy, so the fields belong to one moment and can be read without the lock.
PushJobState PushJob::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// Replacing the whole state also clears a cancel request or quota flag left by the last run. It
// does not check for a running job; the caller must.
void PushJob::reset_for_start(const std::string& started_at) {
  std::lock_guard lock(mutex_);
  state_ = PushJobState{};
  state_.status = "running";
  state_.started_at = started_at;
  samples_.clear();
  completed_bytes_ = 0;
}

std::string PushJob::status() const {
  std::lock_guard lock(mutex_);
  return state_.status;
}

bool PushJob::running() const {
  std::lock_guard lock(mutex_);
  return state_.running();
}

bool PushJob::cancel_requested() const {
  std::lock_guard lock(mutex_);
  return state_.cancel_requested;
}

bool PushJob::quota_full() const {
  std::lock_guard lock(mutex_);
  return state_.quota_full;
}

// Ignored unless a job is running. It only sets a flag, which the worker has to poll through
// cancel_requested.
void PushJob::request_cancel() {
  std::lock_guard lock(mutex_);
  if (state_.running()) state_.cancel_requested = true;
}

void PushJob::set_quota_full(std::optional<int64_t> quota_bytes) {
  std::lock_guard lock(mutex_);
  state_.quota_full = true;
  state_.quota_bytes = quota_bytes;
}

void PushJob::record_error(const std::string& file, const std::string& message) {
  std::lock_guard lock(mutex_);
  state_.failed_files += 1;
  // Every failure is counted, but the list stops growing at MAX_ERRORS, so failed_files can exceed
  // its length.
  if (state_.errors.size() < MAX_ERRORS) state_.errors.push_back({file, message});
}

void PushJob::set_current(std::optional<std::string> file, int64_t size) {
  std::lock_guard lock(mutex_);
  state_.current_file = std::move(file);
  state_.current_size = size;
  state_.current_done = 0;
}

// The caller must hold the mutex. `done` is the current file's running total, not an increment.
// Samples are at least one second apart, and those older than the window are dropped from the
// front.
void PushJob::note_locked(int64_t done, double now) {
  state_.current_done = done;
  int64_t bytes = completed_bytes_ + done;
  if (samples_.empty() || now - samples_.back().first >= 1.0) samples_.emplace_back(now, bytes);
  while (!samples_.empty() && now - samples_.front().first > RATE_WINDOW_S) samples_.pop_front();
}

void PushJob::note_sent(int64_t done, double now) {
  std::lock_guard lock(mutex_);
  note_locked(done, now);
}

void PushJob::complete_file(int64_t size, double now) {
  std::lock_guard lock(mutex_);
  // Moving the size into the completed total while `done` returns to 0 keeps the sum steady: 100 +
  // 50 before, 150 + 0 after.
  completed_bytes_ += size;
  note_locked(0, now);
}

std::optional<double> PushJob::rate_bps(double now) const {
  std::lock_guard lock(mutex_);
  if (samples_.size() < 2) return std::nullopt;
  const auto& [t0, b0] = samples_.front();
  const auto& [t1, b1] = samples_.back();
  // Gives no rate when the samples span under 30 seconds, the total has not grown, or the last
  // sample is over 60 seconds old. Otherwise, 80 MB over 40 seconds gives 2 MB/s.
  if (t1 - t0 < 30.0 || b1 <= b0 || now - t1 > 60.0) return std::nullopt;
  return double(b1 - b0) / (t1 - t0);
}

void PushJob::clear_for_tests() {
  std::lock_guard lock(mutex_);
  state_ = PushJobState{};
  samples_.clear();
  completed_bytes_ = 0;
}

PushJob& push_job() {
  static PushJob job;
  return job;
}

// Callers lock this mutex themselves; it is separate from the one guarding the job's state.
std::mutex& cloud_job_lock() {
  static std::mutex lock;
  return lock;
}

namespace {
std::atomic<bool> g_restore_running{false};
}

bool restore_is_running() {
  return g_restore_running.load();
}

void set_restore_running(bool running) {
  g_restore_running.store(running);
}

}  // namespace orvane::cloud
