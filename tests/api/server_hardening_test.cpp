// The request gate, the server and the file answers under hostile input and many connections,
// driven over real sockets against the real application.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/http.h"
#include "base/fs.h"
#include "base/time.h"
#include "support/app_fixture.h"
#include "support/browse_fixtures.h"
#include "support/raw_http.h"

using namespace orvane;
using orvane::testing::AppFixture;
using orvane::testing::raw_exchange;
using orvane::testing::raw_request;
using orvane::testing::RawConnection;
namespace stdfs = std::filesystem;

namespace {

// A photo that exists both on disk and as a media row. The bytes are kept so that a test can
// compare a served body with the exact file content.
struct Photo {
  int64_t id = 0;
  stdfs::path file;
  std::string bytes;
};

// Writes the image first and reads it back, because file_size in the row has to match the bytes on
// disk. The file goes under the "personal" library, and rel_path and path both hold the path
// relative to it. Other tests depend on the taken_at set here to show that a refused change left
// the row alone.
Photo add_photo(AppFixture& app, const std::string& rel = "Photos/2020/a.jpg") {
  Photo p;
  p.file = orvane::testing::library_file(app.db(), "personal", rel);
  orvane::testing::write_photo(p.file, 120, 80);
  p.bytes = read_file(p.file);
  p.id = orvane::testing::insert_media(app.db(),
                                       {{"filename", p.file.filename().string()},
                                        {"rel_path", rel},
                                        {"path", rel},
                                        {"mime_type", "image/jpeg"},
                                        {"taken_at", "2020-05-01T10:00:00"},
                                        {"file_size", static_cast<int64_t>(p.bytes.size())}});
  return p;
}

// Parses without exceptions and turns anything but an object into {}, because value() throws on
// other JSON types. A body that is not JSON then fails the check for a detail text instead of
// ending the test with an exception.
json body_of(const RawConnection::Answer& a) {
  auto j = json::parse(a.body, nullptr, false);
  return j.is_object() ? j : json::object();
}

}  // namespace

