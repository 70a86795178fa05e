// The libraries endpoints through the real application: rows, folders on disk, and where every
// file is after each move.
#include <gtest/gtest.h>

#include <set>

#include "base/fs.h"
#include "db/paths.h"
#include "support/app_fixture.h"
#include "support/browse_fixtures.h"
#include "support/import_fixtures.h"
#include "support/temp_dir.h"

using namespace orvane;
using orvane::testing::AppFixture;
using orvane::testing::insert_media;
using orvane::testing::library_id;
namespace stdfs = std::filesystem;

namespace {

// A live photo of library `slug` at `rel`, with a real file of unique content.
int64_t photo(AppFixture& app, const std::string& slug, const std::string& rel,
              const orvane::testing::Fields& extra = {}) {
  // The added hash makes the content differ even between photos with the same relative path, so a
  // file can be recognised after a move.
  std::string content = "photo " + rel + " " + orvane::testing::unique_hash();
  auto file = orvane::testing::library_file(app.db(), slug, rel);
  orvane::testing::write_bytes(file, content);
  // The hash is taken from the file just written, so a test can compare a row with the file it
  // points to.
  orvane::testing::Fields f = {{"library_id", library_id(app.db(), slug)},
                               {"rel_path", rel},
                               {"path", rel},
                               {"filename", stdfs::path(rel).filename().string()},
                               {"taken_at", "2019-05-01T10:00:00"},
                               {"hash", orvane::testing::file_md5(file)}};
  // Extra fields are appended and do not replace a default of the same name; callers use them for
  // columns not set above.
  for (const auto& e : extra) f.push_back(e);
  return insert_media(app.db(), f);
}

// Returns the first column of the first row, so it also reads single values such as is_default or
// library_id. The query must give a row, as the result is used unchecked.
int64_t count(db::Database& db, const std::string& sql, const db::Params& p = {}) {
  return db.fetchone(sql, p)->values()[0].as_int();
}

// Visible files below a library folder's media folders, relative to it.
std::set<std::string> media_files(const stdfs::path& root) {
  // Looks into these three folders alone, so files elsewhere in the library folder do not disturb
  // the comparison.
  std::set<std::string> out;
  for (const char* top : {"Photos", "Videos", "Originals"})
    for (const auto& f : orvane::testing::tree_files(root / top))
      out.insert(std::string(top) + "/" + f);
  return out;
}

}  // namespace

TEST(LibrariesApi, CreateGivesUniqueSlugsAndFoldersInsideTheMaster) {
  AppFixture app;
  // The slug keeps ASCII letters and digits in lower case and turns what lies between them into
  // one hyphen, so "Äiti & Isä" becomes "iti-is". With nothing left it is "library". A taken slug
  // gets a number: family, family-2, family-3. The folder is the trimmed name and gets no number,
  // so several libraries can share one.
  struct Case {
    std::string name;
    std::string slug;
    std::string folder;
  } cases[] = {
      {"Family", "family-2", "Family"},  // the default Family exists already
      {"  Family ", "family-3", "Family"}, {"Äiti & Isä", "iti-is", "Äiti & Isä"},
      {"!!!", "library", "!!!"},           {"Trips 2019", "trips-2019", "Trips 2019"},
  };
  for (const auto& c : cases) {
    auto a = app.post("/api/libraries", {{"name", c.name}});
    ASSERT_EQ(a.status, 200) << c.name << ": " << a.raw;
    EXPECT_EQ(a.body["slug"], c.slug);
    EXPECT_EQ(a.body["folder"], c.folder);
    // The name is stored trimmed, and in these cases it equals the folder.
    EXPECT_EQ(a.body["name"], c.folder);
    EXPECT_EQ(a.body["is_default"], 0);
    EXPECT_TRUE(a.body["created_at"].is_string());
    // Also true for the cases that reuse the existing Family folder.
    for (const char* sub : {"Photos", "Videos", ".thumbs"})
      EXPECT_TRUE(stdfs::is_directory(app.master() / c.folder / sub)) << c.folder << "/" << sub;
  }
  // A new default takes the flag from the old one.
  auto d = app.post("/api/libraries", {{"name", "Work"}, {"is_default", true}});
  ASSERT_EQ(d.status, 200);
  EXPECT_EQ(count(app.db(), "SELECT COUNT(*) FROM libraries WHERE is_default = 1"), 1);
  EXPECT_EQ(count(app.db(), "SELECT is_default FROM libraries WHERE slug = 'work'"), 1);

  auto list = app.get("/api/libraries");
  ASSERT_EQ(list.status, 200);
  // The two default libraries, the five cases and Work: 8 in all.
  ASSERT_EQ(list.body.size(), 2u + std::size(cases) + 1u);
  // The list must come in order of rising ids, without repeats.
  int64_t prev = 0;
  for (const auto& lib : list.body) {
    EXPECT_GT(lib["id"].get<int64_t>(), prev);
    prev = lib["id"];
    // Built from the resolved master folder, and compared as UTF-8 because one folder name has
    // letters outside ASCII.
    EXPECT_EQ(lib["root_path"],
              path_utf8(resolve_path(app.master()) / lib["folder"].get<std::string>()));
    EXPECT_EQ(lib["item_count"], 0);
  }
}

