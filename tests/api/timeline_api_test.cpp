#include <gtest/gtest.h>

#include <map>
#include <set>

#include "support/app_fixture.h"
#include "support/browse_fixtures.h"

using namespace orvane;
using orvane::testing::AppFixture;
using orvane::testing::insert_media;
using orvane::testing::library_id;

namespace {

// Key order as sent: nlohmann's json sorts keys, so read the raw text instead.
std::vector<std::string> raw_keys_of_first_item(const std::string& raw,
                                                const std::string& list_key) {
  auto parsed = ojson::parse(raw);
  const ojson* items = &parsed[list_key];
  if (list_key == "groups") items = &parsed["groups"][0]["items"];
  std::vector<std::string> out;
  for (auto it = (*items)[0].begin(); it != (*items)[0].end(); ++it) out.push_back(it.key());
  return out;
}

std::vector<int64_t> ids_of(const json& items) {
  std::vector<int64_t> out;
  for (const auto& i : items) out.push_back(i["id"].get<int64_t>());
  return out;
}

}  // namespace

TEST(TimelineApi, EmptyArchiveAnswersEmptyShapes) {
  AppFixture app;
  auto t = app.get("/api/timeline");
  ASSERT_EQ(t.status, 200);
  EXPECT_EQ(t.body, json::parse(R"({"items":[],"next_cursor":null,"year_counts":{},"total":0})"));
  EXPECT_EQ(app.get("/api/timeline/year-index").body, json::array());
  EXPECT_EQ(app.get("/api/timeline/years").body, json::array());
  EXPECT_EQ(app.get("/api/timeline/all").body, json::parse(R"({"items":[],"total":0})"));
  EXPECT_EQ(app.get("/api/timeline/year/2020").body,
            json::parse(R"({"year":2020,"items":[],"total":0,"months":[]})"));
  auto m = app.get("/api/memories?date=2024-03-01");
  EXPECT_EQ(m.body, json::parse(R"({"date":"2024-03-01","groups":[]})"));
}

TEST(TimelineApi, ItemObjectsCarryExactlyTheListedKeysInOrder) {
  AppFixture app;
  insert_media(
      app.db(),
      {{"taken_at", "2020-03-01T10:00:00"}, {"location", "Paris"}, {"width", 4}, {"height", 3}});
  insert_media(app.db(),
               {{"taken_at", "2019-03-01T10:00:00"}, {"deleted_at", "2024-01-01 00:00:00"}});
  struct Case {
    std::string path;
    std::string list;
    std::vector<std::string> keys;
  } cases[] = {
      {"/api/timeline",
       "items",
       {"id", "filename", "taken_at", "media_type", "event_name", "location", "width", "height",
        "dominant_color", "date_source", "hash", "has_thumb_s", "library_id", "rotation"}},
      {"/api/timeline/all",
       "items",
       {"id", "filename", "taken_at", "media_type", "event_name", "location", "dominant_color",
        "has_thumb_s", "library_id", "rotation"}},
      {"/api/timeline/year/2020",
       "items",
       {"id", "filename", "taken_at", "media_type", "event_name", "width", "height",
        "dominant_color", "date_source", "hash", "has_thumb_s", "library_id", "rotation"}},
      {"/api/memories?date=2024-03-01",
       "groups",
       {"id", "filename", "taken_at", "media_type", "event_name", "width", "height",
        "dominant_color", "hash", "has_thumb_s", "year", "library_id"}},
      {"/api/trash",
       "items",
       {"id", "filename", "taken_at", "media_type", "event_name", "width", "height",
        "dominant_color", "hash", "has_thumb_s", "year", "deleted_at", "trashed_path", "library_id",
        "deleted_reason", "days_left"}},
  };
  for (const auto& c : cases) {
    auto a = app.get(c.path);
    ASSERT_EQ(a.status, 200) << c.path;
    EXPECT_EQ(raw_keys_of_first_item(a.raw, c.list), c.keys) << c.path;
  }
  auto page = ojson::parse(app.get("/api/timeline").raw);
  std::vector<std::string> top;
  for (auto it = page.begin(); it != page.end(); ++it) top.push_back(it.key());
  EXPECT_EQ(top, (std::vector<std::string>{"items", "next_cursor", "year_counts", "total"}));
  auto year = ojson::parse(app.get("/api/timeline/year/2020").raw);
  top.clear();
  for (auto it = year.begin(); it != year.end(); ++it) top.push_back(it.key());
  EXPECT_EQ(top, (std::vector<std::string>{"year", "items", "total", "months"}));
}

