// Share publishing against the gateway stand-in over real sockets: what goes up, what is deleted
// in the cloud and locally, when a share file is made anew, readiness, and the prepare and delete
// endpoints of the real application.
#include "sharing/share_publish.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "base/time.h"
#include "cloud/derived.h"
#include "cloud/gateway.h"
#include "sharing/share_generator.h"
#include "support/app_fixture.h"
#include "support/browse_fixtures.h"
#include "support/import_fixtures.h"
#include "support/log_capture.h"
#include "support/standins.h"
#include "support/temp_dir.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using cloud::Credentials;

const std::string TOKEN = "share-gw-token-51c0de";
const std::string CLOUD = "account/.orvane/shares/";

// One entry of an album's "shares" list. The key is the plain slug for both types, "trip" for a
// collection, while the local files of that collection are looked up under "collection-trip".
json share(const std::string& type, const std::string& key) {
  return {{"scopeType", type}, {"scopeKey", key}};
}

struct World {
  TempHome home;
  TempDir root{"orvane-share-gw"};
  Standin gw{"gateway", {"--root", root.path().string(), "--token", TOKEN}};
  AppFixture app;
  Credentials creds;

  // Fills the credentials in memory only. Tests that call publish() or refresh_all() pass them
  // directly; tests that go through the endpoints must call sign_in() first, because the
  // application reads the saved ones.
  World() {
    creds.gateway_url = gw.url() + "/";
    creds.identity_url = "http://127.0.0.1:9";
    creds.access_token = TOKEN;
    // An hour ahead, so the token counts as valid for the whole test. The prepare test sets this
    // to 1 to get a sign-in that has run out.
    creds.expires_at = static_cast<int64_t>(unix_now()) + 3600;
    creds.sub = "user-1";
    creds.name = "Ada";
  }
  db::Database& db() { return app.db(); }
  void sign_in() { cloud::save_credentials(creds); }
  // Sets the albums the gateway reports. Their "shares" lists decide which scopes refresh_all()
  // works on, so a test has to call this before a refresh; publish() is given its scope directly
  // and does not need it.
  void albums(const json& list) { gw.config({{"albums", list}}); }
  fs::path folder() { return sharing::shares_dir(db()); }

  // Names of the share folder's objects in the cloud, with their MD5.
  std::map<std::string, std::string> cloud_files() {
    std::map<std::string, std::string> out;
    // items() only refers to the json it is called on, so the objects are kept in a local that
    // outlives the loop.
    json objects = gw.state()["objects"];
    for (const auto& [k, v] : objects.items())
      if (k.rfind(CLOUD, 0) == 0) out[k.substr(CLOUD.size())] = v["md5"];
    return out;
  }
  std::vector<std::string> local_files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder()))
      out.push_back(path_utf8(e.path().filename()));
    std::sort(out.begin(), out.end());
    return out;
  }
  // The key is a library's slug as it is, or "collection-" and the slug for a collection. An empty
  // result means the scope has no share file here; access lists and the index are not among the
  // results.
  std::vector<std::string> local_shares(const std::string& key) {
    std::vector<std::string> out;
    for (const auto& f : sharing::share_files_of(folder(), key))
      out.push_back(path_utf8(f.filename()));
    return out;
  }
  // Names the agent sent or deleted below the shares prefix since the last forget().
  std::vector<std::string> sent(const std::string& method) {
    std::vector<std::string> out;
    const std::string prefix = "/v1/media/.orvane/shares/";
    for (const auto& r : gw.requests())
      if (r["method"] == method && r["path"].get<std::string>().rfind(prefix, 0) == 0)
        out.push_back(r["path"].get<std::string>().substr(prefix.size()));
    return out;
  }
  void config(const std::string& key, const std::string& value) {
    db::config_set(db(), key, value);
  }
  // A missing setting and an empty one both read as "", so a test cannot tell them apart through
  // this method.
  std::string config(const std::string& key) { return db::config_get(db(), key).value_or(""); }
};

// Forgets the requests the stand-in recorded so far.
void forget_requests(World& w) {
  httplib::Client c("127.0.0.1", w.gw.port());
  c.Delete("/_standin/requests");
}