TEST(LibrariesApi, BadNamesAndBodiesChangeNothing) {
  AppFixture app;
  auto before_rows = count(app.db(), "SELECT COUNT(*) FROM libraries");
  // The master's parent folder is watched as well, since "../Escape" would land there.
  auto outside = app.master().parent_path();
  auto before_outside = orvane::testing::tree_files(outside).size();
  // A name of the right type that cannot serve as a folder gets 400; a missing field or one of the
  // wrong type gets 422. The last case has a good name, so it shows that the rest of the body is
  // checked before a folder is made.
  struct Case {
    json body;
    int status;
    std::string detail;  // empty: any message
  } cases[] = {
      {{{"name", ""}}, 400, "Name is required"},
      {{{"name", "   "}}, 400, "Name is required"},
      {{{"name", "../Escape"}}, 400, ""},
      {{{"name", "a/b"}}, 400, ""},
      {{{"name", "a\\b"}}, 400, ""},
      {{{"name", ".."}}, 400, ""},
      {{{"name", ".orvane"}}, 400, ""},
      {{{"name", "CON"}}, 400, ""},
      {{{"name", "x:y"}}, 400, ""},
      {{{"name", "dot."}}, 400, ""},
      {{{"name", 5}}, 422, ""},
      {json::object(), 422, ""},
      {{{"name", "Fine"}, {"is_default", "yes"}}, 422, ""},
  };
  for (const auto& c : cases) {
    auto a = app.post("/api/libraries", c.body);
    EXPECT_EQ(a.status, c.status) << c.body.dump() << ": " << a.raw;
    if (!c.detail.empty()) EXPECT_EQ(a.body["detail"], c.detail);
    EXPECT_TRUE(a.body["detail"].is_string()) << a.raw;
  }
  EXPECT_EQ(count(app.db(), "SELECT COUNT(*) FROM libraries"), before_rows);
  EXPECT_FALSE(stdfs::exists(outside / "Escape"));
  EXPECT_FALSE(stdfs::exists(app.master() / "Fine"));
  EXPECT_EQ(orvane::testing::tree_files(outside).size(), before_outside);
  // A plain file already holding the name.
  orvane::testing::write_bytes(app.master() / "Notes", "x");
  EXPECT_EQ(app.post("/api/libraries", {{"name", "Notes"}}).status, 400);
  EXPECT_EQ(count(app.db(), "SELECT COUNT(*) FROM libraries"), before_rows);
  // Without a master folder nothing can be created.
  app.db().execute("DELETE FROM config WHERE key IN ('master_path', 'orvane_path')");
  // Both config keys were removed, so no master folder can be found under either.
  auto none = app.post("/api/libraries", {{"name", "Later"}});
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body["detail"], "Master folder not configured. Set it in Settings first.");
}

