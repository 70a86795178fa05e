/*
 * Keeps the share files of libraries and collections in step with the database and mirrors them to
 * the cloud. A scope (type and slug) is looked up, its live media are hashed, and the hash is
 * compared with the one stored in the configuration; a difference makes a new file and removes the
 * earlier ones. Publishing then sends the share file, a collection's access list and the shares
 * index, and deletes the replaced copies last. The configuration also holds an upload mark per
 * file name, which lets a later refresh pick up files that have not gone up yet.
 */
#include "sharing/share_publish.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <utility>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/log.h"
#include "cloud/derived.h"
#include "cloud/gateway.h"
#include "db/shares_folder.h"
#include "platform/files.h"
#include "sharing/share_generator.h"

namespace orvane::sharing {

namespace fs = std::filesystem;

namespace {

constexpr const char* TAG = "share";

// The values a share file's look depends on, in the order they are fingerprinted.
constexpr const char* FINGERPRINT_SELECT =
    "SELECT m.id, m.hash, m.path, m.filename, m.media_type, m.taken_at, m.width, m.height, "
    "m.dominant_color, m.has_thumb_s, m.playable_status, m.playable_ext, l.slug, m.rotation, "
    "m.event_name, m.location, m.date_precision";

struct Scope {
  std::string type;  // "library" or "collection"
  db::Row row;       // the libraries or collections row
  std::string key;   // the file key
};

// An unknown type leaves `row` empty and so ends like an unknown slug, with nullopt; callers need
// no separate check of the type.
std::optional<Scope> find_scope(db::Database& db, const std::string& scope_type,
                                const std::string& scope_key) {
  std::optional<db::Row> row;
  if (scope_type == "library")
    row = db.fetchone("SELECT * FROM libraries WHERE slug = ?", {scope_key});
  else if (scope_type == "collection")
    row = db.fetchone("SELECT * FROM collections WHERE slug = ?", {scope_key});
  if (!row) return std::nullopt;
  Scope s{scope_type, *row, ""};
  // A library "trip" has files starting "trip_", a collection "trip" files starting
  // "collection-trip_", so the two can share one folder.
  s.key = scope_type == "library" ? row->get("slug").as_text() : collection_share_key(*row);
  return s;
}

// The FROM and WHERE of the scope's live media, with `m` the media, `l` their library and
// `join` added to the joins.
std::string scope_rows(const Scope& s, const std::string& join = "") {
  // Both forms take a single parameter, the id of the scope's row. `join` has to land before
  // WHERE, and its text needs a leading space because it is appended directly.
  if (s.type == "library")
    return " FROM media m JOIN libraries l ON l.id = m.library_id" + join +
           " WHERE m.library_id = ? AND m.deleted_at IS NULL";
  return " FROM collection_items ci JOIN media m ON m.id = ci.media_id JOIN libraries l ON l.id = "
         "m.library_id" +
         join + " WHERE ci.collection_id = ? AND m.deleted_at IS NULL";
}

// One value with its storage type, texts with their length, so that no two different rows render
// alike ("a|b" in one column never reads as two columns).
void render_value(sqlite3_stmt* st, int i, std::string& out) {
  // The leading letter keeps equal-looking values of different types apart: the integer 1 gives
  // "i1", the text "1" gives "t1:1", and NULL gives "N", unlike the empty text "t0:".
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_NULL:
      out += 'N';
      break;
    case SQLITE_INTEGER:
      out += 'i';
      out += std::to_string(sqlite3_column_int64(st, i));
      break;
    case SQLITE_FLOAT: {
      char buf[40];
      // 17 significant digits are enough to tell any two different doubles apart, so a tiny change
      // still alters the fingerprint.
      std::snprintf(buf, sizeof buf, "r%.17g", sqlite3_column_double(st, i));
      out += buf;
      break;
    }
    default: {  // text, and blobs read as their bytes
      bool blob = sqlite3_column_type(st, i) == SQLITE_BLOB;
      const void* data = blob ? sqlite3_column_blob(st, i) : sqlite3_column_text(st, i);
      // Asked after the text or blob call on purpose: sqlite3_column_text may convert the value to
      // UTF-8, and the byte count must belong to the converted form.
      int n = sqlite3_column_bytes(st, i);
      out += blob ? 'b' : 't';
      out += std::to_string(n);
      out += ':';
      if (n > 0) out.append(static_cast<const char*>(data), static_cast<size_t>(n));
    }
  }
}

// SHA-1 over one line per live media row, fed row by row so that a large library is not held in
// memory. ORDER BY m.id makes the result independent of the order SQLite happens to read in.
// Changing the columns or the rendering changes the fingerprint of a scope that has media, so its
// share file is made anew at the next run.
std::string fingerprint_of(db::Database& db, const Scope& s) {
  Sha1Stream sha;
  std::string line;
  db.for_each_raw(std::string(FINGERPRINT_SELECT) + scope_rows(s) + " ORDER BY m.id",
                  {s.row.get("id")}, [&](sqlite3_stmt* st) {
                    line.clear();
                    int n = sqlite3_column_count(st);
                    for (int i = 0; i < n; ++i) {
                      if (i) line += '|';
                      render_value(st, i, line);
                    }
                    line += '\n';
                    sha.update(line);
                    return true;
                  });
  return sha.hex_digest();
}

std::string fp_key(const std::string& scope_type, const std::string& scope_key) {
  return db::share_fingerprint_key(scope_type, scope_key);
}

std::string up_key(const std::string& name) {
  return db::share_uploaded_key(name);
}

bool is_uploaded(db::Database& db, const std::string& name) {
  return db::config_get(db, up_key(name)).value_or("") == "1";
}

// The name carries no time stamp, so a collection has one access list that is written over in
// place, for example "collection-trip.access.json" beside its stamped share files.
fs::path access_path_of(const fs::path& folder, const std::string& key) {
  return folder / path_from_utf8(key + ".access.json");
}

struct Ensured {
  std::vector<fs::path> files;  // share file, then a collection's access list
  bool regenerated = false;
};

// Returns the scope's current files, generating them only when needed. Works on the local folder
// and the configuration alone; names of deleted earlier files are added to `removed`, if given, so
// the caller can delete their cloud copies.
Ensured ensure(db::Database& db, const Scope& s, const std::string& owner,
               std::vector<std::string>* removed) {
  Ensured out;
  std::string fp = fingerprint_of(db, s);
  fs::path folder = shares_dir(db);
  auto existing = share_files_of(folder, s.key);
  fs::path access = access_path_of(folder, s.key);
  bool collection = s.type == "collection";
  std::error_code ec;
  // Three things must hold to reuse a file: one exists, the stored fingerprint matches (an absent
  // one equals nothing), and a collection still has its access list.
  bool fresh = !existing.empty() && db::config_get(db, fp_key(s.type, s.key)) == fp &&
               (!collection || fs::is_regular_file(access, ec));
  fs::path current;
  if (fresh) {
    // The list runs oldest first, so the last entry is the newest file.
    current = existing.back();
  } else {
    std::string name = s.key + "_" + share_file_time() + SHARE_EXT;
    current = folder / path_from_utf8(name);
    // The new file first: should it fail, the old one stays, here and in the cloud, and the
    // next run replaces it.
    try {
      if (collection)
        generate_collection_share(db, s.row, owner, current, access);
      else
        generate_share_sqlite(db, s.row, "", owner, current);
    } catch (...) {
      // A share file without its access list is not one to publish.
      if (std::find(existing.begin(), existing.end(), current) == existing.end())
        platform::remove_file(current, true);
      // Leaving here skips the storing of the fingerprint, so changed content still counts as
      // changed at the next run.
      throw;
    }
    // Stored only once the file is in place; done earlier, a failed generation would let the old
    // file pass as up to date.
    db::config_set(db, fp_key(s.type, s.key), fp);
    // The same name may already carry the mark of the content it held before.
    if (is_uploaded(db, name)) db::config_set(db, up_key(name), "0");
    out.regenerated = true;
    for (const auto& f : existing) {
      std::string old = path_utf8(f.filename());
      // A file made within the same second has the new file's own name and was just replaced;
      // deleting its cloud copy after the upload would take the new one away.
      if (old == name) continue;
      auto e = platform::remove_file(f, true);
      // A file that is already gone counts as removed, so its cloud copy is still cleaned up. One
      // that cannot be deleted stays out of `removed` and keeps its cloud copy too.
      if (e && e != std::errc::no_such_file_or_directory) {
        log(TAG, "could not remove the earlier share file " + path_utf8(f) + ": " + e.message());
        continue;
      }
      if (removed) removed->push_back(old);
    }
  }
  // The share file must come first: refresh_all reads the upload mark of the front entry.
  out.files.push_back(current);
  if (collection) out.files.push_back(access);
  return out;
}

// The mark is set after the transfer, so an upload that throws leaves the file unmarked and
// refresh_all will offer it again.
void upload(cloud::Credentials& creds, db::Database& db, const fs::path& file) {
  std::string name = path_utf8(file.filename());
  cloud::put_file(creds, SHARES_CLOUD_PREFIX + name, file);
  db::config_set(db, up_key(name), "1");
}

std::string config_text(db::Database& db, const char* key) {
  return db::config_get(db, key).value_or("");
}

}  // namespace

