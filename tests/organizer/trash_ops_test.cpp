#include "organizer/trash_ops.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "db/paths.h"
#include "organizer/mover.h"
#include "support/browse_fixtures.h"
#include "support/temp_dir.h"

using namespace orvane;
using namespace orvane::organizer;
namespace stdfs = std::filesystem;

namespace {

// Refuses with FileInUse `refusals` times, then really moves; counts every attempt.
struct BusyMover {
  int refusals = 0;
  int attempts = 0;
  TrashMover mover() {
    return TrashMover{[this](const stdfs::path& s, const stdfs::path& d) {
                        ++attempts;
                        if (attempts <= refusals)
                          throw FileInUse(std::make_error_code(std::errc::device_or_resource_busy));
                        move_file(s, d);
                      },
                      std::chrono::milliseconds(0)};
  }
};

}  // namespace

TEST(TrashOps, InUseFileIsTriedTwelveTimes) {
  orvane::testing::TempDir dir("orvane-trashops");
  struct Case {
    int refusals;
    bool moved;
    int attempts;
  } cases[] = {{0, true, 1}, {11, true, 12}, {12, false, 12}, {50, false, 12}};
  for (const auto& c : cases) {
    auto src = dir / ("src-" + std::to_string(c.refusals));
    auto dst = dir / ("dst-" + std::to_string(c.refusals));
    orvane::testing::write_bytes(src, "x");
    BusyMover busy{c.refusals};
    if (c.moved) {
      EXPECT_NO_THROW(move_into_trash(src, dst, busy.mover()));
    } else {
      try {
        move_into_trash(src, dst, busy.mover());
        ADD_FAILURE() << "no failure after " << c.refusals << " refusals";
      } catch (const TrashInUse& e) {
        EXPECT_STREQ(e.what(), TRASH_IN_USE_MESSAGE);
        EXPECT_EQ(e.kind(), "FileInUse");
      }
    }
    EXPECT_EQ(busy.attempts, c.attempts) << c.refusals;
    EXPECT_EQ(stdfs::exists(dst), c.moved);
    EXPECT_EQ(stdfs::exists(src), !c.moved);
  }
}

TEST(TrashOps, OtherFailuresEndAtOnce) {
  int attempts = 0;
  TrashMover failing{[&](const stdfs::path&, const stdfs::path&) {
                       ++attempts;
                       throw std::runtime_error("disk on fire");
                     },
                     std::chrono::milliseconds(0)};
  EXPECT_THROW(move_into_trash("/a", "/b", failing), TrashMoveFailed);
  EXPECT_EQ(attempts, 1);
}

TEST(TrashOps, DeleteOfAFileInUseLeavesItLive) {
  orvane::testing::TempDir dir("orvane-trashops");
  auto master = db::init_orvane(dir.path() / "Master library");
  db::ScopedDatabase db(master / ".orvane" / "orvane.db");
  auto file = master / "Personal" / "Photos/2020/busy.jpg";
  orvane::testing::write_bytes(file, "playing");
  auto id = orvane::testing::insert_media(
      *db, {{"filename", "busy.jpg"}, {"rel_path", "Photos/2020/busy.jpg"}});
  BusyMover busy{100};
  EXPECT_THROW(delete_item(*db, id, busy.mover()), TrashInUse);
  EXPECT_TRUE(
      db->fetchone("SELECT deleted_at FROM media WHERE id = ?", {id})->get("deleted_at").is_null());
  EXPECT_EQ(read_file(file), "playing");

  BusyMover busy2{100};
  auto bulk = bulk_delete(*db, {id}, busy2.mover());
  EXPECT_EQ(bulk.deleted, 0);
  EXPECT_EQ(bulk.failed, ojson::parse(R"([{"id":)" + std::to_string(id) +
                                      R"(,"error":"busy.jpg: )" + TRASH_IN_USE_MESSAGE + "\"}]"));
  EXPECT_TRUE(stdfs::exists(file));

  BusyMover brief{3};
  auto done = delete_item(*db, id, brief.mover());
  EXPECT_TRUE(done.file_moved);
  EXPECT_FALSE(stdfs::exists(file));
  EXPECT_EQ(read_file(*done.trash_path), "playing");
}

TEST(TrashOps, TrashedNamesStayInsideTheTrash) {
  EXPECT_EQ(trashed_file_name("20240102-030405", 7, "IMG.jpg"), "20240102-030405-7-IMG.jpg");
  EXPECT_EQ(trashed_file_name("20240102-030405", 7, "../../etc/x"),
            "20240102-030405-7-.._.._etc_x");
  EXPECT_EQ(trashed_file_name("20240102-030405", 7, "a\\b"), "20240102-030405-7-a_b");
  EXPECT_EQ(trashed_file_name("20240102-030405", 7, ""), "20240102-030405-7-file");
  std::tm tm{};
  tm.tm_year = 124, tm.tm_mon = 0, tm.tm_mday = 2, tm.tm_hour = 3, tm.tm_min = 4, tm.tm_sec = 5,
  tm.tm_isdst = -1;
  EXPECT_EQ(trash_stamp(std::mktime(&tm)), "20240102-030405");
}

TEST(TrashOps, TrashFolderFollowsTheArchive) {
  orvane::testing::TempDir dir("orvane-trashops");
  auto master = db::init_orvane(dir.path() / "Master library");
  db::ScopedDatabase db(master / ".orvane" / "orvane.db");
  EXPECT_EQ(trash_folder(*db), master / ".orvane" / "trash");
  db::config_set(*db, "orvane_path", (dir.path() / "Other").string());
  EXPECT_EQ(trash_folder(*db), dir.path() / "Other" / ".orvane" / "trash");
  EXPECT_TRUE(stdfs::is_directory(dir.path() / "Other" / ".orvane" / "trash"));
}

// The trash records where the archive was at the time; after the archive moved (a new drive or
// PC), a restore finds the file in the trash folder the archive has now.
TEST(TrashOps, RestoreAfterTheArchiveMovedFindsTheFileInItsTrash) {
  orvane::testing::TempDir dir("orvane-trashops");
  auto master = db::init_orvane(dir.path() / "Master library");
  const std::string name = "J\xc3\xb6rg \xe5\x86\x99\xe7\x9c\x9f.jpg";
  int64_t id = 0;
  {
    db::ScopedDatabase db(master / ".orvane" / "orvane.db");
    orvane::testing::write_bytes(master / "Personal" / "Photos/2020" / path_from_utf8(name),
                                 "the photo");
    id = orvane::testing::insert_media(*db,
                                       {{"filename", name}, {"rel_path", "Photos/2020/" + name}});
    ASSERT_TRUE(delete_item(*db, id).file_moved);
  }
  auto moved = dir.path() / "Moved library";
  stdfs::rename(master, moved);
  db::ScopedDatabase db(moved / ".orvane" / "orvane.db");
  db::config_set(*db, "master_path", path_utf8(moved));
  db::config_set(*db, "orvane_path", path_utf8(moved));

  auto back = restore_item(*db, id);
  ASSERT_TRUE(back.path);
  auto file = moved / "Personal" / "Photos/2020" / path_from_utf8(name);
  EXPECT_EQ(path_from_utf8(*back.path), file);
  EXPECT_EQ(read_file(file), "the photo");
  EXPECT_TRUE(stdfs::is_empty(moved / ".orvane" / "trash"));
  auto row = db->fetchone("SELECT deleted_at, trashed_path FROM media WHERE id = ?", {id});
  EXPECT_TRUE(row->get("deleted_at").is_null());
  EXPECT_TRUE(row->get("trashed_path").is_null());
}
