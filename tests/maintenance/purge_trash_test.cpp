/*
 * Runs the trash purge against a real database and real files in a temporary master folder, then
 * checks what is left. Each test builds its own Archive, inserts media rows with deletion times
 * set relative to now, calls purge_trash and compares the returned counts with the rows, files and
 * tombstones that remain. Rows and files are set up separately, so a test can make them disagree,
 * for instance with a row whose trashed file does not exist.
 */
#include "maintenance/purge_trash.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "db/paths.h"
#include "support/browse_fixtures.h"
#include "support/temp_dir.h"

using namespace orvane;
using orvane::testing::insert_media;

namespace {

struct Archive {
  orvane::testing::TempDir dir{"orvane-purge"};
  // Members are initialised in the order they are declared, so the master folder is set up before
  // the database inside it is opened. On destruction the database goes before the temporary folder
  // that holds it.
  std::filesystem::path master = db::init_orvane(dir.path() / "Master library");
  db::ScopedDatabase db{master / ".orvane" / "orvane.db"};
  std::filesystem::path trash = master / ".orvane" / "trash";

  // The database computes the time itself, giving UTC text such as "2024-05-01 12:00:00". A
  // modifier like "-31 days" therefore counts back from SQLite's clock, with no local time zone
  // involved.
  std::string ago(const std::string& modifier) {
    return db->fetchone("SELECT datetime('now', ?) AS t", {modifier})->get("t").as_text();
  }
  std::filesystem::path trashed_file(const std::string& name, size_t size) {
    orvane::testing::write_bytes(trash / name, std::string(size, 'x'));
    return trash / name;
  }
  bool row_exists(int64_t id) {
    return db->fetchone("SELECT 1 FROM media WHERE id = ?", {id}).has_value();
  }
  std::optional<db::Row> tombstone(const std::string& hash) {
    return db->fetchone("SELECT * FROM deleted_hashes WHERE hash = ?", {hash});
  }
};

}  // namespace

TEST(PurgeTrash, RemovesExpiredItemsTheirFilesAndLeavesTombstonesForUserDeletions) {
  Archive a;
  auto file = a.trashed_file("x-1-a.jpg", 100);
  std::string user_hash = orvane::testing::unique_hash(),
              aside_hash = orvane::testing::unique_hash();
  auto user = insert_media(*a.db, {{"hash", user_hash},
                                   {"filename", "a.jpg"},
                                   {"deleted_at", a.ago("-31 days")},
                                   {"trashed_path", file.string()},
                                   {"file_size", 100}});
  // No trashed path is given here, yet the row's 50 bytes are still expected in the total.
  auto aside = insert_media(*a.db, {{"hash", aside_hash},
                                    {"deleted_at", a.ago("-40 days")},
                                    {"deleted_reason", "missing"},
                                    {"file_size", 50}});
  // Written with a "T" and with an offset: still read as times by the database.
  auto t_form = insert_media(*a.db, {{"deleted_at", replace_all(a.ago("-30 days"), " ", "T") + "Z"},
                                     {"file_size", nullptr}});
  // One day short of the default retention: the row aged 30 days goes, this one at 29 stays.
  auto recent = insert_media(*a.db, {{"deleted_at", a.ago("-29 days")}});
  auto live = insert_media(*a.db, {{"taken_at", "2020-01-01T00:00:00"}});
  auto collection =
      a.db->execute("INSERT INTO collections (name, slug) VALUES ('c', 'c')").lastrowid;
  a.db->execute("INSERT INTO collection_items (collection_id, media_id) VALUES (?, ?)",
                {collection, user});

  auto r = maintenance::purge_trash(*a.db);
  // The bytes are 100 + 50 from the two rows with a size; the null size adds nothing but its row
  // still counts as purged.
  EXPECT_EQ(r.to_json(), ojson::parse(R"({"purged":3,"bytes":150,"file_errors":0})"));
  EXPECT_FALSE(a.row_exists(user));
  EXPECT_FALSE(a.row_exists(aside));
  // As plain text "T" sorts after a space, so comparing strings could make this time look later
  // than a cutoff on the same day.
  EXPECT_FALSE(a.row_exists(t_form));
  EXPECT_TRUE(a.row_exists(recent));
  EXPECT_TRUE(a.row_exists(live));
  EXPECT_FALSE(std::filesystem::exists(file));
  auto stone = a.tombstone(user_hash);
  ASSERT_TRUE(stone);
  EXPECT_EQ(stone->get("filename").as_text(), "a.jpg");
  EXPECT_FALSE(a.tombstone(aside_hash)) << "content set aside by maintenance may come back";
  EXPECT_FALSE(a.db->fetchone("SELECT 1 FROM collection_items WHERE media_id = ?", {user}));

  // A second run right after finds nothing.
  EXPECT_EQ(maintenance::purge_trash(*a.db).to_json(),
            ojson::parse(R"({"purged":0,"bytes":0,"file_errors":0})"));
}

