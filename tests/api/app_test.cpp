/*
 * Drives the agent's HTTP application and checks who passes the pairing gate, what errors,
 * cross-origin answers and compression look like to a client, and what startup repairs in an
 * archive's stored settings. Many tests hold an AppFixture, plant rows through its database and
 * then send requests to it; the startup and frontend tests build the app themselves with
 * create_app on a temporary folder. A request is made to look tunnelled by adding a cf-ray or
 * cf-connecting-ip header, and add_pairing plants the codes that such requests present.
 */
#include "api/app.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "base/fs.h"
#include "cloud/pairing.h"
#include "cloud/sync_state.h"
#include "db/paths.h"
#include "support/app_fixture.h"
#include "support/browse_fixtures.h"

using namespace orvane;
using orvane::testing::AppFixture;

namespace {

// Only the hash of the token goes into the table, so a test must keep the plain token to send it.
// A live pairing has NULL in revoked_at; passing revoked fills in a fixed past time. The returned
// row id lets a test read back what a later request wrote to that row.
int64_t add_pairing(db::Database& db, const std::string& token, bool revoked = false) {
  auto cur = db.execute(
      "INSERT INTO pairings (token_hash, label, revoked_at) VALUES (?, 'test', ?)",
      {cloud::token_hash(token), revoked ? db::Value("2024-01-01 00:00:00") : db::Value()});
  return cur.lastrowid;
}

// Builds a request by hand, without a server or socket, so that the table below can set the peer
// address and headers freely. Without an origin no Origin header is added at all, which is a
// different case from one that cannot be read.
api::Request local_request(const std::string& host,
                           std::optional<std::string> origin = std::nullopt) {
  api::Request r;
  r.method = "GET";
  r.path = "/api/stats";
  r.remote_addr = "127.0.0.1";
  r.local_port = 8765;
  r.headers.emplace("Host", host);
  if (origin) r.headers.emplace("Origin", *origin);
  return r;
}

}  // namespace

TEST(TrustedLocalOrigin, Table) {
  struct Case {
    const char* host;
    std::optional<std::string> origin;
    const char* extra_header;
    const char* peer;
    bool trusted;
  } cases[] = {
      {"127.0.0.1:8765", std::nullopt, nullptr, "127.0.0.1", true},
      {"localhost:8765", std::nullopt, nullptr, "127.0.0.1", true},
      {"[::1]:8765", std::nullopt, nullptr, "::1", true},
      {"127.0.0.1:8765", std::nullopt, "cf-ray", "127.0.0.1", false},
      {"127.0.0.1:8765", std::nullopt, "cf-connecting-ip", "127.0.0.1", false},
      {"tunnel.example.com", std::nullopt, nullptr, "127.0.0.1", false},
      {"127.0.0.1:8765", std::nullopt, nullptr, "192.0.2.7", false},
      {"127.0.0.1:8765", std::string("http://localhost:8765"), nullptr, "127.0.0.1", true},
      {"127.0.0.1:8765", std::string("http://localhost:9000"), nullptr, "127.0.0.1", false},
      {"127.0.0.1:8765", std::string("http://localhost:5173"), nullptr, "127.0.0.1", true},
      {"127.0.0.1:8765", std::string("https://app.nimbrel.com"), nullptr, "127.0.0.1", false},
      {"127.0.0.1:8765", std::string("not a url"), nullptr, "127.0.0.1", false},
      {"127.0.0.1:80", std::string("http://127.0.0.1"), nullptr, "127.0.0.1", true},
      {"127.0.0.1:443", std::string("https://localhost"), nullptr, "127.0.0.1", true},
  };
  for (const auto& c : cases) {
    auto r = local_request(c.host, c.origin);
    r.remote_addr = c.peer;
    // Only the presence of the tunnel header counts in these rows; its value is a filler.
    if (c.extra_header) r.headers.emplace(c.extra_header, "x");
    EXPECT_EQ(api::is_trusted_local_origin(r), c.trusted)
        << c.host << " origin=" << c.origin.value_or("-")
        << " hdr=" << (c.extra_header ? c.extra_header : "-");
  }
}