// Waits (at most about a second) until share files made now get a name other than `name`'s.
void next_second_after(const std::string& name) {
  // A share name ends in a 15 character time and 10 more characters. Counting from the end works
  // for a slug of whatever length: in a name of 32 characters the time starts at index 7 and ends
  // at index 21. With fewer than 25 characters the subtraction wraps around and substr throws.
  auto stamp = name.substr(name.size() - 25, 15);
  // The time in a name changes once a second. 40 rounds of 50 ms allow 2 seconds, so even a slow
  // step to the next second fits, and the loop ends as soon as the time differs.
  for (int i = 0; i < 40 && sharing::share_file_time() == stamp; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // A fatal assertion returns from this helper only. The failure is recorded, but the calling test
  // carries on with its next line.
  ASSERT_NE(sharing::share_file_time(), stamp);
}

// Reads the share file directly with SQLite, independent of the code that wrote it. If the file
// cannot be opened or has no media table, the expectations fail and the set comes back empty,
// since stepping a null statement returns no row.
std::set<int64_t> ids_in(const fs::path& share_file) {
  std::set<int64_t> out;
  sqlite3* conn = nullptr;
  // Read-only and without the create flag, so a missing file is an error here and does not become
  // a new empty database in the share folder.
  EXPECT_EQ(sqlite3_open_v2(share_file.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(conn, "SELECT id FROM media", -1, &st, nullptr), SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW) out.insert(sqlite3_column_int64(st, 0));
  sqlite3_finalize(st);
  // The handle has to be closed even when opening failed, because SQLite may hand one out along
  // with the error; closing a null handle does nothing.
  sqlite3_close_v2(conn);
  return out;
}

std::string meta_value(const fs::path& share_file, const std::string& key) {
  sqlite3* conn = nullptr;
  sqlite3_open_v2(share_file.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(conn, "SELECT value FROM meta WHERE key = ?", -1, &st, nullptr);
  sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
  // Stays as the answer when the key has no row, so that a missing entry differs from one stored
  // with an empty value.
  std::string out = "<missing>";
  if (sqlite3_step(st) == SQLITE_ROW)
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  // The text pointer belongs to the statement and dies with it, so the value was copied into out
  // before this call.
  sqlite3_finalize(st);
  sqlite3_close_v2(conn);
  return out;
}

// Adds a media row for the library without writing a picture, which is enough for tests about
// share contents. The fields in extra are appended after the two defaults, for instance a media
// type or a deletion time.
int64_t photo_in(World& w, const std::string& slug, const Fields& extra = {}) {
  Fields f = {{"library_id", library_id(w.db(), slug)}, {"taken_at", "2021-06-01T12:00:00"}};
  for (const auto& e : extra) f.push_back(e);
  int64_t id = insert_media(w.db(), f);
  std::string rel = "Photos/2021/p" + std::to_string(id) + ".jpg";
  // The path contains the row's id, so it can only be set after the insert. Id 7 gives
  // Photos/2021/p7.jpg, which keeps paths distinct and lets a test look for one photo in an access
  // list.
  w.db().execute("UPDATE media SET path = ?, rel_path = ? WHERE id = ?", {rel, rel, id});
  return id;
}

// Goes through the endpoints so that the application makes the slug itself: "Trip" becomes "trip",
// the key the tests then share. With no items the second request is left out and the collection
// stays empty.
int64_t collection(World& w, const std::string& name, const std::vector<int64_t>& items) {
  auto c = w.app.post("/api/collections", {{"name", name}});
  EXPECT_EQ(c.status, 200) << c.raw;
  int64_t id = c.body["id"].get<int64_t>();
  if (!items.empty()) {
    auto a =
        w.app.post("/api/collections/" + std::to_string(id) + "/items", {{"media_ids", items}});
    EXPECT_EQ(a.status, 200) << a.raw;
  }
  return id;
}

TEST(SharePublish, UnchangedLibraryPublishedTwiceKeepsOneFileAndDeletesNothing) {
  World w;
  photo_in(w, "family");
  photo_in(w, "family");
  auto first = sharing::publish(w.creds, w.db(), "library", "family");
  ASSERT_EQ(first["published"], true);
  ASSERT_EQ(first["files"].size(), 1u);
  std::string name = first["files"][0];
  EXPECT_EQ(w.local_shares("family"), std::vector<std::string>{name});
  // The index goes up last, after the file it names.
  EXPECT_EQ(w.sent("PUT"), (std::vector<std::string>{name, "index.json"}));
  auto cloud = w.cloud_files();
  EXPECT_EQ(cloud.size(), 2u);
  EXPECT_EQ(cloud[name], file_md5(w.folder() / name));
  // Publishing leaves two kinds of setting behind: a mark per uploaded file name, and the content
  // fingerprint per scope. A later refresh has these to tell an unchanged file that is in the
  // cloud from one that still has to be made or sent.
  EXPECT_EQ(w.config("sharefile_up:" + name), "1");
  EXPECT_EQ(w.config("sharefile_up:index.json"), "1");
  EXPECT_EQ(w.config("sharefile_fp:library:family"),
            *sharing::content_fingerprint(w.db(), "library", "family"));
  EXPECT_EQ(w.config("sharefile_fp:library:family").size(), 40u);
  EXPECT_EQ(meta_value(w.folder() / name, "owner"), "Ada");

  forget_requests(w);
  auto second = sharing::publish(w.creds, w.db(), "library", "family");
  // Publishing directly differs from a refresh here: the unchanged share file is kept under its
  // name, yet it and the index are sent again. refresh_all() sends nothing in the same situation.
  EXPECT_EQ(second, first);
  EXPECT_EQ(w.local_shares("family"), std::vector<std::string>{name});
  EXPECT_EQ(w.sent("PUT"), (std::vector<std::string>{name, "index.json"}));
  EXPECT_TRUE(w.sent("DELETE").empty());

  // An unknown scope is an ordinary answer with a reason, not an exception. The prepare endpoint
  // turns it into a 404.
  EXPECT_EQ(sharing::publish(w.creds, w.db(), "library", "nobody"),
            ojson({{"published", false}, {"reason", "not_found"}}));
}

TEST(SharePublish, ContentChangesRegenerateOnlyForFingerprintedColumns) {
  struct Case {
    std::string sql;
    bool regenerates;
  } cases[] = {
      {"UPDATE media SET taken_at = '2001-01-01T00:00:00' WHERE id = ?", true},
      {"UPDATE media SET rotation = 90 WHERE id = ?", true},
      {"UPDATE media SET location = 'Oslo' WHERE id = ?", true},
      {"UPDATE media SET deleted_at = datetime('now') WHERE id = ?", true},
      {"UPDATE media SET camera_model = 'X100' WHERE id = ?", false},
      {"UPDATE media SET file_size = 5 WHERE id = ?", false},
      {"UPDATE media SET origin_path = 'C:/elsewhere' WHERE id = ?", false},
  };
  // A library of its own per case, all shared at once.
  World w;
  // Ties a case to its library by index: libs[i] is changed by cases[i]. The field before holds
  // the share file's name from the first refresh.
  struct Lib {
    std::string slug;
    int64_t photo = 0;
    std::string before;
  };
  std::vector<Lib> libs;
  json shares = json::array();
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto lib = w.app.post("/api/libraries", {{"name", "Case " + std::to_string(i + 1)}});
    ASSERT_EQ(lib.status, 200) << lib.raw;
    Lib l{lib.body["slug"], 0, ""};
    l.photo = photo_in(w, l.slug);
    // A second photo that no case touches, so the library still has content after the case that
    // marks the first one as deleted.
    photo_in(w, l.slug);
    shares.push_back(share("library", l.slug));
    libs.push_back(l);
  }
  w.albums(json::array({{{"name", "Family"}, {"shares", shares}}}));
  // The result counts the scopes handled, here one for each of the seven libraries.
  ASSERT_EQ(sharing::refresh_all(w.creds, w.db(), true), static_cast<int>(libs.size()));
  for (auto& l : libs) {
    auto files = w.local_shares(l.slug);
    ASSERT_EQ(files.size(), 1u);
    l.before = files[0];
  }
  // After the newest of them, should the first refresh have spanned a second.
  next_second_after(std::max_element(libs.begin(), libs.end(), [](const Lib& a, const Lib& b) {
                      // Only the last 25 characters are compared, which begin with the time.
                      // Comparing whole names would let the slug in front decide and could pick a
                      // file that is not the newest.
                      return a.before.substr(a.before.size() - 25) <
                             b.before.substr(b.before.size() - 25);
                    })->before);
  // All changes are made before one common refresh. That way the same run has to replace some
  // files and leave others alone, and a mix-up between scopes would show.
  for (size_t i = 0; i < libs.size(); ++i) w.db().execute(cases[i].sql, {libs[i].photo});
  forget_requests(w);
  sharing::refresh_all(w.creds, w.db(), true);

  auto puts = w.sent("PUT");
  auto dels = w.sent("DELETE");
  auto cloud = w.cloud_files();
  auto listed = json::parse(read_file(w.folder() / "index.json"))["files"];
  auto has = [](const auto& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  // Counted from the table, so the totals below hold when cases are added. With the present four
  // that regenerate, five uploads and four deletions are expected.
  size_t regenerated = 0;
  for (size_t i = 0; i < libs.size(); ++i) {
    const auto& c = cases[i];
    const auto& l = libs[i];
    SCOPED_TRACE(c.sql);
    auto after = w.local_shares(l.slug);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_TRUE(has(listed, after[0]));
    if (c.regenerates) {
      ++regenerated;
      EXPECT_NE(after[0], l.before);
      EXPECT_TRUE(has(puts, after[0]));
      EXPECT_TRUE(has(dels, l.before));
      EXPECT_FALSE(cloud.count(l.before));
      EXPECT_EQ(cloud[after[0]], file_md5(w.folder() / after[0]));
      EXPECT_FALSE(has(listed, l.before));
    } else {
      // A column outside the fingerprint leaves the name, the cloud copy and the request record
      // untouched, even though the row itself has changed.
      EXPECT_EQ(after[0], l.before);
      EXPECT_FALSE(has(puts, l.before));
      EXPECT_FALSE(has(dels, l.before));
      EXPECT_TRUE(cloud.count(l.before));
    }
  }
  // The changed files, then the index once; only the replaced ones deleted.
  EXPECT_EQ(puts.size(), regenerated + 1);
  EXPECT_EQ(puts.back(), "index.json");
  EXPECT_EQ(dels.size(), regenerated);
}

TEST(SharePublish, RegeneratedUnderTheSameNameIsUploadedAndNotDeleted) {
  // Two generations within one second write one name; the new content must stay in the cloud.
  bool same_second_seen = false;
  // The test cannot force both generations into one second, so it tries up to five times, each
  // with a new World that has no files or marks from the attempt before.
  for (int attempt = 0; attempt < 5 && !same_second_seen; ++attempt) {
    World w;
    int64_t id = photo_in(w, "family");
    w.albums(json::array({{{"shares", {share("library", "family")}}}}));
    auto first = sharing::publish(w.creds, w.db(), "library", "family")["files"][0];
    w.db().execute("UPDATE media SET taken_at = '1999-01-01T00:00:00' WHERE id = ?", {id});
    forget_requests(w);
    sharing::refresh_all(w.creds, w.db(), true);
    auto now = w.local_shares("family");
    ASSERT_EQ(now.size(), 1u);
    if (now[0] != first.get<std::string>()) continue;  // crossed a second; try again
    same_second_seen = true;
    // The replaced file and the new one share a name here. Deleting the old name would remove the
    // content just uploaded.
    EXPECT_TRUE(w.sent("DELETE").empty());
    // The first publish already marked this name as uploaded. The new content must go up all the
    // same, so the mark cannot be trusted once the file has been made anew.
    EXPECT_EQ(w.sent("PUT"), (std::vector<std::string>{now[0], "index.json"}));
    EXPECT_EQ(w.cloud_files()[now[0]], file_md5(w.folder() / now[0]));
  }
  // Fails when all five attempts crossed a second, since the case in question was then not tested
  // at all.
  EXPECT_TRUE(same_second_seen);
}

TEST(SharePublish, RefreshWithoutUploadDeletesStaleCopiesAndLaterUploadsTheUnmarkedFile) {
  World w;
  int64_t id = photo_in(w, "family");
  w.albums(json::array({{{"shares", {share("library", "family")}}}}));
  std::string old = sharing::publish(w.creds, w.db(), "library", "family")["files"][0];
  next_second_after(old);
  w.db().execute("UPDATE media SET taken_at = '2002-02-02T02:02:02' WHERE id = ?", {id});
  forget_requests(w);

  // With false as the last argument nothing is uploaded, not even the index, but the file is still
  // made anew, the local index rewritten and the outdated cloud copy deleted. The scope is counted
  // as usual.
  EXPECT_EQ(sharing::refresh_all(w.creds, w.db(), false), 1);
  auto now = w.local_shares("family");
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], old);
  EXPECT_TRUE(w.sent("PUT").empty());
  EXPECT_EQ(w.sent("DELETE"), std::vector<std::string>{old});
  EXPECT_FALSE(w.cloud_files().count(old));
  EXPECT_FALSE(w.cloud_files().count(now[0]));
  EXPECT_EQ(json::parse(read_file(w.folder() / "index.json"))["files"], json::array({now[0]}));

  // Nothing changed since, but the file never went up: a refresh that uploads sends it.
  forget_requests(w);
  sharing::refresh_all(w.creds, w.db(), true);
  EXPECT_EQ(w.local_shares("family"), now);
  EXPECT_EQ(w.sent("PUT"), (std::vector<std::string>{now[0], "index.json"}));
  // A third run shows that the upload just made was recorded: neither the fingerprint nor the
  // upload mark gives a reason to send anything.
  forget_requests(w);
  sharing::refresh_all(w.creds, w.db(), true);
  EXPECT_TRUE(w.sent("PUT").empty());
  EXPECT_TRUE(w.sent("DELETE").empty());
}

TEST(SharePublish, CollectionWithoutItsAccessListIsRegenerated) {
  World w;
  int64_t a = photo_in(w, "family");
  int64_t b = photo_in(w, "personal");
  // The two photos come from different libraries, so the access list has to name files of both.
  collection(w, "Trip", {a, b});
  w.albums(json::array({{{"shares", {share("collection", "trip")}}}}));
  ASSERT_EQ(sharing::refresh_all(w.creds, w.db(), true), 1);
  auto first = w.local_shares("collection-trip");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(w.sent("PUT"),
            (std::vector<std::string>{first[0], "collection-trip.access.json", "index.json"}));
  auto access = json::parse(read_file(w.folder() / "collection-trip.access.json"));
  EXPECT_EQ(access["paths"].size(), 2u);

  forget_requests(w);
  sharing::refresh_all(w.creds, w.db(), true);
  EXPECT_TRUE(w.sent("PUT").empty());

  // Needed before every regeneration whose new name is compared with the old one. Within the same
  // second both would be called the same and the check for a different name would fail.
  next_second_after(first[0]);
  // The photos and so the fingerprint are unchanged. Only the missing access list makes the share
  // incomplete, and the whole pair is made anew, not just the list.
  fs::remove(w.folder() / "collection-trip.access.json");
  forget_requests(w);
  sharing::refresh_all(w.creds, w.db(), true);
  auto second = w.local_shares("collection-trip");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);
  EXPECT_TRUE(fs::is_regular_file(w.folder() / "collection-trip.access.json"));
  EXPECT_EQ(w.sent("PUT"),
            (std::vector<std::string>{second[0], "collection-trip.access.json", "index.json"}));
  EXPECT_EQ(w.sent("DELETE"), std::vector<std::string>{first[0]});
  EXPECT_EQ(meta_value(w.folder() / second[0], "scope_type"), "collection");
}

