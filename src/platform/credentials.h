#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/errors.h"

namespace orvane::platform {

// The OS credential store could not be used (none running, locked, refused).
ORVANE_ERROR_KIND(CredentialStoreError, OrvaneError);

// One secret per service and account name in the OS credential store (Windows Credential
// Manager; the freedesktop Secret Service elsewhere), readable only by the same OS user.
// Each throws CredentialStoreError when the store cannot be used.
void credential_set(const std::string& service, const std::string& account,
                    const std::string& secret);
// Absent when there is no such entry.
std::optional<std::string> credential_get(const std::string& service, const std::string& account);
// A missing entry is no error.
void credential_delete(const std::string& service, const std::string& account);

// Creates or replaces `dst` with `data` so that no other user can ever read it: a temporary
// sibling created private, flushed, renamed over `dst`, then the folder flushed. On POSIX the
// file ends with mode 0600; on Windows it takes the (private) profile folder's access list.
std::error_code write_private_file(const std::filesystem::path& dst, std::string_view data);

// An exclusive lock on a file shared with other processes (created when missing, never deleted),
// tried without blocking; released when the object goes.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& p);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // One non-blocking attempt; true once held.
  bool try_lock();
  bool held() const { return held_; }

 private:
  std::filesystem::path path_;
  bool held_ = false;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

}  // namespace orvane::platform
