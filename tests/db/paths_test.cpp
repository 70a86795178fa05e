#include "db/paths.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

using namespace orvane;
using namespace orvane::db;
using orvane::testing::TempDir;
namespace stdfs = std::filesystem;

TEST(Paths, SubfolderAndOriginalsRule) {
  EXPECT_EQ(media_subfolder("video"), "Videos");
  EXPECT_EQ(media_subfolder("photo"), "Photos");
  EXPECT_EQ(media_subfolder("anything"), "Photos");
  EXPECT_TRUE(is_originals_rel("Originals/2004/clip.avi"));
  EXPECT_TRUE(is_originals_rel("Originals\\2004\\clip.avi"));
  EXPECT_FALSE(is_originals_rel("Photos/Originals/x.jpg"));
  EXPECT_FALSE(is_originals_rel(std::nullopt));
}

TEST(Paths, Slugify) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Personal", "personal"}, {"  Family Photos!  ", "family-photos"}, {"***", "library"},
      {"", "library"},          {"--Ünïcode 2024--", "n-code-2024"},     {"a__b", "a-b"}};
  for (auto c : cases) EXPECT_EQ(slugify(c.in), c.out) << c.in;
}

TEST(Paths, InitCreatesLayoutAndDeduplicatesSlugs) {
  TempDir dir;
  auto master = init_orvane(dir.path() / "Arch", std::vector<std::string>{"Work", "work", "***"});
  EXPECT_TRUE(stdfs::is_directory(master / ".orvane" / "trash"));
  EXPECT_TRUE(stdfs::is_directory(master / "Work" / ".thumbs"));
  EXPECT_TRUE(stdfs::is_directory(master / "work" / "Photos"));
  ScopedDatabase db(master / ".orvane" / "orvane.db");
  auto libs = db->fetchall("SELECT slug, folder, is_default FROM libraries ORDER BY id");
  ASSERT_EQ(libs.size(), 3u);
  EXPECT_EQ(libs[0].get("slug").as_text(), "work");
  EXPECT_EQ(libs[1].get("slug").as_text(), "work-2");
  EXPECT_EQ(libs[2].get("slug").as_text(), "library");
  EXPECT_EQ(libs[0].get("is_default").as_int(), 1);
  EXPECT_EQ(libs[1].get("is_default").as_int(), 0);
  EXPECT_EQ(config_get(*db, "master_path"), master.string());
  EXPECT_EQ(config_get(*db, "orvane_path"), master.string());
}

TEST(Paths, InitOnInitialisedFolderChangesNothing) {
  TempDir dir;
  auto master = init_orvane(dir.path() / "Arch");
  {
    ScopedDatabase db(master / ".orvane" / "orvane.db");
    db->execute("INSERT INTO media (hash) VALUES ('keep')");
  }
  EXPECT_EQ(init_orvane(master, std::vector<std::string>{"Other"}), master);
  ScopedDatabase db(master / ".orvane" / "orvane.db");
  EXPECT_EQ(db->fetchone("SELECT COUNT(*) FROM libraries")->values()[0].as_int(), 2);
  EXPECT_TRUE(db->fetchone("SELECT 1 FROM media WHERE hash='keep'"));
  EXPECT_FALSE(stdfs::exists(master / "Other"));
}

TEST(Paths, EmptyNameListCreatesNoLibrariesUntilNextStart) {
  TempDir dir;
  auto master = init_orvane(dir.path() / "Arch", std::vector<std::string>{});
  ScopedDatabase db(master / ".orvane" / "orvane.db");  // the next open seeds the defaults
  EXPECT_EQ(db->fetchone("SELECT COUNT(*) FROM libraries")->values()[0].as_int(), 2);
}

