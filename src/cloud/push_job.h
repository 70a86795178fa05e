#pragma once
// The backup push's job record, shared by the push thread (which writes it), the derived-object
// and publishing steps that report into it, and the readers: the push endpoints, the automatic
// sync loop and the status window. Every access holds the record's own mutex, so no reader sees
// a half-written record. Also the one lock that keeps a push, a restore and a wipe apart.
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace orvane::cloud {

inline constexpr size_t MAX_ERRORS = 25;
inline constexpr size_t MAX_OVERSIZED = 100;
inline constexpr double RATE_WINDOW_S = 300.0;

struct JobError {
  std::string file;
  std::string message;
};

struct OversizedFile {
  std::string file;
  int64_t size_bytes = 0;
  int64_t limit_bytes = 0;
};

// A copy of the record at one moment.
struct PushJobState {
  std::string status = "idle";  // "idle", "running", "done", "error"
  int64_t total_files = 0;
  int64_t total_bytes = 0;
  int64_t uploaded_files = 0;
  int64_t uploaded_bytes = 0;
  int64_t skipped_files = 0;
  int64_t failed_files = 0;
  int64_t oversized_files = 0;
  int64_t missing_local_files = 0;
  int64_t deleted_files = 0;
  int64_t deleted_bytes = 0;
  std::optional<std::string> current_file;
  int64_t current_size = 0;
  int64_t current_done = 0;
  std::vector<JobError> errors;
  std::vector<OversizedFile> oversized;
  std::optional<int64_t> max_file_bytes;
  std::optional<std::string> message;
  bool quota_full = false;
  std::optional<int64_t> quota_bytes;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  bool cancel_requested = false;

  bool running() const { return status == "running"; }
  // The response model CloudJob.
  ojson to_json() const;
};

class PushJob {
 public:
  PushJobState snapshot() const;
  // Runs `change` on the record under its mutex; keep it short.
  template <class F>
  void update(F&& change) {
    std::lock_guard lock(mutex_);
    change(state_);
  }

  // Starts a new run: "running", every counter zero, the rate samples cleared.
  void reset_for_start(const std::string& started_at);

  std::string status() const;
  bool running() const;
  bool cancel_requested() const;
  bool quota_full() const;
  void request_cancel();
  // The gateway refused for lack of space.
  void set_quota_full(std::optional<int64_t> quota_bytes);

  // Counts a failure; lists it while fewer than MAX_ERRORS are listed.
  void record_error(const std::string& file, const std::string& message);
  // What is being sent now (absent: nothing) and its size; notes 0 bytes of it sent.
  void set_current(std::optional<std::string> file, int64_t size = 0);
  // Bytes of the current file sent so far; feeds the rate samples. `now` is monotonic seconds.
  void note_sent(int64_t done, double now);
  // The current file went up whole.
  void complete_file(int64_t size, double now);
  // Bytes per second over the sample window, when it is known at `now`.
  std::optional<double> rate_bps(double now) const;

  // Tests start from a fresh record.
  void clear_for_tests();

 private:
  void note_locked(int64_t done, double now);

  mutable std::mutex mutex_;
  PushJobState state_;
  std::deque<std::pair<double, int64_t>> samples_;  // (monotonic seconds, bytes)
  int64_t completed_bytes_ = 0;
};

// The push's lock file beside the index. A restore holds it too, so that a push and a restore of
// one archive never run together, in this program or another.
inline constexpr const char* PUSH_LOCK_FILE = "push.lock";

// The process's one push record.
PushJob& push_job();

// Serialises the start of a push or a restore, a push cancel and a wipe.
std::mutex& cloud_job_lock();

// Kept by the restore for as long as it runs, so that a push start can refuse.
bool restore_is_running();
void set_restore_running(bool running);

}  // namespace orvane::cloud