TEST(SharePublish, ScopesAreCountedOnceAndMissingOnesSkipped) {
  World w;
  photo_in(w, "family");
  collection(w, "Trip", {});
  LogCapture log;
  w.albums(json::array({
      {{"name", "A"}, {"shares", {share("library", "family"), share("library", "gone")}}},
      {{"name", "B"}, {"shares", {share("library", "family"), share("collection", "trip")}}},
      {{"name", "C"}},
      {{"name", "D"}, {"shares", nullptr}},
  }));
  // Four entries give three scopes: library family is listed twice and counts once, and library
  // gone counts although it does not exist. Albums with no list or a null one add nothing.
  EXPECT_EQ(sharing::refresh_all(w.creds, w.db(), true), 3);
  EXPECT_EQ(w.local_shares("family").size(), 1u);
  EXPECT_EQ(w.local_shares("gone").size(), 0u);
  EXPECT_EQ(w.local_shares("collection-trip").size(), 1u);
  EXPECT_EQ(w.sent("PUT").size(), 4u);  // family, trip, its access list, the index
  // A share whose library is missing is skipped silently; it is not logged like a scope that
  // fails.
  EXPECT_EQ(log.text().find("[share]"), std::string::npos) << log.text();

  // No outgoing shares at all: nothing to do, and the files of scopes no longer shared stay.
  w.albums(json::array());
  forget_requests(w);
  EXPECT_EQ(sharing::refresh_all(w.creds, w.db(), true), 0);
  EXPECT_TRUE(w.sent("PUT").empty());
  EXPECT_TRUE(w.sent("DELETE").empty());
  EXPECT_EQ(w.local_shares("family").size(), 1u);
  EXPECT_EQ(w.cloud_files().size(), 4u);
}

