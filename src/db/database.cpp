/*
 * Wraps one SQLite connection in typed values, rows, cached statements and nestable transactions,
 * and brings an archive's schema up to date. Queries and single writes run through for_each, which
 * takes a compiled statement from the cache, binds the parameters, steps it row by row and hands
 * it back. One recursive mutex guards the connection, the cache and the transaction depth, so
 * methods can call one another and a row callback can run further statements on the same thread.
 * connect comes before any statement, and init_schema before code that relies on the migrated
 * tables. Errors from SQLite surface as DatabaseError.
 */
#include "db/database.h"

#include <cmath>
#include <cstring>

#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"

namespace orvane::db {

// ---- Value -------------------------------------------------------------------------------

int64_t Value::as_int(int64_t fallback) const {
  if (auto* i = std::get_if<int64_t>(&v_)) return *i;
  // The cast cuts toward zero: 2.9 gives 2 and -2.9 gives -2.
  if (auto* d = std::get_if<double>(&v_)) return static_cast<int64_t>(*d);
  if (auto* s = std::get_if<std::string>(&v_)) {
    // stoll throws on text that does not start with a number and on values beyond 64 bits; both
    // end at the fallback.
    try {
      size_t used = 0;
      auto t = trim(*s);
      int64_t v = std::stoll(t, &used);
      // The whole trimmed text must be a number. " 42 " is read as 2 of 2 characters and gives 42;
      // "42abc" is read as 2 of 5 and "4.5" as 1 of 3, so both give the fallback.
      if (used == t.size()) return v;
    } catch (...) {
    }
  }
  return fallback;
}

double Value::as_double(double fallback) const {
  if (auto* i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&v_)) return *d;
  if (auto* s = std::get_if<std::string>(&v_)) {
    try {
      // Looser than as_int: trailing text is ignored, so "4.5 km" gives 4.5.
      return std::stod(*s);
    } catch (...) {
    }
  }
  return fallback;
}

std::string Value::as_text() const {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  if (auto* i = std::get_if<int64_t>(&v_)) return std::to_string(*i);
  // The JSON writer formats reals here, so the text matches the number to_json gives for the same
  // finite value.
  if (auto* d = std::get_if<double>(&v_)) return ojson(*d).dump();
  if (auto* b = std::get_if<Blob>(&v_)) return b->bytes;
  return {};
}

// Absent means NULL and nothing else. Text that is not a number still yields a value, the default
// fallback of 0.
std::optional<int64_t> Value::opt_int() const {
  if (is_null()) return std::nullopt;
  return as_int();
}

std::optional<double> Value::opt_double() const {
  if (is_null()) return std::nullopt;
  return as_double();
}

std::optional<std::string> Value::opt_text() const {
  if (is_null()) return std::nullopt;
  return as_text();
}

// The reference points into this Value, so it is good only while the Value lives unchanged. Kinds
// without bytes share one static empty string, which keeps the reference valid after the call.
const std::string& Value::blob() const {
  if (auto* b = std::get_if<Blob>(&v_)) return b->bytes;
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  static const std::string empty;
  return empty;
}

ojson Value::to_json() const {
  if (auto* i = std::get_if<int64_t>(&v_)) return *i;
  // JSON has no NaN or infinity, so those become null.
  if (auto* d = std::get_if<double>(&v_)) return std::isfinite(*d) ? ojson(*d) : ojson(nullptr);
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  if (auto* b = std::get_if<Blob>(&v_)) return b->bytes;
  return nullptr;
}

// Stricter than SQL comparison about kinds: integer 1 differs from real 1.0, and text differs from
// a blob with the same bytes. Looser about NULL, which equals NULL here.
bool Value::operator==(const Value& o) const {
  if (v_.index() != o.v_.index()) return false;
  // Blob defines no equality of its own, so the variant cannot be compared as a whole and each
  // kind is compared by hand.
  if (is_blob()) return blob() == o.blob();
  if (is_null()) return true;
  if (is_int()) return std::get<int64_t>(v_) == std::get<int64_t>(o.v_);
  if (is_real()) return std::get<double>(v_) == std::get<double>(o.v_);
  return std::get<std::string>(v_) == std::get<std::string>(o.v_);
}

// ---- Row ---------------------------------------------------------------------------------

static const Value kNull;

const std::vector<std::string>& Row::columns() const {
  static const std::vector<std::string> none;
  // A default-constructed Row has no column list at all.
  return cols_ ? *cols_ : none;
}

const Value& Row::operator[](std::string_view name) const {
  const auto& cols = columns();
  // Names are matched exactly, case included, and the first match wins when two selected columns
  // share a name.
  for (size_t i = 0; i < cols.size(); ++i)
    if (cols[i] == name) return vals_[i];
  throw std::out_of_range("no column " + std::string(name));
}

