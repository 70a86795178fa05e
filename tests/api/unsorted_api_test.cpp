// The triage endpoints through the real application: what needs review and why, the groups and
// their suggestions, and the fixes with the files they move.
#include <gtest/gtest.h>

#include <map>

#include "base/fs.h"
#include "indexer/date_resolver.h"
#include "organizer/unsorted.h"
#include "support/app_fixture.h"
#include "support/browse_fixtures.h"
#include "support/import_fixtures.h"
#include "support/mover_fixtures.h"
#include "support/temp_dir.h"

using namespace orvane;
using orvane::testing::AppFixture;
using orvane::testing::Fields;
using orvane::testing::insert_media;
namespace stdfs = std::filesystem;

namespace {

int current_year() {
  return static_cast<int>(
      std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(indexer::local_now()))
          .year());
}

// An unreviewed item at `path` ("Photos/2016/a.jpg").
int64_t item(AppFixture& app, const std::string& path, Fields fields) {
  fields.emplace_back("path", path);
  fields.emplace_back("rel_path", path);
  fields.emplace_back("filename", stdfs::path(path).filename().string());
  return insert_media(app.db(), fields);
}

Fields dated(int year, const std::string& source, const std::string& confidence) {
  return {{"taken_at", std::to_string(year) + "-06-15T12:00:00"},
          {"date_source", source},
          {"date_confidence", confidence}};
}

// id -> "reason/bucket" of every listed item.
std::map<int64_t, std::string> triage(AppFixture& app) {
  std::map<int64_t, std::string> out;
  auto a = app.get("/api/unsorted?limit=1000&preview=1000");
  EXPECT_EQ(a.status, 200) << a.raw;
  for (const auto& g : a.body["groups"])
    for (const auto& id : g["ids"])
      out[id] = g["reason"].get<std::string>() + "/" + g["bucket"].get<std::string>();
  return out;
}

}  // namespace

TEST(UnsortedApi, ReasonsAndBuckets) {
  AppFixture app;
  int now = current_year();
  struct Case {
    std::string path;
    Fields fields;
    std::string want;  // empty: needs no review
  } cases[] = {
      {"Photos/2016/fine.jpg", dated(2016, "exif", "certain"), ""},
      {"Photos/2019/far.jpg", dated(2016, "exif", "certain"), "folder_mismatch/mismatch"},
      {"Photos/2017/near.jpg", dated(2016, "exif", "certain"), ""},
      {"Photos/1993/old.jpg", dated(1993, "exif", "certain"), "prehistoric_date/mismatch"},
      {"Photos/x/future.jpg", dated(now + 2, "exif", "certain"), "future_date/mismatch"},
      {"Photos/x/next.jpg", dated(now + 1, "exif", "certain"), ""},
      {"Photos/c/conflict.jpg",
       [] {
         auto f = dated(2016, "exif", "probable");
         f.emplace_back("date_conflicts",
                        R"([{"source":"filename","value":"2010-01-01T00:00:00"}])");
         return f;
       }(),
       "conflict/mismatch"},
      {"Photos/w/mtime.jpg", dated(2016, "file_modified", "probable"), "weak_date/weak"},
      {"Photos/w/folder.jpg", dated(2016, "folder", "certain"), "weak_date/weak"},
      {"Photos/w/unsure.jpg", dated(2016, "file_modified", "uncertain"), "low_confidence/weak"},
      {"Photos/w/blank.jpg", dated(2016, "exif", ""), "low_confidence/weak"},
      {"Photos/n/none.jpg",
       {{"date_source", "exif"}, {"date_confidence", "certain"}},
       "no_date/weak"},
      {"Photos/n/unknown.jpg", dated(2016, "exif", "unknown"), "no_date/weak"},
      {"Lajittelematon/pile/l.jpg", dated(2016, "exif", "certain"), "lajittelematon/weak"},
      {"Photos/2016/reviewed.jpg",
       [] {
         auto f = dated(1980, "exif", "certain");
         f.emplace_back("reviewed", 1);
         return f;
       }(),
       ""},
      {"Photos/2016/trashed.jpg",
       [] {
         auto f = dated(1980, "exif", "certain");
         f.emplace_back("deleted_at", "2024-01-01 00:00:00");
         return f;
       }(),
       ""},
  };
  std::vector<int64_t> ids;
  for (const auto& c : cases) ids.push_back(item(app, c.path, c.fields));
  auto got = triage(app);
  int64_t expected_total = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    std::string have = got.count(ids[i]) ? got[ids[i]] : "";
    EXPECT_EQ(have, cases[i].want) << cases[i].path;
    if (!cases[i].want.empty()) ++expected_total;
  }
  auto list = app.get("/api/unsorted");
  EXPECT_EQ(list.body["total_files"], expected_total);
  EXPECT_EQ(list.body["summary_by_reason"]["weak_date"], 2);
  EXPECT_EQ(list.body["summary_by_reason"]["no_date"], 2);
  // Mismatch groups come before weak ones.
  bool seen_weak = false;
  for (const auto& g : list.body["groups"]) {
    if (g["bucket"] == "weak")
      seen_weak = true;
    else
      EXPECT_FALSE(seen_weak) << g.dump();
  }
  EXPECT_EQ(app.get("/api/unsorted/summary").body["count"], expected_total);
  // Another library's filter leaves these out; an unknown slug filters nothing.
  EXPECT_EQ(app.get("/api/unsorted/summary?library=family").body["count"], 0);
  EXPECT_EQ(app.get("/api/unsorted/summary?library=nope").body["count"], expected_total);
  // The item record carries the parsed conflicts.
  auto conflict = app.get("/api/unsorted/group?folder=Photos/c&bucket=mismatch&reason=conflict");
  ASSERT_EQ(conflict.body["count"], 1);
  EXPECT_EQ(conflict.body["items"][0]["date_conflicts"][0]["source"], "filename");
  EXPECT_EQ(conflict.body["items"][0]["year"], 2016);
  EXPECT_EQ(app.get("/api/unsorted/group?folder=Photos/c&bucket=mismatch").status, 422);
  EXPECT_EQ(app.get("/api/unsorted?limit=many").status, 422);
}

