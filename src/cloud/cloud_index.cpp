#include "cloud/cloud_index.h"

#include <sqlite3.h>

#include <map>
#include <memory>
#include <set>
#include <system_error>

#include "base/fs.h"
#include "cloud/restore.h"

namespace orvane::cloud {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void not_an_archive() {
  throw CloudCopyUnreadable(NOT_AN_ARCHIVE_MESSAGE);
}

// A URI naming the file, so that it can be opened as immutable: no lock, no journal, no
// side files next to it.
std::string file_uri(const fs::path& p) {
  std::string text = generic(fs::absolute(p));
  std::string out = "file:";
  if (text.size() >= 2 && text[1] == ':') out += '/';  // a drive letter
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == ':';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out + "?immutable=1";
}

struct Closer {
  void operator()(sqlite3* c) const { sqlite3_close_v2(c); }
};
struct Finalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

class Reader {
 public:
  explicit Reader(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) not_an_archive();
    sqlite3* c = nullptr;
    int rc = sqlite3_open_v2(file_uri(file).c_str(), &c, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                             nullptr);
    conn_.reset(c);
    if (rc != SQLITE_OK) not_an_archive();
    // Views and triggers of a downloaded schema must not run functions with side effects.
    sqlite3_exec(c, "PRAGMA trusted_schema=OFF", nullptr, nullptr, nullptr);
    // Any read of a file that is not a database fails here.
    auto tables = strings("SELECT name FROM sqlite_master WHERE type = 'table'");
    tables_ = std::set<std::string>(tables.begin(), tables.end());
    if (!has_table("media") || !has_table("libraries")) not_an_archive();
  }

  bool has_table(const std::string& t) const { return tables_.count(t) > 0; }

  bool has_column(const std::string& table, const std::string& column) {
    auto& cols = columns_[table];
    if (cols.empty() && has_table(table)) {
      // table_xinfo also lists generated columns (the year).
      for (auto& c : strings("SELECT name FROM pragma_table_xinfo('" + table + "')"))
        cols.insert(c);
    }
    return cols.count(column) > 0;
  }

  // Runs `sql`, handing every row's statement to `fn`.
  template <class F>
  void each(const std::string& sql, F&& fn) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(conn_.get(), sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
      not_an_archive();
    std::unique_ptr<sqlite3_stmt, Finalizer> stmt(s);
    while (true) {
      int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) return;
      if (rc != SQLITE_ROW) not_an_archive();
      fn(s);
    }
  }

  std::vector<std::string> strings(const std::string& sql) {
    std::vector<std::string> out;
    each(sql, [&](sqlite3_stmt* s) { out.push_back(text(s, 0).value_or("")); });
    return out;
  }

  static std::optional<std::string> text(sqlite3_stmt* s, int i) {
    if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
    const unsigned char* t = sqlite3_column_text(s, i);
    return std::string(reinterpret_cast<const char*>(t),
                       static_cast<size_t>(sqlite3_column_bytes(s, i)));
  }
  static std::optional<int64_t> integer(sqlite3_stmt* s, int i) {
    if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
    return static_cast<int64_t>(sqlite3_column_int64(s, i));
  }

  // "m.col" when the table has the column, else NULL.
  std::string col(const std::string& alias, const std::string& table, const std::string& column) {
    return has_column(table, column) ? alias + "." + column : std::string("NULL");
  }

  std::string live() { return has_column("media", "deleted_at") ? "m.deleted_at IS NULL" : "1"; }

 private:
  std::unique_ptr<sqlite3, Closer> conn_;
  std::set<std::string> tables_;
  std::map<std::string, std::set<std::string>> columns_;
};

// The folder a library lives in when the index does not name it: the last part of its root
// path, else its slug.
std::optional<std::string> folder_of(const std::optional<std::string>& folder,
                                     const std::optional<std::string>& root_path,
                                     const std::optional<std::string>& slug) {
  if (folder && !folder->empty()) return folder;
  if (root_path && !root_path->empty()) {
    auto name = path_from_utf8(*root_path).lexically_normal();
    if (!name.has_filename() && name.has_parent_path()) name = name.parent_path();
    auto f = path_utf8(name.filename());
    if (!f.empty()) return f;
  }
  if (slug && !slug->empty()) return slug;
  return std::nullopt;
}

