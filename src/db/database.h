#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/errors.h"
#include "base/json.h"

namespace orvane::db {

ORVANE_ERROR_KIND(DatabaseError, OrvaneError);

// One SQL value: NULL, integer, real, text or blob.
class Value {
 public:
  struct Blob {
    std::string bytes;
  };
  Value() = default;
  Value(std::nullptr_t) {}
  Value(int v) : v_(static_cast<int64_t>(v)) {}
  Value(long v) : v_(static_cast<int64_t>(v)) {}
  Value(long long v) : v_(static_cast<int64_t>(v)) {}
  Value(unsigned v) : v_(static_cast<int64_t>(v)) {}
  Value(unsigned long v) : v_(static_cast<int64_t>(v)) {}
  Value(bool v) : v_(static_cast<int64_t>(v ? 1 : 0)) {}
  Value(double v) : v_(v) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(Blob b) : v_(std::move(b)) {}
  template <typename T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  bool is_int() const { return std::holds_alternative<int64_t>(v_); }
  bool is_real() const { return std::holds_alternative<double>(v_); }
  bool is_text() const { return std::holds_alternative<std::string>(v_); }
  bool is_blob() const { return std::holds_alternative<Blob>(v_); }

  // Conversions follow SQLite's loose typing: numbers read from text, text from numbers.
  int64_t as_int(int64_t fallback = 0) const;
  double as_double(double fallback = 0) const;
  std::string as_text() const;  // empty for NULL
  std::optional<int64_t> opt_int() const;
  std::optional<double> opt_double() const;
  std::optional<std::string> opt_text() const;  // absent for NULL
  const std::string& blob() const;
  ojson to_json() const;

  bool operator==(const Value& o) const;

 private:
  friend class Statement;
  std::variant<std::monostate, int64_t, double, std::string, Blob> v_;
};

using Params = std::vector<Value>;

// A result row, addressable by column name and by position, in selected-column order.
class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const std::vector<std::string>> cols, std::vector<Value> vals)
      : cols_(std::move(cols)), vals_(std::move(vals)) {}

  size_t size() const { return vals_.size(); }
  const Value& operator[](size_t i) const { return vals_.at(i); }
  // Throws std::out_of_range for a column that was not selected.
  const Value& operator[](std::string_view name) const;
  // NULL for a column that was not selected, so callers may pass partial rows.
  const Value& get(std::string_view name) const;
  bool has(std::string_view name) const;
  const std::vector<std::string>& columns() const;
  const std::vector<Value>& values() const { return vals_; }
  void set(std::string_view name, Value v);
  ojson to_json() const;

  // A row built by hand (tests, callers that pass mappings).
  static Row from(std::initializer_list<std::pair<std::string, Value>> fields);

 private:
  std::shared_ptr<const std::vector<std::string>> cols_;
  std::vector<Value> vals_;
};

// What a statement left behind: its rows (for queries) and the write counters.
struct Cursor {
  std::vector<Row> rows;
  int64_t lastrowid = 0;
  int64_t rowcount = 0;
  std::optional<Row> fetchone() const {
    if (rows.empty()) return std::nullopt;
    return rows.front();
  }
};

// The one open connection to an archive index, shared by every thread. Each call holds the
// re-entrant lock for its own duration. A statement outside a Transaction is its own transaction
// and is durable when it returns; writes that belong together go in one Transaction, which is
// also what makes a batch of writes cost one flush.
class Database {
 public:
  explicit Database(std::filesystem::path db_path = "orvane.db");
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::filesystem::path& db_path() const { return db_path_; }

  void connect();
  void init_schema();
  Cursor execute(std::string_view sql, const Params& params = {});
  Cursor executemany(std::string_view sql, const std::vector<Params>& param_rows);
  // Runs several statements as one script (no parameters, no implicit transaction).
  void executescript(std::string_view sql);
  // A passive checkpoint of the write-ahead log, so the main file keeps up after a large batch.
  void checkpoint();
  std::optional<Row> fetchone(std::string_view sql, const Params& params = {});
  std::vector<Row> fetchall(std::string_view sql, const Params& params = {});
  // Streams rows to `fn` without collecting them; `fn` returns false to stop early.
  void for_each(std::string_view sql, const Params& params,
                const std::function<bool(const Row&)>& fn);
  // The same with the statement itself handed over at each row, for readers that convert the
  // columns themselves (long listings written straight to JSON).
  void for_each_raw(std::string_view sql, const Params& params,
                    const std::function<bool(sqlite3_stmt*)>& fn);
  void close();
  bool connected() const { return conn_ != nullptr; }

  // For the few callers that must hold the lock across calls (restore's file swap).
  std::recursive_mutex& mutex() { return mu_; }
  // Open Transactions (the outermost and its savepoints) of the thread holding the lock.
  int transaction_depth() const { return tx_depth_; }
  sqlite3* raw() { return conn_; }

 private:
  struct Prepared;
  Prepared& prepare(std::string_view sql);
  void release(Prepared& p);
  void finalize_cache();
  void require_conn() const;

  std::filesystem::path db_path_;
  sqlite3* conn_ = nullptr;
  std::recursive_mutex mu_;
  std::unordered_map<std::string, std::vector<std::unique_ptr<Prepared>>> cache_;
  int tx_depth_ = 0;
  friend class Transaction;
};

// A write transaction owned by the code that began it. It holds the connection's lock from
// BEGIN to COMMIT or ROLLBACK, so no other thread's statements can join it, commit it or roll
// it back; keep it short (no file copies inside). Begun inside another Transaction of the same
// thread it becomes a savepoint of that one. Dropped without commit() it rolls back.
class Transaction {
 public:
  explicit Transaction(Database& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();
  void rollback();
  bool open() const { return open_; }

 private:
  Database& db_;
  std::unique_lock<std::recursive_mutex> lock_;
  std::string savepoint_;  // empty for the outermost transaction
  bool open_ = false;
};

// Scoped use: connects and brings the schema up to date on entry, closes on exit.
class ScopedDatabase {
 public:
  explicit ScopedDatabase(const std::filesystem::path& p) : db_(p) {
    db_.connect();
    db_.init_schema();
  }
  ~ScopedDatabase() { db_.close(); }
  Database& operator*() { return db_; }
  Database* operator->() { return &db_; }

 private:
  Database db_;
};

std::optional<std::string> config_get(Database& db, std::string_view key);
void config_set(Database& db, std::string_view key, std::string_view value);

// The embedded base schema script.
std::string_view schema_sql();

}  // namespace orvane::db