// Has to agree with the types find_scope knows. A new type also needs its own branch in
// scope_rows, which treats whatever is not a library as a collection.
bool is_scope_type(const std::string& scope_type) {
  return scope_type == "library" || scope_type == "collection";
}

fs::path shares_dir(db::Database& db) {
  return shares_folder(db);
}

std::optional<std::string> content_fingerprint(db::Database& db, const std::string& scope_type,
                                               const std::string& scope_key) {
  auto s = find_scope(db, scope_type, scope_key);
  if (!s) return std::nullopt;
  return fingerprint_of(db, *s);
}

// Counts how much of a scope has its present content in the cloud. An item is backed up when the
// uploaded hash equals the current one, so a photo edited after its upload counts as waiting: 10
// items with 7 matching hashes leave 3. An unknown scope returns with `found` false.
Readiness readiness(db::Database& db, const std::string& scope_type, const std::string& scope_key) {
  Readiness r;
  auto s = find_scope(db, scope_type, scope_key);
  if (!s) return r;
  r.found = true;
  r.name = s->row.get("name").as_text();
  // The LEFT JOIN keeps media without an upload row, whose NULL hash falls to ELSE 0. The counts
  // rely on at most one cloud_uploads row per media; a second would count the item twice.
  auto counts = db.fetchone(
      "SELECT COUNT(*) AS items, SUM(CASE WHEN m.media_type = 'video' THEN 1 ELSE 0 END) AS "
      "videos, SUM(CASE WHEN cu.hash = m.hash THEN 1 ELSE 0 END) AS backed_up" +
          scope_rows(*s, " LEFT JOIN cloud_uploads cu ON cu.media_id = m.id"),
      {s->row.get("id")});
  if (counts) {
    // SUM over no rows is NULL, not 0, which is why an empty scope needs the fallback.
    r.items = counts->get("items").as_int(0);
    r.videos = counts->get("videos").as_int(0);
    r.backed_up = counts->get("backed_up").as_int(0);
  }
  r.waiting = r.items - r.backed_up;
  return r;
}