CloudRows rows_of(Reader& r) {
  CloudRows out;
  bool libs = r.has_column("media", "library_id");
  out.has_uploads = r.has_table("cloud_uploads") && r.has_column("cloud_uploads", "media_id") &&
                    r.has_column("cloud_uploads", "cloud_key") &&
                    r.has_column("cloud_uploads", "hash");
  bool derived = r.has_table("cloud_derived") && r.has_column("cloud_derived", "cloud_key") &&
                 r.has_column("cloud_derived", "hash") && r.has_column("cloud_derived", "kind");
  bool derived_size = derived && r.has_column("cloud_derived", "size_bytes");
  bool hashes = r.has_column("media", "hash");
  std::string sql =
      "SELECT m.id, " + r.col("m", "media", "hash") + ", " + r.col("m", "media", "rel_path") +
      ", " + r.col("m", "media", "filename") + ", " + r.col("m", "media", "file_size") + ", " +
      (libs ? r.col("l", "libraries", "slug") : "NULL") + ", " +
      (libs ? r.col("l", "libraries", "folder") : "NULL") + ", " +
      (libs ? r.col("l", "libraries", "root_path") : "NULL") + ", " +
      r.col("m", "media", "playable_status") + ", " + r.col("m", "media", "playable_ext") + ", " +
      (out.has_uploads ? "u.cloud_key, u.hash" : "NULL, NULL") + ", ";
  if (derived && hashes) {
    std::string first =
        "FROM cloud_derived d WHERE d.hash = m.hash AND d.kind = 'playable' "
        "ORDER BY d.rowid LIMIT 1";
    sql += "(SELECT d.cloud_key " + first + "), " +
           (derived_size ? "(SELECT d.size_bytes " + first + ")" : std::string("NULL"));
  } else {
    sql += "NULL, NULL";
  }
  sql += " FROM media m";
  if (libs) sql += " LEFT JOIN libraries l ON l.id = m.library_id";
  if (out.has_uploads) sql += " LEFT JOIN cloud_uploads u ON u.media_id = m.id";
  sql += " WHERE " + r.live() + " ORDER BY m.id";
  r.each(sql, [&](sqlite3_stmt* s) {
    CloudRow row;
    row.id = Reader::integer(s, 0).value_or(0);
    row.hash = Reader::text(s, 1);
    row.rel_path = Reader::text(s, 2);
    row.filename = Reader::text(s, 3).value_or("");
    row.file_size = Reader::integer(s, 4);
    row.slug = Reader::text(s, 5);
    if (libs && Reader::text(s, 5))
      row.folder = folder_of(Reader::text(s, 6), Reader::text(s, 7), row.slug);
    row.playable_status = Reader::text(s, 8);
    row.playable_ext = Reader::text(s, 9);
    row.cloud_key = Reader::text(s, 10);
    row.uploaded_hash = Reader::text(s, 11);
    row.copy_key = Reader::text(s, 12);
    row.copy_size = Reader::integer(s, 13);
    out.rows.push_back(std::move(row));
  });
  return out;
}

}  // namespace

CloudRows read_cloud_rows(const fs::path& file) {
  Reader r(file);
  return rows_of(r);
}

ojson read_cloud_preview(const fs::path& file) {
  Reader r(file);
  std::string live = r.live();
  std::string size = r.col("m", "media", "file_size");
  int64_t total = 0, videos = 0, bytes = 0;
  r.each("SELECT COUNT(*), COALESCE(SUM(" + r.col("m", "media", "media_type") +
             " = 'video'), 0), COALESCE(SUM(" + size + "), 0) FROM media m WHERE " + live,
         [&](sqlite3_stmt* s) {
           total = Reader::integer(s, 0).value_or(0);
           videos = Reader::integer(s, 1).value_or(0);
           bytes = Reader::integer(s, 2).value_or(0);
         });
  ojson libraries = ojson::array();
  std::string lib_sql = "SELECT " + r.col("l", "libraries", "name") + ", ";
  if (r.has_column("media", "library_id"))
    lib_sql += "COUNT(m.id), COALESCE(SUM(" + size +
               "), 0) FROM libraries l LEFT JOIN media m ON m.library_id = l.id AND " + live;
  else
    lib_sql += "0, 0 FROM libraries l";
  lib_sql += " GROUP BY l.rowid ORDER BY l.rowid";
  r.each(lib_sql, [&](sqlite3_stmt* s) {
    ojson lib;
    auto name = Reader::text(s, 0);
    lib["name"] = name ? ojson(*name) : ojson(nullptr);
    lib["items"] = Reader::integer(s, 1).value_or(0);
    lib["bytes"] = Reader::integer(s, 2).value_or(0);
    libraries.push_back(std::move(lib));
  });
  std::string year = r.has_column("media", "year")
                         ? std::string("m.year")
                         : "CAST(strftime('%Y', substr(" + r.col("m", "media", "taken_at") +
                               ", 1, 10)) AS INTEGER)";
  std::optional<int64_t> first_year, last_year;
  r.each("SELECT MIN(" + year + "), MAX(" + year + ") FROM media m WHERE " + live,
         [&](sqlite3_stmt* s) {
           first_year = Reader::integer(s, 0);
           last_year = Reader::integer(s, 1);
         });
  int64_t collections = 0;
  if (r.has_table("collections"))
    r.each("SELECT COUNT(*) FROM collections",
           [&](sqlite3_stmt* s) { collections = Reader::integer(s, 0).value_or(0); });

  auto rows = rows_of(r);
  int64_t available_items = 0, available_bytes = 0;
  if (!rows.has_uploads) {
    available_items = total;
    available_bytes = bytes;
  } else {
    for (const auto& row : rows.rows) {
      if (row.cloud_key) {
        ++available_items;
        available_bytes += row.file_size.value_or(0);
      } else if (row.copy_key) {
        ++available_items;
        available_bytes += row.copy_size.value_or(0);
      }
    }
  }

  ojson p;
  p["photos"] = total - videos;
  p["videos"] = videos;
  p["total_bytes"] = bytes;
  p["libraries"] = libraries;
  p["first_year"] = first_year ? ojson(*first_year) : ojson(nullptr);
  p["last_year"] = last_year ? ojson(*last_year) : ojson(nullptr);
  p["collections"] = collections;
  std::error_code ec;
  auto index_bytes = fs::file_size(file, ec);
  p["index_bytes"] = ec ? 0 : static_cast<int64_t>(index_bytes);
  p["available_items"] = available_items;
  p["available_bytes"] = available_bytes;
  return p;
}

}  // namespace orvane::cloud
