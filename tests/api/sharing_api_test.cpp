// Share files through the real application, read back with the SQLite command-line shell: exactly
// the rows and meta values of the format, the access list of a collection, the shares index, the
// list, download and deletion with their name check.
#include <gtest/gtest.h>

#include <set>

#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"
#include "db/paths.h"
#include "sharing/share_generator.h"
#include "support/app_fixture.h"
#include "support/browse_fixtures.h"
#include "support/import_fixtures.h"
#include "support/temp_dir.h"

using namespace orvane;
using orvane::testing::AppFixture;
using orvane::testing::insert_media;
using orvane::testing::library_id;
using orvane::testing::TempDir;
namespace stdfs = std::filesystem;

namespace {

// The answer of the sqlite3 shell in its JSON mode (an empty result prints nothing), on a copy
// of the file alone in a folder of its own, as a viewer that downloaded it would open it.
json shell(const stdfs::path& file, const std::string& sql) {
  // The folder goes away when the function returns, so each query works on a fresh copy, and side
  // files that SQLite makes on opening it can't appear in the listings of the shares folder.
  TempDir dir("orvane-share-copy");
  auto copy = dir / file.filename().string();
  stdfs::copy_file(file, copy);
  // Needs a sqlite3 program that can be found by name and knows the -json option.
  auto r = run_process({"sqlite3", "-json", path_utf8(copy), sql}, std::chrono::seconds(30));
  // An EXPECT, because the fatal ASSERT macros can only be used in functions that return void.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Parsing empty text would throw, so no output becomes an empty array and callers can check its
  // size.
  if (trim(r.out).empty()) return json::array();
  return json::parse(r.out);
}

// Returns [key, value] pairs in the order the rows were written. An object would lose that order,
// and the tests check it and also address entries by position: meta[1][1] is the owner's value.
json meta_of(const stdfs::path& file) {
  json out = json::array();
  for (const auto& row : shell(file, "SELECT key, value FROM meta ORDER BY rowid"))
    out.push_back(json::array({row["key"], row["value"]}));
  return out;
}

stdfs::path shares(AppFixture& app) {
  return app.master() / ".orvane" / "shares";
}

// Directory iteration has no fixed order, so the names are sorted to make them comparable.
std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A downloaded share file, saved where the test can open it.
stdfs::path download(AppFixture& app, const std::string& url, const stdfs::path& to) {
  auto a = app.get(url);
  EXPECT_EQ(a.status, 200) << a.raw;
  orvane::testing::write_bytes(to, a.raw);
  return to;
}

}  // namespace

