#include "organizer/collections.h"

#include <charconv>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "db/paths.h"
#include "db/shares_folder.h"
#include "platform/files.h"
#include "sharing/share_generator.h"

namespace orvane::organizer {

namespace fs = std::filesystem;

namespace {

constexpr const char* TAG = "collections";

std::optional<db::Row> collection_row(db::Database& db, int64_t id) {
  return db.fetchone("SELECT * FROM collections WHERE id = ?", {id});
}

db::Row require_collection(db::Database& db, int64_t id) {
  auto row = collection_row(db, id);
  if (!row) throw CollectionNotFound("Collection not found");
  return *row;
}

int64_t item_count(db::Database& db, int64_t id) {
  return db.fetchone("SELECT COUNT(*) AS n FROM collection_items WHERE collection_id = ?", {id})
      ->get("n")
      .as_int();
}

ojson with_count(db::Database& db, const db::Row& row) {
  ojson j = row.to_json();
  j["item_count"] = item_count(db, row.get("id").as_int());
  return j;
}

void require_media(db::Database& db, int64_t media_id) {
  if (!db.fetchone("SELECT 1 FROM media WHERE id = ?", {media_id}))
    throw CollectionNotFound("Media not found: " + std::to_string(media_id));
}

// The export record and its one guard; the worker is the only writer of the counters.
struct ExportState {
  std::mutex mu;
  ExportProgress record;
};

ExportState& export_state() {
  static ExportState s;
  return s;
}

fs::path free_export_name(const fs::path& folder, const std::string& filename) {
  fs::path want = folder / path_from_utf8(filename);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(want, ec))) return want;
  std::string stem = path_utf8(want.stem()), ext = path_utf8(want.extension());
  for (int64_t i = 1;; ++i) {
    fs::path c = folder / path_from_utf8(stem + "_" + std::to_string(i) + ext);
    if (!fs::exists(fs::symlink_status(c, ec))) return c;
  }
}

// Copies under a hidden temporary name and renames without replacing, so an interrupted export
// leaves no half file under a real name and no name already in the folder is ever overwritten.
void export_one(const fs::path& src, const fs::path& folder, const std::string& filename) {
  for (;;) {
    fs::path dst = free_export_name(folder, filename);
    fs::path tmp =
        folder / path_from_utf8("." + path_utf8(dst.filename()) + "." + random_hex(4) + ".part");
    if (auto e = platform::copy_file_synced(src, tmp))
      throw fs::filesystem_error("cannot copy", src, tmp, e);
    auto e = platform::rename_no_replace(tmp, dst);
    if (!e) return;
    platform::remove_file(tmp, true);
    // Someone took the name meanwhile: look for the next free one.
    if (e != std::errc::file_exists)
      throw fs::filesystem_error("cannot name the copy", tmp, dst, e);
  }
}

void run_export(std::shared_ptr<db::Database> db, std::vector<db::Row> items, fs::path folder) {
  auto& s = export_state();
  try {
    for (const auto& row : items) {
      auto src = db::abs_path_for_row(*db, row);
      std::error_code ec;
      if (!src || !fs::is_regular_file(*src, ec)) {
        std::lock_guard g(s.mu);
        ++s.record.missing;
        continue;
      }
      std::string name = row.get("filename").as_text();
      if (name.empty()) name = path_utf8(src->filename());
      export_one(*src, folder, name);
      std::lock_guard g(s.mu);
      ++s.record.copied;
    }
    platform::sync_directory(folder);
    std::lock_guard g(s.mu);
    s.record.status = "done";
  } catch (const std::exception& e) {
    log(TAG, std::string("export failed: ") + describe_exception(e));
    std::lock_guard g(s.mu);
    s.record.status = "error";
    s.record.error_message = e.what();
  }
}

}  // namespace

std::string unique_collection_slug(db::Database& db, const std::string& name) {
  std::string lowered = to_lower(trim(name)), base;
  for (char c : lowered) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (keep)
      base += c;
    else if (base.empty() || base.back() != '-')
      base += '-';
  }
  while (!base.empty() && base.front() == '-') base.erase(base.begin());
  while (!base.empty() && base.back() == '-') base.pop_back();
  if (base.empty()) base = "collection";
  std::string slug = base;
  for (int n = 2; db.fetchone("SELECT 1 FROM collections WHERE slug = ?", {slug}) ||
                  db::slug_was_shared(db, "collection", slug);
       ++n)
    slug = base + "-" + std::to_string(n);
  return slug;
}