TEST(PurgeTrash, GoneFileStillPurgesAndReplacesAnOlderTombstone) {
  Archive a;
  std::string hash = orvane::testing::unique_hash();
  a.db->execute(
      "INSERT INTO deleted_hashes (hash, filename, deleted_at) VALUES (?, 'older.jpg', '2020-01-01 "
      "00:00:00')",
      {hash});
  // The trashed path names a file that was never created. A file already gone is not an error, and
  // the row still goes.
  auto id = insert_media(*a.db, {{"hash", hash},
                                 {"filename", "b.jpg"},
                                 {"deleted_at", a.ago("-31 days")},
                                 {"trashed_path", (a.trash / "gone.jpg").string()}});
  auto r = maintenance::purge_trash(*a.db);
  EXPECT_EQ(r.purged, 1);
  EXPECT_EQ(r.file_errors, 0);
  EXPECT_FALSE(a.row_exists(id));
  auto stone = a.tombstone(hash);
  ASSERT_TRUE(stone);
  EXPECT_EQ(stone->get("filename").as_text(), "b.jpg");
  EXPECT_NE(stone->get("deleted_at").as_text(), "2020-01-01 00:00:00");
}

TEST(PurgeTrash, FileThatCannotBeDeletedIsCountedAndTheItemPurged) {
  Archive a;
  // A folder where the trashed file should be: deleting a file there fails.
  std::filesystem::create_directories(a.trash / "stuck.jpg" / "inner");
  // The folder holds another folder because std::filesystem::remove would succeed on an empty one.
  auto id = insert_media(*a.db, {{"deleted_at", a.ago("-31 days")},
                                 {"trashed_path", (a.trash / "stuck.jpg").string()}});
  auto r = maintenance::purge_trash(*a.db);
  EXPECT_EQ(r.purged, 1);
  EXPECT_EQ(r.file_errors, 1);
  EXPECT_FALSE(a.row_exists(id));
}

TEST(PurgeTrash, DryRunAndOtherRetentions) {
  Archive a;
  auto file = a.trashed_file("x-2-c.jpg", 10);
  // Eight days is inside the default retention but past a retention of 7, so the same row is kept
  // by the first call and picked by the later ones.
  auto id = insert_media(
      *a.db,
      {{"deleted_at", a.ago("-8 days")}, {"trashed_path", file.string()}, {"file_size", 10}});
  EXPECT_EQ(maintenance::purge_trash(*a.db).purged, 0);
  auto dry = maintenance::purge_trash(*a.db, 7, true);
  EXPECT_EQ(dry.to_json(), ojson::parse(R"({"purged":1,"bytes":10,"file_errors":0})"));
  EXPECT_TRUE(a.row_exists(id));
  EXPECT_TRUE(std::filesystem::exists(file));
  // The real run still finds the item, which shows the dry run reported the counts without using
  // up the work.
  EXPECT_EQ(maintenance::purge_trash(*a.db, 7).purged, 1);
  EXPECT_FALSE(a.row_exists(id));
}

TEST(PurgeTrash, DatabaseFailureTakesBackTheWholeRun) {
  Archive a;
  std::string first = orvane::testing::unique_hash(), second = orvane::testing::unique_hash();
  auto one = insert_media(*a.db, {{"hash", first}, {"deleted_at", a.ago("-40 days")}});
  auto two = insert_media(*a.db, {{"hash", second}, {"deleted_at", a.ago("-35 days")}});
  // ABORT undoes only the failing statement, so the first item's removal comes back only if the
  // purge rolls back its own transaction. The hash is joined into the text because SQLite allows
  // no bound parameters inside a trigger.
  a.db->executescript("CREATE TRIGGER keep_second BEFORE DELETE ON media WHEN OLD.hash = '" +
                      second + "' BEGIN SELECT RAISE(ABORT, 'kept'); END");
  EXPECT_THROW(maintenance::purge_trash(*a.db), db::DatabaseError);
  EXPECT_TRUE(a.row_exists(one));
  EXPECT_TRUE(a.row_exists(two));
  EXPECT_FALSE(a.tombstone(first)) << "no tombstone for an item still in the trash";
  EXPECT_FALSE(a.tombstone(second));
  a.db->executescript("DROP TRIGGER keep_second");
  // With the trigger gone both items are purged, so the failed run left them eligible and the
  // connection usable.
  EXPECT_EQ(maintenance::purge_trash(*a.db).purged, 2);
}
