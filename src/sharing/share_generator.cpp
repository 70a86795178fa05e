#include "sharing/share_generator.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/log.h"
#include "db/paths.h"
#include "db/shares_folder.h"
#include "indexer/date_resolver.h"
#include "platform/files.h"

namespace orvane::sharing {

namespace fs = std::filesystem;

namespace {

constexpr const char* TAG = "share";

struct Column {
  const char* name;
  const char* type;
};

// The public columns of a share file, in their order; `library_slug` is added for published ones.
const Column SHARE_COLUMNS[] = {
    {"id", "INTEGER PRIMARY KEY"},
    {"hash", "TEXT"},
    {"path", "TEXT"},
    {"filename", "TEXT"},
    {"media_type", "TEXT"},
    {"mime_type", "TEXT"},
    {"format", "TEXT"},
    {"file_size", "INTEGER"},
    {"width", "INTEGER"},
    {"height", "INTEGER"},
    {"orientation", "INTEGER"},
    {"duration_ms", "INTEGER"},
    {"dominant_color", "TEXT"},
    {"taken_at", "TEXT"},
    {"date_source", "TEXT"},
    {"date_precision", "TEXT"},
    {"camera_make", "TEXT"},
    {"camera_model", "TEXT"},
    {"event_name", "TEXT"},
    {"location", "TEXT"},
    {"latitude", "REAL"},
    {"longitude", "REAL"},
    {"has_thumb_s", "INTEGER DEFAULT 0"},
    {"has_thumb_m", "INTEGER DEFAULT 0"},
    {"playable_status", "TEXT"},
    {"playable_ext", "TEXT"},
    {"rotation", "INTEGER DEFAULT 0"},
};

std::vector<Column> published_columns() {
  std::vector<Column> cols(std::begin(SHARE_COLUMNS), std::end(SHARE_COLUMNS));
  cols.push_back({"library_slug", "TEXT"});
  return cols;
}

// The local collection file stores rotation as text and carries no library slug.
std::vector<Column> local_columns() {
  std::vector<Column> cols(std::begin(SHARE_COLUMNS), std::end(SHARE_COLUMNS));
  cols.back().type = "TEXT";
  return cols;
}

std::string select_list(const std::vector<Column>& cols) {
  std::string out;
  for (const auto& c : cols) {
    if (!out.empty()) out += ", ";
    out += std::string(c.name) == "library_slug" ? std::string("l.slug AS library_slug")
                                                 : std::string("m.") + c.name;
  }
  return out;
}

// One moment of generation, as the file name and the meta value write it.
struct Stamp {
  std::string iso;        // local ISO time, microseconds when not zero
  std::string file_time;  // "YYYYmmdd-HHMMSS"
};

Stamp stamp_now() {
  std::string iso = indexer::iso_datetime(indexer::local_now());
  std::string t = iso.substr(0, 19);  // YYYY-MM-DDTHH:MM:SS
  std::string compact = t.substr(0, 4) + t.substr(5, 2) + t.substr(8, 2) + "-" + t.substr(11, 2) +
                        t.substr(14, 2) + t.substr(17, 2);
  return {iso, compact};
}

class ShareDb {
 public:
  explicit ShareDb(const fs::path& p) {
    if (sqlite3_open_v2(path_utf8(p).c_str(), &conn_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
      std::string msg = conn_ ? sqlite3_errmsg(conn_) : "cannot open";
      close();
      throw OrvaneError("Cannot create the share file " + p.string() + ": " + msg);
    }
  }
  ~ShareDb() { close(); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(conn_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : sqlite3_errmsg(conn_);
      sqlite3_free(err);
      throw OrvaneError("Writing the share file failed: " + msg);
    }
  }
  void insert(const std::string& sql, const std::vector<db::Value>& values) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      throw OrvaneError(std::string("Writing the share file failed: ") + sqlite3_errmsg(conn_));
    for (size_t i = 0; i < values.size(); ++i) {
      int k = static_cast<int>(i) + 1;
      const auto& v = values[i];
      if (v.is_null())
        sqlite3_bind_null(st, k);
      else if (v.is_int())
        sqlite3_bind_int64(st, k, v.as_int());
      else if (v.is_real())
        sqlite3_bind_double(st, k, v.as_double());
      else if (v.is_blob())
        sqlite3_bind_blob(st, k, v.blob().data(), static_cast<int>(v.blob().size()),
                          SQLITE_TRANSIENT);
      else {
        auto t = v.as_text();
        sqlite3_bind_text(st, k, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
      }
    }
    int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE)
      throw OrvaneError(std::string("Writing the share file failed: ") + sqlite3_errmsg(conn_));
  }
  // Closing checkpoints the write-ahead log into the file and removes its side files.
  void finish() {
    int rc = sqlite3_close(conn_);
    conn_ = nullptr;
    if (rc != SQLITE_OK) throw OrvaneError("Closing the share file failed");
  }

