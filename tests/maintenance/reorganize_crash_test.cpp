// A real `orvane reorganize` process over an archive of 2,000 items with a few hundred misplaced
// files, killed with SIGKILL at random moments (many of them right between a file's move and the
// row that records it) and then run to the end: no file is lost or doubled at any moment, the index
// stays sound, and in the end every row points at its own file.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "db/database.h"
#include "support/import_fixtures.h"
#include "support/reorganize_fixtures.h"
#include "support/temp_dir.h"

using namespace orvane;
using orvane::testing::content_of;
using orvane::testing::ReorgArchive;
namespace stdfs = std::filesystem;

namespace {

constexpr int ITEMS = 2000;
constexpr int KILLS = 20;

std::string year_of(int n) {
  return std::to_string(2000 + n % 20);
}
std::string other_year_of(int n) {
  return std::to_string(2000 + (n + 7) % 20);
}

struct Expected {
  std::string rel_path;
  std::string hash;
};

struct CrashArchive {
  ReorgArchive a;
  std::map<int64_t, Expected> placed;         // rows that must end at their place with this content
  std::set<int64_t> lost;                     // rows whose file is gone for good
  std::map<int64_t, std::string> duplicates;  // row -> content it ends with in the trash
  std::set<std::string> strays, copies;       // content of swept files and extra copies
  std::multiset<std::string> all_contents;

  CrashArchive() {
    std::vector<int64_t> ids(ITEMS);
    std::vector<std::string> rels(ITEMS);
    {
      db::Transaction tx(a.db());
      for (int n = 0; n < ITEMS; ++n) {
        bool video = n % 10 == 0;
        rels[n] = video ? "Videos/" + year_of(n) + "/VID_" + std::to_string(n) + ".mp4"
                        : "Photos/" + year_of(n) + "/IMG_" + std::to_string(n) + ".jpg";
        ids[n] = a.add(rels[n], content_of(n), video ? "video" : "photo");
        placed[ids[n]] = {rels[n], md5_hex(content_of(n))};
      }
      tx.commit();
    }
    std::vector<int> photos, videos;
    for (int n = 0; n < ITEMS; ++n) (n % 10 == 0 ? videos : photos).push_back(n);
    auto lib = [&](const std::string& rel) { return "Personal/" + rel; };
    auto name_of = [&](int n) { return stdfs::path(rels[n]).filename().string(); };

    size_t p = 0;
    for (int i = 0; i < 150; ++i, ++p) {  // dragged into another year, same name
      int n = photos[p];
      a.drag(lib(rels[n]), lib("Photos/" + other_year_of(n) + "/" + name_of(n)));
    }
    for (int i = 0; i < 60; ++i, ++p) {  // renamed and dragged into another year
      int n = photos[p];
      a.drag(lib(rels[n]),
             lib("Photos/" + other_year_of(n) + "/Renamed_" + std::to_string(n) + ".jpg"));
    }
    for (int i = 0; i < 60; ++i, ++p) {  // into a folder of the library that is no media folder
      int n = photos[p];
      a.drag(lib(rels[n]), lib("Inbox/" + name_of(n)));
    }
    for (int i = 0; i < 20; ++i, ++p) {  // to the top of the master folder
      int n = photos[p];
      a.drag(lib(rels[n]), "Dropped/" + name_of(n));
    }
    for (int i = 0; i < 20; ++i, ++p) {  // edited by another program, then moved away
      int n = photos[p];
      stdfs::remove(a.library() / rels[n]);
      a.put(lib("Inbox/edited/" + name_of(n)), content_of(n, "edited"));
      placed[ids[n]].hash = md5_hex(content_of(n, "edited"));
    }
    for (int i = 0; i < 10; ++i, ++p) {  // gone
      int n = photos[p];
      stdfs::remove(a.library() / rels[n]);
      placed.erase(ids[n]);
      lost.insert(ids[n]);
    }
    for (int i = 0; i < 10; ++i, ++p) {  // its name now holds another item's content
      int n = photos[p], other = photos[p + 10];
      orvane::testing::write_bytes(a.library() / rels[n], content_of(other));
      placed.erase(ids[n]);
      duplicates[ids[n]] = md5_hex(content_of(other));
    }
    p += 10;
    for (int i = 0; i < 20; ++i, ++p) {  // extra copies under other names
      int n = photos[p];
      a.put(lib("Photos/" + other_year_of(n) + "/copy_" + std::to_string(n) + ".jpg"),
            content_of(n));
      copies.insert(md5_hex(content_of(n)));
    }
    for (int i = 0; i < 30; ++i) {  // strays that are no media at all
      std::string text = "note " + std::to_string(i);
      a.put(lib("Photos/" + year_of(i) + "/note_" + std::to_string(i) + ".txt"), text);
      strays.insert(md5_hex(text));
    }
    for (int i = 0; i < 30; ++i) {  // videos dropped among the photos
      int n = videos[i];
      a.drag(lib(rels[n]), lib("Photos/" + year_of(n) + "/" + name_of(n)));
    }
    db::config_set(a.db(), "reorganize_needed", "1");
    a.db().close();
    all_contents = contents();
  }

  std::vector<std::string> argv(bool report = false) const {
    std::vector<std::string> v = {ORVANE_BINARY_DIR "/orvane", "reorganize", "--db",
                                  a.db_path().string()};
    if (report) v.push_back("--report");
    return v;
  }

  std::multiset<std::string> contents() const {
    std::multiset<std::string> out;
    for (const auto& [rel, md5] : a.tree()) out.insert(md5);
    return out;
  }