TEST(SharingApi, LibraryShareFileHoldsExactlyThePublicRows) {
  AppFixture app;
  auto& db = app.db();
  auto family = library_id(db, "family");
  // The latest photo is inserted first so that id order and date order differ. The origin_path and
  // date_reason are filled in so that there is something private the share file has to leave out.
  auto late = insert_media(db, {{"library_id", family},
                                {"path", "Photos/2020/b.jpg"},
                                {"rel_path", "Photos/2020/b.jpg"},
                                {"taken_at", "2020-01-01T00:00:00"},
                                {"width", 640},
                                {"latitude", 60.5},
                                {"rotation", 90},
                                {"origin_path", "C:/secret/b.jpg"},
                                {"date_reason", "exif"}});
  // Has no taken_at, and must be shared all the same.
  auto undated = insert_media(db, {{"library_id", family}, {"path", "Photos/0/c.jpg"}});
  auto early = insert_media(db, {{"library_id", family},
                                 {"path", "Photos/2010/a.jpg"},
                                 {"taken_at", "2010-05-05T10:00:00"},
                                 {"media_type", "video"}});
  // One trashed item of this library and one item of another: of the five rows inserted, three
  // belong in the share.
  insert_media(db, {{"library_id", family},
                    {"taken_at", "2015-01-01T00:00:00"},
                    {"deleted_at", "2024-01-01 00:00:00"}});
  insert_media(db, {{"taken_at", "2015-01-01T00:00:00"}});  // Personal
  // Earlier files: this library's goes, another library's with a longer slug stays.
  stdfs::create_directories(shares(app));
  orvane::testing::write_bytes(shares(app) / "family_20240101-101010.tolvshare", "old");
  // This name starts with "family_" as well, so a clean-up that went by that prefix alone would
  // delete it.
  orvane::testing::write_bytes(shares(app) / "family_photos_20240101-101010.tolvshare", "other");

  auto a = app.post("/api/share/generate", {{"library_id", family}, {"owner", "Aino"}});
  ASSERT_EQ(a.status, 200) << a.raw;
  std::string name = a.body["filename"];
  EXPECT_TRUE(name.starts_with("family_") && name.ends_with(".tolvshare")) << name;
  // The time in the name can't be known beforehand, but its width can: 7 characters for "family_",
  // 15 for the stamp and 10 for the extension make 32.
  EXPECT_EQ(name.size(), std::string("family_20240101-101010.tolvshare").size());
  EXPECT_EQ(a.body["item_count"], 3);
  auto file = shares(app) / name;
  EXPECT_EQ(a.body["path"], path_utf8(file));
  EXPECT_EQ(a.body["size_bytes"], static_cast<int64_t>(stdfs::file_size(file)));
  // Only the finished file under its own name: no temporary or side files.
  std::vector<std::string> want = {"family_photos_20240101-101010.tolvshare", name, "index.json"};
  // names_in returns sorted names, and where the new name falls depends on its stamp, so the
  // expected list is sorted too.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names_in(shares(app)), want);
  // The journal mode is recorded in the header: bytes 18 and 19 are 2 for WAL.
  std::string bytes = read_file(file);
  EXPECT_EQ(bytes[18], 2);
  EXPECT_EQ(bytes[19], 2);

  auto cols = shell(file, "SELECT name, type FROM pragma_table_info('media') ORDER BY cid");
  std::vector<std::string> names;
  for (const auto& c : cols) names.push_back(c["name"]);
  // The comparison is exact in both names and order. Any further column of the library's own table
  // that reached the share, such as origin_path, library_id or deleted_at, would fail here.
  EXPECT_EQ(names, (std::vector<std::string>{"id",
                                             "hash",
                                             "path",
                                             "filename",
                                             "media_type",
                                             "mime_type",
                                             "format",
                                             "file_size",
                                             "width",
                                             "height",
                                             "orientation",
                                             "duration_ms",
                                             "dominant_color",
                                             "taken_at",
                                             "date_source",
                                             "date_precision",
                                             "camera_make",
                                             "camera_model",
                                             "event_name",
                                             "location",
                                             "latitude",
                                             "longitude",
                                             "has_thumb_s",
                                             "has_thumb_m",
                                             "playable_status",
                                             "playable_ext",
                                             "rotation",
                                             "library_slug"}));
  auto rows = shell(
      file,
      "SELECT id, path, width, latitude, rotation, library_slug FROM media ORDER BY taken_at");
  ASSERT_EQ(rows.size(), 3u);
  // SQLite sorts NULL before any value in ascending order, so the undated item comes first,
  // followed by 2010 and 2020.
  EXPECT_EQ(rows[0]["id"], undated);
  EXPECT_EQ(rows[1]["id"], early);
  EXPECT_EQ(rows[2]["id"], late);
  EXPECT_EQ(rows[2]["width"], 640);
  EXPECT_EQ(rows[2]["latitude"], 60.5);
  EXPECT_EQ(rows[2]["rotation"], 90);
  // The slug is repeated in each row, which matters for collections, where rows can come from
  // different libraries.
  for (const auto& r : rows) EXPECT_EQ(r["library_slug"], "family");
  auto meta = meta_of(file);
  ASSERT_EQ(meta.size(), 7u);
  std::vector<std::string> keys;
  for (const auto& m : meta) keys.push_back(m[0]);
  // The order of the keys is checked as well, and the positions used below depend on it.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"format_version", "owner", "library_name", "library_slug",
                                      "cloud_url", "generated_at", "item_count"}));
  EXPECT_EQ(meta[0][1], "1");
  EXPECT_EQ(meta[1][1], "Aino");
  EXPECT_EQ(meta[2][1], "Family");
  EXPECT_EQ(meta[3][1], "family");
  // With no cloud address configured the key is still written, with an empty value.
  EXPECT_EQ(meta[4][1], "");
  EXPECT_EQ(meta[5][1], a.body["generated_at"]);
  // Meta values are text, so the count is "3" here while the answer of the request gives the
  // number 3.
  EXPECT_EQ(meta[6][1], "3");

  auto index = json::parse(read_file(shares(app) / "index.json"));
  // Array comparison respects order: the new file comes first. The removed file and index.json
  // itself aren't listed.
  EXPECT_EQ(index, json({{"files", {name, "family_photos_20240101-101010.tolvshare"}}}));
  // Checks the layout of the text, a line break and two spaces of indent, which parsing would
  // hide.
  EXPECT_NE(read_file(shares(app) / "index.json").find("\n  \"files\""), std::string::npos);

  // The owner given once is remembered; the cloud address comes from the configuration.
  db::config_set(db, "cloud_url", "https://cloud.example/u/1");
  // No owner is sent here, so the name has to come from the earlier request.
  auto personal = app.post("/api/share/generate", {{"library_id", library_id(db, "personal")}});
  ASSERT_EQ(personal.status, 200);
  auto pmeta = meta_of(shares(app) / personal.body["filename"].get<std::string>());
  EXPECT_EQ(pmeta[1][1], "Aino");
  EXPECT_EQ(pmeta[4][1], "https://cloud.example/u/1");
  // The single Personal item inserted at the top of the test.
  EXPECT_EQ(pmeta[6][1], "1");
}

