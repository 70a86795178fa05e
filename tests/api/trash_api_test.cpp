#include <gtest/gtest.h>

#include <map>

#include "api/app.h"
#include "base/strings.h"
#include "db/paths.h"
#include "organizer/listings.h"
#include "support/app_fixture.h"
#include "support/browse_fixtures.h"
#include "support/temp_dir.h"

using namespace orvane;
using orvane::testing::AppFixture;
using orvane::testing::insert_media;

namespace {

// A deletion time `modifier` before now, as the database writes it.
std::string ago(db::Database& db, const std::string& modifier) {
  return db.fetchone("SELECT datetime('now', ?) AS t", {modifier})->get("t").as_text();
}

}  // namespace

TEST(TrashApi, CountdownOfDaysLeft) {
  AppFixture app;
  auto& db = app.db();
  struct Case {
    std::string deleted_at;
    json days_left;
  } cases[] = {
      {ago(db, "-29 days"), 1}, {ago(db, "-1 seconds"), 30},
      {ago(db, "-31 days"), 0}, {replace_all(ago(db, "-10 days"), " ", "T") + "Z", 20},
      {"not a time", nullptr},
  };
  // 29 days and 23 hours: one whole day is still left.
  auto almost = insert_media(db, {{"deleted_at", ago(db, "-719 hours")}});
  std::vector<int64_t> ids;
  for (const auto& c : cases) ids.push_back(insert_media(db, {{"deleted_at", c.deleted_at}}));
  auto a = app.get("/api/trash");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["retention_days"], 30);
  std::map<int64_t, json> left;
  for (const auto& item : a.body["items"]) left[item["id"]] = item["days_left"];
  EXPECT_EQ(left[almost], 1);
  for (size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(left[ids[i]], cases[i].days_left) << cases[i].deleted_at;
}

