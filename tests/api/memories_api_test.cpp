/*
 * Checks which photos from earlier years the memories endpoint returns for a date, and the date
 * parsing it relies on. The API tests each build an AppFixture, insert media rows straight into
 * its database, then query the API and compare statuses, groups and taken_at values. Photos match
 * by day of the year, within one day on either side, so a leap year shifts which calendar dates
 * fall in. The last test pins those day numbers without an app.
 */
#include <gtest/gtest.h>

#include <set>

#include "organizer/listings.h"
#include "support/app_fixture.h"
#include "support/browse_fixtures.h"

using namespace orvane;
using orvane::testing::AppFixture;
using orvane::testing::insert_media;

namespace {

// Flattens the groups into a set, which drops order and repeats, so a test that cares about order
// has to index the groups itself.
std::set<std::string> taken_of(const json& groups) {
  std::set<std::string> out;
  for (const auto& g : groups)
    for (const auto& i : g["items"]) out.insert(i["taken_at"].get<std::string>());
  return out;
}

}  // namespace

TEST(MemoriesApi, WindowAroundFirstOfMarchSpansLeapAndCommonYears) {
  AppFixture app;
  std::vector<std::pair<std::string, bool>> rows = {
      {"2020-02-28T12:00:00", false},  // day 59 of a leap year
      {"2020-02-29T12:00:00", true},   // 60
      {"2020-03-01T08:00:00", true},   // 61
      {"2020-03-02T12:00:00", true},   // 62
      {"2020-03-03T12:00:00", false},  // 63
      {"2023-02-28T12:00:00", false},  // 59 of a common year
      {"2023-03-01T12:00:00", true},   // 60
      {"2023-03-02T12:00:00", true},   // 61
      {"2023-03-03T12:00:00", true},   // 62
      {"2023-03-04T12:00:00", false},  // 63
      {"2024-03-01T12:00:00", false},  // the target year itself
  };
  std::set<std::string> expected;
  for (const auto& [t, in] : rows) {
    insert_media(app.db(), {{"taken_at", t}});
    if (in) expected.insert(t);
  }
  // 2022-03-01 is day 60 of a common year, inside the window of 60 to 62, so only deleted_at keeps
  // it out; otherwise a third group would appear.
  insert_media(app.db(),
               {{"taken_at", "2022-03-01T12:00:00"}, {"deleted_at", "2024-01-01 00:00:00"}});
  auto a = app.get("/api/memories?date=2024-03-01");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["date"], "2024-03-01");
  EXPECT_EQ(taken_of(a.body["groups"]), expected);
  ASSERT_EQ(a.body["groups"].size(), 2u);
  EXPECT_EQ(a.body["groups"][0]["year"], 2023);
  EXPECT_EQ(a.body["groups"][0]["years_ago"], 1);
  EXPECT_EQ(a.body["groups"][1]["year"], 2020);
  EXPECT_EQ(a.body["groups"][1]["years_ago"], 4);
  // Newest first inside a year.
  const auto& items = a.body["groups"][1]["items"];
  EXPECT_EQ(items[0]["taken_at"], "2020-03-02T12:00:00");
  EXPECT_EQ(items[2]["taken_at"], "2020-02-29T12:00:00");
  EXPECT_EQ(items[0]["year"], 2020);
}

TEST(MemoriesApi, WindowDoesNotWrapAroundTheYear) {
  AppFixture app;
  insert_media(app.db(), {{"taken_at", "2022-12-31T12:00:00"}});
  insert_media(app.db(), {{"taken_at", "2022-01-02T12:00:00"}});
  insert_media(app.db(), {{"taken_at", "2022-01-03T12:00:00"}});
  // Day 1 gives a window of 0 to 2: January 2 is in, January 3 is out, and day 0 does not reach
  // back to December 31.
  auto a = app.get("/api/memories?date=2024-01-01");
  EXPECT_EQ(taken_of(a.body["groups"]), (std::set<std::string>{"2022-01-02T12:00:00"}));
  auto b = app.get("/api/memories?date=2023-12-31");  // day 365 of a common year: 364-366
  EXPECT_EQ(taken_of(b.body["groups"]), (std::set<std::string>{"2022-12-31T12:00:00"}));
}

TEST(MemoriesApi, DateFormsAndFailures) {
  AppFixture app;
  insert_media(app.db(), {{"taken_at", "2019-07-04T12:00:00"}});
  // %2B is an encoded plus, since a bare one in a query can be read as a space. 01:00 at +09:00 is
  // still July 3 in UTC, yet July 4 is expected: the date is taken as written, not converted.
  for (const char* d :
       {"2024-07-04", "2024-07-04T23:10:00", "2024-07-04T23:10:00.123456", "2024-07-04T23:10:00Z",
        "2024-07-04T01:00:00%2B09:00", "2024-07-04%2023:10"}) {
    auto a = app.get(std::string("/api/memories?date=") + d);
    ASSERT_EQ(a.status, 200) << d;
    EXPECT_EQ(a.body["date"], "2024-07-04") << d;
    EXPECT_EQ(a.body["groups"].size(), 1u) << d;
  }
  for (const char* bad :
       {"yesterday", "2024-13-01", "2023-02-29", "2024-07-04T25:00:00", "2024-07"}) {
    auto a = app.get(std::string("/api/memories?date=") + bad);
    EXPECT_EQ(a.status, 422) << bad;
    // The error has to quote the refused value.
    EXPECT_NE(a.body["detail"].get<std::string>().find(bad), std::string::npos) << bad;
  }
  auto today = app.get("/api/memories");
  ASSERT_EQ(today.status, 200);
  EXPECT_EQ(today.body["date"], organizer::local_today().iso());
}

TEST(MemoriesApi, LibraryFilter) {
  AppFixture app;
  auto family = orvane::testing::library_id(app.db(), "family");
  insert_media(app.db(), {{"taken_at", "2019-07-04T12:00:00"}});
  // July 4 is day 185 in 2018 and 2019 but 186 in 2024, so both photos sit on the lower edge of
  // the window 185 to 187.
  auto fam = insert_media(app.db(), {{"taken_at", "2018-07-04T12:00:00"}, {"library_id", family}});
  auto a = app.get("/api/memories?date=2024-07-04&library=family");
  ASSERT_EQ(a.body["groups"].size(), 1u);
  EXPECT_EQ(a.body["groups"][0]["items"][0]["id"], fam);
  EXPECT_EQ(app.get("/api/memories?date=2024-07-04").body["groups"].size(), 2u);
}

TEST(IsoDates, DayNumbers) {
  struct Case {
    const char* text;
    int day;
  } cases[] = {{"2024-01-01", 1},   {"2024-02-29", 60},  {"2024-03-01", 61}, {"2023-03-01", 60},
               {"2023-12-31", 365}, {"2024-12-31", 366}, {"20240301", 61}};
  for (const auto& c : cases) {
    auto d = organizer::parse_iso_date(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(d->day_of_year(), c.day) << c.text;
  }
}
