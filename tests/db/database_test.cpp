/*
 * Runs the SQLite layer against real files in temporary directories, covering the schema, the
 * repairs and seeding done on opening, the config store, and transactions across threads. Opening
 * through ScopedDatabase brings the schema up to date, so tests of repairs and seeding prepare a
 * file, close it and open it again. Durability is judged through a second Database on the same
 * path, because a connection also sees its own uncommitted writes. Transactions roll back unless
 * committed, and nest.
 */
#include "db/database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "db/paths.h"
#include "support/temp_dir.h"

using namespace orvane;
using namespace orvane::db;
using orvane::testing::TempDir;

namespace {

// Uses table_xinfo because table_info leaves out generated columns. The table name is pasted into
// the SQL text, so it must be a plain name without quotes.
std::vector<std::string> columns_of(Database& db, const std::string& table) {
  std::vector<std::string> out;
  for (const auto& r : db.fetchall("SELECT name FROM pragma_table_xinfo('" + table + "')"))
    out.push_back(r[0].as_text());
  return out;
}

// Matches on the name alone; the indexed table and columns are not compared.
bool has_index(Database& db, const std::string& name) {
  return db.fetchone("SELECT 1 FROM sqlite_master WHERE type='index' AND name=?", {name})
      .has_value();
}

}  // namespace

TEST(Database, FreshSchemaHasEveryTableColumnAndIndex) {
  TempDir dir;
  ScopedDatabase db(dir / "orvane.db");
  auto media = columns_of(*db, "media");
  for (const char* col :
       {"id", "hash", "rel_path", "library_id", "year", "day_of_year", "deleted_reason",
        "playable_status", "original_elsewhere", "rotation", "date_conflicts"})
    EXPECT_NE(std::find(media.begin(), media.end(), col), media.end()) << col;
  for (const char* t :
       {"config", "collections", "collection_items", "cloud_uploads", "share_audiences", "pairings",
        "deleted_hashes", "housekeeping_log", "cloud_derived"})
    EXPECT_TRUE(db->fetchone("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", {t}))
        << t;
  for (const char* idx : {"idx_collection_items_media", "idx_cloud_uploads_hash",
                          "idx_pairings_token_hash", "idx_cloud_derived_hash", "idx_media_year",
                          "idx_media_day_of_year", "idx_media_library_deleted"})
    EXPECT_TRUE(has_index(*db, idx)) << idx;
  // WAL mode is stored in the database file, whereas foreign_keys belongs to the connection and
  // has to be switched on at each opening.
  EXPECT_EQ(db->fetchone("PRAGMA journal_mode")->get("journal_mode").as_text(), "wal");
  EXPECT_EQ(db->fetchone("PRAGMA foreign_keys")->values()[0].as_int(), 1);
  // With no master folder configured nothing is seeded.
  EXPECT_EQ(db->fetchone("SELECT COUNT(*) FROM libraries")->values()[0].as_int(), 0);
}

TEST(Database, YearAndDayFollowEveryChangeOfTakenAt) {
  TempDir dir;
  ScopedDatabase db(dir / "orvane.db");
  db->execute("INSERT INTO media (hash, taken_at) VALUES ('h1', '2020-03-01T10:00:00')");
  auto r = db->fetchone("SELECT year, day_of_year FROM media WHERE hash='h1'");
  EXPECT_EQ(r->get("year").as_int(), 2020);
  // 31 days of January, 29 of February and the 1st of March make 61; a common year would give 60.
  EXPECT_EQ(r->get("day_of_year").as_int(), 61);  // leap year
  db->execute("UPDATE media SET taken_at = '2019-12-31T23:59:59' WHERE hash='h1'");
  r = db->fetchone("SELECT year, day_of_year FROM media WHERE hash='h1'");
  EXPECT_EQ(r->get("year").as_int(), 2019);
  // One second before midnight on the last day: any shift forward by a time zone would turn this
  // into day 1 of 2020.
  EXPECT_EQ(r->get("day_of_year").as_int(), 365);
  // Clearing the date must clear both derived values too, or the row would keep the year and day
  // of a date it no longer has.
  db->execute("UPDATE media SET taken_at = NULL WHERE hash='h1'");
  r = db->fetchone("SELECT year, day_of_year FROM media WHERE hash='h1'");
  EXPECT_TRUE(r->get("year").is_null());
  EXPECT_TRUE(r->get("day_of_year").is_null());
}

