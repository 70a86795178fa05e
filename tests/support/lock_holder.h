#pragma once
// Another program holding a job lock file: a child process that takes the lock the way the
// agent's jobs do and keeps it until released or destroyed.
#include <sys/types.h>

#include <filesystem>

namespace orvane::testing {

class LockHolder {
 public:
  // Returns once the child holds the lock on `file`; a failure to take it fails the test.
  explicit LockHolder(const std::filesystem::path& file);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  // Ends the child, which lets go of the lock.
  void release();

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
};

}  // namespace orvane::testing
