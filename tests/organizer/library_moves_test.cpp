// Settling the move journal: every state a killed move can leave (file moved or not, a copy across
// drives renamed into place before its source went, an unfinished hidden copy) ends with the file
// in one place and the row pointing at it.
#include <gtest/gtest.h>

#include "base/fs.h"
#include "db/database.h"
#include "db/paths.h"
#include "organizer/libraries.h"
#include "support/import_fixtures.h"
#include "support/temp_dir.h"

using namespace orvane;
namespace stdfs = std::filesystem;

// Each case gets its own media item and journal entry, and its files are then put into the state
// under test. One heal call settles all the entries together, so the cases must not disturb each
// other, and the flags in the table are compared afterwards.
TEST(LibraryMoves, HealSettlesEveryStateAKillCanLeave) {
  enum class State { Moved, NotStarted, CopiedBothSame, BothDiffer, Vanished };
  struct Case {
    const char* name;
    State state;
    // Where the row must end up: true for the target library, false for the one it started in.
    // Only a target file with the item's own bytes lets the row follow, so both_differ and
    // vanished stay at personal.
    bool row_at_target;
    bool src_after;
    bool dst_after;
  } cases[] = {
      {"moved", State::Moved, true, false, true},
      {"not_started", State::NotStarted, false, true, false},
      {"copied_same", State::CopiedBothSame, true, false, true},
      {"both_differ", State::BothDiffer, false, true, true},
      {"vanished", State::Vanished, false, false, false},
  };
  orvane::testing::TempDir dir;
  auto master = db::init_orvane(dir / "Master");
  db::ScopedDatabase db(master / ".orvane/orvane.db");
  // Creates the journal table.
  organizer::heal_library_moves(*db);
  int64_t personal =
      db->fetchone("SELECT id FROM libraries WHERE slug = 'personal'")->get("id").as_int();
  int64_t family =
      db->fetchone("SELECT id FROM libraries WHERE slug = 'family'")->get("id").as_int();
  // Kept in the order of cases, so ids[i] belongs to cases[i] in the checks below.
  std::vector<int64_t> ids;
  for (const auto& c : cases) {
    std::string rel = std::string("Photos/2019/") + c.name + ".jpg";
    auto src = master / "Personal" / rel;
    auto dst = master / "Family" / rel;
    // The text carries the case name, so each item has its own fingerprint.
    std::string content = std::string("bytes of ") + c.name;
    orvane::testing::write_bytes(src, content);
    auto id =
        db->execute(
              "INSERT INTO media (hash, path, rel_path, filename, media_type, library_id) VALUES "
              "(?, ?, ?, ?, 'photo', ?)",
              {orvane::testing::file_md5(src), rel, rel, std::string(c.name) + ".jpg", personal})
            .lastrowid;
    ids.push_back(id);
    // The journal names both ends while the media row still says personal, as when a kill comes
    // before the row is updated.
    db->execute(
        "INSERT INTO library_moves (media_id, target_library_id, src_abs, dst_abs, dst_rel) VALUES "
        "(?, "
        "?, ?, ?, ?)",
        {id, family, path_utf8(src), path_utf8(dst), rel});
    // Neither rename nor copy_file creates missing parent folders.
    stdfs::create_directories(dst.parent_path());
    switch (c.state) {
      case State::Moved:
        stdfs::rename(src, dst);
        break;
      case State::NotStarted:
        break;
      case State::CopiedBothSame:
        // Source and target now hold the same bytes. Healing has to delete the source, hence
        // src_after is false.
        stdfs::copy_file(src, dst);
        break;
      case State::BothDiffer:
        // The target name belongs to other content, so both files must survive and the row must
        // keep pointing at the source.
        orvane::testing::write_bytes(dst, "someone else's file");
        break;
      case State::Vanished:
        stdfs::remove(src);
        break;
    }
    // What a killed copy across drives leaves beside its destination.
    orvane::testing::write_bytes(
        dst.parent_path() / ("." + dst.filename().string() + ".1a2b3c4d.part"), "half");
  }
  // The result counts settled entries, including those whose row stays where it was, so all five
  // cases count.
  EXPECT_EQ(organizer::heal_library_moves(*db), static_cast<int64_t>(std::size(cases)));
  EXPECT_EQ(db->fetchone("SELECT COUNT(*) AS n FROM library_moves")->get("n").as_int(), 0);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string rel = std::string("Photos/2019/") + c.name + ".jpg";
    auto row = db->fetchone("SELECT * FROM media WHERE id = ?", {ids[i]});
    EXPECT_EQ(row->get("library_id").as_int(), c.row_at_target ? family : personal);
    EXPECT_EQ(row->get("rel_path").as_text(), rel);
    EXPECT_EQ(stdfs::exists(master / "Personal" / rel), c.src_after);
    EXPECT_EQ(stdfs::exists(master / "Family" / rel), c.dst_after);
    if (c.row_at_target) {
      // The insert leaves retrieval_link unset, and healing must not fill it in.
      EXPECT_TRUE(row->get("retrieval_link").is_null());
      EXPECT_EQ(orvane::testing::file_md5(master / "Family" / rel), row->get("hash").as_text());
    }
  }
  // Every case left a hidden partial copy, so healing must clean up even where the file never
  // moved or has vanished.
  for (const auto& f : orvane::testing::tree_files(master / "Family"))
    EXPECT_EQ(f.find(".part"), std::string::npos) << f;
  // Nothing is left to settle.
  EXPECT_EQ(organizer::heal_library_moves(*db), 0);
}
