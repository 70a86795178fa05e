#pragma once
// Indexes media files where they are: walks a storage backend and writes or refreshes one `media`
// row per file, keyed by the backend's path, without copying anything.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/database.h"
#include "indexer/media_rows.h"
#include "indexer/storage_backend.h"

namespace orvane::indexer {

// The progress callback is called after this many files, and once at the end.
inline constexpr int64_t SCAN_PROGRESS_EVERY = 50;

struct ScanResult {
  int64_t total = 0;       // media files found
  int64_t processed = 0;   // files indexed without failure
  int64_t new_ = 0;        // rows inserted or refreshed ("new")
  int64_t duplicates = 0;  // content already indexed under another path
  int64_t errors = 0;
};

using ScanProgress = std::function<void(int64_t done, int64_t total)>;

class Scanner {
 public:
  // `thumb_dir` defaults to ~/.orvane/thumbs; it is created here.
  Scanner(db::Database& db, StorageBackend& storage, std::string source_type = "local",
          std::optional<std::filesystem::path> thumb_dir = std::nullopt,
          ScanProgress on_progress = {});

  // Indexes the media files below `path`, leaving out any path with a component in `skip_dirs` or
  // starting with ".". Commits once at the end.
  ScanResult scan(const std::string& path = "",
                  const std::optional<std::set<std::string>>& skip_dirs = std::nullopt);

  const std::filesystem::path& thumb_dir() const { return thumb_dir_; }

 private:
  enum class Outcome { Exists, Duplicate, New };
  Outcome index_file(const FileInfo& info, const std::string& key);
  void write_pending(ScanResult& result);

  // Rows described so far, written together at the end of the scan.
  struct Pending {
    std::optional<int64_t> refresh_id;  // the row of a known path whose file changed
    MediaRecord record;
  };
  std::vector<Pending> pending_;
  std::set<std::string> pending_hashes_;

  db::Database& db_;
  StorageBackend& storage_;
  std::string source_type_;
  std::filesystem::path thumb_dir_;
  ScanProgress on_progress_;
};

}  // namespace orvane::indexer