TEST(UnsortedApi, FolderSuggestions) {
  struct Case {
    std::string folder;
    std::optional<int> year, month;
    std::optional<std::string> event;
  } cases[] = {
      {"Photos/2019", 2019, std::nullopt, "Photos"},
      {"Trips/2018-07 Lapland", 2018, 7, "Trips / Lapland"},
      {"lajittelematon/2015_03_ Party _", 2015, 3, "Party"},
      {"2020/2019-05 Spring", 2020, 5, "Spring"},
      {"Before 2019-13 after", std::nullopt, std::nullopt, "Before 2019-13 after"},
      {"x1999/1850", std::nullopt, std::nullopt, "x1999 / 1850"},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"LAJITTELEMATON", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = organizer::folder_suggestion(c.folder);
    EXPECT_EQ(s.year, c.year) << c.folder;
    EXPECT_EQ(s.month, c.month) << c.folder;
    EXPECT_EQ(s.event_name, c.event) << c.folder;
  }
  EXPECT_EQ(organizer::item_folder("Photos\\2019\\a.jpg"), "Photos/2019");
  EXPECT_EQ(organizer::item_folder("a.jpg"), "");
}

TEST(UnsortedApi, AGroupOfThirtyWithAPreviewOfEight) {
  AppFixture app;
  for (int i = 0; i < 30; ++i)
    item(app, "Trips/2018-07 Lapland/IMG_" + std::to_string(100 + i) + ".jpg",
         dated(2018, "file_modified", "probable"));
  item(app, "Photos/2010/odd.jpg", dated(2016, "exif", "certain"));
  auto a = app.get("/api/unsorted?limit=1");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["total_groups"], 2);
  ASSERT_EQ(a.body["groups"].size(), 1u);
  // The mismatch group goes first even though it is smaller.
  EXPECT_EQ(a.body["groups"][0]["reason"], "folder_mismatch");
  a = app.get("/api/unsorted");
  const auto& g = a.body["groups"][1];
  EXPECT_EQ(g["count"], 30);
  EXPECT_EQ(g["ids"].size(), 30u);
  EXPECT_EQ(g["items"].size(), 8u);
  EXPECT_EQ(g["items"][0]["filename"], "IMG_100.jpg");
  EXPECT_EQ(g["media_types"], json::array({"photo"}));
  EXPECT_EQ(g["suggested"],
            json({{"year", 2018}, {"month", 7}, {"event_name", "Trips / Lapland"}}));
  auto one =
      app.get("/api/unsorted/group?folder=Trips/2018-07%20Lapland&bucket=weak&reason=weak_date");
  EXPECT_EQ(one.body["count"], 30);
  EXPECT_EQ(one.body["items"].size(), 30u);
}