TEST(Paths, CompositionRules) {
  TempDir dir;
  ScopedDatabase db(dir / "orvane.db");
  config_set(*db, "master_path", "/D/Archive");
  // folder wins over root_path; root_path is the fallback; neither gives absent.
  db->execute(
      "INSERT INTO libraries (id, name, slug, folder, root_path) VALUES (1, 'Family', 'family', "
      "'Family', '/elsewhere')");
  db->execute(
      "INSERT INTO libraries (id, name, slug, folder, root_path) VALUES (2, 'Old', 'old', '', "
      "'/legacy/Old')");
  db->execute(
      "INSERT INTO libraries (id, name, slug, folder, root_path) VALUES (3, 'None', 'none', '', "
      "'')");
  EXPECT_EQ(library_root(*db, 1), stdfs::path("/D/Archive/Family"));
  EXPECT_EQ(library_root(*db, 2), stdfs::path("/legacy/Old"));
  EXPECT_FALSE(library_root(*db, 3));
  EXPECT_FALSE(library_root(*db, 99));
  EXPECT_EQ(thumb_dir_for_library(*db, 1), stdfs::path("/D/Archive/Family/.thumbs"));

  auto live = Row::from(
      {{"library_id", 1}, {"rel_path", "Photos/2019/a.jpg"}, {"retrieval_link", "/old/a.jpg"}});
  EXPECT_EQ(abs_path_for_row(*db, live), stdfs::path("/D/Archive/Family/Photos/2019/a.jpg"));
  auto trashed = live;
  trashed.set("deleted_at", "2024-01-01 00:00:00");
  trashed.set("trashed_path", "/D/Archive/.orvane/trash/x-1-a.jpg");
  EXPECT_EQ(abs_path_for_row(*db, trashed), stdfs::path("/D/Archive/.orvane/trash/x-1-a.jpg"));
  auto orphan = Row::from(
      {{"library_id", 3}, {"rel_path", "Photos/2019/a.jpg"}, {"retrieval_link", "/old/a.jpg"}});
  EXPECT_EQ(abs_path_for_row(*db, orphan), stdfs::path("/old/a.jpg"));
  EXPECT_FALSE(abs_path_for_row(*db, Row::from({{"library_id", 3}, {"rel_path", "Photos/x.jpg"}})));
  EXPECT_FALSE(abs_path_for_row(*db, Row()));
}

TEST(Paths, RelativePathInsideAndOutsideTheLibrary) {
  TempDir dir;
  stdfs::create_directories(dir / "Lib/Photos/2020");
  stdfs::create_directories(dir / "Other");
  EXPECT_EQ(compute_rel_path(dir / "Lib/Photos/2020/a.jpg", dir / "Lib"), "Photos/2020/a.jpg");
  EXPECT_EQ(compute_rel_path(dir / "Lib/../Lib/Photos/a.jpg", dir / "Lib"), "Photos/a.jpg");
  EXPECT_FALSE(compute_rel_path(dir / "Other/a.jpg", dir / "Lib"));
  EXPECT_FALSE(compute_rel_path(dir / "Lib2/a.jpg", dir / "Lib"));
  // A link inside the library that points outside is resolved and refused.
  stdfs::create_directory_symlink(dir / "Other", dir / "Lib/link");
  EXPECT_FALSE(compute_rel_path(dir / "Lib/link/a.jpg", dir / "Lib"));
}

TEST(Paths, ListSourcesInIdOrder) {
  TempDir dir;
  ScopedDatabase db(dir / "orvane.db");
  db->execute(
      "INSERT INTO sources (id, source_type, name, root_path) VALUES (2, 'local', 'b', '/b')");
  db->execute(
      "INSERT INTO sources (id, source_type, name, root_path, label) VALUES (1, 'local', 'a', "
      "'/a', 'A')");
  auto rows = list_sources(*db);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].get("root_path").as_text(), "/a");
  EXPECT_EQ(rows[0].columns(),
            (std::vector<std::string>{"id", "source_type", "name", "label", "root_path", "mode",
                                      "last_scan_at", "total_files", "created_at"}));
  EXPECT_EQ(rows[0].get("mode").as_text(), "one_time");
}