// An empty result means the scope does not exist; failures to generate are thrown.
std::vector<fs::path> ensure_share_file(db::Database& db, const std::string& scope_type,
                                        const std::string& scope_key, const std::string& owner,
                                        std::vector<std::string>* removed) {
  auto s = find_scope(db, scope_type, scope_key);
  if (!s) return {};
  return ensure(db, *s, owner, removed).files;
}

// The configured name wins over the account's name, and that over its email; empty values are
// passed over like absent ones.
std::string share_owner(db::Database& db, const cloud::Credentials& creds) {
  std::string owner = config_text(db, "owner_name");
  if (!owner.empty()) return owner;
  if (creds.name && !creds.name->empty()) return *creds.name;
  if (creds.email && !creds.email->empty()) return *creds.email;
  return "";
}

// Each failure is logged and swallowed, so one stubborn file neither stops the others nor undoes a
// publish that has already succeeded.
void delete_replaced(cloud::Credentials& creds, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    try {
      cloud::delete_file(creds, SHARES_CLOUD_PREFIX + name);
    } catch (const std::exception& e) {
      log(TAG, "delete old " + name + ": " + describe_exception(e));
    }
  }
}

// Uploads the files even when nothing was regenerated. An unknown scope is reported in the result,
// while errors from the cloud calls before the final deletions reach the caller.
ojson publish(cloud::Credentials& creds, db::Database& db, const std::string& scope_type,
              const std::string& scope_key) {
  cloud::refresh_if_needed(creds);
  std::vector<std::string> removed;
  auto files = ensure_share_file(db, scope_type, scope_key, share_owner(db, creds), &removed);
  if (files.empty()) return ojson{{"published", false}, {"reason", "not_found"}};
  auto index = write_shares_index(shares_dir(db));
  std::vector<std::string> names;
  for (const auto& f : files) {
    upload(creds, db, f);
    names.push_back(path_utf8(f.filename()));
  }
  // The index follows the files it lists, and the old copies go last, so a reader of the cloud
  // folder is not left without a share file in between.
  upload(creds, db, index);
  delete_replaced(creds, removed);
  return ojson{{"published", true}, {"files", names}};
}