TEST(SharePublish, OneFailingScopeIsLoggedAndTheOthersGoOn) {
  World w;
  int64_t fam = photo_in(w, "family");
  int64_t cid = collection(w, "Trip", {photo_in(w, "personal")});
  w.albums(json::array({{{"shares", {share("collection", "trip"), share("library", "family")}}}}));
  sharing::refresh_all(w.creds, w.db(), true);
  auto trip = w.local_shares("collection-trip");
  ASSERT_EQ(trip.size(), 1u);
  ASSERT_TRUE(w.cloud_files().count(trip[0]));

  next_second_after(trip[0]);
  // Both scopes now need a new file: the collection gains a photo, and the library's photo gets a
  // new date. The failure of the first can therefore be told apart from the work on the second.
  w.app.post("/api/collections/" + std::to_string(cid) + "/items", {{"media_ids", {fam}}});
  w.db().execute("UPDATE media SET taken_at = '2005-05-05T05:05:05' WHERE id = ?", {fam});
  // The collection's access list cannot be written any more: a folder holds its name.
  fs::remove(w.folder() / "collection-trip.access.json");
  // The child x makes the folder non-empty, so it cannot be cleared away by a plain remove, which
  // would delete an empty folder.
  fs::create_directories(w.folder() / "collection-trip.access.json" / "x");
  forget_requests(w);
  LogCapture log;
  // The scope that failed is still counted, so the result does not tell how many files were made.
  // The log line is where the failure shows.
  EXPECT_EQ(sharing::refresh_all(w.creds, w.db(), true), 2);
  EXPECT_NE(log.text().find("[share] collection trip: "), std::string::npos) << log.text();
  // The library went on; the collection's old copy stays visible while it has no new one.
  auto family = w.local_shares("family");
  ASSERT_EQ(family.size(), 1u);
  EXPECT_TRUE(w.cloud_files().count(family[0]));
  EXPECT_TRUE(w.cloud_files().count(trip[0]));
  auto dels = w.sent("DELETE");
  EXPECT_EQ(std::find(dels.begin(), dels.end(), trip[0]), dels.end());
  // The new share file must not be left behind when its access list fails. Only the old one is
  // there, so here and in the cloud people keep a share that matches what was published.
  EXPECT_EQ(w.local_shares("collection-trip"), trip);

  // Once the obstacle is gone, the next run replaces the old file everywhere.
  fs::remove_all(w.folder() / "collection-trip.access.json");
  forget_requests(w);
  // Nothing in the database changed since the failed run. The file is replaced anyway, so the
  // failure was not recorded as a finished generation.
  sharing::refresh_all(w.creds, w.db(), true);
  auto now = w.local_shares("collection-trip");
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], trip[0]);
  EXPECT_EQ(w.sent("DELETE"), std::vector<std::string>{trip[0]});
  EXPECT_TRUE(w.cloud_files().count(now[0]));
}

