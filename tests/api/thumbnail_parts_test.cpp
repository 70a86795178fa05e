#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "api/app.h"
#include "base/fs.h"
#include "db/database.h"
#include "db/paths.h"
#include "indexer/thumbnailer.h"
#include "support/app_fixture.h"
#include "support/browse_fixtures.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace orvane;
using orvane::testing::AppFixture;
namespace stdfs = std::filesystem;

// A run killed between writing a temporary thumbnail and renaming it leaves a ".part" file; the
// next thumbnail written into that folder sweeps such leftovers, and never a fresh one that
// another writer may be about to rename.
TEST(ThumbnailParts, LeftoversOfAKilledRunAreSweptFreshOnesKept) {
  AppFixture app;
  auto hash = orvane::testing::unique_hash();
  auto rel = std::string("Photos/2020/p.jpg");
  auto file = orvane::testing::library_file(app.db(), "personal", rel);
  orvane::testing::write_photo(file, 90, 60);
  auto id = orvane::testing::insert_media(app.db(), {{"hash", hash},
                                                     {"filename", "p.jpg"},
                                                     {"rel_path", rel},
                                                     {"path", rel},
                                                     {"mime_type", "image/jpeg"}});
  auto folder =
      *db::thumb_dir_for_library(app.db(), orvane::testing::library_id(app.db(), "personal")) /
      hash.substr(0, 2);
  stdfs::create_directories(folder);
  auto stale = folder / (hash + ".s.jpg.1a2b3c.part");
  auto stale_other =
      folder / (hash.substr(0, 2) + "ffffffffffffffffffffffffffffff.m.jpg.abcdef.part");
  auto fresh = folder / (hash + ".m.jpg.0d0e0f.part");
  for (const auto& p : {stale, stale_other, fresh}) write_file_atomic(p, "half a jpeg");
  auto old = stdfs::file_time_type::clock::now() - std::chrono::hours(2);
  stdfs::last_write_time(stale, old);
  stdfs::last_write_time(stale_other, old);

  auto a = app.get("/api/media/" + std::to_string(id) + "/thumb/s");
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(stdfs::exists(folder / (hash + ".s.jpg")));
  EXPECT_FALSE(stdfs::exists(stale));
  EXPECT_FALSE(stdfs::exists(stale_other));
  EXPECT_TRUE(stdfs::exists(fresh));
}

// A run killed between writing a temporary thumbnail and renaming it, in a folder that gets no
// new thumbnail afterwards: the next start of the application removes every such leftover
// written before it began, however young, without waiting for a write, and keeps the ones
// written since.
TEST(ThumbnailParts, TheNextStartSweepsLeftoversOfAKilledRunInEveryFolder) {
  orvane::testing::TempDir dir("orvane-thumb-parts");
  auto master = db::init_orvane(dir.path() / "Master library");
  std::vector<stdfs::path> stale, fresh;
  stdfs::path kept_thumb;
  {
    db::Database db(master / ".orvane" / "orvane.db");
    db.connect();
    db.init_schema();
    for (const char* slug : {"personal", "family"}) {
      auto thumbs = *db::thumb_dir_for_library(db, orvane::testing::library_id(db, slug));
      for (const char* sub : {"0a", "b7", "ff"}) {
        auto folder = thumbs / sub;
        stdfs::create_directories(folder);
        auto hash = std::string(sub) + "0123456789abcdef0123456789abcd";
        kept_thumb = folder / (hash + ".s.jpg");
        write_file_atomic(kept_thumb, "a whole jpeg");
        auto old = folder / (hash + ".m.jpg.1a2b3c.part");
        auto young = folder / (hash + ".l.jpg.4d5e6f.part");
        auto now = folder / (hash + ".s.jpg.0d0e0f.part");
        for (const auto& p : {old, young, now}) write_file_atomic(p, "half a jpeg");
        stdfs::last_write_time(old, stdfs::file_time_type::clock::now() - std::chrono::hours(2));
        // Left just before this process began: younger than any age rule would allow.
        stdfs::last_write_time(young, indexer::process_start_time() - std::chrono::seconds(1));
        stale.insert(stale.end(), {old, young});
        fresh.push_back(now);
      }
    }
  }
  orvane::testing::LogCapture log;
  auto app = api::create_app(master / ".orvane" / "orvane.db");
  ASSERT_TRUE(log.wait_for(
      "removed " + std::to_string(stale.size()) + " temporary thumbnails left by an earlier run",
      30))
      << log.text();
  for (const auto& p : stale) EXPECT_FALSE(stdfs::exists(p)) << p;
  for (const auto& p : fresh) EXPECT_TRUE(stdfs::exists(p)) << p;
  EXPECT_TRUE(stdfs::exists(kept_thumb));
}