TEST(SharingApi, EmptyLibraryAndUnknownOwner) {
  AppFixture app;
  auto created = app.post("/api/libraries", {{"name", "Empty"}});
  auto a = app.post("/api/share/generate", {{"library_id", created.body["id"]}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["item_count"], 0);
  auto file = shares(app) / a.body["filename"].get<std::string>();
  // COUNT gives a row even for an empty table, so this also proves that the media table was
  // created.
  EXPECT_EQ(shell(file, "SELECT COUNT(*) AS n FROM media")[0]["n"], 0);
  auto meta = meta_of(file);
  // Nobody has given an owner in this fresh archive, so there is none to remember and the fallback
  // is written.
  EXPECT_EQ(meta[1][1], "Unknown");
  EXPECT_EQ(meta[6][1], "0");
  EXPECT_EQ(app.post("/api/share/generate", {{"library_id", 999}}).body["detail"],
            "Library not found");
  // Types are strict: the text "1" isn't read as a number, and a number isn't taken as an owner.
  EXPECT_EQ(app.post("/api/share/generate", {{"library_id", "1"}}).status, 422);
  EXPECT_EQ(app.post("/api/share/generate", {{"library_id", 1}, {"owner", 7}}).status, 422);
}

TEST(SharingApi, CollectionShareAndAccessList) {
  AppFixture app;
  auto& db = app.db();
  auto family = library_id(db, "family");
  std::string shared_hash = orvane::testing::unique_hash();
  // No library is named here, which puts the item in Personal; the collection thus spans two
  // libraries.
  auto a = insert_media(db, {{"path", "Photos/2019/a.jpg"}, {"taken_at", "2019-01-01T00:00:00"}});
  auto b = insert_media(
      db,
      {{"library_id", family}, {"path", "Photos/2018/b.jpg"}, {"taken_at", "2018-01-01T00:00:00"}});
  // An item with an empty path: it belongs in the share but can't contribute to the list of paths.
  auto nopath =
      insert_media(db, {{"library_id", family}, {"path", ""}, {"taken_at", "2017-01-01T00:00:00"}});
  auto trashed =
      insert_media(db, {{"path", "Photos/2019/t.jpg"}, {"deleted_at", "2024-01-01 00:00:00"}});
  auto c = app.post("/api/collections", {{"name", "Summer Trip"}});
  ASSERT_EQ(c.status, 200);
  int64_t cid = c.body["id"];
  // The trashed item is sent along with the others, so the share has to leave it out: four ids,
  // three items.
  app.post("/api/collections/" + std::to_string(cid) + "/items",
           {{"media_ids", {a, b, nopath, trashed}}});
  auto coll = db.fetchone("SELECT * FROM collections WHERE id = ?", {cid});
  auto folder = sharing::shares_folder(db);
  std::string key = sharing::collection_share_key(*coll);
  EXPECT_EQ(key, "collection-summer-trip");
  // Calls the generator directly instead of going through an endpoint, so the caller picks both
  // file names and the fixed stamp makes them known in advance.
  auto result = sharing::generate_collection_share(db, *coll, "Aino",
                                                   folder / (key + "_20240101-101010.tolvshare"),
                                                   folder / (key + ".access.json"));
  EXPECT_EQ(result.item_count, 3);
  auto rows = shell(result.path, "SELECT id, library_slug FROM media ORDER BY taken_at");
  ASSERT_EQ(rows.size(), 3u);
  // By date the order is 2017, 2018, 2019. Each row carries the slug of its own library, so one
  // file can hold both "family" and "personal".
  EXPECT_EQ(rows[0], json({{"id", nopath}, {"library_slug", "family"}}));
  EXPECT_EQ(rows[1], json({{"id", b}, {"library_slug", "family"}}));
  EXPECT_EQ(rows[2], json({{"id", a}, {"library_slug", "personal"}}));
  auto meta = meta_of(result.path);
  std::vector<std::string> keys;
  for (const auto& m : meta) keys.push_back(m[0]);
  // Three keys are added in the middle compared with a library share, which moves the later ones:
  // position 6 is scope_type here, not item_count.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "format_version", "owner", "library_name", "library_slug", "collection_name",
                      "collection_slug", "scope_type", "cloud_url", "generated_at", "item_count"}));
  // The collection's name also fills library_name, while library_slug stays empty because no
  // single library fits.
  EXPECT_EQ(meta[2][1], "Summer Trip");
  EXPECT_EQ(meta[3][1], "");
  EXPECT_EQ(meta[6][1], "collection");
  std::string access_text = read_file(folder / (key + ".access.json"));
  // The access list is written on one line, unlike the indented index.json.
  EXPECT_EQ(access_text.find('\n'), std::string::npos);
  // Parsed as ojson to keep the members in the order of the file, since that order is checked
  // next.
  auto access = ojson::parse(access_text);
  std::vector<std::string> members;
  for (auto& [k, v] : access.items()) members.push_back(k);
  EXPECT_EQ(members,
            (std::vector<std::string>{"collection_slug", "generated_at", "paths", "hashes"}));
  EXPECT_EQ(access["generated_at"], result.generated_at);
  // Each entry is the library slug joined to the item's path, in sorted order. The item without a
  // path is missing here, but its hash is still listed below: two paths, three hashes.
  EXPECT_EQ(access["paths"], ojson({"family/Photos/2018/b.jpg", "personal/Photos/2019/a.jpg"}));
  auto hashes = access["hashes"].get<std::vector<std::string>>();
  EXPECT_EQ(hashes.size(), 3u);
  EXPECT_TRUE(std::is_sorted(hashes.begin(), hashes.end()));
  (void)shared_hash;

  // The list shows it as a collection; a library file as a library; a broken file with defaults.
  app.post("/api/share/generate", {{"library_id", family}});
  // Ten bytes that are no database, which is where the size_bytes of 10 below comes from.
  orvane::testing::write_bytes(folder / "broken_20240101-101010.tolvshare", "not sqlite");
  auto list = app.get("/api/share/list");
  ASSERT_EQ(list.status, 200);
  // The map finds an entry by name, while the vector keeps the order of the answer for the check
  // that follows.
  std::map<std::string, json> by_name;
  std::vector<std::string> order;
  for (const auto& e : list.body["shares"]) {
    by_name[e["filename"]] = e;
    order.push_back(e["filename"]);
  }
  // Sorted when read backwards means that the names descend in the answer.
  EXPECT_TRUE(std::is_sorted(order.rbegin(), order.rend()));
  // A name missing from the answer gives a null entry here, so the checks below fail instead of
  // crashing.
  auto ce = by_name[key + "_20240101-101010.tolvshare"];
  EXPECT_EQ(ce["type"], "collection");
  EXPECT_EQ(ce["collection_name"], "Summer Trip");
  EXPECT_EQ(ce["collection_slug"], "summer-trip");
  EXPECT_EQ(ce["item_count"], 3);
  EXPECT_EQ(ce["owner"], "Aino");
  auto broken = by_name["broken_20240101-101010.tolvshare"];
  // A file that can't be read still appears, with every field present, so a client needs no
  // special case for it.
  EXPECT_EQ(broken, json({{"filename", "broken_20240101-101010.tolvshare"},
                          {"type", "library"},
                          {"library_name", ""},
                          {"library_slug", ""},
                          {"collection_name", ""},
                          {"collection_slug", ""},
                          {"owner", ""},
                          {"generated_at", ""},
                          {"item_count", 0},
                          {"size_bytes", 10}}));
  // The generated name contains the current time, so the entry is found by its prefix. The count
  // makes sure the loop did match something.
  int libraries = 0;
  for (const auto& [n, e] : by_name)
    if (n.starts_with("family_")) {
      EXPECT_EQ(e["type"], "library");
      EXPECT_EQ(e["library_slug"], "family");
      ++libraries;
    }
  EXPECT_EQ(libraries, 1);
  // Listing opened every file without leaving side files beside them.
  for (const auto& n : names_in(folder))
    EXPECT_FALSE(n.ends_with("-wal") || n.ends_with("-shm")) << n;
}