TEST(SharePublish, FailingDeletionOfAStaleCopyIsLoggedOnly) {
  World w;
  int64_t id = photo_in(w, "family");
  std::string old = sharing::publish(w.creds, w.db(), "library", "family")["files"][0];
  next_second_after(old);
  w.db().execute("UPDATE media SET taken_at = '2003-03-03T03:03:03' WHERE id = ?", {id});
  // Only deletions fail, so the new share file and the index can still be uploaded.
  w.gw.fault({{"method", "DELETE"}, {"path", "/v1/media/*"}, {"status", 500}, {"body", "boom"}});
  LogCapture log;
  auto answer = sharing::publish(w.creds, w.db(), "library", "family");
  EXPECT_EQ(answer["published"], true);
  EXPECT_NE(log.text().find("[share] delete old " + old + ": GatewayError: HTTP 500"),
            std::string::npos)
      << log.text();
  EXPECT_TRUE(w.cloud_files().count(old));  // the stale copy stays
  EXPECT_EQ(log.text().find(TOKEN), std::string::npos);
  EXPECT_TRUE(w.cloud_files().count(answer["files"][0].get<std::string>()));
}

TEST(SharePublish, FamilyNeverTouchesFamilyPhotos) {
  World w;
  // Inserted by hand to get exactly this slug with an underscore. Names of family_photos files
  // then also begin with "family_", so matching on that beginning alone would take them for files
  // of family.
  w.db().execute(
      "INSERT INTO libraries (name, slug, folder, created_at) VALUES ('Family photos', "
      "'family_photos', 'Family photos', datetime('now'))");
  int64_t id = photo_in(w, "family");
  photo_in(w, "family_photos");
  w.albums(
      json::array({{{"shares", {share("library", "family"), share("library", "family_photos")}}}}));
  sharing::refresh_all(w.creds, w.db(), true);
  auto fam = w.local_shares("family");
  auto photos = w.local_shares("family_photos");
  ASSERT_EQ(fam.size(), 1u);
  ASSERT_EQ(photos.size(), 1u);
  EXPECT_TRUE(photos[0].starts_with("family_photos_"));

  next_second_after(fam[0]);
  w.db().execute("UPDATE media SET taken_at = '2004-04-04T04:04:04' WHERE id = ?", {id});
  forget_requests(w);
  sharing::refresh_all(w.creds, w.db(), true);
  EXPECT_NE(w.local_shares("family"), fam);
  // Only family changed. Had the lookup mixed up the two libraries, this file would have been
  // replaced or deleted as an old copy of family.
  EXPECT_EQ(w.local_shares("family_photos"), photos);
  EXPECT_EQ(w.sent("DELETE"), std::vector<std::string>{fam[0]});
  EXPECT_TRUE(w.cloud_files().count(photos[0]));
  EXPECT_EQ(ids_in(w.folder() / photos[0]).size(), 1u);
}