// Follows one gated path through the outcomes of the gate: local, no token, unknown token, revoked
// token, valid token. The order matters for the valid one, because the row's last_origin is first
// expected to be NULL and then to hold the origin of the second request.
TEST(PairingGate, LocalPassesTunnelNeedsValidToken) {
  AppFixture app;
  EXPECT_EQ(app.get("/api/stats").status, 200);

  // One cf-ray header is enough to turn the request that just passed into one that needs a token.
  const httplib::Headers tunnel = {{"cf-ray", "abc"}};
  auto missing = app.get("/api/stats", tunnel);
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(missing.body["detail"], "Missing X-Orvane-Pair header");
  EXPECT_FALSE(missing.headers.count("Access-Control-Allow-Origin"));

  // The other tunnel header works alone too, and an unknown code gets a different text from a
  // missing one.
  auto unknown =
      app.get("/api/stats", {{"cf-connecting-ip", "1.2.3.4"}, {"X-Orvane-Pair", "AAAA-BBBB-CCCC"}});
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(unknown.body["detail"],
            "Unknown pairing code. The local backend doesn't recognize this token.");

  // A revoked row stays in the table, which is how the gate can tell a revoked code from one it
  // has never seen.
  add_pairing(app.db(), "ZZZZ-YYYY-XXXX", true);
  auto revoked = app.get("/api/stats", {{"cf-ray", "1"}, {"x-orvane-pair", "ZZZZ-YYYY-XXXX"}});
  EXPECT_EQ(revoked.status, 401);
  EXPECT_EQ(
      revoked.body["detail"],
      "This pairing code has been revoked. Mint a new one in Settings \xE2\x86\x92 Cloud access.");

  auto id = add_pairing(app.db(), "ABCD-EFGH-JKLM");
  // Lower case with blanks, in the header and in the query parameter.
  auto ok = app.get("/api/stats", {{"cf-ray", "1"}, {"X-Orvane-Pair", "  abcd-efgh-jklm "}});
  EXPECT_EQ(ok.status, 200);
  // A successful use stamps last_used_at. That request had no Origin header, so last_origin must
  // still be NULL.
  auto row = app.db().fetchone("SELECT last_used_at, last_origin FROM pairings WHERE id = ?", {id});
  EXPECT_FALSE(row->get("last_used_at").is_null());
  EXPECT_TRUE(row->get("last_origin").is_null());
  // The query parameter stands in for the header here. The request also carries an Origin, which
  // has to be echoed in the answer and recorded in the pairing row.
  auto by_query = app.get("/api/stats?pair=abcd-efgh-jklm",
                          {{"cf-ray", "1"}, {"Origin", "https://app.nimbrel.com"}});
  EXPECT_EQ(by_query.status, 200);
  EXPECT_EQ(by_query.headers.find("Access-Control-Allow-Origin")->second,
            "https://app.nimbrel.com");
  row = app.db().fetchone("SELECT last_origin FROM pairings WHERE id = ?", {id});
  EXPECT_EQ(row->get("last_origin").as_text(), "https://app.nimbrel.com");
  // Without hyphens the token is another token.
  EXPECT_EQ(app.get("/api/stats", {{"cf-ray", "1"}, {"X-Orvane-Pair", "ABCDEFGHJKLM"}}).status,
            401);
}