TEST(TimelineApi, PagesByMonthCursorUntilAShortPage) {
  AppFixture app;
  std::vector<std::string> times = {"2021-05-20T10:00:00", "2021-05-03T10:00:00",
                                    "2021-04-11T10:00:00", "2021-01-02T10:00:00",
                                    "2020-12-31T23:00:00"};
  std::map<int64_t, std::string> by_id;
  for (const auto& t : times) by_id[insert_media(app.db(), {{"taken_at", t}})] = t;

  auto first = app.get("/api/timeline?limit=2");
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(first.body["items"].size(), 2u);
  EXPECT_EQ(first.body["items"][0]["taken_at"], "2021-05-20T10:00:00");
  EXPECT_EQ(first.body["next_cursor"], "2021-05");
  EXPECT_EQ(first.body["total"], 5);
  EXPECT_EQ(first.body["year_counts"], json::parse(R"({"2020":1,"2021":4})"));

  // A month holding a whole page: the next page starts at the end of that same month again.
  auto again = app.get("/api/timeline?limit=2&cursor=2021-05");
  EXPECT_EQ(ids_of(again.body["items"]), ids_of(first.body["items"]));
  EXPECT_EQ(again.body["next_cursor"], "2021-05");

  // Following the cursor repeats the cursor month; dropping repeats by id gives every item once.
  std::set<int64_t> seen;
  std::optional<std::string> cursor;
  std::vector<std::string> cursors;
  for (int pages = 0;; ++pages) {
    ASSERT_LT(pages, 10);
    auto a = app.get("/api/timeline?limit=3" + (cursor ? "&cursor=" + *cursor : std::string()));
    ASSERT_EQ(a.status, 200);
    for (auto id : ids_of(a.body["items"])) seen.insert(id);
    if (a.body["next_cursor"].is_null()) {
      EXPECT_LT(a.body["items"].size(), 3u);
      break;
    }
    cursor = a.body["next_cursor"].get<std::string>();
    cursors.push_back(*cursor);
  }
  EXPECT_EQ(cursors, (std::vector<std::string>{"2021-04", "2020-12"}));
  EXPECT_EQ(seen.size(), times.size());

  auto short_page = app.get("/api/timeline?limit=10");
  EXPECT_EQ(short_page.body["items"].size(), 5u);
  EXPECT_TRUE(short_page.body["next_cursor"].is_null());
}

TEST(TimelineApi, CursorMonthEndsAfterEveryTimeOfThatMonth) {
  AppFixture app;
  auto last_feb = insert_media(app.db(), {{"taken_at", "2019-02-28T23:59:59"}});
  auto feb_day = insert_media(app.db(), {{"taken_at", "2019-02-14"}});
  auto march = insert_media(app.db(), {{"taken_at", "2019-03-01T00:00:00"}});
  auto a = app.get("/api/timeline?cursor=2019-02");
  ASSERT_EQ(a.status, 200);
  auto ids = ids_of(a.body["items"]);
  EXPECT_EQ(ids, (std::vector<int64_t>{last_feb, feb_day}));
  EXPECT_EQ(a.body["total"], 3) << "the total counts every candidate, not just the page";
  EXPECT_EQ(std::count(ids.begin(), ids.end(), march), 0);
}