TEST(SharePublish, ReadinessCountsWhatIsInTheCloudWithTheSameContent) {
  World w;
  auto& db = w.db();
  int64_t a = photo_in(w, "family");
  int64_t b = photo_in(w, "personal", {{"media_type", "video"}});
  int64_t c = photo_in(w, "family");
  int64_t trashed = photo_in(w, "family", {{"deleted_at", "2024-01-01 00:00:00"}});
  collection(w, "Trip", {a, b, c, trashed});
  auto hash = [&](int64_t id) {
    return db.fetchone("SELECT hash FROM media WHERE id = ?", {id})->get("hash").as_text();
  };
  auto up = "INSERT INTO cloud_uploads (media_id, hash, cloud_key, size_bytes) VALUES (?, ?, ?, 1)";
  // A photo counts as backed up only when the upload's hash equals the hash in media. That holds
  // for a, b and the trashed photo; c has an upload with another hash and counts as waiting.
  db.execute(up, {a, hash(a), "family/x"});
  db.execute(up, {b, hash(b), "personal/y"});
  db.execute(up, {c, "0123456789abcdef0123456789abcdef", "family/z"});  // older content
  db.execute(up, {trashed, hash(trashed), "family/t"});

  // The collection has four photos, but the trashed one is left out of every number although it is
  // uploaded. That leaves 3 items, of which a and b are backed up and c is waiting.
  auto r = w.app.get("/api/share/readiness?scope_type=collection&scope_key=trip");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, json({{"found", true},
                          {"name", "Trip"},
                          {"items", 3},
                          {"videos", 1},
                          {"backed_up", 2},
                          {"waiting", 1}}));
  r = w.app.get("/api/share/readiness?scope_type=library&scope_key=family");
  EXPECT_EQ(r.body, json({{"found", true},
                          {"name", "Family"},
                          {"items", 2},
                          {"videos", 0},
                          {"backed_up", 1},
                          {"waiting", 1}}));
  // No library has the slug "empty". The endpoint answers 404 there, whereas the existing but
  // empty collection below is found and reports zeros.
  r = w.app.get("/api/share/readiness?scope_type=library&scope_key=empty");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body["detail"], "Not found");
  EXPECT_EQ(sharing::readiness(db, "collection", "nope").to_json(), ojson({{"found", false}}));
  w.app.post("/api/collections", {{"name", "Empty"}});
  EXPECT_EQ(w.app.get("/api/share/readiness?scope_type=collection&scope_key=empty").body,
            json({{"found", true},
                  {"name", "Empty"},
                  {"items", 0},
                  {"videos", 0},
                  {"backed_up", 0},
                  {"waiting", 0}}));
  for (const char* bad :
       {"/api/share/readiness?scope_type=album&scope_key=trip",
        "/api/share/readiness?scope_key=trip", "/api/share/readiness?scope_type=library"})
    EXPECT_EQ(w.app.get(bad).status, 422) << bad;
}