TEST(PairingGate, ForeignHostOrOriginNeedsTokenAndHandshakeIsExempt) {
  AppFixture app;
  // These two requests carry no tunnel header: a foreign Host or a foreign Origin alone is enough
  // to require a token.
  EXPECT_EQ(app.get("/api/stats", {{"Host", "evil.example"}}).status, 401);
  EXPECT_EQ(app.get("/api/stats", {{"Origin", "http://evil.example"}}).status, 401);
  // Pairing management is gated like the rest; only the handshake reaches its endpoint.
  EXPECT_EQ(app.get("/api/pair/list", {{"cf-ray", "1"}}).status, 401);
  EXPECT_EQ(app.post("/api/pair/token", json::object(), {{"cf-ray", "1"}}).status, 401);
  // The handshake checks the token itself: without one it says so, with one it answers.
  auto check = app.get("/api/pair/check", {{"cf-ray", "1"}});
  // Status and text are the same as in the gate's refusal, so these two checks cannot show which
  // of the two answered. The Access-Control-Allow-Origin counts further down do: 1 for the
  // handshake, 0 for the gated list.
  EXPECT_EQ(check.status, 401);
  EXPECT_EQ(check.body.value("detail", ""), "Missing X-Orvane-Pair header");
  add_pairing(app.db(), "QRST-UVWX-YZ23");
  auto ok = app.get("/api/pair/check", {{"cf-ray", "1"}, {"X-Orvane-Pair", "QRST-UVWX-YZ23"}});
  EXPECT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(ok.body.value("ok", false), true);
  EXPECT_TRUE(ok.body.contains("backend_version"));
  // The same path with a trailing slash is the same handshake, not a gated path.
  auto slash = app.get("/api/pair/check/", {{"cf-ray", "1"}, {"X-Orvane-Pair", "QRST-UVWX-YZ23"}});
  EXPECT_EQ(slash.status, 200) << slash.raw;
  EXPECT_EQ(slash.body.value("ok", false), true);
  // Answered from inside the cross-origin layer, unlike the gate's own refusals.
  const httplib::Headers from_cloud = {{"cf-ray", "1"}, {"Origin", "https://app.nimbrel.com"}};
  EXPECT_EQ(app.get("/api/pair/check", from_cloud).headers.count("Access-Control-Allow-Origin"),
            1u);
  EXPECT_EQ(app.get("/api/pair/list", from_cloud).headers.count("Access-Control-Allow-Origin"), 0u);
  // Pages outside /api/ are never gated.
  auto landing = app.get("/", {{"cf-ray", "1"}});
  EXPECT_EQ(landing.status, 200);
  EXPECT_NE(landing.raw.find("Orvane Agent is running"), std::string::npos);
}

// A browser's preflight names the custom headers it wants to send but does not carry their values,
// so it cannot present a pairing code. It must therefore be answered ahead of the gate, even with
// a tunnel header; otherwise no allowed page could ever reach the API through the tunnel.
TEST(Cors, PreflightForAllowedOriginsWithoutToken) {
  AppFixture app;
  auto c = app.client();
  auto pre = c.Options("/api/stats", {{"Origin", "https://app.nimbrel.com"},
                                      {"Access-Control-Request-Method", "POST"},
                                      {"Access-Control-Request-Headers", "X-Orvane-Pair"},
                                      {"cf-ray", "1"}});
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 200);
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), "https://app.nimbrel.com");
  EXPECT_NE(pre->get_header_value("Access-Control-Allow-Headers").find("X-Orvane-Pair"),
            std::string::npos);
  // The preflight asked about POST, yet PATCH must be listed as well: the answer is not narrowed
  // to the method asked for.
  EXPECT_NE(pre->get_header_value("Access-Control-Allow-Methods").find("PATCH"), std::string::npos);
  // A plain GET from a foreign origin gets 401 from the gate, but its preflight gets 400, which
  // shows again that the cross-origin layer answers first.
  auto bad = c.Options(
      "/api/stats", {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "GET"}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_FALSE(bad->has_header("Access-Control-Allow-Origin"));
  // Refused like every other error: JSON with a detail.
  EXPECT_EQ(bad->get_header_value("Content-Type").rfind("application/json", 0), 0u);
  // With exceptions turned off, a body that is not JSON gives a discarded value, so the next check
  // fails and prints the body instead of the test ending in a throw.
  auto refused = json::parse(bad->body, nullptr, false);
  ASSERT_TRUE(refused.is_object()) << bad->body;
  EXPECT_EQ(refused.value("detail", ""), "Disallowed CORS origin");
}