 private:
  void close() {
    if (conn_) sqlite3_close_v2(conn_);
    conn_ = nullptr;
  }
  sqlite3* conn_ = nullptr;
};

void remove_with_side_files(const fs::path& p) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    fs::path f = p;
    f += suffix;
    fs::remove(f, ec);
  }
}

// Builds a share file under a hidden temporary name beside `output`, then renames it into place
// (replacing a file of the same name). Returns the rows written.
int64_t write_share_db(const fs::path& output, const std::vector<Column>& cols,
                       const std::vector<db::Row>& rows,
                       const std::vector<std::pair<std::string, std::string>>& meta) {
  fs::path folder = output.parent_path();
  fs::create_directories(folder);
  fs::path tmp =
      folder / path_from_utf8("." + path_utf8(output.filename()) + "." + random_hex(4) + ".tmp");
  try {
    ShareDb out(tmp);
    out.exec("PRAGMA journal_mode=WAL");
    out.exec("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT)");
    std::string create = "CREATE TABLE media (";
    std::string insert = "INSERT INTO media (";
    std::string marks;
    for (size_t i = 0; i < cols.size(); ++i) {
      if (i) create += ", ", insert += ", ", marks += ", ";
      create += std::string(cols[i].name) + " " + cols[i].type;
      insert += cols[i].name;
      marks += "?";
    }
    out.exec(create + ")");
    insert += ") VALUES (" + marks + ")";
    out.exec("BEGIN");
    for (const auto& r : rows) out.insert(insert, r.values());
    for (const auto& [k, v] : meta)
      out.insert("INSERT INTO meta (key, value) VALUES (?, ?)", {k, v});
    out.exec("COMMIT");
    out.finish();
    if (auto e = platform::sync_file(tmp))
      throw fs::filesystem_error("cannot flush the share file", tmp, e);
    if (auto e = platform::rename_replace(tmp, output))
      throw fs::filesystem_error("cannot put the share file in place", tmp, output, e);
    if (auto e = platform::sync_directory(folder))
      log(TAG, "could not flush the folder " + folder.string() + ": " + e.message());
  } catch (...) {
    remove_with_side_files(tmp);
    throw;
  }
  return static_cast<int64_t>(rows.size());
}

GenerationResult result_for(const fs::path& output, int64_t count, const std::string& when) {
  GenerationResult r;
  r.filename = path_utf8(output.filename());
  r.path = output;
  r.item_count = count;
  std::error_code ec;
  auto size = fs::file_size(output, ec);
  r.size_bytes = ec ? 0 : static_cast<int64_t>(size);
  r.generated_at = when;
  return r;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "{key}{sep1}{8 digits}{sep2}{6 digits}.tolvshare"
bool is_share_of(const std::string& name, const std::string& prefix, char sep) {
  std::string ext = SHARE_EXT;
  if (!name.starts_with(prefix) || !name.ends_with(ext)) return false;
  std::string stamp = name.substr(prefix.size(), name.size() - prefix.size() - ext.size());
  return stamp.size() == 15 && stamp[8] == sep && all_digits(stamp.substr(0, 8)) &&
         all_digits(stamp.substr(9));
}

std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) out.push_back(it->path());
  return out;
}

std::string config_or(db::Database& db, const char* key, const std::string& fallback) {
  auto v = db::config_get(db, key);
  return v && !v->empty() ? *v : fallback;
}

std::string uri_escape(const std::string& s) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

// The meta values of a finished share file, read without writing anything beside it.
std::optional<std::map<std::string, std::string>> read_meta(const fs::path& p) {
  std::string uri = "file:" + uri_escape(path_utf8(fs::absolute(p))) + "?immutable=1";
  sqlite3* conn = nullptr;
  std::optional<std::map<std::string, std::string>> out;
  if (sqlite3_open_v2(uri.c_str(), &conn, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn, "SELECT key, value FROM meta", -1, &st, nullptr) == SQLITE_OK) {
      std::map<std::string, std::string> m;
      int rc;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        auto k = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        auto v = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
        if (k) m[k] = v ? v : "";
      }
      if (rc == SQLITE_DONE) out = std::move(m);
    }
    sqlite3_finalize(st);
  }
  if (conn) sqlite3_close_v2(conn);
  return out;
}

}  // namespace

