#pragma once
// Reading a downloaded copy of the cloud's index: what a preview shows and the rows a restore
// brings back. The file is outside data, so it is opened read-only, as immutable, with its schema
// untrusted, and every table or column that an older index may lack is asked for first.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace orvane::cloud {

// A live row of the cloud index with its library, its upload and its first viewing copy.
struct CloudRow {
  int64_t id = 0;
  std::optional<std::string> hash;
  std::optional<std::string> rel_path;
  std::string filename;
  std::optional<int64_t> file_size;
  std::optional<std::string> slug;
  std::optional<std::string> folder;
  std::optional<std::string> playable_status;
  std::optional<std::string> playable_ext;
  std::optional<std::string> cloud_key;      // from cloud_uploads
  std::optional<std::string> uploaded_hash;  // the fingerprint that went up
  std::optional<std::string> copy_key;       // first cloud_derived "playable" of the fingerprint
  std::optional<int64_t> copy_size;

  bool has_copy() const {
    return playable_status == "ok" && playable_ext && !playable_ext->empty() && hash &&
           !hash->empty();
  }
};

struct CloudRows {
  bool has_uploads = false;  // the index has a cloud_uploads table
  std::vector<CloudRow> rows;
};

// Live rows in id order. Throws CloudCopyUnreadable with the not-an-archive message when the
// file is no SQLite index with `media` and `libraries` tables.
CloudRows read_cloud_rows(const std::filesystem::path& file);

// The CloudPreview fields of the index (`index_bytes` included); throws as read_cloud_rows.
ojson read_cloud_preview(const std::filesystem::path& file);

}  // namespace orvane::cloud
