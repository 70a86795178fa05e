#include <gtest/gtest.h>

#include "base/fs.h"
#include "db/paths.h"
#include "support/app_fixture.h"
#include "support/browse_fixtures.h"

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