const Value& Row::get(std::string_view name) const {
  const auto& cols = columns();
  for (size_t i = 0; i < cols.size(); ++i)
    if (cols[i] == name) return vals_[i];
  // A shared static NULL, so the returned reference does not dangle.
  return kNull;
}

bool Row::has(std::string_view name) const {
  for (const auto& c : columns())
    if (c == name) return true;
  return false;
}

void Row::set(std::string_view name, Value v) {
  const auto& cols = columns();
  for (size_t i = 0; i < cols.size(); ++i)
    if (cols[i] == name) {
      vals_[i] = std::move(v);
      return;
    }
  // The column list is shared by the rows of one statement and is const, so a new name goes into a
  // private copy. Adding a column to one row leaves its siblings as they were, at the cost of
  // copying the list each time.
  auto grown = std::make_shared<std::vector<std::string>>(cols);
  grown->emplace_back(name);
  cols_ = std::move(grown);
  vals_.push_back(std::move(v));
}

ojson Row::to_json() const {
  ojson out = ojson::object();
  const auto& cols = columns();
  // With two columns of the same name the later value overwrites the earlier, whereas lookup by
  // name returns the first.
  for (size_t i = 0; i < cols.size(); ++i) out[cols[i]] = vals_[i].to_json();
  return out;
}

Row Row::from(std::initializer_list<std::pair<std::string, Value>> fields) {
  auto cols = std::make_shared<std::vector<std::string>>();
  std::vector<Value> vals;
  for (const auto& [k, v] : fields) {
    cols->push_back(k);
    vals.push_back(v);
  }
  return Row(std::move(cols), std::move(vals));
}

// ---- Statement handling ------------------------------------------------------------------

struct Database::Prepared {
  sqlite3_stmt* stmt = nullptr;
  // Set from prepare to release. While it is set, another use of the same SQL, such as one from a
  // row callback, gets a statement of its own.
  bool in_use = false;
  // Shared with the rows handed out, so a Row stays usable after the statement is finalized.
  std::shared_ptr<const std::vector<std::string>> cols;
  // The pointer is still null when compilation failed.
  ~Prepared() {
    if (stmt) sqlite3_finalize(stmt);
  }
};