  // What must hold at any moment, even right after a kill.
  void check_always(const std::string& when) const {
    EXPECT_EQ(contents(), all_contents) << when << ": a file was lost or doubled";
    db::Database db(a.db_path());
    db.connect();
    EXPECT_EQ(db.fetchone("PRAGMA integrity_check")->values()[0].as_text(), "ok") << when;
    db.close();
  }

  void check_complete(const std::string& when) const {
    check_always(when);
    db::Database db(a.db_path());
    db.connect();
    std::set<std::string> rels;
    for (const auto& row : db.fetchall("SELECT * FROM media WHERE deleted_at IS NULL")) {
      int64_t id = row["id"].as_int();
      std::string rel = row["rel_path"].as_text();
      EXPECT_TRUE(rels.insert(rel).second) << when << ": two rows share " << rel;
      stdfs::path file = a.library() / rel;
      if (lost.count(id)) {
        EXPECT_FALSE(stdfs::exists(file)) << when;
        continue;
      }
      auto want = placed.find(id);
      ASSERT_NE(want, placed.end()) << when << ": row " << id << " should not be live";
      EXPECT_EQ(rel, want->second.rel_path) << when << ": row " << id;
      EXPECT_EQ(row["path"].as_text(), want->second.rel_path) << when;
      EXPECT_EQ(row["hash"].as_text(), want->second.hash) << when << ": row " << id;
      ASSERT_TRUE(stdfs::exists(file)) << when << ": row " << id << " without its file";
      EXPECT_EQ(orvane::testing::file_md5(file), want->second.hash) << when;
    }
    for (const auto& [id, md5] : duplicates) {
      auto row = db.fetchone("SELECT * FROM media WHERE id = ?", {id});
      EXPECT_EQ(row->get("deleted_reason").as_text(), "duplicate") << when;
      EXPECT_EQ(orvane::testing::file_md5(row->get("trashed_path").as_text()), md5) << when;
    }
    EXPECT_EQ(db::config_get(db, "reorganize_needed"), "0");
    EXPECT_FALSE(db.fetchone("SELECT 1 FROM media WHERE rel_path LIKE '~%'")) << when;
    db.close();
    std::multiset<std::string> swept, set_aside;
    for (const auto& [rel, md5] : orvane::testing::tree_fingerprints(a.master() / "unorganized")) {
      if (rel.starts_with("Exact copies/"))
        set_aside.insert(md5);
      else
        swept.insert(md5);
    }
    EXPECT_EQ(swept, std::multiset<std::string>(strays.begin(), strays.end())) << when;
    EXPECT_EQ(set_aside, std::multiset<std::string>(copies.begin(), copies.end())) << when;
    EXPECT_FALSE(stdfs::exists(a.master() / ".orvane" / "reorganize.journal")) << when;
  }
};

}  // namespace

TEST(ReorganizeCrash, KilledAtRandomMomentsThenRunToTheEnd) {
  ASSERT_TRUE(stdfs::exists(ORVANE_BINARY_DIR "/orvane"));
  CrashArchive c;
  unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  int kills = 0;
  int recovered = 0;  // rows a run found half-recorded by the run it followed
  for (int attempt = 0; kills < KILLS && attempt < 2 * KILLS; ++attempt) {
    int want = std::uniform_int_distribution<int>(1, 20)(rng);
    // Half the kills land right after a move was logged, before its row is written.
    int pause_us = rng() % 2 ? 0 : std::uniform_int_distribution<int>(0, 3000)(rng);
    orvane::testing::Child child(c.argv());
    if (rng() % 4 == 0) {
      // Some at a moment chosen by the clock alone: during start-up, the settling of the last
      // run's journal, the walk or the fingerprints.
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 600)(rng)));
      child.kill_hard();
      int code = child.wait();
      if (code == 0) break;  // the run got to its end first
      EXPECT_EQ(code, -9);
      ++kills;
      c.check_always("after kill " + std::to_string(kills) + " (by time)");
      if (::testing::Test::HasFailure()) return;
      continue;
    }
    int seen = 0;
    while (auto line = child.read_line()) {
      if (line->rfind("[reorganize] recovered row", 0) == 0) ++recovered;
      if (line->rfind("[reorganize] moved", 0) == 0 && ++seen >= want) break;
    }
    if (seen < want) {  // the run got to its end first
      EXPECT_EQ(child.wait(), 0);
      break;
    }
    if (pause_us) std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
    child.kill_hard();
    child.wait();
    ++kills;
    c.check_always("after kill " + std::to_string(kills));
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GE(kills, KILLS / 2) << "too few kills landed inside a run";
  EXPECT_GT(recovered, 0) << "no kill left a row half-recorded";

  orvane::testing::Child last(c.argv(true));
  std::string out = last.read_rest();
  ASSERT_EQ(last.wait(), 0) << out;
  c.check_complete("after the run to the end");

  orvane::testing::Child again(c.argv(true));
  out = again.read_rest();
  ASSERT_EQ(again.wait(), 0) << out;
  auto brace = out.rfind("\n{");
  ASSERT_NE(brace, std::string::npos) << out;
  auto report = json::parse(out.substr(brace + 1));
  EXPECT_EQ(report["healed"].size(), 0u) << out;
  EXPECT_EQ(report["orphaned"].size(), 0u) << out;
  EXPECT_EQ(report["copies"].size(), 0u) << out;
  EXPECT_EQ(report["duplicates"].size(), 0u) << out;
  EXPECT_EQ(report["missing"].size(), c.lost.size()) << out;
}