fs::path shares_folder(db::Database& db) {
  fs::path folder = db::shares_folder_path(db);
  fs::create_directories(folder);
  return folder;
}

fs::path local_shares_folder(db::Database& db) {
  auto master = db::master_path(db);
  fs::path folder = master ? *master / db::INDEX_FOLDER / "shares" : fs::current_path() / "shares";
  fs::create_directories(folder);
  return folder;
}

std::string collection_share_key(const db::Row& collection) {
  return "collection-" + collection.get("slug").as_text();
}

GenerationResult generate_share_sqlite(db::Database& db, const db::Row& library,
                                       const std::string& cloud_url, const std::string& owner,
                                       const fs::path& output_path) {
  auto cols = published_columns();
  auto rows = db.fetchall("SELECT " + select_list(cols) +
                              " FROM media m JOIN libraries l ON l.id = m.library_id WHERE "
                              "m.library_id = ? AND m.deleted_at IS NULL ORDER BY m.taken_at, m.id",
                          {library.get("id")});
  Stamp when = stamp_now();
  std::vector<std::pair<std::string, std::string>> meta = {
      {"format_version", "1"},
      {"owner", owner},
      {"library_name", library.get("name").as_text()},
      {"library_slug", library.get("slug").as_text()},
      {"cloud_url", cloud_url},
      {"generated_at", when.iso},
      {"item_count", std::to_string(rows.size())},
  };
  int64_t n = write_share_db(output_path, cols, rows, meta);
  return result_for(output_path, n, when.iso);
}

GenerationResult generate_collection_share(db::Database& db, const db::Row& collection,
                                           const std::string& owner, const fs::path& output_path,
                                           const fs::path& access_path) {
  auto cols = published_columns();
  auto rows = db.fetchall(
      "SELECT " + select_list(cols) +
          " FROM collection_items ci JOIN media m ON m.id = ci.media_id JOIN libraries l ON l.id = "
          "m.library_id WHERE ci.collection_id = ? AND m.deleted_at IS NULL ORDER BY m.taken_at, "
          "m.id",
      {collection.get("id")});
  Stamp when = stamp_now();
  std::string name = collection.get("name").as_text();
  std::string slug = collection.get("slug").as_text();
  std::vector<std::pair<std::string, std::string>> meta = {
      {"format_version", "1"},      {"owner", owner},
      {"library_name", name},       {"library_slug", ""},
      {"collection_name", name},    {"collection_slug", slug},
      {"scope_type", "collection"}, {"cloud_url", ""},
      {"generated_at", when.iso},   {"item_count", std::to_string(rows.size())},
  };
  int64_t n = write_share_db(output_path, cols, rows, meta);
  std::set<std::string> paths, hashes;
  for (const auto& r : rows) {
    auto path = r.get("path").as_text();
    if (!path.empty()) paths.insert(r.get("library_slug").as_text() + "/" + path);
    auto hash = r.get("hash").as_text();
    if (!hash.empty()) hashes.insert(hash);
  }
  ojson access;
  access["collection_slug"] = slug;
  access["generated_at"] = when.iso;
  access["paths"] = std::vector<std::string>(paths.begin(), paths.end());
  access["hashes"] = std::vector<std::string>(hashes.begin(), hashes.end());
  fs::create_directories(access_path.parent_path());
  write_file_atomic(access_path, access.dump());
  return result_for(output_path, n, when.iso);
}

fs::path write_shares_index(const fs::path& folder) {
  return db::write_shares_index(folder);
}

GenerationResult generate_library_share(db::Database& db, int64_t library_id,
                                        const std::optional<std::string>& owner_given) {
  auto library = db.fetchone("SELECT * FROM libraries WHERE id = ?", {library_id});
  if (!library) throw ShareNotFound("Library not found");
  std::string cloud_url = config_or(db, "cloud_url", "");
  std::string owner;
  if (owner_given) {
    owner = *owner_given;
    db::config_set(db, "owner_name", owner);
  } else {
    owner = config_or(db, "owner_name", DEFAULT_OWNER);
  }
  fs::path folder = shares_folder(db);
  std::string slug = library->get("slug").as_text();
  for (const auto& f : files_in(folder))
    if (is_share_of(path_utf8(f.filename()), slug + "_", '-')) {
      if (auto e = platform::remove_file(f, true))
        log(TAG, "could not remove the earlier share file " + f.string() + ": " + e.message());
    }
  auto result = generate_share_sqlite(
      db, *library, cloud_url, owner,
      folder / path_from_utf8(slug + "_" + stamp_now().file_time + SHARE_EXT));
  write_shares_index(folder);
  return result;
}