TEST(SharePublish, OwnerComesFromTheSettingThenTheSignIn) {
  World w;
  struct Case {
    std::optional<std::string> owner_name, name, email;
    std::string expected;
  } cases[] = {
      {"Grandma", "Ada", "ada@example.org", "Grandma"},
      {std::nullopt, "Ada", "ada@example.org", "Ada"},
      {std::nullopt, std::nullopt, "ada@example.org", "ada@example.org"},
      {"", "", "ada@example.org", "ada@example.org"},
      {std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // Absent and empty are the same to the lookup: a missing setting is stored as "" here, and the
    // fourth case does the same with the name. The order is setting, name, email, then an empty
    // owner.
    w.config("owner_name", c.owner_name.value_or(""));
    Credentials creds = w.creds;
    creds.name = c.name;
    creds.email = c.email;
    EXPECT_EQ(sharing::share_owner(w.db(), creds), c.expected);
  }
}

TEST(SharePublish, AddingAPhotoToASharedCollectionRepublishesOnce) {
  World w;
  int64_t a = photo_in(w, "family");
  int64_t cid = collection(w, "Summer", {a});
  w.albums(json::array({{{"shares", {share("collection", "summer")}}}}));
  // The refresher the application installed, as a push runs it.
  EXPECT_EQ(cloud::refresh_shares(w.creds, w.db(), true), 1);
  auto first = w.local_shares("collection-summer");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(w.cloud_files().count(first[0]));

  next_second_after(first[0]);
  int64_t b = photo_in(w, "personal");
  auto added =
      w.app.post("/api/collections/" + std::to_string(cid) + "/items", {{"media_ids", {b}}});
  ASSERT_EQ(added.status, 200) << added.raw;
  forget_requests(w);
  cloud::refresh_shares(w.creds, w.db(), true);
  auto second = w.local_shares("collection-summer");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(w.sent("PUT"),
            (std::vector<std::string>{second[0], "collection-summer.access.json", "index.json"}));
  EXPECT_EQ(w.sent("DELETE"), std::vector<std::string>{first[0]});
  // The second photo belongs to another library; a collection's share file takes its photos
  // wherever they are filed.
  EXPECT_EQ(ids_in(w.folder() / second[0]), (std::set<int64_t>{a, b}));
  auto cloud = w.cloud_files();
  EXPECT_EQ(cloud["collection-summer.access.json"],
            file_md5(w.folder() / "collection-summer.access.json"));

  // The next push, with nothing changed, publishes nothing.
  forget_requests(w);
  cloud::refresh_shares(w.creds, w.db(), true);
  EXPECT_TRUE(w.sent("PUT").empty());
  EXPECT_TRUE(w.sent("DELETE").empty());
}

TEST(SharePublish, LibraryShareFileFollowsMovesInAndOut) {
  World w;
  auto& db = w.db();
  // Unlike photo_in(), this writes a real file into the library's folder and stores its MD5 as the
  // hash, so file and row agree when the endpoint moves the photo. The random part keeps the
  // contents distinct.
  auto photo = [&](const std::string& slug, const std::string& rel) {
    auto file = library_file(db, slug, rel);
    write_bytes(file, "photo " + rel + " " + unique_hash());
    return insert_media(db, {{"library_id", library_id(db, slug)},
                             {"rel_path", rel},
                             {"path", rel},
                             {"filename", fs::path(rel).filename().string()},
                             {"taken_at", "2019-05-01T10:00:00"},
                             {"hash", file_md5(file)}});
  };
  int64_t stays = photo("family", "Photos/2019/a.jpg");
  int64_t traveller = photo("personal", "Photos/2019/b.jpg");
  w.albums(json::array({{{"shares", {share("library", "family")}}}}));
  sharing::refresh_all(w.creds, w.db(), true);
  auto current = w.local_shares("family");
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(ids_in(w.folder() / current[0]), std::set<int64_t>{stays});

  auto family = library_id(db, "family");
  auto personal = library_id(db, "personal");
  // The traveller first moves into family, which must then show both photos, and then back to
  // personal, which must take it out again. The steps build on each other and cannot be reordered.
  struct Step {
    int64_t target;
    std::set<int64_t> expected;
  } steps[] = {{family, {stays, traveller}}, {personal, {stays}}};
  for (const auto& s : steps) {
    next_second_after(current[0]);
    auto moved = w.app.post("/api/libraries/move/" + std::to_string(traveller),
                            {{"target_library_id", s.target}});
    ASSERT_EQ(moved.status, 200) << moved.raw;
    ASSERT_EQ(moved.body["moved"], true) << moved.raw;
    forget_requests(w);
    sharing::refresh_all(w.creds, w.db(), true);
    auto now = w.local_shares("family");
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], current[0]);
    EXPECT_EQ(ids_in(w.folder() / now[0]), s.expected);
    EXPECT_EQ(w.sent("DELETE"), std::vector<std::string>{current[0]});
    EXPECT_TRUE(w.cloud_files().count(now[0]));
    // The file made in this step is the one the next step has to replace and delete.
    current = now;
  }
}

TEST(SharePublish, PrepareEndpointPublishesAndMapsFailures) {
  World w;
  int64_t a = photo_in(w, "family");
  collection(w, "Trip", {a});
  auto body = json{{"scope_type", "collection"}, {"scope_key", "trip"}};

  // Not signed in yet: World holds credentials, but none have been saved, so the endpoint refuses
  // before it publishes.
  auto r = w.app.post("/api/share/prepare", body);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body["detail"], "Not signed in \xE2\x80\x94 connect your Tessaly account first");

  w.sign_in();
  r = w.app.post("/api/share/prepare", body);
  ASSERT_EQ(r.status, 200) << r.raw;
  auto files = w.local_shares("collection-trip");
  ASSERT_EQ(files.size(), 1u);
  // The answer lists the share file and its access list. The index is uploaded too, as checked
  // below, but is not among the files.
  EXPECT_EQ(r.body,
            json({{"published", true}, {"files", {files[0], "collection-trip.access.json"}}}));
  EXPECT_TRUE(w.cloud_files().count(files[0]));
  EXPECT_TRUE(w.cloud_files().count("collection-trip.access.json"));
  EXPECT_TRUE(w.cloud_files().count("index.json"));

  r = w.app.post("/api/share/prepare", {{"scope_type", "library"}, {"scope_key", "nobody"}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body["detail"], "Not found");

  {
    LogCapture log;
    // Uploads now fail with 500 while the scope itself is fine. The endpoint reports that as 502,
    // so a failing gateway differs from an unknown scope with 404 and from a missing sign-in with
    // 401.
    w.gw.fault({{"method", "PUT"}, {"path", "/v1/media/*"}, {"status", 500}, {"body", "down"}});
    r = w.app.post("/api/share/prepare", {{"scope_type", "library"}, {"scope_key", "family"}});
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body["detail"].get<std::string>().rfind("Couldn't reach Tessaly: HTTP 500", 0), 0u)
        << r.raw;
    EXPECT_NE(log.text().find("ShareCloudUnreachable"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find(TOKEN), std::string::npos);
    EXPECT_EQ(r.raw.find(TOKEN), std::string::npos);
  }

  for (const json& bad : {json{{"scope_type", "album"}, {"scope_key", "trip"}},
                          json{{"scope_key", "trip"}}, json{{"scope_type", "library"}}})
    EXPECT_EQ(w.app.post("/api/share/prepare", bad).status, 422) << bad.dump();

  // A sign-in that has run out and cannot be renewed.
  Credentials expired = w.creds;
  // A time long past, and with the refresh token gone there is nothing to renew the sign-in with.
  // The answer is 401 again, but with a text of its own.
  expired.expires_at = 1;
  expired.refresh_token.reset();
  cloud::save_credentials(expired);
  r = w.app.post("/api/share/prepare", body);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body["detail"].get<std::string>().rfind("Session expired: ", 0), 0u) << r.raw;
}