// Every spelling of a gated path that the router would route, tried through the tunnel without
// a token on a path of each route group: refused as a path (400) or by the gate (401), never
// served.
TEST(GateBypass, UnnormalisedPathsNeverReachARoute) {
  AppFixture app;
  auto photo = add_photo(app);
  const std::string id = std::to_string(photo.id);
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/media/" + id + "/file"},
      {"GET", "/api/media/" + id},
      {"DELETE", "/api/media/" + id},
      {"POST", "/api/import/browse"},
      {"GET", "/api/timeline"},
      {"GET", "/api/memories"},
      {"GET", "/api/trash"},
      {"GET", "/api/unsorted"},
      {"GET", "/api/libraries"},
      {"GET", "/api/import/status"},
      {"GET", "/api/duplicates/scans/1"},
      {"GET", "/api/config"},
      {"GET", "/api/share/list"},
      {"GET", "/api/collections"},
      {"GET", "/api/account/status"},
      {"GET", "/api/cloud/status"},
      {"GET", "/api/cloud/restore/status"},
      {"GET", "/api/cloud/sync/status"},
      {"GET", "/api/audiences/conversations"},
      {"GET", "/api/pair/list"},
      {"GET", "/api/identity/device/status"},
      {"GET", "/api/cloud/tunnel/status"},
      {"POST", "/api/agent/quit"},
      {"GET", "/api/stats"},
  };
  // Expects a path that starts with "/api/": substr(5) drops those five characters and substr(1)
  // only the leading slash. For "/api/stats" the list holds, among others, "//api/stats",
  // "/%2Fapi/stats", "/x/../api/stats" and "/%61pi/stats", where %61 is the letter a. The plain
  // path comes first, so the gate is also tried on the canonical spelling.
  auto variants = [](const std::string& p) {
    std::string rest = p.substr(5);  // after "/api/"
    return std::vector<std::string>{
        p,
        "/" + p,
        "//" + p,
        "/%2F" + p.substr(1),
        "/%2f" + p.substr(1),
        "/." + p,
        "/./" + p.substr(1),
        "/x/.." + p,
        "/api/./" + rest,
        "/api//" + rest,
        "/api%2F" + rest,
        "/api%2f" + rest,
        "/%61pi/" + rest,
        "/api/" + rest + "/.",
        "/api\\" + rest,
        "/api%5C" + rest,
    };
  };
  for (const auto& [method, path] : routes)
    for (const auto& target : variants(path)) {
      // The cf-ray header makes the request count as coming through the tunnel, although it is
      // sent from this machine. No token goes with it, so even a correctly spelled path has to end
      // in 401.
      auto a = raw_exchange(app.port(), raw_request(method, target, "cf-ray: 1\r\n"));
      EXPECT_TRUE(a.status == 400 || a.status == 401)
          << method << " " << target << " -> " << a.status;
      EXPECT_FALSE(body_of(a).value("detail", "").empty()) << method << " " << target;
    }
  // Nothing was deleted or served, and the canonical path still works from this PC.
  EXPECT_TRUE(stdfs::exists(photo.file));
  // The file on disk does not settle it: a delete can merely mark the row as trashed, so
  // deleted_at is checked as well.
  EXPECT_TRUE(app.db()
                  .fetchone("SELECT deleted_at FROM media WHERE id = ?", {photo.id})
                  ->get("deleted_at")
                  .is_null());
  // The same path without the tunnel header returns the file, which shows that the refusals above
  // were not caused by a missing photo or route.
  auto local = raw_exchange(app.port(), raw_request("GET", "/api/media/" + id + "/file"));
  EXPECT_EQ(local.status, 200);
  EXPECT_EQ(local.body, photo.bytes);
  // A percent-encoded letter is still the same path, and gated as such.
  EXPECT_EQ(raw_exchange(app.port(), raw_request("GET", "/%61pi/stats")).status, 200);
}

// The presence of a tunnel header or an Origin is what counts, so an empty or blank value is
// refused just like a filled one, and the header name matches in either case. With two Origin
// lines the local one in front does not excuse the other. raw_request already sends a Host, so
// adding another is a malformed request and gives 400 even when it names 127.0.0.1.
TEST(GateHeaders, TunnelHeadersOriginAndHostAreJudgedWhateverTheirValue) {
  AppFixture app;
  struct Case {
    const char* extra;
    int status;
  } cases[] = {
      {"", 200},
      {"cf-ray:\r\n", 401},
      {"cf-ray: \r\n", 401},
      {"cf-ray:    \t \r\n", 401},
      {"cf-connecting-ip:\r\n", 401},
      {"CF-Connecting-IP: \r\n", 401},
      {"Origin:\r\n", 401},
      {"Origin: \r\n", 401},
      {"Origin: http://localhost:5173\r\nOrigin: https://evil.example\r\n", 401},
      {"Host: evil.example\r\n", 400},  // a second Host
      {"Host: 127.0.0.1\r\n", 400},
  };
  for (const auto& c : cases) {
    auto a = raw_exchange(app.port(), raw_request("GET", "/api/stats", c.extra));
    EXPECT_EQ(a.status, c.status) << c.extra;
    if (c.status != 200) {
      EXPECT_FALSE(body_of(a).value("detail", "").empty()) << c.extra;
      EXPECT_EQ(a.header("Content-Type"), "application/json") << c.extra;
    }
  }
}