ojson list_collections(db::Database& db) {
  ojson out = ojson::array();
  for (const auto& row : db.fetchall(
           "SELECT c.*, (SELECT COUNT(*) FROM collection_items ci WHERE ci.collection_id = c.id) "
           "AS item_count FROM collections c ORDER BY c.name, c.id"))
    out.push_back(row.to_json());
  return out;
}

ojson create_collection(db::Database& db, const std::string& raw_name,
                        const std::optional<std::string>& description) {
  std::string name = trim(raw_name);
  if (name.empty()) throw CollectionRequestError("Name is required");
  db::Transaction tx(db);
  auto cur = db.execute(
      "INSERT INTO collections (name, slug, description, created_at) VALUES (?, ?, ?, "
      "datetime('now'))",
      {name, unique_collection_slug(db, name), description});
  tx.commit();
  return collection_row(db, cur.lastrowid)->to_json();
}

ojson get_collection(db::Database& db, int64_t id) {
  return with_count(db, require_collection(db, id));
}

ojson update_collection(db::Database& db, int64_t id, const CollectionUpdate& u) {
  db::Transaction tx(db);
  require_collection(db, id);
  if (u.name) {
    std::string name = trim(*u.name);
    if (name.empty()) throw CollectionRequestError("Name cannot be empty");
    db.execute("UPDATE collections SET name = ?, slug = ? WHERE id = ?",
               {name, unique_collection_slug(db, name), id});
  }
  if (u.description)
    db.execute("UPDATE collections SET description = ? WHERE id = ?", {*u.description, id});
  if (u.cover_media_id) {
    require_media(db, *u.cover_media_id);
    db.execute("UPDATE collections SET cover_media_id = ? WHERE id = ?", {*u.cover_media_id, id});
  }
  if (u.is_shared)
    db.execute("UPDATE collections SET is_shared = ? WHERE id = ?", {*u.is_shared ? 1 : 0, id});
  tx.commit();
  return collection_row(db, id)->to_json();
}

void delete_collection(db::Database& db, int64_t id) {
  db::Transaction tx(db);
  require_collection(db, id);
  db.execute("DELETE FROM collections WHERE id = ?", {id});
  db.execute("DELETE FROM share_audiences WHERE subject_type = 'collection' AND subject_id = ?",
             {id});
  tx.commit();
}

ojson add_collection_items(db::Database& db, int64_t id, const std::vector<int64_t>& media_ids) {
  db::Transaction tx(db);
  auto coll = require_collection(db, id);
  for (int64_t m : media_ids) require_media(db, m);
  int64_t added = 0;
  for (int64_t m : media_ids) {
    auto cur = db.execute(
        "INSERT OR IGNORE INTO collection_items (collection_id, media_id, added_at, sort_order) "
        "VALUES (?, ?, datetime('now'), (SELECT IFNULL(MAX(sort_order), 0) + 1 FROM "
        "collection_items WHERE collection_id = ?))",
        {id, m, id});
    added += cur.rowcount;
  }
  if (added > 0 && coll.get("cover_media_id").is_null())
    db.execute(
        "UPDATE collections SET cover_media_id = (SELECT media_id FROM collection_items WHERE "
        "collection_id = ? ORDER BY sort_order LIMIT 1) WHERE id = ?",
        {id, id});
  tx.commit();
  ojson j;
  j["added"] = added;
  j["total"] = static_cast<int64_t>(media_ids.size());
  return j;
}

ojson remove_collection_items(db::Database& db, int64_t id, const std::vector<int64_t>& media_ids) {
  db::Transaction tx(db);
  require_collection(db, id);
  int64_t removed = 0;
  for (int64_t m : media_ids)
    removed +=
        db.execute("DELETE FROM collection_items WHERE collection_id = ? AND media_id = ?", {id, m})
            .rowcount;
  tx.commit();
  ojson j;
  j["removed"] = removed;
  return j;
}

