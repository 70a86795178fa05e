#include "db/snapshot.h"

#include <sqlite3.h>

#include <string>
#include <system_error>

#include "base/fs.h"
#include "db/database.h"

namespace orvane::db {

namespace stdfs = std::filesystem;

namespace {

constexpr int BUSY_TIMEOUT_MS = 5000;

struct Connection {
  sqlite3* c = nullptr;
  ~Connection() {
    if (c) sqlite3_close_v2(c);
  }
  std::string error() const { return c ? sqlite3_errmsg(c) : "out of memory"; }
};

void open(Connection& conn, const stdfs::path& p, int flags, const char* what) {
  int rc = sqlite3_open_v2(path_utf8(p).c_str(), &conn.c, flags, nullptr);
  if (rc != SQLITE_OK)
    throw DatabaseError(std::string("cannot open ") + what + " " + path_utf8(p) + ": " +
                        (conn.c ? conn.error() : sqlite3_errstr(rc)));
  sqlite3_busy_timeout(conn.c, BUSY_TIMEOUT_MS);
}

void copy_into(const stdfs::path& live, const stdfs::path& copy) {
  Connection src, dst;
  // Read-only and never created: a missing live file must fail, not become an empty index.
  open(src, live, SQLITE_OPEN_READONLY, "live database");
  open(dst, copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "snapshot");
  // A passing copy that is read back at once and then deleted: flushing it to the disk would
  // only cost time (most of a large archive's snapshot).
  if (sqlite3_exec(dst.c, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr) != SQLITE_OK)
    throw DatabaseError("cannot set up the snapshot: " + dst.error());
  sqlite3_backup* b = sqlite3_backup_init(dst.c, "main", src.c, "main");
  if (!b) throw DatabaseError("cannot start the snapshot: " + dst.error());
  // All pages in one step: one read transaction, so the copy is of one moment.
  int rc = sqlite3_backup_step(b, -1);
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) throw DatabaseError(std::string("snapshot failed: ") + sqlite3_errstr(rc));
  // The copied header still says write-ahead log; readers of the snapshot cannot replay one.
  char* err = nullptr;
  rc = sqlite3_exec(dst.c, "PRAGMA journal_mode=DELETE", nullptr, nullptr, &err);
  std::string msg = err ? err : "";
  sqlite3_free(err);
  if (rc != SQLITE_OK) throw DatabaseError("snapshot journal mode: " + msg);
  sqlite3_stmt* st = nullptr;
  std::string mode;
  if (sqlite3_prepare_v2(dst.c, "PRAGMA journal_mode", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    mode = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  if (mode != "delete") throw DatabaseError("snapshot stayed in journal mode " + mode);
  if (sqlite3_close(dst.c) != SQLITE_OK)
    throw DatabaseError("cannot close snapshot: " + dst.error());
  dst.c = nullptr;
}

}  // namespace

void snapshot_database(const stdfs::path& live, const stdfs::path& copy) {
  try {
    copy_into(live, copy);
  } catch (...) {
    std::error_code ec;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
      stdfs::remove(stdfs::path(copy.native() + stdfs::path(suffix).native()), ec);
    throw;
  }
}

}  // namespace orvane::db
