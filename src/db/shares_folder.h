#pragma once
// Where this archive's share files live and the index that lists them. Kept below the sharing
// code because the backup, which sits under it, publishes the same folder.
#include <filesystem>
#include <string>

#include "db/database.h"

namespace orvane::db {

inline constexpr const char* SHARE_FILE_EXT = ".tolvshare";
inline constexpr const char* ACCESS_LIST_EXT = ".access.json";
inline constexpr const char* SHARES_INDEX_NAME = "index.json";

// Configuration key marking that the cloud holds this share file as it is here ("1").
inline std::string share_uploaded_key(const std::string& file_name) {
  return "sharefile_up:" + file_name;
}

// Configuration key holding the fingerprint of the content a scope's share file was last made
// from. It stays after the scope is gone: the cloud may still share that scope key with people.
inline std::string share_fingerprint_key(const std::string& scope_type,
                                         const std::string& scope_key) {
  return "sharefile_fp:" + scope_type + ":" + scope_key;
}

// True when a share file was ever made for the library or collection with this slug. The people
// it was shared with keep the slug's share, so another library or collection must not take it.
bool slug_was_shared(Database& db, const std::string& scope_type, const std::string& slug);

// {orvane_path}/.orvane/shares when that key is set, else ~/.orvane/shares; not created.
std::filesystem::path shares_folder_path(Database& db);

// Rewrites index.json of `folder` (created if needed): {"files": sorted share file names}.
// Answers its path.
std::filesystem::path write_shares_index(const std::filesystem::path& folder);

}  // namespace orvane::db
