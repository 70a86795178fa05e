#include "support/temp_dir.h"

#include <fstream>
#include <stdexcept>

#include "base/crypto.h"

namespace orvane::testing {

TempDir::TempDir(const std::string& prefix) {
  path_ = std::filesystem::temp_directory_path() / (prefix + "-" + random_hex(6));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write fixture " + p.string());
}

}  // namespace orvane::testing
