#pragma once
// A small archive whose rows and files a test lays out by hand, for the reorganize tests: files are
// plain bytes under media names (reorganize never decodes them), rows are written straight into the
// index.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "db/database.h"
#include "support/temp_dir.h"

namespace orvane::testing {

class ReorgArchive {
 public:
  ReorgArchive();
  ~ReorgArchive();
  const std::filesystem::path& master() const { return master_; }
  std::filesystem::path library() const { return master_ / "Personal"; }
  std::filesystem::path db_path() const { return master_ / ".orvane" / "orvane.db"; }
  db::Database& db() { return *db_; }
  int64_t personal_id() const { return personal_id_; }

  // A row of the Personal library expecting `rel_path` with the fingerprint of `content`; the file
  // is written there unless `write_file` is false. `filename` defaults to the path's last part.
  int64_t add(const std::string& rel_path, const std::string& content,
              const std::string& media_type = "photo", bool write_file = true,
              const std::string& filename = "");
  // Writes a file below the master folder (any path relative to it).
  void put(const std::string& rel_to_master, const std::string& content);
  // Moves a file as a user would in the file manager.
  void drag(const std::string& from_rel_to_master, const std::string& to_rel_to_master);
  db::Row row(int64_t id);
  // md5 of every file below the master folder, except the index's own files.
  std::map<std::string, std::string> tree() const;
  // Every media row as text, for before/after comparisons.
  std::string dump_rows();

 private:
  TempDir dir_;
  std::filesystem::path master_;
  std::unique_ptr<db::Database> db_;
  int64_t personal_id_ = 0;
};

// Distinct small content for item n.
std::string content_of(int n, const std::string& salt = "");

}  // namespace orvane::testing
