/*
 * Locates the folder of share files and keeps its index in step with what is on disk. The index is
 * rebuilt from a directory listing each time, so it needs no record of additions or removals.
 * Whether a slug was ever shared is answered from the configuration instead, which outlasts the
 * files.
 */
#include "db/shares_folder.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "db/paths.h"

namespace orvane::db {

namespace stdfs = std::filesystem;

stdfs::path shares_folder_path(Database& db) {
  auto master = config_get(db, "orvane_path");
  return master && !master->empty() ? path_from_utf8(*master) / INDEX_FOLDER / "shares"
                                    : orvane_home() / "shares";
}

bool slug_was_shared(Database& db, const std::string& scope_type, const std::string& slug) {
  // A collection's share files are named after "collection-<slug>", a library's after its slug.
  std::string key = scope_type == "collection" ? "collection-" + slug : slug;
  // The key's presence alone decides, whatever its value. Collection "trip" is looked up as
  // "sharefile_fp:collection:collection-trip".
  return config_get(db, share_fingerprint_key(scope_type, key)).has_value();
}

stdfs::path write_shares_index(const stdfs::path& folder) {
  stdfs::create_directories(folder);
  std::vector<std::string> names;
  std::error_code ec;
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    auto name = path_utf8(it->path().filename());
    if (name.ends_with(SHARE_FILE_EXT)) names.push_back(name);
  }
  // Directory order is unspecified; sorting gives the same index for the same set of files.
  std::sort(names.begin(), names.end());
  ojson index;
  index["files"] = names;
  stdfs::path out = folder / SHARES_INDEX_NAME;
  write_file_atomic(out, index.dump(2));
  return out;
}

}  // namespace orvane::db