TEST(LibrariesApi, RenameAndDefault) {
  AppFixture app;
  auto family = library_id(app.db(), "family");
  auto personal = library_id(app.db(), "personal");
  // Saving the name it already has still changes the slug: the library's own "family" counts as
  // taken, so the next free one is family-2.
  auto a = app.put("/api/libraries/" + std::to_string(family), {{"name", "Family"}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["slug"], "family-2");
  EXPECT_EQ(a.body["folder"], "Family");
  // A rename changes the name and the slug but not the folder, so the library's files stay where
  // they are.
  a = app.put("/api/libraries/" + std::to_string(family),
              {{"name", " Kin "}, {"is_default", true}});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["name"], "Kin");
  EXPECT_EQ(a.body["slug"], "kin");
  EXPECT_EQ(a.body["folder"], "Family");
  EXPECT_EQ(a.body["is_default"], 1);
  // Making one library the default takes the flag from the one that had it.
  EXPECT_EQ(count(app.db(), "SELECT is_default FROM libraries WHERE id = ?", {personal}), 0);
  EXPECT_TRUE(stdfs::is_directory(app.master() / "Family"));
  EXPECT_FALSE(stdfs::exists(app.master() / "Kin"));
  // is_default false changes nothing.
  a = app.put("/api/libraries/" + std::to_string(family), {{"is_default", false}});
  // The flag can be given but not taken away directly; otherwise there could be no default library
  // at all.
  EXPECT_EQ(a.body["is_default"], 1);

  auto empty = app.put("/api/libraries/" + std::to_string(family), {{"name", "  "}});
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body["detail"], "Name cannot be empty");
  auto unknown = app.put("/api/libraries/999", {{"name", "X"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body["detail"], "Library not found");
  EXPECT_EQ(app.put("/api/libraries/" + std::to_string(family), {{"name", 3}}).status, 422);
  EXPECT_EQ(app.put("/api/libraries/abc", {{"name", "X"}}).status, 422);
  // The refused updates left the earlier rename as it was.
  EXPECT_EQ(count(app.db(), "SELECT COUNT(*) FROM libraries WHERE slug = 'kin'"), 1);
}

TEST(LibrariesApi, DeleteRules) {
  AppFixture app;
  auto personal = library_id(app.db(), "personal");
  auto family = library_id(app.db(), "family");
  // Personal has no items at this point, so it is refused for being the default and not for its
  // contents.
  auto d = app.del("/api/libraries/" + std::to_string(personal));
  EXPECT_EQ(d.status, 400);
  EXPECT_EQ(d.body["detail"], "Cannot delete the default library.");
  EXPECT_EQ(app.del("/api/libraries/999").body["detail"], "Library not found");

  // A single live item is enough to block the delete, and the message gives the count.
  auto live = photo(app, "family", "Photos/2019/live.jpg");
  d = app.del("/api/libraries/" + std::to_string(family));
  EXPECT_EQ(d.status, 400);
  EXPECT_EQ(d.body["detail"], "Library still contains 1 items. Move or delete them first.");

  // Only trashed items left: a clear refusal naming them, and nothing changes.
  app.db().execute("UPDATE media SET deleted_at = datetime('now') WHERE id = ?", {live});
  // Trashed items get 409 instead of 400, since the library looks empty but rows still belong to
  // it.
  d = app.del("/api/libraries/" + std::to_string(family));
  EXPECT_EQ(d.status, 409) << d.raw;
  EXPECT_NE(d.body["detail"].get<std::string>().find("1 items in the Trash (live.jpg)"),
            std::string::npos)
      << d.raw;
  EXPECT_EQ(count(app.db(), "SELECT COUNT(*) FROM libraries WHERE id = ?", {family}), 1);
  // The trashed row must keep its library.
  EXPECT_EQ(
      count(app.db(), "SELECT COUNT(*) FROM media WHERE id = ? AND library_id = ?", {live, family}),
      1);

  auto extra = app.post("/api/libraries", {{"name", "Scratch"}});
  // The delete takes away the row and leaves the folders on disk.
  d = app.del("/api/libraries/" + std::to_string(extra.body["id"].get<int64_t>()));
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body, json({{"deleted", true}}));
  EXPECT_EQ(count(app.db(), "SELECT COUNT(*) FROM libraries WHERE slug = 'scratch'"), 0);
  EXPECT_TRUE(stdfs::is_directory(app.master() / "Scratch" / "Photos"));
}