TEST(Errors, UnknownPathsAndMethodsAnswerJsonDetail) {
  AppFixture app;
  auto nf = app.get("/api/does-not-exist");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body["detail"], "Not Found");
  // The path exists but not for DELETE, so the answer is 405 and not the 404 of an unknown path.
  auto wrong_method = app.del("/api/stats");
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_TRUE(wrong_method.body.contains("detail"));
}

TEST(Stats, CountsLiveItemsPerLibrary) {
  AppFixture app;
  auto& db = app.db();
  auto fam = db.fetchone("SELECT id FROM libraries WHERE slug='family'")->get("id").as_int();
  auto per = db.fetchone("SELECT id FROM libraries WHERE slug='personal'")->get("id").as_int();
  db.execute(
      "INSERT INTO media (hash, media_type, file_size, taken_at, library_id) VALUES "
      "('a','photo',1048576,'2019-01-01T00:00:00',?), ('b','video',524288,'2021-05-05T00:00:00',?),"
      "('c','photo',100,NULL,?)",
      {per, per, fam});
  // The trashed item has a huge size and a year of its own, so counting it by mistake would show
  // in the total, the size and the years.
  db.execute(
      "INSERT INTO media (hash, media_type, file_size, taken_at, library_id, deleted_at) VALUES "
      "('d','photo',999999999,'2001-01-01T00:00:00',?, datetime('now'))",
      {per});
  auto all = app.get("/api/stats");
  // Compares the raw text, which also fixes the order of the keys. The live sizes are 1048576 +
  // 524288 + 100 = 1572964 bytes, about 1.5001 MB, reported as 1.5. Item c has no capture time and
  // adds no year.
  EXPECT_EQ(all.raw,
            R"({"total":3,"photos":2,"videos":1,"total_size_mb":1.5,"years":[2019,2021]})");
  auto family = app.get("/api/stats?library=family");
  EXPECT_EQ(family.body["total"], 1);
  EXPECT_EQ(family.body["years"], json::array());
  // An unknown library slug does not give an empty result; it counts all three live items, as if
  // no filter had been sent.
  EXPECT_EQ(app.get("/api/stats?library=nope").body["total"], 3);

  // The years follow later changes: a trashed item's year goes, a capture time without a
  // readable year adds none.
  db.execute("UPDATE media SET deleted_at = datetime('now') WHERE hash = 'b'");
  db.execute("UPDATE media SET taken_at = 'sometime' WHERE hash = 'c'");
  // Items a and c remain: 1048676 bytes, which must be written as 1.0 and not as 1. Only a has a
  // readable year.
  EXPECT_EQ(app.get("/api/stats").raw,
            R"({"total":2,"photos":2,"videos":0,"total_size_mb":1.0,"years":[2019]})");
}

TEST(ChangeMarker, OnlySuccessfulChangingRequestsBelowApi) {
  AppFixture app;
  // The change mark is reached through free functions and not through the fixture, so whatever was
  // set earlier has to be cleared before its absence can prove anything.
  cloud::clear_dirty();
  app.get("/api/stats");
  EXPECT_FALSE(cloud::dirty_at());
  app.del("/api/stats");  // 405: not a change
  EXPECT_FALSE(cloud::dirty_at());
  // Called directly, without a request: mark_dirty itself leaves this path out, so no mark may
  // appear.
  cloud::mark_dirty("/api/cloud/push");
  EXPECT_FALSE(cloud::dirty_at());
  // A successful changing request is marked by the layer itself.
  app.app().router().post("/api/test-change", [](api::Request&) {
    return api::Response::json({{"ok", true}});
  });
  EXPECT_EQ(app.post("/api/test-change").status, 200);
  EXPECT_TRUE(cloud::dirty_at());
}