TEST(UnsortedApi, SingleEditsMoveOrUpdate) {
  AppFixture app;
  auto& db = app.db();
  auto jpeg = orvane::testing::library_file(db, "personal", "Photos/2019/a.jpg");
  orvane::testing::write_jpeg(jpeg);
  auto old_hash = orvane::testing::file_md5(jpeg);
  auto id = item(app, "Photos/2019/a.jpg",
                 {{"taken_at", "2019-03-04T05:06:07"},
                  {"date_source", "file_modified"},
                  {"date_confidence", "probable"},
                  {"hash", old_hash}});
  auto bad = app.post("/api/media/" + std::to_string(id) + "/metadata", {{"move", true}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["detail"], "year required when move=true");
  EXPECT_EQ(app.post("/api/media/999/metadata", {{"year", 2015}}).body["detail"],
            "Media not found");
  EXPECT_EQ(app.post("/api/media/" + std::to_string(id) + "/metadata", {{"year", "2015"}}).status,
            422);
  EXPECT_EQ(app.post("/api/media/" + std::to_string(id) + "/metadata", {{"move", "yes"}}).status,
            422);
  auto impossible = app.post("/api/media/" + std::to_string(id) + "/metadata",
                             {{"year", 2015}, {"month", 13}, {"move", true}});
  EXPECT_EQ(impossible.status, 400) << impossible.raw;
  EXPECT_TRUE(stdfs::exists(jpeg));
  EXPECT_EQ(orvane::testing::file_md5(jpeg), old_hash);

  auto a = app.post("/api/media/" + std::to_string(id) + "/metadata",
                    {{"year", 2015}, {"move", true}, {"event_name", "Trip"}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["status"], "moved");
  EXPECT_EQ(a.body["new_path"], "Photos/2015/a.jpg");
  EXPECT_EQ(a.body["exif_written"], true);
  auto moved = orvane::testing::library_file(db, "personal", "Photos/2015/a.jpg");
  EXPECT_FALSE(stdfs::exists(jpeg));
  ASSERT_TRUE(stdfs::exists(moved));
  EXPECT_EQ(orvane::testing::exif_tags(moved)["Exif.Photo.DateTimeOriginal"],
            "2015:01:01 00:00:00");
  auto row = db.fetchone("SELECT * FROM media WHERE id = ?", {id});
  EXPECT_EQ(row->get("hash").as_text(), orvane::testing::file_md5(moved));
  EXPECT_NE(row->get("hash").as_text(), old_hash);
  EXPECT_EQ(row->get("taken_at").as_text(), "2015-01-01T00:00:00");
  EXPECT_EQ(row->get("event_name").as_text(), "Trip");
  EXPECT_EQ(row->get("reviewed").as_int(), 1);
  EXPECT_EQ(app.get("/api/unsorted/summary").body["count"], 0);
  // The move was journalled and the journal settled with it.
  EXPECT_EQ(db.fetchone("SELECT COUNT(*) AS n FROM library_moves")->get("n").as_int(), 0);

  // In place: only the event; the date and the file stay.
  auto other = item(app, "Photos/2019/b.jpg", dated(2019, "folder", "probable"));
  a = app.post("/api/media/" + std::to_string(other) + "/metadata", {{"event_name", "Party"}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body, json({{"status", "updated"},
                          {"media_id", other},
                          {"changed", true},
                          {"exif_written", false}}));
  row = db.fetchone("SELECT * FROM media WHERE id = ?", {other});
  EXPECT_EQ(row->get("taken_at").as_text(), "2019-06-15T12:00:00");
  EXPECT_EQ(row->get("date_source").as_text(), "folder");
  EXPECT_EQ(row->get("reviewed").as_int(), 1);
  // Nothing given: nothing changes.
  auto third = item(app, "Photos/2019/c.jpg", dated(2019, "folder", "probable"));
  a = app.post("/api/media/" + std::to_string(third) + "/metadata", json::object());
  EXPECT_EQ(a.body, json({{"status", "updated"}, {"media_id", third}, {"changed", false}}));
  EXPECT_EQ(
      db.fetchone("SELECT reviewed FROM media WHERE id = ?", {third})->get("reviewed").as_int(), 0);
}

TEST(UnsortedApi, BatchEdits) {
  AppFixture app;
  auto& db = app.db();
  std::vector<int64_t> ids;
  for (const char* name : {"a.png", "b.png"}) {
    auto rel = std::string("Photos/2019/") + name;
    orvane::testing::write_png(orvane::testing::library_file(db, "personal", rel));
    ids.push_back(item(app, rel, dated(2019, "folder", "probable")));
  }
  EXPECT_EQ(app.post("/api/metadata/batch", {{"media_ids", json::array()}}).body["detail"],
            "media_ids required");
  EXPECT_EQ(app.post("/api/metadata/batch", json::object()).status, 422);
  EXPECT_EQ(app.post("/api/metadata/batch", {{"media_ids", {1, "x"}}}).status, 422);

  // move (the default) without a year: every item edited in place, none moves.
  auto a = app.post("/api/metadata/batch", {{"media_ids", {ids[0], 999}}, {"location", "Oulu"}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["processed"], 2);
  EXPECT_EQ(a.body["failed"], 1);
  EXPECT_EQ(a.body["details"][0]["status"], "updated");
  EXPECT_EQ(a.body["details"][1], json({{"media_id", 999}, {"error", "not found"}}));
  EXPECT_TRUE(stdfs::exists(orvane::testing::library_file(db, "personal", "Photos/2019/a.png")));
  EXPECT_EQ(
      db.fetchone("SELECT location FROM media WHERE id = ?", {ids[0]})->get("location").as_text(),
      "Oulu");

  // With a year: both move; a PNG gets no EXIF, its fingerprint stays.
  auto hash_b = db.fetchone("SELECT hash FROM media WHERE id = ?", {ids[1]})->get("hash").as_text();
  a = app.post("/api/metadata/batch", {{"media_ids", ids}, {"year", 2014}, {"month", 2}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["failed"], 0);
  EXPECT_EQ(a.body["exif_written"], 0);
  EXPECT_EQ(a.body["details"][1]["status"], "moved");
  EXPECT_EQ(a.body["details"][1]["new_path"], "Photos/2014/b.png");
  for (const char* name : {"a.png", "b.png"}) {
    EXPECT_TRUE(stdfs::exists(
        orvane::testing::library_file(db, "personal", std::string("Photos/2014/") + name)));
    EXPECT_FALSE(stdfs::exists(
        orvane::testing::library_file(db, "personal", std::string("Photos/2019/") + name)));
  }
  auto row = db.fetchone("SELECT * FROM media WHERE id = ?", {ids[1]});
  EXPECT_EQ(row->get("hash").as_text(), hash_b);
  EXPECT_EQ(row->get("taken_at").as_text(), "2014-02-01T00:00:00");
  EXPECT_EQ(row->get("date_precision").as_text(), "month");
  // An impossible month fails that item only.
  a = app.post("/api/metadata/batch", {{"media_ids", ids}, {"year", 2014}, {"month", 0}});
  EXPECT_EQ(a.body["failed"], 2);
  EXPECT_TRUE(a.body["details"][0]["error"].is_string());
}
