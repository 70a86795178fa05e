// A real `orvane library move` of 1,000 items killed with SIGKILL at several moments: right after
// each kill every file is in exactly one library folder and either its row or the move journal
// points at it; the next run (or the next start of the application) settles the journal, and a
// run to the end leaves every row in the target library pointing at its own file.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "api/app.h"
#include "base/fs.h"
#include "db/database.h"
#include "db/paths.h"
#include "support/import_fixtures.h"
#include "support/temp_dir.h"

using namespace orvane;
using orvane::testing::TempDir;
namespace stdfs = std::filesystem;

namespace {

constexpr int ITEMS = 1000;

struct MoveArchive {
  TempDir dir{"orvane-move-crash"};
  stdfs::path master, db_path;
  std::map<std::string, int64_t> owner;  // content fingerprint -> media id

  MoveArchive() {
    master = db::init_orvane(dir / "Master library");
    db_path = master / ".orvane" / "orvane.db";
    db::Database db(db_path);
    db.connect();
    int64_t personal =
        db.fetchone("SELECT id FROM libraries WHERE slug = 'personal'")->get("id").as_int();
    db::Transaction tx(db);
    for (int i = 0; i < ITEMS; ++i) {
      // Names repeat across years and the target already holds some of them, so free names are
      // chosen too.
      std::string rel =
          "Photos/" + std::to_string(2000 + i % 7) + "/IMG_" + std::to_string(i / 7) + ".jpg";
      std::string content = "content of item " + std::to_string(i);
      orvane::testing::write_bytes(master / "Personal" / rel, content);
      std::string hash = orvane::testing::file_md5(master / "Personal" / rel);
      auto cur = db.execute(
          "INSERT INTO media (hash, path, rel_path, filename, media_type, library_id, taken_at) "
          "VALUES (?, ?, ?, ?, 'photo', ?, '2001-01-01T00:00:00')",
          {hash, rel, rel, stdfs::path(rel).filename().string(), personal});
      owner[hash] = cur.lastrowid;
    }
    tx.commit();
    db.close();
    for (int i = 0; i < 20; ++i)
      orvane::testing::write_bytes(
          master / "Family/Photos/2003" / ("IMG_" + std::to_string(i) + ".jpg"),
          "a family photo " + std::to_string(i));
  }

  std::vector<std::string> argv() const {
    return {ORVANE_BINARY_DIR "/orvane",
            "library",
            "move",
            "--to",
            "family",
            "--from",
            "personal",
            "--db",
            db_path.string()};
  }

  int run_and_kill(int lines, std::chrono::microseconds pause) {
    orvane::testing::Child child(argv());
    int seen = 0;
    while (auto line = child.read_line())
      if (line->rfind("  > ", 0) == 0 && ++seen >= lines) break;
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    child.kill_hard();
    child.wait();
    return seen;
  }

  int run_to_end(std::string* out = nullptr) {
    orvane::testing::Child child(argv());
    std::string text = child.read_rest();
    if (out) *out = text;
    return child.wait();
  }

  // Fingerprint -> every place (library folder / relative path) that holds it.
  std::map<std::string, std::vector<std::string>> places() const {
    std::map<std::string, std::vector<std::string>> out;
    for (const char* lib : {"Personal", "Family"})
      for (const auto& f : orvane::testing::tree_files(master / lib / "Photos"))
        out[orvane::testing::file_md5(master / lib / "Photos" / f)].push_back(std::string(lib) +
                                                                              "/Photos/" + f);
    return out;
  }

  // What holds at every moment, right after a kill too.
  void check_always(const std::string& when) const {
    auto where = places();
    for (const auto& [hash, id] : owner) {
      ASSERT_EQ(where[hash].size(), 1u)
          << when << ": media " << id << " is in " << where[hash].size() << " places";
    }
    for (const char* lib : {"Personal", "Family"})
      for (const auto& f : orvane::testing::tree_files(master / lib / "Photos"))
        EXPECT_NE(stdfs::path(f).filename().string()[0], '.') << when << ": hidden file " << f;
    db::Database db(db_path);
    db.connect();
    bool journal =
        db.fetchone("SELECT 1 FROM sqlite_master WHERE name = 'library_moves'").has_value();
    for (const auto& row : db.fetchall("SELECT m.id, m.hash, m.rel_path, l.folder FROM media m "
                                       "JOIN libraries l ON l.id = m.library_id")) {
      stdfs::path file = master / row.get("folder").as_text() / row.get("rel_path").as_text();
      if (stdfs::exists(file)) {
        EXPECT_EQ(orvane::testing::file_md5(file), row.get("hash").as_text())
            << when << ": " << file;
        continue;
      }
      // The file moved and the row did not follow yet: the journal knows where it went.
      ASSERT_TRUE(journal) << when << ": " << file << " missing and no journal";
      auto entry =
          db.fetchone("SELECT dst_abs FROM library_moves WHERE media_id = ?", {row.get("id")});
      ASSERT_TRUE(entry) << when << ": " << file << " missing and not journalled";
      EXPECT_EQ(orvane::testing::file_md5(entry->get("dst_abs").as_text()),
                row.get("hash").as_text())
          << when;
    }
    db.close();
  }