ojson list_shares(db::Database& db) {
  fs::path folder = shares_folder(db);
  std::vector<fs::path> files;
  for (const auto& f : files_in(folder))
    if (path_utf8(f.filename()).ends_with(SHARE_EXT)) files.push_back(f);
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() > b.filename(); });
  ojson shares = ojson::array();
  for (const auto& f : files) {
    auto meta = read_meta(f).value_or(std::map<std::string, std::string>{});
    auto get = [&](const char* k) {
      auto it = meta.find(k);
      return it == meta.end() ? std::string() : it->second;
    };
    std::string type = meta.count("type")         ? get("type")
                       : meta.count("scope_type") ? get("scope_type")
                                                  : "library";
    ojson e;
    e["filename"] = path_utf8(f.filename());
    e["type"] = type;
    for (const char* k : {"library_name", "library_slug", "collection_name", "collection_slug",
                          "owner", "generated_at"})
      e[k] = get(k);
    int64_t count = 0;
    try {
      if (!get("item_count").empty()) count = std::stoll(get("item_count"));
    } catch (const std::exception&) {
      count = 0;
    }
    e["item_count"] = count;
    std::error_code ec;
    auto size = fs::file_size(f, ec);
    e["size_bytes"] = ec ? 0 : static_cast<int64_t>(size);
    shares.push_back(std::move(e));
  }
  ojson out;
  out["shares"] = std::move(shares);
  return out;
}

fs::path share_file(db::Database& db, const std::string& filename) {
  fs::path folder = fs::canonical(shares_folder(db));
  std::error_code ec;
  if (filename.empty() || filename.find('\0') != std::string::npos)
    throw InvalidShareName("Invalid filename");
  fs::path candidate = fs::weakly_canonical(folder / path_from_utf8(filename), ec);
  if (ec || candidate.parent_path() != folder || candidate.filename().empty())
    throw InvalidShareName("Invalid filename");
  if (!fs::is_regular_file(candidate, ec)) throw ShareNotFound("Share file not found");
  return candidate;
}

void delete_share_file(db::Database& db, const std::string& filename) {
  fs::path f = share_file(db, filename);
  if (auto e = platform::remove_file(f, true))
    throw fs::filesystem_error("cannot delete the share file", f, e);
  write_shares_index(f.parent_path());
}

GenerationResult write_local_collection_share(db::Database& db, const db::Row& collection,
                                              const std::string& owner) {
  fs::path folder = local_shares_folder(db);
  std::string slug = collection.get("slug").as_text();
  std::string prefix = "coll_" + slug + "_";
  for (const auto& f : files_in(folder))
    if (is_share_of(path_utf8(f.filename()), prefix, '_')) {
      if (auto e = platform::remove_file(f, true))
        log(TAG, "could not remove the earlier share file " + f.string() + ": " + e.message());
    }
  auto cols = local_columns();
  auto rows = db.fetchall(
      "SELECT " + select_list(cols) +
          " FROM collection_items ci JOIN media m ON m.id = ci.media_id WHERE ci.collection_id = ? "
          "AND m.deleted_at IS NULL ORDER BY ci.sort_order, m.id",
      {collection.get("id")});
  Stamp when = stamp_now();
  std::string file_time = when.file_time;
  file_time[8] = '_';
  fs::path output = folder / path_from_utf8(prefix + file_time + SHARE_EXT);
  std::vector<std::pair<std::string, std::string>> meta = {
      {"format_version", "1"},    {"type", "collection"},
      {"owner", owner},           {"collection_name", collection.get("name").as_text()},
      {"collection_slug", slug},  {"cloud_url", config_or(db, "cloud_url", "")},
      {"generated_at", when.iso}, {"item_count", std::to_string(rows.size())},
  };
  int64_t n = write_share_db(output, cols, rows, meta);
  write_shares_index(folder);
  return result_for(output, n, when.iso);
}

std::optional<fs::path> newest_local_collection_share(db::Database& db, const std::string& slug) {
  std::string prefix = "coll_" + slug + "_";
  std::optional<fs::path> newest;
  for (const auto& f : files_in(local_shares_folder(db)))
    if (is_share_of(path_utf8(f.filename()), prefix, '_') &&
        (!newest || f.filename() > newest->filename()))
      newest = f;
  return newest;
}

ojson GenerationResult::to_json() const {
  ojson j;
  j["filename"] = filename;
  j["path"] = path_utf8(path);
  j["item_count"] = item_count;
  j["size_bytes"] = size_bytes;
  j["generated_at"] = generated_at;
  return j;
}

}  // namespace orvane::sharing
