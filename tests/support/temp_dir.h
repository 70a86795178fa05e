#pragma once
#include <filesystem>
#include <string>

namespace orvane::testing {
// A fresh folder removed again when the test ends.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "orvane-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

void write_bytes(const std::filesystem::path& p, const std::string& bytes);
}  // namespace orvane::testing
