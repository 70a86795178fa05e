#pragma once
// Helpers for tests that move files to the trash or scan folders: a private home folder, so no test
// ever touches the real user's trash, and a scratch area on a local disk.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace orvane::testing {

// Points HOME and XDG_DATA_HOME at a folder of its own for its lifetime, then restores them.
class IsolatedHome {
 public:
  explicit IsolatedHome(const std::filesystem::path& home);
  ~IsolatedHome();
  IsolatedHome(const IsolatedHome&) = delete;
  IsolatedHome& operator=(const IsolatedHome&) = delete;
  const std::filesystem::path& path() const { return home_; }
  std::filesystem::path trash() const { return home_ / ".local" / "share" / "Trash"; }

 private:
  std::filesystem::path home_;
  std::optional<std::string> old_home_, old_xdg_;
};

// A scratch folder on a local disk (the system's temporary folder, or below `fallback` when that is
// a RAM disk), with an isolated home inside it so the home trash lies on the same disk.
class LocalScratch {
 public:
  explicit LocalScratch(const std::filesystem::path& fallback);
  ~LocalScratch();
  const std::filesystem::path& path() const { return root_; }
  std::filesystem::path operator/(const std::string& p) const { return root_ / p; }
  IsolatedHome& home() { return *home_; }

 private:
  std::filesystem::path root_;
  std::optional<IsolatedHome> home_;
};

// Polls `done` every few milliseconds until it holds or `limit` passes; answers whether it held.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

// Sets a file's modification time (seconds since the Unix epoch).
void set_mtime(const std::filesystem::path& p, double unix_seconds);

}  // namespace orvane::testing