TEST(Database, OldArchiveWithMigratedColumnAndCascadingUploadsIsRepairedOnce) {
  TempDir dir;
  auto path = dir / "orvane.db";
  {
    // connect() alone creates no tables, otherwise the plain CREATE TABLE media below would fail.
    // That makes it the way to lay down an old archive before ScopedDatabase sees it.
    Database raw(path);
    raw.connect();
    // An older archive: media already carries one migrated column, uploads cascade with media.
    raw.executescript(
        "CREATE TABLE media (id INTEGER PRIMARY KEY, hash TEXT UNIQUE, path TEXT, filename TEXT, "
        "source_type TEXT,"
        " retrieval_link TEXT, media_type TEXT, mime_type TEXT, format TEXT, file_size INTEGER, "
        "width INTEGER,"
        " height INTEGER, orientation INTEGER, duration_ms INTEGER, dominant_color TEXT, taken_at "
        "TEXT,"
        " date_source TEXT, camera_make TEXT, camera_model TEXT, focal_length REAL, aperture REAL, "
        "iso INTEGER,"
        " shutter_speed TEXT, latitude REAL, longitude REAL, altitude REAL, event_name TEXT, "
        "has_thumb_s INTEGER,"
        " has_thumb_m INTEGER, file_mtime REAL, year INTEGER, day_of_year INTEGER, "
        "duplicate_group_id INTEGER,"
        " updated_at TEXT, location TEXT);"
        "CREATE TABLE cloud_uploads (media_id INTEGER PRIMARY KEY REFERENCES media(id) ON DELETE "
        "CASCADE,"
        " hash TEXT NOT NULL, cloud_key TEXT NOT NULL, size_bytes INTEGER NOT NULL,"
        " uploaded_at TEXT NOT NULL DEFAULT (datetime('now')));"
        "INSERT INTO media (id, hash) VALUES (1, 'aa');"
        "INSERT INTO cloud_uploads (media_id, hash, cloud_key, size_bytes) VALUES (1, 'aa', "
        "'personal/x.jpg', 10);");
    // Closed before the file is opened again, so the repair does not compete with this connection.
    raw.close();
  }
  {
    ScopedDatabase db(path);
    // sqlite_master keeps the text of the CREATE statement. SQLite cannot alter a foreign key
    // clause in place, so the missing CASCADE means the table definition was replaced.
    auto def = db->fetchone("SELECT sql FROM sqlite_master WHERE name='cloud_uploads'")
                   ->get("sql")
                   .as_text();
    EXPECT_EQ(def.find("CASCADE"), std::string::npos);
    EXPECT_TRUE(has_index(*db, "idx_cloud_uploads_hash"));
    // Replacing the table must carry its rows over: this one was written under the old definition.
    auto row = db->fetchone("SELECT * FROM cloud_uploads");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->get("cloud_key").as_text(), "personal/x.jpg");
    // The bookkeeping now outlives a hard delete of the media row.
    db->execute("DELETE FROM media WHERE id = 1");
    // With foreign keys enforced, the old CASCADE would have removed this row along with its media
    // row.
    EXPECT_TRUE(db->fetchone("SELECT 1 FROM cloud_uploads WHERE media_id = 1"));
  }
  ScopedDatabase again(path);  // second start leaves it alone
  // The upload now names a media row that is gone. A start that repeated the repair, or tidied up
  // such rows, could lose it.
  EXPECT_TRUE(again->fetchone("SELECT 1 FROM cloud_uploads WHERE media_id = 1"));
}

TEST(Database, SeedsDefaultLibrariesUnderConfiguredMasterFolder) {
  // Either key names the master folder, and each gets a fresh directory so that the first pass
  // cannot seed for the second.
  for (const char* key : {"master_path", "orvane_path"}) {
    TempDir dir;
    auto master = dir.path() / "M";
    {
      // No master folder is known during this opening, so nothing is seeded and the media row is
      // stored without a library. The key takes effect at the next opening.
      ScopedDatabase db(dir / "orvane.db");
      db->execute("INSERT INTO media (hash) VALUES ('x')");
      config_set(*db, key, master.string());
    }
    ScopedDatabase db(dir / "orvane.db");
    auto libs = db->fetchall("SELECT name, slug, folder, is_default FROM libraries ORDER BY id");
    // Fatal on a wrong count, since the checks below index both rows.
    ASSERT_EQ(libs.size(), 2u) << key;
    EXPECT_EQ(libs[0].get("slug").as_text(), "personal");
    EXPECT_EQ(libs[0].get("is_default").as_int(), 1);
    EXPECT_EQ(libs[1].get("folder").as_text(), "Family");
    // The test never creates the master folder, so these directories come from the code under
    // test.
    EXPECT_TRUE(std::filesystem::is_directory(master / "Personal" / "Photos"));
    EXPECT_TRUE(std::filesystem::is_directory(master / "Family" / "Videos"));
    // The inner join returns a row only if library_id was filled in: media that was there before
    // the libraries must be taken into the default one.
    auto lib = db->fetchone(
        "SELECT l.slug FROM media m JOIN libraries l ON l.id = m.library_id WHERE m.hash='x'");
    ASSERT_TRUE(lib);
    EXPECT_EQ(lib->values()[0].as_text(), "personal");
  }
}