TEST(SharingApi, DownloadAndDeleteCheckTheName) {
  AppFixture app;
  auto a = app.post("/api/share/generate", {{"library_id", library_id(app.db(), "personal")}});
  std::string name = a.body["filename"];
  // Lies one level above the shares folder and has the right extension, so only its location can
  // be the reason for a refusal.
  orvane::testing::write_bytes(app.master() / ".orvane" / "outside.tolvshare", "secret");
  struct Case {
    std::string name;
    int status;
  } cases[] = {
      {"../outside.tolvshare", 400},
      {"..%2Foutside.tolvshare", 400},
      {"..%2F..%2F.orvane%2Forvane.db", 400},
      {"missing_20240101-101010.tolvshare", 404},
  };
  for (const auto& c : cases) {
    // Each name is tried on both routes, since reading and deleting must refuse the same names.
    auto d = app.get("/api/share/" + c.name + "/download");
    EXPECT_EQ(d.status, c.status) << c.name << ": " << d.raw;
    auto x = app.del("/api/share/" + c.name);
    EXPECT_EQ(x.status, c.status) << c.name << ": " << x.raw;
    // A name that leads elsewhere is refused by the server's path check or by the route's own.
    if (c.status == 400)
      EXPECT_TRUE(x.body["detail"] == "Invalid filename" ||
                  x.body["detail"] == "The request path is not valid.")
          << x.raw;
    else
      EXPECT_EQ(x.body["detail"], "Share file not found");
  }
  // The status alone wouldn't prove that nothing was deleted, so the targets themselves are looked
  // up.
  EXPECT_TRUE(stdfs::exists(app.master() / ".orvane" / "outside.tolvshare"));
  EXPECT_TRUE(stdfs::exists(app.master() / ".orvane" / "orvane.db"));

  TempDir tmp;
  auto got = app.get("/api/share/" + name + "/download");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.headers.find("Content-Type")->second, "application/x-sqlite3");
  EXPECT_NE(got.headers.find("Content-Disposition")->second.find(name), std::string::npos);
  // Fetches the file again and opens the saved bytes as a database, which shows that the download
  // arrives whole. Position 3 of the meta rows is the library slug.
  auto copy = download(app, "/api/share/" + name + "/download", tmp / "copy.tolvshare");
  EXPECT_EQ(meta_of(copy)[3][1], "personal");

  auto d = app.del("/api/share/" + name);
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body, json({{"deleted", true}}));
  EXPECT_FALSE(stdfs::exists(shares(app) / name));
  // Deleting the last share rewrites the index with an empty list; the index file itself stays.
  EXPECT_EQ(json::parse(read_file(shares(app) / "index.json")), json({{"files", json::array()}}));
  // The name is still well formed, so it is now reported as missing, 404, and not as invalid.
  EXPECT_EQ(app.get("/api/share/" + name + "/download").status, 404);
}