ojson collection_media_page(db::Database& db, int64_t id, const std::optional<std::string>& cursor,
                            int64_t limit) {
  require_collection(db, id);
  if (limit < 1) throw CollectionRequestError("limit must be at least 1");
  std::string sql =
      "SELECT m.*, ci.sort_order AS sort_order, ci.added_at AS collection_added_at FROM "
      "collection_items ci JOIN media m ON m.id = ci.media_id WHERE ci.collection_id = ? AND "
      "m.deleted_at IS NULL";
  db::Params params{id};
  if (cursor) {
    int64_t after = 0;
    auto text = trim(*cursor);
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), after);
    if (text.empty() || ec != std::errc() || p != text.data() + text.size())
      throw CollectionRequestError("Invalid cursor: " + *cursor);
    sql += " AND ci.sort_order > ?";
    params.push_back(after);
  }
  sql += " ORDER BY ci.sort_order, m.id LIMIT ?";
  // One row more tells whether another page follows; no table holds INT64_MAX rows.
  params.push_back(limit < INT64_MAX ? limit + 1 : limit);
  auto rows = db.fetchall(sql, params);
  ojson items = ojson::array();
  for (size_t i = 0; i < rows.size() && static_cast<int64_t>(i) < limit; ++i)
    items.push_back(rows[i].to_json());
  ojson j;
  j["items"] = std::move(items);
  if (static_cast<int64_t>(rows.size()) > limit)
    j["next_cursor"] =
        std::to_string(rows[static_cast<size_t>(limit) - 1].get("sort_order").as_int());
  else
    j["next_cursor"] = nullptr;
  return j;
}

ojson collections_of_media(db::Database& db, int64_t media_id) {
  ojson ids = ojson::array();
  for (const auto& row :
       db.fetchall("SELECT collection_id FROM collection_items WHERE media_id = ? ORDER BY rowid",
                   {media_id}))
    ids.push_back(row.get("collection_id").as_int());
  ojson j;
  j["collection_ids"] = std::move(ids);
  return j;
}

ojson share_collection(db::Database& db, int64_t id, const std::optional<std::string>& owner) {
  auto coll = require_collection(db, id);
  std::string who = owner ? *owner : db::config_get(db, "owner_name").value_or("");
  auto result = sharing::write_local_collection_share(db, coll, who);
  {
    db::Transaction tx(db);
    db.execute("UPDATE collections SET is_shared = 1 WHERE id = ?", {id});
    tx.commit();
  }
  ojson j;
  j["filename"] = result.filename;
  j["item_count"] = result.item_count;
  j["size_bytes"] = result.size_bytes;
  j["generated_at"] = result.generated_at;
  return j;
}

fs::path collection_share_download(db::Database& db, int64_t id) {
  auto coll = require_collection(db, id);
  auto newest = sharing::newest_local_collection_share(db, coll.get("slug").as_text());
  if (!newest) throw CollectionNotFound("No share file generated yet");
  return *newest;
}

ojson start_collection_export(const std::shared_ptr<db::Database>& db, int64_t id,
                              const std::string& target_path) {
  require_collection(*db, id);
  if (trim(target_path).empty()) throw CollectionRequestError("target_path is required");
  fs::path folder = path_from_utf8(target_path);
  std::error_code ec;
  auto st = fs::status(folder, ec);
  if (fs::exists(st) && !fs::is_directory(st))
    throw CollectionRequestError("The export target is not a folder: " + target_path);
  if (!fs::exists(st)) {
    fs::create_directories(folder, ec);
    if (ec)
      throw CollectionRequestError("Could not create the export folder " + target_path + ": " +
                                   ec.message());
  }
  auto& s = export_state();
  std::lock_guard g(s.mu);
  if (s.record.status == "running") throw ExportRunning("An export is already running");
  auto items = db->fetchall(
      "SELECT m.* FROM collection_items ci JOIN media m ON m.id = ci.media_id WHERE "
      "ci.collection_id = ? AND m.deleted_at IS NULL ORDER BY ci.sort_order, m.id",
      {id});
  s.record = ExportProgress{};
  s.record.status = "running";
  s.record.collection_id = id;
  s.record.total = static_cast<int64_t>(items.size());
  std::thread(run_export, db, items, folder).detach();
  ojson j;
  j["ok"] = true;
  j["total"] = static_cast<int64_t>(items.size());
  return j;
}

ExportProgress collection_export_status(int64_t id) {
  auto& s = export_state();
  std::lock_guard g(s.mu);
  if (s.record.collection_id != id || s.record.status == "idle") {
    ExportProgress idle;
    idle.collection_id = id;
    return idle;
  }
  return s.record;
}

ojson ExportProgress::to_json() const {
  ojson j;
  j["status"] = status;
  j["collection_id"] = collection_id;
  j["total"] = total;
  j["copied"] = copied;
  j["missing"] = missing;
  j["error_message"] = error_message;
  return j;
}

}  // namespace orvane::organizer