  void check_complete(const std::string& when) const {
    check_always(when);
    db::Database db(db_path);
    db.connect();
    EXPECT_EQ(db.fetchone("SELECT COUNT(*) FROM library_moves")->values()[0].as_int(), 0) << when;
    int64_t family =
        db.fetchone("SELECT id FROM libraries WHERE slug = 'family'")->get("id").as_int();
    for (const auto& row : db.fetchall("SELECT id, hash, rel_path, library_id FROM media")) {
      EXPECT_EQ(row.get("library_id").as_int(), family) << when;
      stdfs::path file = master / "Family" / row.get("rel_path").as_text();
      ASSERT_TRUE(stdfs::exists(file)) << when << ": " << file;
      EXPECT_EQ(orvane::testing::file_md5(file), row.get("hash").as_text()) << when;
    }
    db.close();
    EXPECT_TRUE(orvane::testing::tree_files(master / "Personal" / "Photos").empty()) << when;
    EXPECT_EQ(orvane::testing::tree_files(master / "Family" / "Photos").size(), size_t(ITEMS + 20))
        << when;
  }
};

}  // namespace

TEST(LibraryMoveCrash, KilledAtSeveralMomentsThenRunAgain) {
  ASSERT_TRUE(stdfs::exists(ORVANE_BINARY_DIR "/orvane"));
  std::mt19937 rng(std::random_device{}());
  MoveArchive a;
  // Inside the first batch, at a batch's end, just after a batch's rows, and at random moments.
  std::vector<int> points = {1, 100, 101};
  for (int i = 0; i < 3; ++i) points.push_back(std::uniform_int_distribution<int>(1, 150)(rng));
  for (int lines : points) {
    SCOPED_TRACE("kill after " + std::to_string(lines) + " more files");
    int pause = std::uniform_int_distribution<int>(0, 3000)(rng);
    int seen = a.run_and_kill(lines, std::chrono::microseconds(pause));
    if (seen < lines) break;  // everything had moved already
    a.check_always("after the kill");
  }
  std::string out;
  int code = a.run_to_end(&out);
  EXPECT_EQ(code, 0) << out;
  a.check_complete("after the last run");
  // Nothing is left to do on a further run.
  ASSERT_EQ(a.run_to_end(&out), 0) << out;
  EXPECT_NE(out.find("Moving 0 items"), std::string::npos) << out;
}

TEST(LibraryMoveCrash, StartOfTheApplicationSettlesAKilledMove) {
  MoveArchive a;
  a.run_and_kill(150, std::chrono::microseconds(0));
  a.check_always("after the kill");
  {
    // The kill came while the second batch's files were moving, before their rows followed.
    db::Database db(a.db_path);
    db.connect();
    EXPECT_GT(db.fetchone("SELECT COUNT(*) FROM library_moves")->values()[0].as_int(), 0);
    db.close();
  }
  {
    auto app = api::create_app(a.db_path);
    EXPECT_EQ(app->db().fetchone("SELECT COUNT(*) FROM library_moves")->values()[0].as_int(), 0);
    // Every row now points at its file, wherever the kill left it.
    for (const auto& row : app->db().fetchall("SELECT m.hash, m.rel_path, l.folder FROM media m "
                                              "JOIN libraries l ON l.id = m.library_id")) {
      stdfs::path file = a.master / row.get("folder").as_text() / row.get("rel_path").as_text();
      ASSERT_TRUE(stdfs::exists(file)) << file;
      EXPECT_EQ(orvane::testing::file_md5(file), row.get("hash").as_text());
    }
  }
  a.check_always("after the start");
  std::string out;
  EXPECT_EQ(a.run_to_end(&out), 0) << out;
  a.check_complete("after the run");
}
