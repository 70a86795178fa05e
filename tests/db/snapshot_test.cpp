// The index snapshot: a consistent copy through SQLite's online backup, in rollback-journal mode.
#include "db/snapshot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "base/fs.h"
#include "db/database.h"
#include "support/temp_dir.h"

using namespace orvane;
using orvane::testing::TempDir;
namespace fs = std::filesystem;

namespace {

TEST(Snapshot, CopiesCommittedRowsIntoOneFileWithoutWriteAheadLog) {
  TempDir dir("orvane-snapshot");
  db::Database live(dir / "live.db");
  live.connect();
  live.init_schema();
  {
    db::Transaction tx(live);
    for (int i = 0; i < 200; ++i)
      live.execute("INSERT INTO config (key, value) VALUES (?, 'v')", {"k" + std::to_string(i)});
    tx.commit();
  }
  // Still open when the snapshot is taken: it must not be part of the copy.
  db::Transaction open(live);
  live.execute("INSERT INTO config (key, value) VALUES ('uncommitted', 'v')");

  // The copy runs on a connection of its own while this thread holds the live writer lock.
  std::exception_ptr failure;
  std::thread t([&] {
    try {
      db::snapshot_database(dir / "live.db", dir / "copy.db");
    } catch (...) {
      failure = std::current_exception();
    }
  });
  t.join();
  open.rollback();
  ASSERT_FALSE(failure);

  std::string bytes = read_file(dir / "copy.db");
  ASSERT_GT(bytes.size(), 100u);
  EXPECT_EQ(bytes[18], 1);
  EXPECT_EQ(bytes[19], 1);
  EXPECT_FALSE(fs::exists(dir / "copy.db-wal"));
  EXPECT_FALSE(fs::exists(dir / "copy.db-journal"));

  db::Database copy(dir / "copy.db");
  copy.connect();  // switches to WAL itself; read the rows only
  EXPECT_EQ(
      copy.fetchone("SELECT count(*) FROM config WHERE key LIKE 'k%'")->operator[](0).as_int(),
      200);
  EXPECT_FALSE(copy.fetchone("SELECT 1 FROM config WHERE key = 'uncommitted'").has_value());
  copy.close();
}

TEST(Snapshot, MissingLiveFileFailsAndLeavesNoCopy) {
  TempDir dir("orvane-snapshot");
  EXPECT_THROW(db::snapshot_database(dir / "absent.db", dir / "copy.db"), db::DatabaseError);
  EXPECT_FALSE(fs::exists(dir / "absent.db"));
  EXPECT_FALSE(fs::exists(dir / "copy.db"));
}

}  // namespace
