#pragma once
// A non-blocking exclusive lock on a file, held by this process until released or until it ends
// (a killed process leaves no stale lock behind), for jobs that must not run twice on one archive
// even from two processes.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace orvane::platform {

class JobLock {
 public:
  JobLock(JobLock&&) noexcept;
  JobLock& operator=(JobLock&&) noexcept;
  ~JobLock();
  // Takes the lock on `file` (created when missing), or answers absent at once when another
  // holder has it. Throws std::system_error when the file cannot be opened.
  static std::optional<JobLock> try_acquire(const std::filesystem::path& file);
  // The same, for a hold of a moment that other jobs of this process wait for rather than be
  // refused by (a background pass between two jobs).
  static std::optional<JobLock> try_acquire_briefly(const std::filesystem::path& file);
  // True while a brief hold of this process has `file`.
  static bool held_briefly_here(const std::filesystem::path& file);
  // Like try_acquire, but while a brief hold of this process has `file`, waits for it to end (at
  // most `wait`, and no longer once `stop` answers true); any other holder refuses at once.
  static std::optional<JobLock> acquire_after_brief_holds(const std::filesystem::path& file,
                                                          std::chrono::milliseconds wait,
                                                          const std::function<bool()>& stop = {});

 private:
  struct Impl;
  explicit JobLock(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// True where the file system compares names without regard to case (Windows).
constexpr bool file_names_ignore_case() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

}  // namespace orvane::platform