TEST(Errors, UnexpectedFailureIs500AndServerLivesOn) {
  AppFixture app;
  app.app().router().get("/api/test-boom",
                         [](api::Request&) -> api::Response { throw std::runtime_error("kaput"); });
  // The answer has a fixed text; the exception's own message, "kaput", does not reach the caller.
  auto boom = app.get("/api/test-boom");
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body["detail"], "Internal Server Error");
  app.app().router().post(
      "/api/test-body", [](api::Request& r) { return api::Response::json(ojson(r.json_body())); });
  // Uses the bare client because the body has to go out as malformed text, which a JSON value
  // could not express. The failure inside json_body must become a 422, not the 500 of an
  // unexpected exception.
  auto c = app.client();
  auto bad = c.Post("/api/test-body", "{not json", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 422);
  EXPECT_EQ(app.get("/api/stats").status, 200);
}

// The database stores the archive's own path, which goes stale when the folder is moved. Opening
// it through create_app must rewrite both stored keys from where the database file now lies.
TEST(StartupRepairs, MovedArchiveGetsItsNewMasterPath) {
  orvane::testing::TempDir dir;
  auto master = db::init_orvane(dir / "Old place");
  std::filesystem::rename(master, dir / "New place");
  auto app = api::create_app(dir / "New place" / ".orvane" / "orvane.db");
  EXPECT_EQ(db::config_get(app->db(), "master_path"), resolve_path(dir / "New place").string());
  EXPECT_EQ(db::config_get(app->db(), "orvane_path"), resolve_path(dir / "New place").string());
}

TEST(Frontend, ServesFilesInsideTheFolderAndIndexOtherwise) {
  orvane::testing::TempDir dir;
  auto master = db::init_orvane(dir / "M");
  auto fe = dir / "frontend" / "dist";
  orvane::testing::write_bytes(fe / "index.html", "<html>index</html>");
  orvane::testing::write_bytes(fe / "assets" / "app.js", "console.log(1)");
  orvane::testing::write_bytes(fe / "robots.txt", "User-agent: *");
  orvane::testing::write_bytes(dir / "secret.txt", "do not serve");
  auto app = api::create_app(master / ".orvane" / "orvane.db", fe);
  // Hands the request straight to the app, so the path arrives exactly as written here, with no
  // HTTP client or server in between.
  auto get = [&](const std::string& path) {
    api::Request r;
    r.method = "GET";
    r.path = path;
    r.remote_addr = "127.0.0.1";
    r.headers.emplace("Host", "127.0.0.1:8765");
    return app->handle(r);
  };
  auto asset = get("/assets/app.js");
  ASSERT_TRUE(asset.file);
  EXPECT_EQ(asset.file->path.filename(), "app.js");
  EXPECT_NE(asset.content_type.find("javascript"), std::string::npos);
  EXPECT_EQ(get("/robots.txt").file->path.filename(), "robots.txt");
  // No such file exists in the folder. The answer is index.html, so that an address handled by the
  // page's own script still works when loaded directly.
  EXPECT_EQ(get("/timeline/2020").file->path.filename(), "index.html");
  EXPECT_EQ(get("/").file->path.filename(), "index.html");
  for (const char* escape : {"/../secret.txt", "/assets/../../secret.txt", "/%2e%2e/secret.txt"}) {
    auto r = get(escape);
    if (r.file) EXPECT_NE(r.file->path.filename(), "secret.txt") << escape;
  }
  EXPECT_EQ(get("/api/stats").status, 200);  // the API keeps precedence over the catch-all
}

TEST(StartupRepairs, TunnelAddressIsCopiedIntoTheArchive) {
  orvane::testing::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  orvane::testing::write_bytes(
      home / ".orvane" / "tunnel.json",
      R"({"tunnel_id":"t1","hostname":"pc-1.tunnel.example","connector_token":"tok","provisioned_at":""})");
  auto master = db::init_orvane(home / "M");
  auto app = api::create_app(master / ".orvane" / "orvane.db");
  EXPECT_EQ(db::config_get(app->db(), "cloud_tunnel_url"), "https://pc-1.tunnel.example");
  // A file lacking a key counts as no tunnel.
  orvane::testing::write_bytes(home / ".orvane" / "tunnel.json", R"({"hostname":"other.example"})");
  api::sync_tunnel_url(app->db());
  // No tunnel means that nothing is written: the address stored earlier stays and is not cleared.
  EXPECT_EQ(db::config_get(app->db(), "cloud_tunnel_url"), "https://pc-1.tunnel.example");
}