TEST(TimelineApi, LimitOutsideItsRangeIsRejected) {
  AppFixture app;
  for (const char* bad : {"0", "501", "-3", "abc", "2.5"})
    EXPECT_EQ(app.get(std::string("/api/timeline?limit=") + bad).status, 422) << bad;
  for (const char* ok : {"1", "500"})
    EXPECT_EQ(app.get(std::string("/api/timeline?limit=") + ok).status, 200) << ok;
  EXPECT_EQ(app.get("/api/timeline/year/twenty").status, 422);
  EXPECT_EQ(app.get("/api/timeline/year/2020.5").status, 422);
}

TEST(TimelineApi, LibraryFilterAndUnknownSlug) {
  AppFixture app;
  auto family = library_id(app.db(), "family");
  insert_media(app.db(), {{"taken_at", "2018-06-01T10:00:00"}});
  auto fam = insert_media(app.db(), {{"taken_at", "2019-06-01T10:00:00"}, {"library_id", family}});
  auto only = app.get("/api/timeline?library=family");
  EXPECT_EQ(ids_of(only.body["items"]), std::vector<int64_t>{fam});
  EXPECT_EQ(only.body["year_counts"], json::parse(R"({"2019":1})"));
  EXPECT_EQ(only.body["total"], 1);
  for (const char* path : {"/api/timeline", "/api/timeline/all", "/api/timeline/year-index",
                           "/api/timeline/years", "/api/timeline/year/2019",
                           "/api/memories?date=2024-06-01", "/api/trash", "/api/trash/summary"}) {
    std::string p = path;
    std::string sep = p.find('?') == std::string::npos ? "?" : "&";
    auto plain = app.get(p);
    auto unknown = app.get(p + sep + "library=no-such-library");
    auto empty = app.get(p + sep + "library=");
    ASSERT_EQ(plain.status, 200) << p;
    if (p.find("year-index") == std::string::npos) {
      EXPECT_EQ(unknown.body, plain.body) << p;
      EXPECT_EQ(empty.body, plain.body) << p;
    } else {
      EXPECT_EQ(unknown.body.size(), plain.body.size());  // covers are random
    }
  }
  EXPECT_EQ(app.get("/api/timeline/all?library=family").body["total"], 1);
  EXPECT_EQ(
      app.get("/api/timeline/years?library=personal").body,
      json::parse(
          R"([{"year":2018,"count":1,"first_date":"2018-06-01T10:00:00","last_date":"2018-06-01T10:00:00"}])"));
}

TEST(TimelineApi, UndatedItemsOnlyInTheTrash) {
  AppFixture app;
  auto undated_live = insert_media(app.db(), {});
  auto undated_trashed = insert_media(app.db(), {{"deleted_at", "2024-01-01 00:00:00"}});
  auto dated = insert_media(app.db(), {{"taken_at", "2022-01-01T10:00:00"}});
  EXPECT_EQ(ids_of(app.get("/api/timeline").body["items"]), std::vector<int64_t>{dated});
  EXPECT_EQ(app.get("/api/timeline").body["total"], 1);
  EXPECT_EQ(app.get("/api/timeline/all").body["total"], 1);
  EXPECT_EQ(app.get("/api/timeline/years").body.size(), 1u);
  EXPECT_EQ(app.get("/api/timeline/year-index").body.size(), 1u);
  EXPECT_EQ(app.get("/api/memories?date=2023-01-01").body["groups"][0]["items"].size(), 1u);
  auto trash = app.get("/api/trash");
  EXPECT_EQ(ids_of(trash.body["items"]), std::vector<int64_t>{undated_trashed});
  EXPECT_TRUE(trash.body["items"][0]["year"].is_null());
  (void)undated_live;
}

