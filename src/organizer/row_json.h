#pragma once
// Rows of a running query written straight into JSON text, and the lock-holding statement that
// yields them. Used where an answer can hold many thousands of rows: building a JSON tree first
// would cost several times the query itself and hold the answer twice.
#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"

namespace orvane::organizer {

// One statement on the shared connection, holding the database's lock for its lifetime.
class LockedQuery {
 public:
  LockedQuery(db::Database& db, std::string_view sql, const db::Params& params = {});
  ~LockedQuery();
  LockedQuery(const LockedQuery&) = delete;
  LockedQuery& operator=(const LockedQuery&) = delete;

  // Starts the statement again with new parameters.
  void rebind(const db::Params& params);
  // True while there is a row; throws DatabaseError on failure.
  bool step();
  sqlite3_stmt* stmt() const { return st_; }
  int64_t column_int(int i) const { return sqlite3_column_int64(st_, i); }
  bool column_null(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }
  std::string_view column_text(int i) const;
  // `"name":` for each result column, ready to be written before its value.
  std::vector<std::string> json_keys() const;

 private:
  std::unique_lock<std::recursive_mutex> lock_;
  sqlite3* conn_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

// `text` as a JSON string literal; invalid UTF-8 becomes U+FFFD.
void append_json_string(std::string& out, std::string_view text);
void append_json_int(std::string& out, int64_t v);
// One column of the current row as a JSON value (NULL as null, blobs as strings).
void append_json_column(std::string& out, sqlite3_stmt* st, int i);
// Columns [0, count) of the current row as an object, keys from LockedQuery::json_keys.
void append_json_row(std::string& out, sqlite3_stmt* st, const std::vector<std::string>& keys,
                     size_t count);

}  // namespace orvane::organizer
