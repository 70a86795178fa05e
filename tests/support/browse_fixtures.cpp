#include "support/browse_fixtures.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <vips/vips8>

#include "db/paths.h"
#include "indexer/capabilities.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"

namespace orvane::testing {

std::string unique_hash() {
  static std::atomic<int> n{0};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x%024x", static_cast<unsigned>(::getpid()),
                n.fetch_add(1) + 1);
  return buf;
}

int64_t library_id(db::Database& db, const std::string& slug) {
  auto row = db.fetchone("SELECT id FROM libraries WHERE slug = ?", {slug});
  if (!row) throw std::runtime_error("no library " + slug);
  return row->get("id").as_int();
}

int64_t insert_media(db::Database& db, const Fields& fields) {
  Fields all = fields;
  auto has = [&](const char* name) {
    for (const auto& [k, v] : all)
      if (k == name) return true;
    return false;
  };
  static std::atomic<int> n{0};
  int serial = n.fetch_add(1) + 1;
  if (!has("hash")) all.emplace_back("hash", unique_hash());
  if (!has("filename")) all.emplace_back("filename", "IMG_" + std::to_string(serial) + ".jpg");
  if (!has("media_type")) all.emplace_back("media_type", "photo");
  if (!has("library_id")) all.emplace_back("library_id", library_id(db, "personal"));
  if (!has("source_type")) all.emplace_back("source_type", "local");
  if (!has("file_size")) all.emplace_back("file_size", 1000);
  std::string cols, marks;
  db::Params params;
  for (const auto& [k, v] : all) {
    if (!cols.empty()) cols += ", ", marks += ", ";
    cols += k;
    marks += "?";
    params.push_back(v);
  }
  auto cur = db.execute("INSERT INTO media (" + cols + ") VALUES (" + marks + ")", params);
  return cur.lastrowid;
}

std::filesystem::path library_file(db::Database& db, const std::string& slug,
                                   const std::string& rel_path) {
  auto root = db::library_root(db, library_id(db, slug));
  if (!root) throw std::runtime_error("library " + slug + " has no folder");
  return *root / rel_path;
}

void write_photo(const std::filesystem::path& p, int width, int height) {
  write_bytes(p, make_image(".jpg", width, height));
}

std::pair<int, int> image_size(const std::string& bytes) {
  indexer::ensure_vips();
  auto img = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
  return {img.width(), img.height()};
}

}  // namespace orvane::testing