TEST(TrashApi, DaysLeftReadsOffsetsAndBareTimesAsUtc) {
  std::time_t now = *organizer::parse_iso_utc("2024-03-31T12:00:00Z");
  struct Case {
    const char* at;
    std::optional<int64_t> left;
  } cases[] = {
      {"2024-03-01 12:00:00", 0},        // exactly 30 days
      {"2024-03-01T12:00:01", 1},        // a second short of 30 days
      {"2024-03-02T03:00:00+09:00", 1},  // 2024-03-01T18:00Z
      {"2024-03-01T10:00:00-05:00", 1},  // 2024-03-01T15:00Z
      {"2024-03-30T12:00:00Z", 29},
      {"2024-04-05 00:00:00", 30},  // ahead of the clock
      {"2024-02-30 00:00:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(organizer::days_left(c.at, now), c.left) << c.at;
}

TEST(TrashApi, ListingOrderLimitAndLibrary) {
  AppFixture app;
  auto& db = app.db();
  auto family = orvane::testing::library_id(db, "family");
  auto older = insert_media(
      db, {{"deleted_at", "2024-01-01 00:00:00"}, {"taken_at", "2019-01-01T00:00:00"}});
  auto newer =
      insert_media(db, {{"deleted_at", "2024-02-01 00:00:00"}, {"deleted_reason", "missing"}});
  auto fam = insert_media(db, {{"deleted_at", "2024-01-15 00:00:00"}, {"library_id", family}});
  insert_media(db, {{"taken_at", "2019-01-01T00:00:00"}});
  auto a = app.get("/api/trash");
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(a.body["items"].size(), 3u);
  EXPECT_EQ(a.body["items"][0]["id"], newer);
  EXPECT_EQ(a.body["items"][0]["deleted_reason"], "missing");
  EXPECT_EQ(a.body["items"][1]["id"], fam);
  EXPECT_EQ(a.body["items"][2]["id"], older);
  EXPECT_EQ(a.body["items"][2]["year"], 2019);
  EXPECT_EQ(a.body["total"], 3);
  auto limited = app.get("/api/trash?limit=2");
  EXPECT_EQ(limited.body["items"].size(), 2u);
  EXPECT_EQ(limited.body["total"], 2) << "total counts the items returned";
  auto only = app.get("/api/trash?library=family");
  ASSERT_EQ(only.body["items"].size(), 1u);
  EXPECT_EQ(only.body["items"][0]["id"], fam);
  EXPECT_EQ(app.get("/api/trash?limit=many").status, 422);
}

TEST(TrashApi, Summary) {
  AppFixture app;
  auto& db = app.db();
  auto family = orvane::testing::library_id(db, "family");
  insert_media(db, {{"deleted_at", "2024-01-01 00:00:00"}, {"file_size", 1048576}});
  insert_media(
      db, {{"deleted_at", "2024-01-01 00:00:00"}, {"file_size", 1572864}, {"library_id", family}});
  insert_media(db, {{"deleted_at", "2024-01-01 00:00:00"}, {"file_size", nullptr}});
  insert_media(db, {{"file_size", 99999999}});
  auto s = app.get("/api/trash/summary");
  ASSERT_EQ(s.status, 200);
  EXPECT_EQ(s.body, json::parse(R"({"count":3,"size_mb":2.5,"retention_days":30})"));
  EXPECT_EQ(app.get("/api/trash/summary?library=family").body,
            json::parse(R"({"count":1,"size_mb":1.5,"retention_days":30})"));
}

TEST(TrashApi, StartupPurgesExpiredItemsAndSaysSo) {
  orvane::testing::TempDir dir("orvane-purge-start");
  auto master = db::init_orvane(dir.path() / "Master library");
  auto db_path = master / ".orvane" / "orvane.db";
  auto trash = master / ".orvane" / "trash";
  int64_t old_id = 0, recent_id = 0;
  {
    db::ScopedDatabase db(db_path);
    orvane::testing::write_bytes(trash / "20240101-000000-1-old.jpg",
                                 std::string(3 * 1048576 / 2, 'x'));
    old_id = insert_media(*db, {{"deleted_at", ago(*db, "-31 days")},
                                {"trashed_path", (trash / "20240101-000000-1-old.jpg").string()},
                                {"file_size", 3 * 1048576 / 2}});
    recent_id = insert_media(*db, {{"deleted_at", ago(*db, "-2 days")}});
  }
  ::testing::internal::CaptureStdout();
  auto app = api::create_app(db_path);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[trash] startup purge removed 1 items (1.5 MiB)"), std::string::npos) << out;
  EXPECT_FALSE(app->db().fetchone("SELECT 1 FROM media WHERE id = ?", {old_id}));
  EXPECT_TRUE(app->db().fetchone("SELECT 1 FROM media WHERE id = ?", {recent_id}));
  EXPECT_FALSE(std::filesystem::exists(trash / "20240101-000000-1-old.jpg"));

  // Nothing left to purge: nothing is said.
  app.reset();
  ::testing::internal::CaptureStdout();
  app = api::create_app(db_path);
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("[trash]"), std::string::npos) << out;
}

TEST(TrashApi, FailedStartupPurgeIsLoggedAndTheAgentStartsAnyway) {
  orvane::testing::TempDir dir("orvane-purge-fail");
  auto master = db::init_orvane(dir.path() / "Master library");
  auto db_path = master / ".orvane" / "orvane.db";
  int64_t id = 0;
  {
    db::ScopedDatabase db(db_path);
    id = insert_media(*db, {{"deleted_at", ago(*db, "-40 days")}});
    // Something outside the program refuses every deletion of a media row.
    db->executescript(
        "CREATE TRIGGER keep_media BEFORE DELETE ON media BEGIN SELECT RAISE(ABORT, 'media rows "
        "are "
        "kept'); END");
  }
  ::testing::internal::CaptureStdout();
  auto app = api::create_app(db_path);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[trash] startup purge failed: "), std::string::npos) << out;
  EXPECT_NE(out.find("media rows are kept"), std::string::npos) << out;
  ASSERT_TRUE(app);
  EXPECT_TRUE(app->db().fetchone("SELECT 1 FROM media WHERE id = ?", {id}));
}