TEST(TimelineApi, AllIsNewestFirstAcrossSlices) {
  AppFixture app;
  // More rows than one slice of the full listing, with equal times across the slice border.
  auto& db = app.db();
  db.execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000) "
      "INSERT INTO media (hash, filename, media_type, library_id, taken_at) "
      "SELECT printf('%032x', i), 'f' || i, 'photo', 1, printf('2010-01-%02dT00:00:00', 1 + i % "
      "28) FROM n");
  auto all = app.get("/api/timeline/all");
  ASSERT_EQ(all.status, 200);
  ASSERT_EQ(all.body["total"], 12000);
  ASSERT_EQ(all.body["items"].size(), 12000u);
  std::set<int64_t> ids;
  std::string prev = "9999";
  for (const auto& item : all.body["items"]) {
    std::string t = item["taken_at"];
    EXPECT_LE(t, prev);
    prev = t;
    ids.insert(item["id"].get<int64_t>());
  }
  EXPECT_EQ(ids.size(), 12000u);
  // A browser asks for compression; the streamed answer reads back the same.
  auto gz = app.get("/api/timeline/all", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(gz.status, 200);
  EXPECT_EQ(gz.body, all.body);
  auto year = app.get("/api/timeline/year/2010", {{"Accept-Encoding", "gzip, deflate"}});
  EXPECT_EQ(year.body["total"], 12000);
  EXPECT_EQ(year.body["items"].size(), 12000u);
  EXPECT_EQ(year.body["months"], json::parse(R"([{"month":1,"count":12000}])"));
  EXPECT_EQ(year.body["items"][0]["taken_at"], "2010-01-01T00:00:00");
}

TEST(TimelineApi, OneYearWithMonths) {
  AppFixture app;
  insert_media(app.db(), {{"taken_at", "2017-12-31T23:59:59"}});
  auto a = insert_media(app.db(), {{"taken_at", "2018-03-05T10:00:00"}});
  auto b = insert_media(app.db(), {{"taken_at", "2018-01-07T10:00:00"}});
  auto c = insert_media(app.db(), {{"taken_at", "2018-03-01T09:00:00"}, {"media_type", "video"}});
  insert_media(app.db(),
               {{"taken_at", "2018-02-01T09:00:00"}, {"deleted_at", "2024-01-01 00:00:00"}});
  auto y = app.get("/api/timeline/year/2018");
  ASSERT_EQ(y.status, 200);
  EXPECT_EQ(y.body["year"], 2018);
  EXPECT_EQ(ids_of(y.body["items"]), (std::vector<int64_t>{b, c, a}));
  EXPECT_EQ(y.body["total"], 3);
  EXPECT_EQ(y.body["months"], json::parse(R"([{"month":1,"count":1},{"month":3,"count":2}])"));
}

TEST(TimelineApi, YearIndexSummariesAndCovers) {
  AppFixture app;
  auto p1 =
      insert_media(app.db(), {{"taken_at", "2016-02-01T10:00:00"}, {"dominant_color", "#102030"}});
  auto p2 = insert_media(app.db(), {{"taken_at", "2016-08-01T10:00:00"}});
  auto p3 = insert_media(app.db(), {{"taken_at", "2016-05-01T10:00:00"}});
  auto p4 = insert_media(app.db(), {{"taken_at", "2016-06-01T10:00:00"}});
  insert_media(app.db(), {{"taken_at", "2016-07-01T10:00:00"}, {"media_type", "video"}});
  insert_media(app.db(),
               {{"taken_at", "2016-07-02T10:00:00"}, {"deleted_at", "2024-01-01 00:00:00"}});
  auto v = insert_media(app.db(), {{"taken_at", "2015-03-01T10:00:00"},
                                   {"media_type", "video"},
                                   {"dominant_color", "#808080"}});
  auto idx = app.get("/api/timeline/year-index");
  ASSERT_EQ(idx.status, 200);
  ASSERT_EQ(idx.body.size(), 2u);
  const auto& y16 = idx.body[0];
  EXPECT_EQ(y16["year"], 2016);
  EXPECT_EQ(y16["count"], 5);
  EXPECT_EQ(y16["photos"], 4);
  EXPECT_EQ(y16["videos"], 1);
  EXPECT_EQ(y16["first_date"], "2016-02-01T10:00:00");
  EXPECT_EQ(y16["last_date"], "2016-08-01T10:00:00");
  const auto& y15 = idx.body[1];
  EXPECT_EQ(y15["year"], 2015);
  EXPECT_EQ(y15["cover_id"], v) << "a year without photos takes any item";
  EXPECT_EQ(y15["cover_color"], "#808080");
  std::vector<std::string> keys;
  auto raw = ojson::parse(idx.raw);
  for (auto it = raw[0].begin(); it != raw[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"year", "count", "photos", "videos", "first_date",
                                            "last_date", "cover_id", "cover_color"}));

  // Covers are drawn anew per call from the year's live photos only, every one of them in turn.
  std::set<int64_t> photos{p1, p2, p3, p4}, covers;
  for (int i = 0; i < 200; ++i) {
    auto a = app.get("/api/timeline/year-index");
    int64_t cover = a.body[0]["cover_id"];
    ASSERT_TRUE(photos.count(cover)) << cover;
    if (cover == p1) EXPECT_EQ(a.body[0]["cover_color"], "#102030");
    covers.insert(cover);
  }
  EXPECT_EQ(covers, photos);
}