namespace {

// Unpacks one gzip stream held in memory, in pieces of 16384 bytes, and throws unless its end is
// reached. For cut-off or empty input inflate stops making progress and returns something other
// than Z_OK, which ends the loop and leads to the throw.
std::string gunzip(const std::string& packed) {
  z_stream z{};
  // 15 is the largest window size, and adding 16 makes zlib accept only a gzip wrapper, so a bare
  // zlib stream is an error here.
  if (inflateInit2(&z, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  std::string out;
  int rc = Z_OK;
  while (rc == Z_OK) {
    char buf[16384];
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // avail_out is what inflate left unused, so only the bytes really written are appended; the
    // last piece is usually shorter than the buffer.
    out.append(buf, sizeof buf - z.avail_out);
  }
  // Runs before the check below so that zlib's memory is released on the failing path too.
  inflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("not a whole gzip stream");
  return out;
}

}  // namespace

// Asks for the same 60 items under different Accept-Encoding offers and checks both the encoding
// header and the content. The items fall on days 1 to 9, which keeps the date's two-digit form,
// and the uncompressed answer must exceed 4096 bytes before the comparison starts.
TEST(Compression, OnlyTunnelAnswersAreGzippedAndNeverWithBrotli) {
  AppFixture app;
  for (int i = 0; i < 60; ++i)
    orvane::testing::insert_media(
        app.db(), {{"taken_at", "2021-05-0" + std::to_string(1 + i % 9) + " 10:00:00"}});
  const std::string token = "AAAA-BBBB-CCCC";
  add_pairing(app.db(), token);
  auto plain = app.get("/api/timeline");
  ASSERT_EQ(plain.status, 200);
  ASSERT_GT(plain.raw.size(), 4096u);

  // A null accept sends no Accept-Encoding header from the test. "gzip;q=0" names gzip only to
  // refuse it, while "*" covers gzip without naming it.
  struct Case {
    const char* what;
    bool tunnel;
    const char* accept;
    bool gzipped;
  } cases[] = {
      {"this PC's browser", false, "gzip, deflate, br", false},
      {"tunnel, browser offer", true, "gzip, deflate, br", true},
      {"tunnel, Brotli only", true, "br", false},
      {"tunnel, gzip refused", true, "gzip;q=0, br", false},
      {"tunnel, anything", true, "*", true},
      {"tunnel, nothing offered", true, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* path : {"/api/timeline", "/api/timeline/all"}) {
      SCOPED_TRACE(path);
      auto client = app.client();
      // Keeps the client from unpacking the body itself; the size comparison and gunzip need the
      // bytes as they were sent.
      client.set_decompress(false);
      httplib::Headers h;
      // This assignment replaces the whole header set, so Accept-Encoding has to be added after
      // it.
      if (c.tunnel) h = {{"cf-ray", "abc"}, {"X-Orvane-Pair", token}};
      if (c.accept) h.emplace("Accept-Encoding", c.accept);
      auto res = client.Get(path, h);
      ASSERT_TRUE(res);
      ASSERT_EQ(res->status, 200);
      std::string body = res->body;
      if (c.gzipped) {
        EXPECT_EQ(res->get_header_value("Content-Encoding"), "gzip");
        EXPECT_LT(body.size(), plain.raw.size());
        body = gunzip(body);
      } else {
        EXPECT_FALSE(res->has_header("Content-Encoding"));
      }
      // Both branches end here with plain JSON, so a damaged body fails even when its headers are
      // right.
      EXPECT_EQ(json::parse(body)["items"].size(), 60u);
    }
  }
}