TEST(ServerLimits, ErrorsOfTheServerItselfAreJsonWithDetail) {
  AppFixture app;
  // The first body is 22 bytes over the limit: the JSON around the padding takes 20 bytes before
  // it and 2 after. The second request announces two billion bytes and sends none, so the refusal
  // must come from the length alone. The chunked one announces no total; its single chunk has the
  // hexadecimal size 200000, which is 2,097,152 bytes. The last cases are a broken request line, a
  // header without a colon, an absolute URL as target and a percent sign without hex digits.
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      // A JSON body over the route's limit, announced or sent in chunks.
      {raw_request("POST", "/api/media/bulk-delete", "Content-Type: application/json\r\n",
                   R"({"ids": [], "pad": ")" + std::string(api::JSON_BODY_LIMIT, 'x') + "\"}"),
       413},
      {"POST /api/media/bulk-delete HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
       "2000000000\r\n\r\n",
       413},
      {"POST /api/media/bulk-delete HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: "
       "chunked\r\n\r\n200000\r\n" +
           std::string(0x200000, ' ') + "\r\n0\r\n\r\n",
       413},
      // A header line far over any sane size.
      {raw_request("GET", "/api/stats", "X-Long: " + std::string(200 * 1024, 'a') + "\r\n"), 431},
      {"NOT HTTP AT ALL\r\n\r\n", 400},
      {"GET /api/stats HTTP/1.1\r\nHost: 127.0.0.1\r\nBad Header Line\r\n\r\n", 400},
      {"GET http://127.0.0.1/api/stats HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {raw_request("GET", "/api/stats?x=%zz"), 400},
  };
  for (const auto& c : cases) {
    auto a = raw_exchange(app.port(), c.request, 30);
    EXPECT_EQ(a.status, c.status) << c.request.substr(0, 80);
    // These refusals must look like those of the routes, so that a client can read detail in the
    // same way whichever layer answered.
    EXPECT_EQ(a.header("Content-Type"), "application/json") << c.request.substr(0, 80);
    EXPECT_FALSE(body_of(a).value("detail", "").empty()) << c.request.substr(0, 80);
  }
  // A body just within the limit is read and handled.
  std::string head = R"({"ids": [], "pad": ")";
  // Exactly the limit: 20 bytes of head, the limit minus 22 of padding and 2 to close the string
  // and the object. Together with the first case above this pins the boundary as inclusive.
  std::string fits = head + std::string(api::JSON_BODY_LIMIT - head.size() - 2, 'x') + "\"}";
  auto ok = raw_exchange(app.port(), raw_request("POST", "/api/media/bulk-delete",
                                                 "Content-Type: application/json\r\n", fits));
  EXPECT_EQ(ok.status, 200);
  // The id list is empty, so a count of 0 shows that the body was parsed and handled, not merely
  // let through.
  EXPECT_EQ(body_of(ok)["deleted"], 0);
}