TEST(TimelineApi, CoversOfASparseYearStillComeFromIt) {
  AppFixture app;
  // One photo of 2001 among many rows of other years: random ids rarely hit it, so the pick
  // falls back to counting through the year and must still find it.
  auto& db = app.db();
  db.execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
      "INSERT INTO media (hash, filename, media_type, library_id, taken_at) "
      "SELECT printf('%032x', i), 'f' || i, 'photo', 1, '2012-05-05T00:00:00' FROM n");
  auto lone = insert_media(db, {{"taken_at", "2001-01-01T00:00:00"}});
  auto family = library_id(db, "family");
  auto fam = insert_media(db, {{"taken_at", "2001-06-01T00:00:00"}, {"library_id", family}});
  for (int i = 0; i < 5; ++i) {
    auto idx = app.get("/api/timeline/year-index");
    ASSERT_EQ(idx.body.size(), 2u);
    EXPECT_EQ(idx.body[1]["year"], 2001);
    EXPECT_TRUE(idx.body[1]["cover_id"] == lone || idx.body[1]["cover_id"] == fam);
    auto only = app.get("/api/timeline/year-index?library=personal");
    EXPECT_EQ(only.body[1]["cover_id"], lone);
    EXPECT_EQ(only.body[1]["count"], 1);
  }
}

TEST(TimelineApi, TotalsFollowEveryChangeOfTheRows) {
  AppFixture app;
  auto& db = app.db();
  auto a = insert_media(db, {{"taken_at", "2014-01-01T10:00:00"}});
  auto b = insert_media(db, {{"taken_at", "2014-02-01T10:00:00"}, {"media_type", "video"}});
  insert_media(db, {});
  auto counts = [&] { return app.get("/api/timeline").body["year_counts"]; };
  EXPECT_EQ(counts(), json::parse(R"({"2014":2})"));
  db.execute("UPDATE media SET taken_at = '2013-05-05T00:00:00' WHERE id = ?", {b});
  EXPECT_EQ(counts(), json::parse(R"({"2013":1,"2014":1})"));
  db.execute("UPDATE media SET deleted_at = datetime('now') WHERE id = ?", {a});
  EXPECT_EQ(counts(), json::parse(R"({"2013":1})"));
  db.execute("UPDATE media SET deleted_at = NULL, library_id = ? WHERE id = ?",
             {library_id(db, "family"), a});
  EXPECT_EQ(app.get("/api/timeline?library=family").body["year_counts"],
            json::parse(R"({"2014":1})"));
  db.execute("DELETE FROM media WHERE id = ?", {b});
  EXPECT_EQ(counts(), json::parse(R"({"2014":1})"));
  EXPECT_EQ(app.get("/api/timeline/year-index").body[0]["videos"], 0);

  // Totals knocked out of step are recounted when the archive is next opened.
  db.execute("UPDATE media_year_counts SET n = n + 7");
  db.init_schema();
  EXPECT_EQ(counts(), json::parse(R"({"2014":1})"));
  EXPECT_EQ(app.get("/api/timeline").body["total"], 1);
}
