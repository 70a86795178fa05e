#include "support/reorganize_fixtures.h"

#include "base/crypto.h"
#include "db/paths.h"
#include "support/import_fixtures.h"

namespace orvane::testing {

namespace stdfs = std::filesystem;

ReorgArchive::ReorgArchive() : dir_("orvane-reorg") {
  master_ = db::init_orvane(dir_.path() / "Master library");
  db_ = std::make_unique<db::Database>(db_path());
  db_->connect();
  db_->init_schema();
  personal_id_ =
      db_->fetchone("SELECT id FROM libraries WHERE slug = 'personal'")->get("id").as_int();
}

ReorgArchive::~ReorgArchive() {
  db_->close();
}

int64_t ReorgArchive::add(const std::string& rel_path, const std::string& content,
                          const std::string& media_type, bool write_file,
                          const std::string& filename) {
  if (write_file) write_bytes(library() / rel_path, content);
  std::string name = filename.empty() ? stdfs::path(rel_path).filename().string() : filename;
  db::Transaction tx(*db_);
  auto cur = db_->execute(
      "INSERT INTO media (hash, path, filename, source_type, media_type, file_size, library_id, "
      "rel_path, taken_at) VALUES (?, ?, ?, 'local', ?, ?, ?, ?, '2019-05-01T10:00:00')",
      {md5_hex(content), rel_path, name, media_type, static_cast<int64_t>(content.size()),
       personal_id_, rel_path});
  tx.commit();
  return cur.lastrowid;
}

void ReorgArchive::put(const std::string& rel, const std::string& content) {
  write_bytes(master_ / rel, content);
}

void ReorgArchive::drag(const std::string& from, const std::string& to) {
  stdfs::create_directories((master_ / to).parent_path());
  stdfs::rename(master_ / from, master_ / to);
}

db::Row ReorgArchive::row(int64_t id) {
  return *db_->fetchone("SELECT * FROM media WHERE id = ?", {id});
}

std::map<std::string, std::string> ReorgArchive::tree() const {
  std::map<std::string, std::string> out;
  for (auto& [rel, md5] : tree_fingerprints(master_)) {
    // The index and the program's own lock and journal files are not archive content.
    if (rel.starts_with(".orvane/orvane.db") || rel.starts_with(".orvane/reorganize.journal") ||
        (rel.starts_with(".orvane/") && rel.ends_with(".lock")))
      continue;
    out[rel] = md5;
  }
  return out;
}

std::string ReorgArchive::dump_rows() {
  std::string out;
  for (const auto& r : db_->fetchall(
           "SELECT id, hash, rel_path, path, deleted_at, deleted_reason, trashed_path FROM media "
           "ORDER BY id"))
    out += r.to_json().dump() + "\n";
  return out;
}

std::string content_of(int n, const std::string& salt) {
  return "item-" + std::to_string(n) + "-" + salt + "-" + std::string(64 + n % 50, 'x');
}

}  // namespace orvane::testing