// The bridge between Value and SQLite's bind and column calls; as a friend of Value it reads the
// variant directly.
class Statement {
 public:
  static void bind(sqlite3_stmt* st, const Params& params) {
    // SQLite would treat a missing parameter as NULL without complaint, so a mismatch is refused
    // here. The count is the highest parameter number: a statement using ?1 twice expects one
    // value.
    int expected = sqlite3_bind_parameter_count(st);
    if (static_cast<int>(params.size()) != expected)
      throw DatabaseError("Incorrect number of bindings supplied. The current statement uses " +
                          std::to_string(expected) + ", and there are " +
                          std::to_string(params.size()) + " supplied.");
    for (size_t i = 0; i < params.size(); ++i) {
      // SQLite numbers parameters from 1, the vector from 0.
      int idx = static_cast<int>(i + 1);
      const auto& v = params[i].v_;
      // SQLITE_TRANSIENT makes SQLite copy text and blob bytes, so the parameters need not outlive
      // this call. An empty blob still has a non-null data pointer and is therefore stored as an
      // empty blob, not as NULL.
      int rc;
      if (auto* n = std::get_if<int64_t>(&v))
        rc = sqlite3_bind_int64(st, idx, *n);
      else if (auto* d = std::get_if<double>(&v))
        rc = sqlite3_bind_double(st, idx, *d);
      else if (auto* s = std::get_if<std::string>(&v))
        rc = sqlite3_bind_text(st, idx, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
      else if (auto* b = std::get_if<Value::Blob>(&v))
        rc = sqlite3_bind_blob(st, idx, b->bytes.data(), static_cast<int>(b->bytes.size()),
                               SQLITE_TRANSIENT);
      else
        rc = sqlite3_bind_null(st, idx);
      if (rc != SQLITE_OK) throw DatabaseError(sqlite3_errstr(rc));
    }
  }

  // Copies the column out, because SQLite's pointers are valid only until the next step, reset or
  // conversion of that column.
  static Value column(sqlite3_stmt* st, int i) {
    switch (sqlite3_column_type(st, i)) {
      case SQLITE_INTEGER:
        return Value(static_cast<long long>(sqlite3_column_int64(st, i)));
      case SQLITE_FLOAT:
        return Value(sqlite3_column_double(st, i));
      case SQLITE_TEXT: {
        // The text is fetched before its length, so the byte count belongs to the form just
        // returned. Passing the length keeps any embedded NUL bytes.
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        return Value(std::string(p, sqlite3_column_bytes(st, i)));
      }
      case SQLITE_BLOB: {
        auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
        // SQLite returns a null pointer for a zero-length blob, and std::string must not be built
        // from one.
        return Value(Value::Blob{std::string(p ? p : "", sqlite3_column_bytes(st, i))});
      }
      default:
        return Value();
    }
  }
};

Database::Database(std::filesystem::path db_path) : db_path_(std::move(db_path)) {}

Database::~Database() {
  // An exception leaving a destructor would end the process, so a failed close is logged instead.
  try {
    close();
  } catch (const std::exception& e) {
    log("db", std::string("closing the index failed: ") + e.what());
  }
}

// Callers hold the lock, so the connection cannot be closed between this check and its use.
void Database::require_conn() const {
  if (!conn_) throw DatabaseError("Cannot operate on a closed database.");
}

void Database::connect() {
  std::lock_guard lock(mu_);
  // Reconnecting replaces the old connection. Its cached statements belong to it and must be
  // finalized first.
  if (conn_) {
    finalize_cache();
    sqlite3_close_v2(conn_);
    conn_ = nullptr;
  }
  sqlite3* c = nullptr;
  int rc =
      sqlite3_open_v2(path_utf8(db_path_).c_str(), &c,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle that carries the message and has to be closed;
    // it is null when SQLite could not allocate one.
    std::string msg = c ? sqlite3_errmsg(c) : sqlite3_errstr(rc);
    if (c) sqlite3_close_v2(c);
    throw DatabaseError("unable to open database file " + db_path_.string() + ": " + msg);
  }
  conn_ = c;
  sqlite3_busy_timeout(conn_, 5000);
  sqlite3_extended_result_codes(conn_, 1);
  executescript("PRAGMA journal_mode=WAL");
  // This setting belongs to the connection and is not stored in the file, so each connect repeats
  // it. The ON DELETE clauses in the schema have no effect without it.
  executescript("PRAGMA foreign_keys=ON");
  // Copies the log back once it reaches 100 pages, about 400 KiB with 4 KiB pages.
  executescript("PRAGMA wal_autocheckpoint=100");
  // 64 MiB of page cache keeps the index pages of a large archive in memory, so browsing
  // costs lookups rather than reads.
  executescript("PRAGMA cache_size=-65536");
}

void Database::finalize_cache() {
  // Destroying the entries finalizes their statements. This has to precede closing:
  // sqlite3_close_v2 keeps a connection alive until its last statement is finalized.
  cache_.clear();
}

// Returns a compiled statement marked as in use; the caller must hold the lock and pass it to
// release. Entries sit behind unique_ptr, so the reference stays good when a nested call adds
// another statement for the same SQL.
Database::Prepared& Database::prepare(std::string_view sql) {
  require_conn();
  // The key is the exact SQL text, and entries stay until the cache is finalized. Pass values as
  // parameters: SQL with values written into it would add an entry for each different value.
  auto& slot = cache_[std::string(sql)];
  for (auto& p : slot)
    if (!p->in_use) {
      p->in_use = true;
      return *p;
    }
  auto p = std::make_unique<Prepared>();
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(conn_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &p->stmt, &tail);
  // Thrown before the entry joins the cache, so a statement that failed to compile is not kept.
  if (rc != SQLITE_OK) throw DatabaseError(sqlite3_errmsg(conn_));
  // Blank text or a lone comment compiles without error to no statement.
  if (!p->stmt) throw DatabaseError("empty statement");
  // SQLite compiles just the first statement and points tail at the rest. Spare semicolons pass,
  // as in "SELECT 1; ;", but "SELECT 1; SELECT 2" is refused rather than half run. A comment after
  // the semicolon is refused too.
  if (tail && *tail) {
    std::string rest = trim(tail);
    while (!rest.empty() && rest.front() == ';') rest = trim(rest.substr(1));
    if (!rest.empty()) throw DatabaseError("You can only execute one statement at a time.");
  }
  auto cols = std::make_shared<std::vector<std::string>>();
  int n = sqlite3_column_count(p->stmt);
  for (int i = 0; i < n; ++i) cols->emplace_back(sqlite3_column_name(p->stmt, i));
  p->cols = std::move(cols);
  p->in_use = true;
  slot.push_back(std::move(p));
  return *slot.back();
}

void Database::release(Prepared& p) {
  // A statement left un-reset would keep its read transaction open and hold back checkpoints. The
  // result is ignored because it only repeats the error of the last step, which has already been
  // thrown.
  sqlite3_reset(p.stmt);
  // Reset keeps the bindings, so this frees the copied text and blobs that an idle cached
  // statement would otherwise hold.
  sqlite3_clear_bindings(p.stmt);
  p.in_use = false;
}

void Database::for_each(std::string_view sql, const Params& params,
                        const std::function<bool(const Row&)>& fn) {
  // Held while fn runs, so a slow callback keeps other threads waiting; fn itself may use the
  // database again.
  std::lock_guard lock(mu_);
  auto& p = prepare(sql);
  // Set up before binding, so the statement returns to the cache after a bad parameter, a failed
  // step, an early stop or an exception from fn.
  struct Releaser {
    Database* db;
    Prepared* p;
    ~Releaser() { db->release(*p); }
  } releaser{this, &p};
  Statement::bind(p.stmt, params);
  int n = sqlite3_column_count(p.stmt);
  while (true) {
    int rc = sqlite3_step(p.stmt);
    if (rc == SQLITE_DONE) break;
    // The message is read before the releaser resets the statement, while it still describes this
    // failure.
    if (rc != SQLITE_ROW) throw DatabaseError(sqlite3_errmsg(conn_));
    std::vector<Value> vals;
    vals.reserve(n);
    for (int i = 0; i < n; ++i) vals.push_back(Statement::column(p.stmt, i));
    // A plain INSERT or UPDATE finishes on its first step, so fn is not called for it.
    if (!fn(Row(p.cols, std::move(vals)))) break;
  }
}

void Database::for_each_raw(std::string_view sql, const Params& params,
                            const std::function<bool(sqlite3_stmt*)>& fn) {
  std::lock_guard lock(mu_);
  auto& p = prepare(sql);
  struct Releaser {
    Database* db;
    Prepared* p;
    ~Releaser() { db->release(*p); }
  } releaser{this, &p};
  Statement::bind(p.stmt, params);
  while (true) {
    int rc = sqlite3_step(p.stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) throw DatabaseError(sqlite3_errmsg(conn_));
    // fn may read the current row but must not step, reset, finalize or keep the statement; column
    // pointers go stale at the next step.
    if (!fn(p.stmt)) break;
  }
}

Cursor Database::execute(std::string_view sql, const Params& params) {
  // Taken here as well as in for_each, so no other thread's write can slip in between the
  // statement and the counters read after it.
  std::lock_guard lock(mu_);
  Cursor cur;
  for_each(sql, params, [&](const Row& r) {
    cur.rows.push_back(r);
    return true;
  });
  cur.lastrowid = sqlite3_last_insert_rowid(conn_);
  // SQLite keeps both counters from the last write, so after a SELECT they still describe an
  // earlier statement.
  cur.rowcount = sqlite3_changes64(conn_);
  return cur;
}

Cursor Database::executemany(std::string_view sql, const std::vector<Params>& param_rows) {
  std::lock_guard lock(mu_);
  Cursor cur;
  for (const auto& params : param_rows) {
    for_each(sql, params, [](const Row&) { return true; });
    // Adds up the rows changed: three parameter sets that change 2, 0 and 1 rows give 3. Outside a
    // Transaction each set commits by itself, so a failure midway leaves the earlier sets in
    // place.
    cur.rowcount += sqlite3_changes64(conn_);
  }
  cur.lastrowid = sqlite3_last_insert_rowid(conn_);
  return cur;
}

void Database::executescript(std::string_view sql) {
  std::lock_guard lock(mu_);
  require_conn();
  char* err = nullptr;
  // sqlite3_exec needs a terminated string, which a string_view does not promise.
  std::string text(sql);
  // Result rows are discarded. A failing statement ends the script, and what ran before it stays
  // applied unless a transaction is rolled back.
  if (sqlite3_exec(conn_, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // Copied before sqlite3_free releases the buffer; freeing null does nothing.
    std::string msg = err ? err : sqlite3_errmsg(conn_);
    sqlite3_free(err);
    throw DatabaseError(msg);
  }
}

std::optional<Row> Database::fetchone(std::string_view sql, const Params& params) {
  std::lock_guard lock(mu_);
  std::optional<Row> out;
  for_each(sql, params, [&](const Row& r) {
    out = r;
    // Stops after the first row, so the rest of the result is not computed. No row leaves the
    // optional empty.
    return false;
  });
  return out;
}

std::vector<Row> Database::fetchall(std::string_view sql, const Params& params) {
  // Holds the whole result in memory; for_each suits long listings better.
  return execute(sql, params).rows;
}

void Database::checkpoint() {
  std::lock_guard lock(mu_);
  require_conn();
  // Inside a Transaction the log cannot be copied back yet; its commit comes first.
  if (tx_depth_ > 0) return;
  // PASSIVE copies back what it can without waiting for readers or writers.
  executescript("PRAGMA wal_checkpoint(PASSIVE)");
}

void Database::close() {
  std::lock_guard lock(mu_);
  if (!conn_) return;
  // An unfinished statement would stand in the way of the checkpoint and of the close itself.
  finalize_cache();
  // Nothing is left open to commit: every write is its own transaction or a Transaction's, and
  // an unfinished Transaction's writes must not become durable by the way.
  if (!sqlite3_get_autocommit(conn_)) sqlite3_exec(conn_, "ROLLBACK", nullptr, nullptr, nullptr);
  // Best effort: if it fails, the committed pages remain in the log and SQLite picks them up at
  // the next open.
  sqlite3_exec(conn_, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  sqlite3_close_v2(conn_);
  conn_ = nullptr;
}

// ---- Transaction -------------------------------------------------------------------------

Transaction::Transaction(Database& db) : db_(db), lock_(db.mu_) {
  // The lock was taken in the initializer list, so the connection and depth are read under it. If
  // anything here throws, the lock is released and the depth has not yet changed.
  db_.require_conn();
  // The lock is this thread's, so an open Transaction is this thread's own.
  if (db_.tx_depth_ > 0) {
    // The outermost transaction has depth 1, so the first nested one is orvane_tx_2 and one inside
    // that is orvane_tx_3.
    savepoint_ = "orvane_tx_" + std::to_string(db_.tx_depth_ + 1);
    db_.executescript("SAVEPOINT " + savepoint_);
  } else {
    // IMMEDIATE takes the write lock now, so a writer in another process makes us wait
    // (busy timeout) here rather than fail halfway through.
    db_.executescript("BEGIN IMMEDIATE");
  }
  ++db_.tx_depth_;
  open_ = true;
}

Transaction::~Transaction() {
  if (!open_) return;
  try {
    // The lock is a member and is released after this body, so no other thread gets in before the
    // rollback is done.
    rollback();
  } catch (const std::exception& e) {
    log("db", std::string("rollback of an abandoned transaction failed: ") + e.what());
  }
}

void Transaction::commit() {
  if (!open_) throw DatabaseError("The transaction is no longer open.");
  // RELEASE only merges the writes into the enclosing transaction; they become durable when the
  // outermost one commits, and are lost if it rolls back.
  if (savepoint_.empty())
    db_.executescript("COMMIT");
  else
    db_.executescript("RELEASE " + savepoint_);
  // Reached only on success. If COMMIT throws, the transaction still counts as open and the
  // destructor rolls it back. The lock stays held until the object is destroyed, even after a
  // commit.
  open_ = false;
  --db_.tx_depth_;
}

void Transaction::rollback() {
  if (!open_) return;
  // Recorded before any SQL runs, so a rollback that throws is not tried again by the destructor.
  open_ = false;
  --db_.tx_depth_;
  // A connection closed (or replaced) under it took its writes with it.
  if (!db_.conn_) return;
  if (savepoint_.empty()) {
    // SQLite rolls back by itself after some errors, such as a full disk; a second ROLLBACK would
    // then fail.
    if (!sqlite3_get_autocommit(db_.conn_)) db_.executescript("ROLLBACK");
  } else {
    // ROLLBACK TO undoes the writes but leaves the savepoint on the stack, so RELEASE must follow
    // to remove it.
    db_.executescript("ROLLBACK TO " + savepoint_);
    db_.executescript("RELEASE " + savepoint_);
  }
}

// ---- Schema ------------------------------------------------------------------------------

namespace {
// Run in order at each init_schema, so an entry must be harmless when repeated and come after the
// columns it uses. The update triggers work as a pair: moving a live dated item from library 1 to
// 2 takes one off the first count and adds one to the second, while setting deleted_at only
// subtracts. The closing recount is also a pair: the DELETE empties the table when its sum is off,
// and the INSERT fills it only when empty.
const char* const kMigrations[] = {
    // media gains the review, provenance, trash and library columns
    "ALTER TABLE media ADD COLUMN date_precision TEXT DEFAULT 'day'",
    "ALTER TABLE media ADD COLUMN location TEXT",
    "ALTER TABLE media ADD COLUMN reviewed INTEGER DEFAULT 0",
    "ALTER TABLE media ADD COLUMN date_confidence TEXT DEFAULT 'uncertain'",
    "ALTER TABLE media ADD COLUMN date_reason TEXT",
    "ALTER TABLE media ADD COLUMN date_conflicts TEXT",
    "ALTER TABLE media ADD COLUMN gps_taken_at TEXT",
    "ALTER TABLE media ADD COLUMN file_ctime REAL",
    "ALTER TABLE media ADD COLUMN source_folder TEXT",
    "ALTER TABLE media ADD COLUMN origin_source_id INTEGER",
    "ALTER TABLE media ADD COLUMN origin_path TEXT",
    "ALTER TABLE media ADD COLUMN deleted_at TEXT",
    "ALTER TABLE media ADD COLUMN trashed_path TEXT",
    "ALTER TABLE media ADD COLUMN library_id INTEGER REFERENCES libraries(id)",
    "ALTER TABLE media ADD COLUMN rel_path TEXT",
    "ALTER TABLE libraries ADD COLUMN folder TEXT",
    "ALTER TABLE media ADD COLUMN rotation INTEGER DEFAULT 0",
    "ALTER TABLE sources ADD COLUMN mode TEXT DEFAULT 'one_time'",
    "ALTER TABLE sources ADD COLUMN label TEXT",
    "CREATE TABLE IF NOT EXISTS config (key TEXT PRIMARY KEY, value TEXT NOT NULL, "
    "updated_at TEXT NOT NULL DEFAULT (datetime('now')))",
    "CREATE TABLE IF NOT EXISTS collections (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT "
    "NULL, "
    "slug TEXT NOT NULL UNIQUE, description TEXT, cover_media_id INTEGER REFERENCES media(id) ON "
    "DELETE SET NULL, "
    "is_shared INTEGER DEFAULT 0, created_at TEXT NOT NULL DEFAULT (datetime('now')))",
    "CREATE TABLE IF NOT EXISTS collection_items (collection_id INTEGER NOT NULL REFERENCES "
    "collections(id) "
    "ON DELETE CASCADE, media_id INTEGER NOT NULL REFERENCES media(id) ON DELETE CASCADE, "
    "added_at TEXT NOT NULL DEFAULT (datetime('now')), sort_order INTEGER DEFAULT 0, "
    "PRIMARY KEY (collection_id, media_id))",
    "CREATE INDEX IF NOT EXISTS idx_collection_items_media ON collection_items(media_id)",
    "CREATE TABLE IF NOT EXISTS cloud_uploads (media_id INTEGER PRIMARY KEY, hash TEXT NOT NULL, "
    "cloud_key TEXT NOT NULL, size_bytes INTEGER NOT NULL, uploaded_at TEXT NOT NULL DEFAULT "
    "(datetime('now')))",
    "CREATE INDEX IF NOT EXISTS idx_cloud_uploads_hash ON cloud_uploads(hash)",
    "CREATE INDEX IF NOT EXISTS idx_cloud_uploads_key ON cloud_uploads(cloud_key)",
    "CREATE TABLE IF NOT EXISTS share_audiences (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "subject_type TEXT NOT NULL CHECK (subject_type IN ('library', 'collection')), subject_id "
    "INTEGER NOT NULL, "
    "conversation_id TEXT NOT NULL, conversation_type TEXT, conversation_name TEXT, "
    "added_at TEXT NOT NULL DEFAULT (datetime('now')), UNIQUE (subject_type, subject_id, "
    "conversation_id))",
    "CREATE INDEX IF NOT EXISTS idx_share_audiences_subject ON share_audiences(subject_type, "
    "subject_id)",
    "CREATE INDEX IF NOT EXISTS idx_share_audiences_conversation ON "
    "share_audiences(conversation_id)",
    "CREATE TABLE IF NOT EXISTS pairings (id INTEGER PRIMARY KEY AUTOINCREMENT, token_hash TEXT "
    "NOT NULL UNIQUE, "
    "label TEXT, last_origin TEXT, created_at TEXT NOT NULL DEFAULT (datetime('now')), "
    "last_used_at TEXT, "
    "revoked_at TEXT)",
    "CREATE INDEX IF NOT EXISTS idx_pairings_token_hash ON pairings(token_hash)",
    "ALTER TABLE media ADD COLUMN deleted_reason TEXT",
    "CREATE TABLE IF NOT EXISTS deleted_hashes (hash TEXT PRIMARY KEY, filename TEXT, deleted_at "
    "TEXT)",
    "CREATE TABLE IF NOT EXISTS housekeeping_log (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "at TEXT NOT NULL DEFAULT (datetime('now')), action TEXT NOT NULL, media_id INTEGER, filename "
    "TEXT, "
    "detail TEXT)",
    "ALTER TABLE media ADD COLUMN playable_ext TEXT",
    "ALTER TABLE media ADD COLUMN playable_status TEXT",
    "ALTER TABLE media ADD COLUMN playable_note TEXT",
    "ALTER TABLE media ADD COLUMN original_elsewhere INTEGER DEFAULT 0",
    "CREATE TABLE IF NOT EXISTS cloud_derived (cloud_key TEXT PRIMARY KEY, hash TEXT NOT NULL, "
    "kind TEXT NOT NULL, "
    "size_bytes INTEGER NOT NULL, uploaded_at TEXT NOT NULL DEFAULT (datetime('now')))",
    "CREATE INDEX IF NOT EXISTS idx_cloud_derived_hash ON cloud_derived(hash)",
    // Indexes over migrated columns can only exist once those columns do.
    "CREATE INDEX IF NOT EXISTS idx_media_library_deleted ON media(library_id, deleted_at)",
    "CREATE INDEX IF NOT EXISTS idx_media_live_taken ON media(deleted_at, taken_at)",
    "CREATE INDEX IF NOT EXISTS idx_media_deleted_at ON media(deleted_at)",
    // Browsing: per-library timeline pages, year views and their first/last dates, on-this-day
    // windows, and the viewing-copy lists.
    "CREATE INDEX IF NOT EXISTS idx_media_lib_live_taken ON media(library_id, deleted_at, "
    "taken_at)",
    "CREATE INDEX IF NOT EXISTS idx_media_live_year_taken ON media(deleted_at, year, taken_at)",
    "CREATE INDEX IF NOT EXISTS idx_media_lib_live_year_taken ON media(library_id, deleted_at, "
    "year, taken_at)",
    // On this day: every column of the answer, so its items need no lookup in the table.
    "DROP INDEX IF EXISTS idx_media_live_day",
    "CREATE INDEX IF NOT EXISTS idx_media_on_this_day ON media(deleted_at, day_of_year, year, "
    "taken_at, "
    "id, filename, media_type, event_name, width, height, dominant_color, hash, has_thumb_s, "
    "library_id)",
    "CREATE INDEX IF NOT EXISTS idx_media_playable_status ON media(playable_status)",
    // The archive's totals read from this index alone, not from every row.
    "CREATE INDEX IF NOT EXISTS idx_media_live_totals ON media(deleted_at, library_id, media_type, "
    "file_size)",
    // Live dated items per library, year and type, kept by triggers, so the timeline's totals
    // and the year index cost a few rows instead of a scan of the whole archive. Library 0
    // stands for "no library", year -1 for a capture time whose year cannot be read.
    "CREATE TABLE IF NOT EXISTS media_year_counts (library_id INTEGER NOT NULL, year INTEGER NOT "
    "NULL, "
    "media_type TEXT NOT NULL, n INTEGER NOT NULL, PRIMARY KEY (library_id, year, media_type)) "
    "WITHOUT ROWID",
    "CREATE TRIGGER IF NOT EXISTS media_year_counts_insert AFTER INSERT ON media "
    "WHEN NEW.deleted_at IS NULL AND NEW.taken_at IS NOT NULL BEGIN "
    "INSERT INTO media_year_counts (library_id, year, media_type, n) "
    "VALUES (IFNULL(NEW.library_id, 0), IFNULL(NEW.year, -1), IFNULL(NEW.media_type, ''), 1) "
    "ON CONFLICT (library_id, year, media_type) DO UPDATE SET n = n + 1; END",
    "CREATE TRIGGER IF NOT EXISTS media_year_counts_delete AFTER DELETE ON media "
    "WHEN OLD.deleted_at IS NULL AND OLD.taken_at IS NOT NULL BEGIN "
    "UPDATE media_year_counts SET n = n - 1 WHERE library_id = IFNULL(OLD.library_id, 0) "
    "AND year = IFNULL(OLD.year, -1) AND media_type = IFNULL(OLD.media_type, ''); END",
    "CREATE TRIGGER IF NOT EXISTS media_year_counts_update_old AFTER UPDATE OF deleted_at, "
    "taken_at, library_id, "
    "media_type ON media WHEN OLD.deleted_at IS NULL AND OLD.taken_at IS NOT NULL BEGIN "
    "UPDATE media_year_counts SET n = n - 1 WHERE library_id = IFNULL(OLD.library_id, 0) "
    "AND year = IFNULL(OLD.year, -1) AND media_type = IFNULL(OLD.media_type, ''); END",
    "CREATE TRIGGER IF NOT EXISTS media_year_counts_update_new AFTER UPDATE OF deleted_at, "
    "taken_at, library_id, "
    "media_type ON media WHEN NEW.deleted_at IS NULL AND NEW.taken_at IS NOT NULL BEGIN "
    "INSERT INTO media_year_counts (library_id, year, media_type, n) "
    "VALUES (IFNULL(NEW.library_id, 0), IFNULL(NEW.year, -1), IFNULL(NEW.media_type, ''), 1) "
    "ON CONFLICT (library_id, year, media_type) DO UPDATE SET n = n + 1; END",
    // Recount when the totals disagree with the rows (a new table, an index written by an older
    // version, a REPLACE that removed a row without its trigger): one index count per start.
    "DELETE FROM media_year_counts WHERE (SELECT IFNULL(SUM(n), 0) FROM media_year_counts) <> "
    "(SELECT COUNT(*) FROM media WHERE deleted_at IS NULL AND taken_at IS NOT NULL)",
    "INSERT INTO media_year_counts (library_id, year, media_type, n) "
    "SELECT IFNULL(library_id, 0), IFNULL(year, -1), IFNULL(media_type, ''), COUNT(*) FROM media "
    "WHERE deleted_at IS NULL AND taken_at IS NOT NULL AND NOT EXISTS (SELECT 1 FROM "
    "media_year_counts) "
    "GROUP BY 1, 2, 3",
};

// Has no reference to media, so an upload's record outlives its media row. The columns must match
// those of cloud_uploads above.
const char* const kCloudUploadsDefinition =
    "CREATE TABLE cloud_uploads_new (media_id INTEGER PRIMARY KEY, hash TEXT NOT NULL, cloud_key "
    "TEXT NOT NULL, "
    "size_bytes INTEGER NOT NULL, uploaded_at TEXT NOT NULL DEFAULT (datetime('now')))";
}  // namespace

void Database::init_schema() {
  std::lock_guard lock(mu_);
  require_conn();
  executescript(schema_sql());
  for (const char* stmt : kMigrations) {
    try {
      executescript(stmt);
    } catch (const DatabaseError& e) {
      // ADD COLUMN has no IF NOT EXISTS form, so this error means the column is already there. Any
      // other error stops the upgrade; the entries already applied stay and are repeated
      // harmlessly next time.
      if (!contains_icase(e.what(), "duplicate column name")) throw;
    }
  }

  // Older archives declared cloud_uploads.media_id as a cascading reference, which erased the
  // record of an upload with its media row and orphaned the cloud object.
  auto def = fetchone("SELECT sql FROM sqlite_master WHERE type='table' AND name='cloud_uploads'");
  // sqlite_master keeps the text of the CREATE statement, which reveals the old form. The rebuilt
  // table lacks the phrase, so this happens once per archive.
  if (def && contains_icase(def->get("sql").as_text(), "ON DELETE CASCADE")) {
    // One transaction, so an interruption leaves the old table whole. SQLite refuses BEGIN inside
    // an open transaction, so this step cannot run within a Transaction.
    executescript(
        std::string("BEGIN; ") + kCloudUploadsDefinition +
        "; INSERT INTO cloud_uploads_new (media_id, hash, cloud_key, size_bytes, uploaded_at) "
        "SELECT media_id, hash, cloud_key, size_bytes, uploaded_at FROM cloud_uploads; "
        "DROP TABLE cloud_uploads; ALTER TABLE cloud_uploads_new RENAME TO cloud_uploads; "
        "CREATE INDEX IF NOT EXISTS idx_cloud_uploads_hash ON cloud_uploads(hash); COMMIT;");
  }

  auto libs = fetchall("SELECT id, slug, folder, root_path FROM libraries");
  if (!libs.empty()) {
    Transaction tx(*this);
    for (const auto& lib : libs) {
      // A folder already recorded is kept.
      if (!lib.get("folder").as_text().empty()) continue;
      std::string folder;
      auto root = lib.get("root_path").as_text();
      if (!root.empty()) {
        auto name = std::filesystem::path(root).lexically_normal();
        // A trailing separator leaves the filename empty: "/a/Family/" becomes "/a/Family" and
        // yields "Family". A bare "/" still yields nothing and falls through to the slug.
        if (!name.has_filename() && name.has_parent_path()) name = name.parent_path();
        folder = path_utf8(name.filename());
      }
      if (folder.empty()) folder = lib.get("slug").as_text();
      execute("UPDATE libraries SET folder = ? WHERE id = ?", {folder, lib.get("id")});
    }
    tx.commit();
    // An archive that already has libraries is not seeded.
    return;
  }
  auto master = config_get(*this, "master_path");
  if (!master || master->empty()) master = config_get(*this, "orvane_path");
  // Without a configured path nothing is seeded, and a later init_schema tries again.
  if (!master || master->empty()) return;
  struct Seed {
    const char* name;
    const char* slug;
    int is_default;
  };
  const Seed seeds[] = {{"Personal", "personal", 1}, {"Family", "family", 0}};
  // The folders first: no file work while the index is locked.
  for (const Seed& s : seeds) {
    auto base = std::filesystem::path(*master) / s.name;
    // Existing folders are no error, so a run that failed after this point can be repeated. A
    // failure here throws before any library row is written.
    std::filesystem::create_directories(base / "Photos");
    std::filesystem::create_directories(base / "Videos");
  }
  Transaction tx(*this);
  for (const Seed& s : seeds) {
    execute(
        "INSERT INTO libraries (name, slug, folder, is_default, created_at) VALUES (?, ?, ?, ?, "
        "datetime('now'))",
        {s.name, s.slug, s.name, s.is_default});
  }
  // Items without a library join the one seeded above, found by its slug, so the two spellings
  // must agree. The update fires the count triggers, which move live dated items from library 0 to
  // the new id.
  execute(
      "UPDATE media SET library_id = (SELECT id FROM libraries WHERE slug = 'personal') WHERE "
      "library_id IS NULL");
  tx.commit();
}

std::optional<std::string> config_get(Database& db, std::string_view key) {
  auto row = db.fetchone("SELECT value FROM config WHERE key = ?", {std::string(key)});
  // An unknown key is absent, while a stored empty string comes back as "". init_schema treats
  // both as not set.
  if (!row) return std::nullopt;
  return row->get("value").as_text();
}

void config_set(Database& db, std::string_view key, std::string_view value) {
  // One statement, so durable on return.
  db.execute(
      "INSERT INTO config (key, value, updated_at) VALUES (?, ?, datetime('now')) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = datetime('now')",
      {std::string(key), std::string(value)});
}

}  // namespace orvane::db