// Brings the files of every scope named in the account's outgoing shares up to date. The return
// value counts distinct scopes, including those that no longer exist here or failed.
int refresh_all(cloud::Credentials& creds, db::Database& db, bool upload_changed) {
  cloud::refresh_if_needed(creds);
  json albums = cloud::shares_out(creds);
  std::vector<std::pair<std::string, std::string>> scopes;
  // The set drops repeats while the vector keeps the order of first appearance; a library shared
  // through two albums is handled once.
  std::set<std::pair<std::string, std::string>> seen;
  if (albums.is_array())
    for (const auto& album : albums) {
      if (!album.is_object() || !album.contains("shares") || !album["shares"].is_array()) continue;
      for (const auto& share : album["shares"]) {
        if (!share.is_object()) continue;
        auto type = share.find("scopeType");
        auto key = share.find("scopeKey");
        if (type == share.end() || key == share.end() || !type->is_string() || !key->is_string())
          continue;
        std::pair<std::string, std::string> pair{type->get<std::string>(), key->get<std::string>()};
        if (seen.insert(pair).second) scopes.push_back(std::move(pair));
      }
    }

  std::string owner = share_owner(db, creds);
  std::vector<std::string> removed;
  std::vector<fs::path> changed;
  for (const auto& [type, key] : scopes) {
    // Caught per scope, so one that cannot be generated does not hold up the rest.
    try {
      auto s = find_scope(db, type, key);
      if (!s) continue;
      auto got = ensure(db, *s, owner, &removed);
      // The mark matters when an earlier run generated the file but did not upload it: nothing is
      // regenerated now, yet it still has to go up.
      if (got.regenerated || !is_uploaded(db, path_utf8(got.files.front().filename())))
        changed.insert(changed.end(), got.files.begin(), got.files.end());
    } catch (const std::exception& e) {
      log(TAG, type + " " + key + ": " + describe_exception(e));
    }
  }
  auto index = write_shares_index(shares_dir(db));
  if (upload_changed && !changed.empty()) {
    for (const auto& f : changed) upload(creds, db, f);
    upload(creds, db, index);
  }
  delete_replaced(creds, removed);
  return static_cast<int>(scopes.size());
}

