#include "organizer/row_json.h"

#include <gtest/gtest.h>

#include "base/json.h"

using namespace orvane;
using namespace orvane::organizer;

TEST(RowJson, StringsReadBackAsWritten) {
  struct Case {
    std::string text;
    std::string expected;  // what a JSON reader gets back
  } cases[] = {
      {"IMG_0001.jpg", "IMG_0001.jpg"},
      {"say \"cheese\" \\ now", "say \"cheese\" \\ now"},
      {"tab\there\nnew\rline\b\f", "tab\there\nnew\rline\b\f"},
      {std::string("nul\0byte\x1f", 10), std::string("nul\0byte\x1f", 10)},
      {"Été à Nice 🌊", "Été à Nice 🌊"},
      {"bad \xC3 tail", "bad \xEF\xBF\xBD tail"},
      {"\xED\xA0\x80 surrogate", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD surrogate"},
      {"\xE0\x80\xAF overlong", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD overlong"},
      {"cut \xF0\x9F\x8C", "cut \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.text);
    auto parsed = json::parse(out, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << out;
    EXPECT_EQ(parsed.get<std::string>(), c.expected) << out;
  }
  std::string control;
  append_json_string(control, "\x01");
  EXPECT_EQ(control, "\"\\u0001\"");
}

TEST(RowJson, RowsOfEveryColumnType) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT 42 AS n, -7 AS neg, 2.5 AS r, 3.0 AS whole, 'x\"y' AS t, "
                               "NULL AS z, x'6869' AS b, 9223372036854775807 AS big",
                               -1, &st, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  auto keys = json_keys(st);
  std::string out;
  append_json_row(out, st, keys, keys.size());
  EXPECT_EQ(
      out,
      R"({"n":42,"neg":-7,"r":2.5,"whole":3.0,"t":"x\"y","z":null,"b":"hi","big":9223372036854775807})");
  sqlite3_finalize(st);
  sqlite3_close(db);
}