TEST(SharePublish, DeletingAShareFileWithdrawsItsCloudCopy) {
  World w;
  photo_in(w, "family");
  // The delete endpoint needs saved credentials to remove the cloud copy; those passed to
  // publish() below do not reach it.
  w.sign_in();
  std::string name = sharing::publish(w.creds, w.db(), "library", "family")["files"][0];
  ASSERT_TRUE(w.cloud_files().count(name));

  auto d = w.app.del("/api/share/" + name);
  ASSERT_EQ(d.status, 200) << d.raw;
  EXPECT_EQ(d.body, json({{"deleted", true}}));
  EXPECT_FALSE(fs::exists(w.folder() / name));
  EXPECT_FALSE(w.cloud_files().count(name));
  // The cloud index no longer names it.
  TempDir got("orvane-share-index");
  // Fetched from the cloud on purpose: the local index could be right while the uploaded one still
  // names the deleted file.
  cloud::get_file(w.creds, ".orvane/shares/index.json", got / "index.json");
  EXPECT_EQ(json::parse(read_file(got / "index.json"))["files"], json::array());

  // A collection's last share file takes its access list along, here and in the cloud.
  auto trip = w.app.post("/api/collections", {{"name", "Trip"}});
  ASSERT_EQ(trip.status, 200) << trip.raw;
  auto files = sharing::publish(w.creds, w.db(), "collection", "trip")["files"];
  ASSERT_EQ(files.size(), 2u) << files.dump();
  // The share file comes first in the answer and the access list second. Only the share file is
  // deleted below; the list has to follow by itself.
  std::string share = files[0], access = files[1];
  ASSERT_TRUE(w.cloud_files().count(access)) << access;
  d = w.app.del("/api/share/" + share);
  ASSERT_EQ(d.status, 200) << d.raw;
  EXPECT_FALSE(fs::exists(w.folder() / access));
  EXPECT_FALSE(w.cloud_files().count(share));
  EXPECT_FALSE(w.cloud_files().count(access));
}

// People a collection or library was shared with keep its slug's share in the cloud after it is
// deleted, so a new one of the same name must not take that slug and be published to them.
TEST(SharePublish, ASharedSlugIsNeverGivenToAnotherCollectionOrLibrary) {
  World w;
  int64_t shared_photo = photo_in(w, "family");
  int64_t old_trip = collection(w, "Trip", {shared_photo});
  w.albums(json::array({{{"shares", {share("collection", "trip"), share("library", "family")}}}}));
  EXPECT_EQ(cloud::refresh_shares(w.creds, w.db(), true), 2);
  auto access = w.folder() / "collection-trip.access.json";
  auto shared_access = read_file(access);
  ASSERT_NE(shared_access.find("p" + std::to_string(shared_photo) + ".jpg"), std::string::npos);
  // The MD5 of the uploaded list, kept to show later that the cloud copy was not overwritten.
  auto cloud_access = w.cloud_files().at("collection-trip.access.json");

  ASSERT_EQ(w.app.del("/api/collections/" + std::to_string(old_trip)).status, 200);
  int64_t private_photo = photo_in(w, "personal");
  // The same name as the deleted collection. The albums still list the old "trip" as shared, so
  // reusing that slug would publish the private photo to the people of the old share.
  int64_t new_trip = collection(w, "Trip", {private_photo});
  EXPECT_EQ(w.db()
                .fetchone("SELECT slug FROM collections WHERE id = ?", {new_trip})
                ->get("slug")
                .as_text(),
            "trip-2");
  // The backup's refresh leaves the old share's files as they were.
  cloud::refresh_shares(w.creds, w.db(), true);
  EXPECT_EQ(read_file(access), shared_access);
  EXPECT_EQ(w.cloud_files().at("collection-trip.access.json"), cloud_access);
  // The new collection is in no album, so it gets no share file of its own.
  EXPECT_TRUE(w.local_shares("collection-trip-2").empty());

  // A rename to the shared name does not take it either.
  auto renamed = w.app.put("/api/collections/" + std::to_string(new_trip), {{"name", "trip"}});
  ASSERT_EQ(renamed.status, 200) << renamed.raw;
  EXPECT_NE(renamed.body["slug"], "trip");

  // The same for a library: the shared Family, emptied and deleted, leaves "family" taken.
  w.db().execute("DELETE FROM media WHERE id = ?", {shared_photo});
  auto family = library_id(w.db(), "family");
  auto gone = w.app.del("/api/libraries/" + std::to_string(family));
  ASSERT_EQ(gone.status, 200) << gone.raw;
  auto again = w.app.post("/api/libraries", {{"name", "Family"}});
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(again.body["slug"], "family-2");
}

}  // namespace
}  // namespace orvane::testing