TEST(ServerLimits, PostWithoutLengthIsAnEmptyBodyAnsweredAtOnce) {
  AppFixture app;
  double start = monotonic_seconds();
  auto a = raw_exchange(app.port(),
                        "POST /api/media/bulk-delete HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 20);
  EXPECT_EQ(a.status, 422);  // {} has no ids
  EXPECT_EQ(body_of(a)["detail"], "ids must be a list of integers");
  // A server that waited for a body nobody announced would answer only after some timeout; the
  // bound catches that.
  EXPECT_LT(monotonic_seconds() - start, 10.0);
  // With Expect: 100-continue the server asks for the body and then reads it.
  RawConnection c(app.port());
  ASSERT_TRUE(
      c.send("POST /api/media/bulk-delete HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: "
             "100-continue\r\nContent-Length: 10\r\n\r\n"));
  // These are exactly the 10 bytes announced in Content-Length. They are sent without first
  // reading the interim answer, so the server must cope with a body that arrives early.
  ASSERT_TRUE(c.send(R"({"ids":[]})"));
  auto b = c.read_answer();
  EXPECT_EQ(b.status, 200);
}

TEST(ServerLimits, QueryValuesAndIntegersAreValidated) {
  AppFixture app;
  auto photo = add_photo(app);
  std::string m = "/api/media/" + std::to_string(photo.id);
  EXPECT_EQ(app.get("/api/memories?date=yesterday").status, 422);
  EXPECT_EQ(app.get("/api/timeline?cursor=garbage").status, 422);
  EXPECT_EQ(app.get("/api/timeline?cursor=2020-13").status, 422);
  EXPECT_EQ(app.get("/api/timeline?cursor=2020-05").status, 200);
  EXPECT_EQ(app.get("/api/timeline?limit=99999999999999999999").status, 422);
  EXPECT_EQ(app.get("/api/trash?limit=-1").status, 422);
  EXPECT_EQ(app.get(m + "?include_deleted=maybe").status, 422);
  EXPECT_EQ(app.get("/api/media/99999999999999999999").status, 422);
  EXPECT_EQ(app.post(m + "/reveal?which=elsewhere").status, 422);
  // The value is 2^64 - 1, which turns into -1 when forced into a signed 64-bit integer. It has to
  // be refused before any such conversion, and the stored rotation must still be 0 afterwards.
  auto huge = app.post(m + "/rotate", json::parse(R"({"rotation": 18446744073709551615})"));
  EXPECT_EQ(huge.status, 422);
  EXPECT_EQ(app.db()
                .fetchone("SELECT rotation FROM media WHERE id = ?", {photo.id})
                ->get("rotation")
                .as_int(),
            0);
  // A negative quarter turn is valid and is stored in the range from 0 up: -90 + 360 = 270. This
  // comes after the check for 0 because it does change the row.
  EXPECT_EQ(app.post(m + "/rotate", json{{"rotation", -90}}).body["rotation"], 270);
  EXPECT_EQ(
      app.post("/api/media/bulk-delete", json::parse(R"({"ids": [18446744073709551615]})")).status,
      422);
}

// Paging and count values of every listing: out of range or negative is refused with 422 where
// the listing has a range, held in range where it clamps, and never overflows (the sanitizer
// build would end the process).
TEST(ServerLimits, PagingValuesAreRangeCheckedOrClamped) {
  AppFixture app;
  add_photo(app);
  auto made = app.post("/api/collections", json{{"name", "Trip"}});
  ASSERT_EQ(made.status, 200) << made.raw;
  const std::string items = "/api/collections/" + std::to_string(made.body["id"].get<int64_t>());
  // Makes sure the collection can be read, so that a refusal further down is due to the paging
  // value and not to a missing collection.
  ASSERT_EQ(app.get(items).status, 200);
  // The first is the largest signed 64-bit integer, which parses but is far out of range for a
  // limit; the second has 20 digits and does not fit in 64 bits at all.
  const std::string top = "9223372036854775807", beyond = "99999999999999999999";
  struct Case {
    std::string path;
    int status;
  };
  // Zero is allowed for trash and unsorted but not for the timeline or a collection's media. The
  // case that joins limit 2147483647 with the largest cursor is there for arithmetic: adding the
  // two would pass the signed 64-bit maximum, yet the answer has to be 200. A cursor that does not
  // parse gives 400 in that listing, not 422. Even where the limit is clamped, a number too large
  // to parse is refused.
  const Case cases[] = {
      {"/api/timeline?limit=1", 200},
      {"/api/timeline?limit=0", 422},
      {"/api/timeline?limit=-1", 422},
      {"/api/timeline?limit=501", 422},
      {"/api/timeline?limit=" + top, 422},
      {"/api/trash?limit=0", 200},
      {"/api/trash?limit=-1", 422},
      {"/api/trash?limit=" + top, 422},
      {"/api/unsorted?limit=0&preview=0", 200},
      {"/api/unsorted?limit=-5", 422},
      {"/api/unsorted?preview=-1", 422},
      {"/api/unsorted?limit=" + top, 422},
      {"/api/unsorted?preview=" + beyond, 422},
      {items + "/media?limit=1", 200},
      {items + "/media?limit=0", 422},
      {items + "/media?limit=-1", 422},
      {items + "/media?limit=" + top, 422},
      {items + "/media?limit=2147483647&cursor=" + top, 200},
      {items + "/media?cursor=" + beyond, 400},
      // The activity listing holds its limit between 1 and 1000 instead.
      {"/api/cloud/sync/activity?limit=-4", 200},
      {"/api/cloud/sync/activity?limit=" + top, 200},
      {"/api/cloud/sync/activity?limit=" + beyond, 422},
  };
  for (const auto& c : cases) {
    auto a = app.get(c.path);
    EXPECT_EQ(a.status, c.status) << c.path << " " << a.raw;
    // An answer that is not a JSON object yields true here and so fails the check, which also
    // keeps value() from throwing on it.
    if (c.status >= 400)
      EXPECT_FALSE(a.body.is_object() ? a.body.value("detail", "").empty() : true) << c.path;
  }
  EXPECT_EQ(app.get("/api/stats").status, 200);
}

// Every integer a JSON body carries: one beyond the signed 64-bit range is refused with 422 naming
// the field, never read as -1, and nothing is written.
TEST(ServerLimits, BodyIntegersBeyondTheSignedRangeAreRefused) {
  AppFixture app;
  auto photo = add_photo(app);
  const std::string m = std::to_string(photo.id);
  auto made = app.post("/api/collections", json{{"name", "Trip"}});
  ASSERT_EQ(made.status, 200) << made.raw;
  const std::string coll = "/api/collections/" + std::to_string(made.body["id"].get<int64_t>());
  // This is 2^64 - 1, the value that reads as -1 after a wrap to signed.
  const std::string wrap = "18446744073709551615";
  struct Case {
    std::string method, path, body, field;
  };
  // Where a request has several values, the others are usable, so the field named in the error
  // must be the oversized one. Mixed lists matter too: the collection items case pairs a real
  // photo with the oversized id, and the real one must not be added on its own.
  const Case cases[] = {
      {"POST", "/api/media/" + m + "/metadata", R"({"year": )" + wrap + "}", "year"},
      {"POST", "/api/media/" + m + "/metadata", R"({"year": 2020, "month": )" + wrap + "}",
       "month"},
      {"POST", "/api/metadata/batch", R"({"media_ids": [)" + wrap + R"(], "year": 2020})",
       "media_ids"},
      {"POST", "/api/libraries/move/" + m, R"({"target_library_id": )" + wrap + "}",
       "target_library_id"},
      {"POST", "/api/libraries/bulk-move",
       R"({"ids": [)" + m + R"(], "target_library_id": )" + wrap + "}", "target_library_id"},
      {"POST", "/api/libraries/bulk-move", R"({"ids": [)" + wrap + R"(], "target_library_id": 1})",
       "ids"},
      {"POST", "/api/share/generate", R"({"library_id": )" + wrap + "}", "library_id"},
      {"PUT", coll, R"({"cover_media_id": )" + wrap + "}", "cover_media_id"},
      {"POST", coll + "/items", R"({"media_ids": [)" + m + "," + wrap + "]}", "media_ids"},
      {"PUT", "/api/cloud/settings", R"({"mode": "selected", "library_ids": [)" + wrap + "]}",
       "library_ids"},
  };
  for (const auto& c : cases) {
    // The JSON library keeps a number of this size as an unsigned 64-bit integer, so it goes out
    // to the server digit for digit.
    auto body = json::parse(c.body);
    auto a = c.method == "PUT" ? app.put(c.path, body) : app.post(c.path, body);
    EXPECT_EQ(a.status, 422) << c.method << " " << c.path << " " << a.raw;
    std::string detail = a.body.is_object() ? a.body.value("detail", "") : "";
    EXPECT_NE(detail.find(c.field), std::string::npos) << c.path << " " << a.raw;
  }
  // One query reads back what the cases tried to change: the date, the library, the collection's
  // items and its cover. The cover subquery can do without a condition because this test creates a
  // single collection.
  auto row = app.db().fetchone(
      "SELECT taken_at, library_id, (SELECT COUNT(*) FROM collection_items) AS items, "
      "(SELECT cover_media_id FROM collections) AS cover FROM media WHERE id = ?",
      {photo.id});
  EXPECT_EQ(row->get("taken_at").as_text(), "2020-05-01T10:00:00");
  EXPECT_EQ(row->get("library_id").as_int(), orvane::testing::library_id(app.db(), "personal"));
  EXPECT_EQ(row->get("items").as_int(), 0);
  EXPECT_TRUE(row->get("cover").is_null());
  // The refused settings request also carried a valid mode, "selected". Still finding "all" shows
  // that it was not applied in part.
  EXPECT_EQ(app.get("/api/cloud/settings").body["mode"], "all");
  // The largest signed value is an integer like any other: a library that does not exist.
  auto top = app.post("/api/libraries/move/" + m,
                      json::parse(R"({"target_library_id": 9223372036854775807})"));
  EXPECT_NE(top.status, 422) << top.raw;
}

TEST(FileRanges, AbusiveRangesNeverCostMoreThanTheFile) {
  AppFixture app;
  auto photo = add_photo(app);
  const auto size = photo.bytes.size();
  const std::string file = "/api/media/" + std::to_string(photo.id) + "/file";
  auto range = [&](const std::string& ranges) {
    return raw_exchange(app.port(), raw_request("GET", file, "Range: " + ranges + "\r\n"));
  };
  // Asks for the whole file 2000 times: once here and 1999 times in the loop. Answered literally,
  // the body would be 2000 times the file size.
  std::string many = "bytes=0-";
  for (int i = 0; i < 1999; ++i) many += ",0-";
  auto flood = range(many);
  EXPECT_TRUE(flood.status == 200 || flood.status == 206) << flood.status;
  EXPECT_LE(flood.body.size(), size);

  // The first range already covers the file, and the other 49 are pieces of 11 bytes inside it,
  // such as 1-11. Merging leaves one range, so the answer is a plain 206 with the full content.
  std::string fifty = "bytes=0-";
  for (int i = 1; i < 50; ++i) fifty += "," + std::to_string(i) + "-" + std::to_string(i + 10);
  auto merged = range(fifty);
  EXPECT_EQ(merged.status, 206);
  EXPECT_EQ(merged.body, photo.bytes);

  // Both ends of a range are inclusive: 0-9 and 5-14 overlap and merge into 0-14, which is 15
  // bytes.
  auto overlap = range("bytes=0-9,5-14");
  EXPECT_EQ(overlap.status, 206);
  EXPECT_EQ(overlap.body, photo.bytes.substr(0, 15));
  EXPECT_EQ(overlap.header("Content-Range"), "bytes 0-14/" + std::to_string(size));

  // Bytes 2 to 4 lie between these ranges, so they cannot be merged into one. The whole file with
  // 200 is sent in place of a multipart answer.
  auto disjoint = range("bytes=0-1,5-6");
  EXPECT_EQ(disjoint.status, 200);
  EXPECT_EQ(disjoint.body, photo.bytes);

  // The end has 20 digits and does not fit in 64 bits. It still counts as past the end of the file
  // and is cut to the last byte.
  auto past = range("bytes=0-99999999999999999999");
  EXPECT_EQ(past.status, 206);
  EXPECT_EQ(past.body, photo.bytes);

  // An unknown unit, a missing equals sign, a reversed range and a non-number make the header
  // void: it is ignored, not answered with an error.
  for (const char* other : {"items=0-5", "bytes 0-5", "bytes=5-2", "bytes=abc"}) {
    auto whole = range(other);
    EXPECT_EQ(whole.status, 200) << other;
    EXPECT_EQ(whole.body, photo.bytes) << other;
  }
  // The last byte has offset size - 1, so a start at size selects nothing. This range is well
  // formed but cannot be met, hence 416, and Content-Range tells the client the real size.
  auto none = range("bytes=" + std::to_string(size) + "-");
  EXPECT_EQ(none.status, 416);
  EXPECT_EQ(none.header("Content-Range"), "bytes */" + std::to_string(size));
  EXPECT_FALSE(body_of(none).value("detail", "").empty());
}

// Idle and slow connections beyond any thread count, while a normal client is served; slow
// headers are cut off.
TEST(ServerLimits, IdleAndSlowConnectionsNeverStarveTheApi) {
  api::ServerOptions opt;
  // Short, so that the unfinished headers below expire within the test.
  opt.header_timeout_s = 1;
  AppFixture app(opt);
  std::vector<RawConnection> idle, slow;
  for (int i = 0; i < 100; ++i) {
    idle.emplace_back(app.port());
    // Each has been served once and now waits, kept alive.
    ASSERT_TRUE(idle.back().send("GET /api/stats HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_EQ(idle.back().read_answer().status, 200);
  }
  for (int i = 0; i < 40; ++i) {
    slow.emplace_back(app.port());
    // The blank line that ends the headers is left out, so the server keeps waiting for the rest
    // of this request.
    ASSERT_TRUE(slow.back().send("GET /api/stats HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  }
  auto fresh = raw_exchange(app.port(), raw_request("GET", "/api/stats"), 5);
  EXPECT_EQ(fresh.status, 200);
  // A header that does not arrive in time ends its connection; a kept-alive one stays.
  EXPECT_TRUE(slow.front().closed_within(15));
  EXPECT_TRUE(slow.back().closed_within(15));
  // This connection went quiet before the slow ones were opened and has outlasted them, so the
  // header timeout does not run between requests.
  ASSERT_TRUE(idle.back().send("GET /api/stats HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(idle.back().read_answer().status, 200);
}

// At the connection limit the connections that have waited longest are closed first.
TEST(ServerLimits, AtTheLimitTheLongestIdleGoFirst) {
  api::ServerOptions opt;
  // The test opens 100 + 40 = 140 connections, so about 20 have to be closed, well short of the
  // 100 idle ones. The first idle connection must therefore go while the last one stays.
  opt.max_connections = 120;
  AppFixture app(opt);
  std::vector<RawConnection> idle, more;
  for (int i = 0; i < 100; ++i) {
    idle.emplace_back(app.port());
    ASSERT_TRUE(idle.back().send("GET /api/stats HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_EQ(idle.back().read_answer().status, 200);
  }
  for (int i = 0; i < 40; ++i) more.emplace_back(app.port());
  EXPECT_TRUE(idle.front().closed_within(10));
  // The newest connection has not sent anything before this, and the last idle one has waited less
  // than the other 99; both must still be usable.
  for (auto* newest : {&more.back(), &idle.back()}) {
    ASSERT_TRUE(newest->send("GET /api/stats HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_EQ(newest->read_answer().status, 200);
  }
  // The server closes connections on its own schedule, so the count may lag behind; it is polled
  // for up to ten seconds before the final check.
  double end = monotonic_seconds() + 10;
  while (app.app().connection_count() > opt.max_connections && monotonic_seconds() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_LE(app.app().connection_count(), opt.max_connections);
}

TEST(ServerLimits, ManyBusyKeepAliveClientsLeaveRoomForANewOne) {
  AppFixture app;
  auto photo = add_photo(app);
  const std::string file = "/api/media/" + std::to_string(photo.id) + "/file";
  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 64; ++c)
    clients.emplace_back([&] {
      RawConnection conn(app.port());
      // The cap of 2000 requests ends a client even if stop is never set, while being high enough
      // to keep it busy when the new connection is tried.
      for (int n = 0; n < 2000 && !stop; ++n) {
        if (!conn.send("GET " + file + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return;
        if (conn.read_answer(30).status != 200) return;
        ++served;
      }
    });
  double until = monotonic_seconds() + 60;
  // Waits for 192 answers in total, an average of three per client, so that the load is running
  // before the new connection is measured.
  while (served < 64 * 3 && monotonic_seconds() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // EXPECT and not ASSERT: an early return would destroy threads that have not been joined, which
  // terminates the process. For the same reason the status of the new request is only checked
  // after the joins.
  EXPECT_GE(served.load(), 64 * 3) << "the busy clients were not served";
  auto fresh = raw_exchange(app.port(), raw_request("GET", "/api/stats"), 5);
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(fresh.status, 200);
}

// Handlers that take their time (a video's first thumbnail, a call to the cloud) hold only
// their own thread: requests beside them, new connections included, are answered at once.
TEST(ServerLimits, SlowHandlersNeverHoldUpOtherRequests) {
  // Counts the /slow handlers that are sleeping right now. Declared before the server, it is
  // destroyed after it, so the handlers can hold a reference to it.
  std::atomic<int> slow_running{0};
  api::Server server([&](api::Request& req) {
    if (req.path == "/slow") {
      ++slow_running;
      std::this_thread::sleep_for(std::chrono::seconds(4));
      --slow_running;
      return api::Response::json(ojson{{"slow", true}});
    }
    if (req.path == "/stream") {
      // The count lives behind a shared pointer because the callback is const and may be copied;
      // copies then share one count. It runs 3, 2, 1, 0 and returns false at 0, so the stream
      // yields three pieces of "x" over about three seconds.
      auto left = std::make_shared<int>(3);
      return api::Response::streamed(
          [left](std::string& out) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            out = "x";
            return --*left > 0;
          },
          "text/plain");
    }
    return api::Response::json(ojson{{"ok", true}});
  });
  // Port 0 lets the system choose a free port, and bind returns the choice. It has to come before
  // the listening thread and the clients, which need the number.
  int port = server.bind("127.0.0.1", 0);
  std::thread serving([&] { server.listen(); });
  // More slow requests than there are event loops or cores.
  std::vector<std::thread> slow;
  // Every fourth request, 10 of the 40, goes to /stream and the other 30 to /slow. The index is
  // captured by value because the loop changes it while the threads run.
  for (int i = 0; i < 40; ++i)
    slow.emplace_back(
        [&, i] { raw_exchange(port, raw_request("GET", i % 4 ? "/slow" : "/stream"), 20); });
  double until = monotonic_seconds() + 10;
  while (slow_running < 30 && monotonic_seconds() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // All 30 must be asleep at the same moment, within the four seconds each one takes. A smaller
  // pool of handler threads would never reach this count.
  EXPECT_EQ(slow_running.load(), 30);
  for (int i = 0; i < 20; ++i) {
    double start = monotonic_seconds();
    auto fresh = raw_exchange(port, raw_request("GET", "/fast"), 10);
    EXPECT_EQ(fresh.status, 200);
    // One second is far below the four of a slow handler, so a request queued behind one would
    // show up here.
    EXPECT_LT(monotonic_seconds() - start, 1.0) << "a fast request waited for a slow one";
  }
  // The order matters: the clients finish first so that no request is cut off, then stop() makes
  // listen() return, without which joining the serving thread would block.
  for (auto& t : slow) t.join();
  server.stop();
  serving.join();
}

TEST(ServerLimits, OnePortServesOneServer) {
  AppFixture app;
  auto second = api::create_app(app.db_path());
  // A second bind to a port in use has to fail loudly. If both servers could share it, requests
  // might land on either one.
  EXPECT_THROW(second->bind("127.0.0.1", app.port()), std::runtime_error);
  EXPECT_EQ(app.get("/api/stats").status, 200);
}