// Both rows are inserted without a folder during the first opening; the second opening fills it
// in.
TEST(Database, BackfillsLibraryFolderFromRootPathOrSlug) {
  TempDir dir;
  {
    ScopedDatabase db(dir / "orvane.db");
    db->execute(
        "INSERT INTO libraries (name, slug, root_path) VALUES ('A', 'a', '/data/Archive/Holiday "
        "Pics/')");
    db->execute("INSERT INTO libraries (name, slug, root_path) VALUES ('B', 'b-lib', NULL)");
  }
  ScopedDatabase db(dir / "orvane.db");
  // The last named part of the root path is used: "/data/Archive/Holiday Pics/" gives "Holiday
  // Pics", so the trailing slash must not produce an empty name.
  EXPECT_EQ(db->fetchone("SELECT folder FROM libraries WHERE slug='a'")->values()[0].as_text(),
            "Holiday Pics");
  // Without a root path the slug is taken, not the display name, which is "B" here.
  EXPECT_EQ(db->fetchone("SELECT folder FROM libraries WHERE slug='b-lib'")->values()[0].as_text(),
            "b-lib");
}

TEST(Database, ConfigStoreUpsertsOneRow) {
  TempDir dir;
  ScopedDatabase db(dir / "orvane.db");
  EXPECT_FALSE(config_get(*db, "never_written"));
  config_set(*db, "k", "one");
  // Timestamps of this form count whole seconds, so two writes in quick succession could look the
  // same. Setting the old one far back makes a refresh visible.
  db->execute("UPDATE config SET updated_at = '2000-01-01 00:00:00' WHERE key = 'k'");
  config_set(*db, "k", "two");
  auto rows = db->fetchall("SELECT value, updated_at FROM config WHERE key = 'k'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get("value").as_text(), "two");
  EXPECT_NE(rows[0].get("updated_at").as_text(), "2000-01-01 00:00:00");
}

TEST(Database, LibraryWithTrashedItemsCannotBeDeleted) {
  TempDir dir;
  // Sets up a master folder with its database under .orvane, and the libraries are already seeded
  // when it is opened below.
  auto master = db::init_orvane(dir.path() / "M");
  ScopedDatabase db(master / ".orvane" / "orvane.db");
  auto lib = db->fetchone("SELECT id FROM libraries WHERE slug='family'")->get("id").as_int();
  // Trashed means that deleted_at is set while the row remains, so it still refers to its library
  // and must block the delete.
  db->execute("INSERT INTO media (hash, library_id, deleted_at) VALUES ('t', ?, datetime('now'))",
              {lib});
  EXPECT_THROW(db->execute("DELETE FROM libraries WHERE id = ?", {lib}), DatabaseError);
}

TEST(Database, StatementsAreDurableAtOnceAndTransactionsOnlyAtCommit) {
  TempDir dir;
  auto path = dir / "orvane.db";
  ScopedDatabase db(path);
  Database other(path);
  other.connect();
  // Counts through the second connection, so it reports committed rows only.
  auto seen = [&] { return other.fetchone("SELECT COUNT(*) FROM media")->values()[0].as_int(); };
  // A statement of its own is its own transaction: another connection sees it on return.
  db->execute("INSERT INTO media (hash, filename, file_size) VALUES (?, ?, ?)", {"h", "a.jpg", 12});
  EXPECT_EQ(seen(), 1);
  {
    Transaction tx(*db);
    db->execute("INSERT INTO media (hash) VALUES ('t')");
    EXPECT_EQ(seen(), 1);  // not before its commit
    tx.commit();
  }
  EXPECT_EQ(seen(), 2);
  auto row = db->fetchone("SELECT filename, file_size, hash FROM media WHERE hash = 'h'");
  // The keys follow the order of the SELECT list; sorted keys would put file_size before filename.
  EXPECT_EQ(row->to_json().dump(), R"({"filename":"a.jpg","file_size":12,"hash":"h"})");
  EXPECT_EQ((*row)[1].as_int(), 12);
  EXPECT_EQ((*row)["hash"].as_text(), "h");
  EXPECT_THROW(db->execute("SELECT nope FROM media"), DatabaseError);
  // SQLite itself treats an unbound placeholder as NULL, so the wrapper has to compare the number
  // of parameters to turn this into an error.
  EXPECT_THROW(db->execute("SELECT ?", {}), DatabaseError);
}

// One thread's rollback never takes another thread's writes with it, and one thread's commit
// never makes another's unfinished writes durable.
TEST(Database, ThreadsCommittingAndRollingBackKeepToTheirOwnRows) {
  TempDir dir;
  auto path = dir / "orvane.db";
  ScopedDatabase db(path);
  Database other(path);
  other.connect();
  auto durable = [&](const std::string& key) {
    return other.fetchone("SELECT 1 FROM config WHERE key = ?", {key}).has_value();
  };
  // Repeated because the interleaving differs from run to run. The round number goes into each
  // key, as in "dropped0" and "single0", so rounds do not collide.
  for (int round = 0; round < 20; ++round) {
    std::string r = std::to_string(round);
    std::atomic<bool> begun{false};
    // Declared outside the block so that it is joined after the transaction has ended. The writer
    // may be waiting for that transaction, and a join inside the block could then never return.
    std::thread writer;
    {
      Transaction mine(*db);
      db->execute("INSERT INTO config (key, value) VALUES (?, '1')", {"dropped" + r});
      // The other thread writes while this transaction is open: a single statement and a
      // transaction of its own that commits.
      writer = std::thread([&] {
        begun = true;
        db->execute("INSERT INTO config (key, value) VALUES (?, '1')", {"single" + r});
        Transaction theirs(*db);
        db->execute("INSERT INTO config (key, value) VALUES (?, '1')", {"theirs" + r});
        theirs.commit();
      });
      while (!begun) std::this_thread::yield();
      // begun is set just before the writer's first statement, so this short pause makes it likely
      // that the statement is attempted while the transaction is still open. The expected result
      // does not depend on it.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Must drop only this thread's row, even though the writer uses the same Database object.
      mine.rollback();
    }
    writer.join();
    EXPECT_FALSE(durable("dropped" + r));
    EXPECT_TRUE(durable("single" + r));
    EXPECT_TRUE(durable("theirs" + r));
  }
  // And the other way round: a thread whose transaction is dropped leaves this thread's
  // statements in place, durable.
  std::thread dropper([&] {
    // Never committed, so leaving the lambda rolls it back.
    Transaction tx(*db);
    db->execute("INSERT INTO config (key, value) VALUES ('gone', '1')");
  });
  // Runs alongside the dropper without any ordering between them: whichever goes first, this row
  // must stay.
  db->execute("INSERT INTO config (key, value) VALUES ('kept', '1')");
  dropper.join();
  EXPECT_TRUE(durable("kept"));
  EXPECT_FALSE(durable("gone"));
  // Every transaction, committed or dropped, must have given its level back.
  EXPECT_EQ(db->transaction_depth(), 0);
}

TEST(Database, SharedConnectionSurvivesManyThreads) {
  TempDir dir;
  ScopedDatabase db(dir / "orvane.db");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        // Thread and counter make each hash distinct, such as "3-42", so a failed insert or a
        // short count points to the sharing and not to duplicates.
        db->execute("INSERT INTO media (hash) VALUES (?)",
                    {std::to_string(t) + "-" + std::to_string(i)});
        db->fetchall("SELECT COUNT(*) FROM media");
      }
    });
  for (auto& th : threads) th.join();
  // 8 threads with 100 inserts each make 800; a lost write would show as a lower count.
  EXPECT_EQ(db->fetchone("SELECT COUNT(*) FROM media")->values()[0].as_int(), 800);
}