TEST(LibrariesApi, MoveOneItemMovesItsFile) {
  AppFixture app;
  auto& db = app.db();
  auto family = library_id(db, "family");
  auto id = photo(app, "personal", "Photos/2019/a.jpg");
  auto src = app.master() / "Personal/Photos/2019/a.jpg";
  // Read before the move, because afterwards there is no file at the old path.
  auto content = orvane::testing::file_md5(src);
  // Something else already holds the name in the target.
  orvane::testing::write_bytes(app.master() / "Family/Photos/2019/a.jpg", "other");

  // The name is taken in the target, so the file arrives as a_1.jpg, and the answer, the row and
  // the disk must agree on that.
  auto a = app.post("/api/libraries/move/" + std::to_string(id), {{"target_library_id", family}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body, json({{"moved", true},
                          {"id", id},
                          {"new_path", "Photos/2019/a_1.jpg"},
                          {"library_id", family}}));
  EXPECT_FALSE(stdfs::exists(src));
  EXPECT_EQ(orvane::testing::file_md5(app.master() / "Family/Photos/2019/a_1.jpg"), content);
  // The file that was there first must not be overwritten.
  EXPECT_EQ(orvane::read_file(app.master() / "Family/Photos/2019/a.jpg"), "other");
  auto row = db.fetchone("SELECT * FROM media WHERE id = ?", {id});
  EXPECT_EQ(row->get("library_id").as_int(), family);
  EXPECT_EQ(row->get("rel_path").as_text(), "Photos/2019/a_1.jpg");
  EXPECT_EQ(row->get("path").as_text(), "Photos/2019/a_1.jpg");
  EXPECT_TRUE(row->get("retrieval_link").is_null());
  // A finished move leaves no entry in this table.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM library_moves"), 0);

  // Moving to the library it is already in is no error: the answer says why nothing was done, and
  // there is no a_2.jpg.
  a = app.post("/api/libraries/move/" + std::to_string(id), {{"target_library_id", family}});
  EXPECT_EQ(a.body, json({{"moved", false}, {"reason", "already in target library"}}));

  // Ids that are well formed but unknown get 404. An id sent as text, left out, or not a number in
  // the path gets 422.
  struct Bad {
    std::string path;
    json body;
    int status;
    std::string detail;
  } bad[] = {
      {"/api/libraries/move/999", {{"target_library_id", family}}, 404, "Media not found"},
      {"/api/libraries/move/" + std::to_string(id),
       {{"target_library_id", 999}},
       404,
       "Target library not found"},
      {"/api/libraries/move/" + std::to_string(id), {{"target_library_id", "2"}}, 422, ""},
      {"/api/libraries/move/" + std::to_string(id), json::object(), 422, ""},
      {"/api/libraries/move/x", {{"target_library_id", family}}, 422, ""},
  };
  for (const auto& b : bad) {
    auto r = app.post(b.path, b.body);
    EXPECT_EQ(r.status, b.status) << b.path << " " << b.body.dump() << ": " << r.raw;
    if (!b.detail.empty()) EXPECT_EQ(r.body["detail"], b.detail);
  }
  // A trashed item cannot be moved.
  auto trashed =
      photo(app, "personal", "Photos/2019/t.jpg", {{"deleted_at", "2024-01-01 00:00:00"}});
  // Gets the same 404 as an id that does not exist.
  EXPECT_EQ(
      app.post("/api/libraries/move/" + std::to_string(trashed), {{"target_library_id", family}})
          .status,
      404);
  // A file gone from disk: a server error, and the row stays.
  auto gone = photo(app, "personal", "Photos/2019/gone.jpg");
  stdfs::remove(app.master() / "Personal/Photos/2019/gone.jpg");
  EXPECT_EQ(app.post("/api/libraries/move/" + std::to_string(gone), {{"target_library_id", family}})
                .status,
            500);
  // The row must not name a library whose folder never received the file.
  EXPECT_EQ(count(db, "SELECT library_id FROM media WHERE id = ?", {gone}),
            library_id(db, "personal"));
  // Family has the earlier file and the moved one. Personal keeps just the trashed photo, whose
  // file the refused move left in place.
  EXPECT_EQ(media_files(app.master() / "Family"),
            (std::set<std::string>{"Photos/2019/a.jpg", "Photos/2019/a_1.jpg"}));
  EXPECT_EQ(media_files(app.master() / "Personal"), (std::set<std::string>{"Photos/2019/t.jpg"}));
}

TEST(LibrariesApi, LibrariesSharingAFolderChangeOnlyTheRow) {
  AppFixture app;
  // The second "Personal" gets its own slug but shares the folder of the first.
  auto twin = app.post("/api/libraries", {{"name", "Personal"}});
  ASSERT_EQ(twin.status, 200);
  EXPECT_EQ(twin.body["slug"], "personal-2");
  auto id = photo(app, "personal", "Photos/2019/same.jpg");
  auto a = app.post("/api/libraries/move/" + std::to_string(id),
                    {{"target_library_id", twin.body["id"]}});
  ASSERT_EQ(a.status, 200) << a.raw;
  // Source and target are the same path here. Looking for a free name would find the file itself
  // in the way and rename it to same_1.jpg, so the name must stay.
  EXPECT_EQ(a.body["new_path"], "Photos/2019/same.jpg");
  EXPECT_EQ(media_files(app.master() / "Personal"),
            (std::set<std::string>{"Photos/2019/same.jpg"}));
}

TEST(LibrariesApi, BulkMove) {
  AppFixture app;
  auto& db = app.db();
  auto family = library_id(db, "family");
  std::vector<int64_t> ids;
  // Two items of different libraries with the same relative path land under two names.
  auto other = app.post("/api/libraries", {{"name", "Other"}});
  ids.push_back(photo(app, "personal", "Photos/2018/x.jpg"));
  ids.push_back(photo(app, "other", "Photos/2018/x.jpg"));
  // Already in the target, so it is to be skipped.
  ids.push_back(photo(app, "family", "Photos/2018/already.jpg"));
  ids.push_back(photo(app, "personal", "Videos/2018/clip.mp4", {{"media_type", "video"}}));
  auto gone = photo(app, "personal", "Photos/2018/gone.jpg");
  stdfs::remove(app.master() / "Personal/Photos/2018/gone.jpg");
  ids.push_back(gone);
  ids.push_back(999);
  ids.push_back(ids[0]);  // the same id again

  auto a = app.post("/api/libraries/bulk-move", {{"ids", ids}, {"target_library_id", family}});
  ASSERT_EQ(a.status, 200) << a.raw;
  // The seven ids add up: 3 moved (both x.jpg and the clip), 2 skipped (already.jpg, and the
  // repeated id, which is in Family by then) and 2 failed (the missing file and 999).
  EXPECT_EQ(a.body["moved"], 3);
  EXPECT_EQ(a.body["skipped"], 2);
  ASSERT_EQ(a.body["failed"].size(), 2u) << a.raw;
  // Failures are listed in the order of the ids sent. One failing item does not stop those after
  // it or change the 200.
  EXPECT_EQ(a.body["failed"][0]["id"], gone);
  EXPECT_NE(a.body["failed"][0]["error"].get<std::string>().find("Source file missing: "),
            std::string::npos);
  EXPECT_EQ(a.body["failed"][1], json({{"id", 999}, {"error", "not found"}}));
  // The two x.jpg files share the folder as x.jpg and x_1.jpg; the hash check below shows that
  // each row points to its own one.
  EXPECT_EQ(media_files(app.master() / "Family"),
            (std::set<std::string>{"Photos/2018/already.jpg", "Photos/2018/x.jpg",
                                   "Photos/2018/x_1.jpg", "Videos/2018/clip.mp4"}));
  EXPECT_TRUE(media_files(app.master() / "Personal").empty());
  EXPECT_TRUE(media_files(app.master() / "Other").empty());
  // Every row points at a file holding its own content.
  for (const auto& row : db.fetchall("SELECT * FROM media WHERE library_id = ?", {family})) {
    auto file = app.master() / "Family" / row.get("rel_path").as_text();
    EXPECT_EQ(orvane::testing::file_md5(file), row.get("hash").as_text()) << file;
  }
  auto list = app.get("/api/libraries");
  for (const auto& lib : list.body)
    if (lib["id"] == family) EXPECT_EQ(lib["item_count"], 4);

  // An unknown target refuses the whole request, while an unknown item id is just one failed
  // entry.
  EXPECT_EQ(app.post("/api/libraries/bulk-move", {{"ids", ids}, {"target_library_id", 999}}).status,
            404);
  // One id that is not a number makes the whole list invalid.
  EXPECT_EQ(app.post("/api/libraries/bulk-move", {{"ids", {1, "2"}}, {"target_library_id", family}})
                .status,
            422);
  EXPECT_EQ(
      app.post("/api/libraries/bulk-move", {{"ids", 1}, {"target_library_id", family}}).status,
      422);
  (void)other;
}
