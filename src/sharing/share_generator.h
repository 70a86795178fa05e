#pragma once
// Share files: small SQLite indexes of a library's or a collection's live photos and videos with
// only their public metadata, the access list of a collection, and the index of the shares
// folder. Every file is built under a hidden temporary name, closed, flushed and then renamed into
// place, so a reader never meets a half-written share file under its real name.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "db/database.h"

namespace orvane::sharing {

inline constexpr const char* SHARE_EXT = ".tolvshare";
inline constexpr const char* SHARES_INDEX = "index.json";
inline constexpr const char* DEFAULT_OWNER = "Unknown";

// "Library not found", "Share file not found", "No share file generated yet" (404).
ORVANE_ERROR_KIND(ShareNotFound, NotFound);
// "Invalid filename" (400).
ORVANE_ERROR_KIND(InvalidShareName, InvalidRequest);

struct GenerationResult {
  std::string filename;
  std::filesystem::path path;
  int64_t item_count = 0;
  int64_t size_bytes = 0;
  std::string generated_at;
  ojson to_json() const;  // {filename, path, item_count, size_bytes, generated_at}
};

// {orvane_path}/.orvane/shares, else ~/.orvane/shares; created here.
std::filesystem::path shares_folder(db::Database& db);

// Library share file at `output_path` for a `libraries` row (id, name, slug).
GenerationResult generate_share_sqlite(db::Database& db, const db::Row& library,
                                       const std::string& cloud_url, const std::string& owner,
                                       const std::filesystem::path& output_path);
// Collection share file and its access list for a `collections` row (id, name, slug).
GenerationResult generate_collection_share(db::Database& db, const db::Row& collection,
                                           const std::string& owner,
                                           const std::filesystem::path& output_path,
                                           const std::filesystem::path& access_path);
// "collection-" followed by the slug.
std::string collection_share_key(const db::Row& collection);
// Rewrites index.json of `folder` (created if needed) and returns its path.
std::filesystem::path write_shares_index(const std::filesystem::path& folder);
// The share files of `key` in `folder`, oldest first: exactly "{key}_{8 digits}-{6 digits}" and
// the extension, the key taken literally, so "family" never claims "family_photos_...".
std::vector<std::filesystem::path> share_files_of(const std::filesystem::path& folder,
                                                  const std::string& key);
// The local time now as share file names carry it: "YYYYmmdd-HHMMSS".
std::string share_file_time();

// The generate endpoint's work: owner and cloud address from the request and the configuration,
// the library's earlier share files removed, a new one written, the index rewritten. Throws
// ShareNotFound.
GenerationResult generate_library_share(db::Database& db, int64_t library_id,
                                        const std::optional<std::string>& owner);
// {shares: [...]}, newest name first; unreadable files are listed with empty values.
ojson list_shares(db::Database& db);
// The share file named `filename` directly in the shares folder. Throws InvalidShareName and
// ShareNotFound.
std::filesystem::path share_file(db::Database& db, const std::string& filename);
// Deletes that file and rewrites the index.
void delete_share_file(db::Database& db, const std::string& filename);

// The local share file of a collection, offered for download: a SQLite file named
// coll_<slug>_<YYYYMMDD_HHMMSS>.tolvshare in the local shares folder, replacing the collection's
// earlier ones. Does not change the collection row.
GenerationResult write_local_collection_share(db::Database& db, const db::Row& collection,
                                              const std::string& owner);
// The newest local share file of the collection with `slug`, if any.
std::optional<std::filesystem::path> newest_local_collection_share(db::Database& db,
                                                                   const std::string& slug);
// Master folder's .orvane/shares (master_path, else orvane_path), else "shares" in the working
// folder; created here.
std::filesystem::path local_shares_folder(db::Database& db);

}  // namespace orvane::sharing