TEST(Database, TransactionCommitsRollsBackAndNestsAsSavepoint) {
  TempDir dir;
  ScopedDatabase db(dir / "orvane.db");
  auto count = [&] { return db->fetchone("SELECT COUNT(*) FROM config")->values()[0].as_int(); };
  // Counts are compared with this starting value, so rows the schema setup may have put into
  // config do not matter.
  auto base = count();
  {
    Transaction tx(*db);
    db->execute("INSERT INTO config (key, value) VALUES ('a', '1')");
    tx.commit();
  }
  EXPECT_EQ(count(), base + 1);
  {
    Transaction tx(*db);
    db->execute("INSERT INTO config (key, value) VALUES ('b', '1')");
  }  // dropped: rolled back
  EXPECT_EQ(count(), base + 1);
  {
    Transaction outer(*db);
    db->execute("INSERT INTO config (key, value) VALUES ('c', '1')");
    {
      Transaction inner(*db);
      // Both levels are open on the one connection, so the inner one cannot be a second BEGIN,
      // which SQLite refuses inside a transaction.
      EXPECT_EQ(db->transaction_depth(), 2);
      db->execute("INSERT INTO config (key, value) VALUES ('d', '1')");
      // Takes back 'd' alone; 'c' belongs to the outer level and is still pending.
      inner.rollback();
    }
    outer.commit();
  }
  // 'a' and 'c' were kept, 'b' and 'd' rolled back, hence base + 2.
  EXPECT_EQ(count(), base + 2);
  EXPECT_TRUE(db->fetchone("SELECT 1 FROM config WHERE key='c'"));
  EXPECT_FALSE(db->fetchone("SELECT 1 FROM config WHERE key='d'"));
  EXPECT_EQ(db->transaction_depth(), 0);
}
