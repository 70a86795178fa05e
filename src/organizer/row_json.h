#pragma once
// Rows of a running query written straight into JSON text. Used where an answer can hold many
// thousands of rows: building a JSON tree first would cost several times the query itself.
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::organizer {

// `"name":` for each result column of the statement, ready to be written before its value.
std::vector<std::string> json_keys(sqlite3_stmt* st);
// Text of a column of the current row (empty for NULL).
std::string_view column_text(sqlite3_stmt* st, int i);
inline int64_t column_int(sqlite3_stmt* st, int i) {
  return sqlite3_column_int64(st, i);
}
inline bool column_null(sqlite3_stmt* st, int i) {
  return sqlite3_column_type(st, i) == SQLITE_NULL;
}

// `text` as a JSON string literal; invalid UTF-8 becomes U+FFFD.
void append_json_string(std::string& out, std::string_view text);
void append_json_int(std::string& out, int64_t v);
// One column of the current row as a JSON value (NULL as null, blobs as strings).
void append_json_column(std::string& out, sqlite3_stmt* st, int i);
// Columns [0, count) of the current row as an object, keys from json_keys.
void append_json_row(std::string& out, sqlite3_stmt* st, const std::vector<std::string>& keys,
                     size_t count);

}  // namespace orvane::organizer