// Publishes one scope and turns the outcomes into the sharing errors a caller can tell apart: no
// sign-in, expired session, unreachable cloud, unknown scope. Unreadable credentials are logged
// and treated as no sign-in.
ojson prepare_share(db::Database& db, const std::string& scope_type, const std::string& scope_key) {
  std::optional<cloud::Credentials> creds;
  try {
    creds = cloud::load_credentials();
  } catch (const std::exception& e) {
    log(TAG, "the sign-in on this PC cannot be read: " + describe_exception(e));
    creds.reset();
  }
  if (!creds) throw ShareNotSignedIn(NOT_SIGNED_IN_FOR_SHARING);
  ojson result;
  try {
    result = publish(*creds, db, scope_type, scope_key);
  } catch (const cloud::TessalyAuthError& e) {
    throw ShareSessionExpired(e.what());
  } catch (const cloud::GatewayError& e) {
    throw ShareCloudUnreachable(e.what());
  }
  if (!result.value("published", false)) throw ShareNotFound("Not found");
  return result;
}

namespace {

// After `filename` was deleted: when no share file of its key is left, the key's access list
// goes too (the gateway grants reads of a collection's photos by it). Its name, or absent.
std::optional<std::string> drop_orphaned_access_list(db::Database& db,
                                                     const std::string& filename) {
  // 26 characters: 16 for the stamp with its underscore and hyphen, 10 for the extension.
  // "family_20240102-030405.tolvshare" has 32, which leaves the key "family".
  constexpr size_t STAMP = std::char_traits<char>::length("_YYYYmmdd-HHMMSS.tolvshare");
  // The length test guards the subtraction below from wrapping around and rules out an empty key.
  if (filename.size() <= STAMP || !filename.ends_with(db::SHARE_FILE_EXT)) return std::nullopt;
  std::string key = filename.substr(0, filename.size() - STAMP);
  fs::path folder = shares_dir(db);
  if (!share_files_of(folder, key).empty()) return std::nullopt;
  fs::path access = access_path_of(folder, key);
  std::error_code ec;
  if (!fs::is_regular_file(access, ec)) return std::nullopt;
  // On failure no name is returned, so the cloud copy of the list stays along with the local one.
  if (auto e = platform::remove_file(access, true)) {
    log(TAG, "could not delete " + path_utf8(access.filename()) + ": " + e.message());
    return std::nullopt;
  }
  return path_utf8(access.filename());
}

}  // namespace

// Expects the local file to be deleted already; otherwise it still counts as a share file of its
// key and the access list stays. The local list is dropped before the sign-in is looked at, so
// that part works offline as well. Cloud failures are logged, not thrown.
void withdraw_cloud_copy(db::Database& db, const std::string& filename) {
  auto access = drop_orphaned_access_list(db, filename);
  std::optional<cloud::Credentials> creds;
  try {
    creds = cloud::load_credentials();
    if (!creds) return;
    cloud::refresh_if_needed(*creds);
  } catch (const std::exception& e) {
    log(TAG, "cloud copy of " + filename + " kept, no usable sign-in: " + describe_exception(e));
    return;
  }
  // A file that never went up answers as absent; the index goes up either way.
  for (const auto& name : {std::optional<std::string>(filename), access}) {
    if (!name) continue;
    try {
      cloud::delete_file(*creds, SHARES_CLOUD_PREFIX + *name);
    } catch (const std::exception& e) {
      log(TAG, "delete " + *name + " in the cloud: " + describe_exception(e));
    }
  }
  try {
    upload(*creds, db, write_shares_index(shares_dir(db)));
  } catch (const std::exception& e) {
    log(TAG, "upload of the shares index: " + describe_exception(e));
  }
}

// Hands refresh_all to the cloud code as a callback, so that code can trigger a refresh without
// calling the sharing code by name. Has to run before the first such refresh is wanted.
void install_share_refresher() {
  cloud::set_share_refresher([](cloud::Credentials& creds, db::Database& db, bool upload_changed) {
    return refresh_all(creds, db, upload_changed);
  });
}

// For an unknown scope the object holds `found` alone, so readers must test it before using the
// counts.
ojson Readiness::to_json() const {
  ojson j;
  j["found"] = found;
  if (!found) return j;
  j["name"] = name;
  j["items"] = items;
  j["videos"] = videos;
  j["backed_up"] = backed_up;
  j["waiting"] = waiting;
  return j;
}

}  // namespace orvane::sharing
