// Reorganize over real folders and a real index: files moved or renamed by hand come back, mixed-up
// folders are sorted by content, strays are swept aside (never deleted), missing items optionally
// go to the trash, and a second run finds nothing to do.
#include "maintenance/reorganize.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "db/database.h"
#include "platform/job_lock.h"
#include "support/import_fixtures.h"
#include "support/mover_fixtures.h"
#include "support/reorganize_fixtures.h"

using namespace orvane;
using orvane::testing::content_of;
using orvane::testing::ReorgArchive;
namespace stdfs = std::filesystem;

namespace {

// Drops the paths and keeps the fingerprints, so two trees compare equal when files have merely
// moved. A multiset is needed because equal files must be counted: if two paths hold the same
// bytes and one of them is lost, the result shrinks from two entries to one, which a plain set
// would hide.
std::multiset<std::string> contents(const std::map<std::string, std::string>& tree) {
  std::multiset<std::string> out;
  for (const auto& [rel, md5] : tree) out.insert(md5);
  return out;
}

// Runs a second, real pass over an archive the calling test has just tidied and expects no further
// work from it. The missing list is left out on purpose: a row whose file is still nowhere may be
// reported again without failing this check.
void expect_quiet_second_run(ReorgArchive& a) {
  auto again = maintenance::run_reorganize(a.db());
  EXPECT_EQ(again.healed.size(), 0u) << again.to_json().dump(2);
  EXPECT_EQ(again.orphaned.size(), 0u) << again.to_json().dump(2);
  EXPECT_EQ(again.duplicates.size(), 0u);
  EXPECT_EQ(again.copies.size(), 0u);
}

}  // namespace

// When the index and the disk disagree about the folder, the index wins: the row says 2019, the
// file lies in 2020, so the file travels back and the row is not touched. IMG_9 makes 2020 a
// folder with an indexed file of its own.
TEST(Reorganize, FileDraggedIntoAnotherYearComesBackAndRowIsUnchanged) {
  ReorgArchive a;
  int64_t id = a.add("Photos/2019/IMG_1.jpg", content_of(1));
  a.add("Photos/2020/IMG_9.jpg", content_of(9));
  // The whole row is kept as JSON, so a change to any of its columns shows up later, not just one
  // to the path.
  auto before = a.row(id).to_json();
  a.drag("Personal/Photos/2019/IMG_1.jpg", "Personal/Photos/2020/IMG_1.jpg");
  // Set by hand so that the "0" read after the run shows that the run itself cleared the flag.
  db::config_set(a.db(), "reorganize_needed", "1");

  auto r = maintenance::run_reorganize(a.db());
  ASSERT_EQ(r.healed.size(), 1u) << r.to_json().dump(2);
  EXPECT_EQ(r.healed[0]["id"], id);
  EXPECT_EQ(r.healed[0]["to"], (a.library() / "Photos/2019/IMG_1.jpg").string());
  EXPECT_TRUE(r.missing.empty());
  EXPECT_TRUE(stdfs::exists(a.library() / "Photos/2019/IMG_1.jpg"));
  EXPECT_FALSE(stdfs::exists(a.library() / "Photos/2020/IMG_1.jpg"));
  EXPECT_EQ(a.row(id).to_json(), before);
  EXPECT_EQ(db::config_get(a.db(), "reorganize_needed"), "0");
  // A finished run has to remove its journal, because a journal found at the start of a run is
  // used to settle placeholder rows left by a killed one.
  EXPECT_FALSE(stdfs::exists(a.master() / ".orvane" / maintenance::JOURNAL_FILE));
  expect_quiet_second_run(a);
}

// Both files lose their name as well as their folder, so content is the one link back to their
// rows. Below Photos that is enough. At the top of the master folder it is not: that row is
// reported missing and the stray file keeps its place and new name.
TEST(Reorganize, RenamedFileFoundByContentBelowPhotosButNotAtTheTop) {
  ReorgArchive a;
  int64_t id = a.add("Photos/2019/IMG_1.jpg", content_of(1));
  int64_t top = a.add("Photos/2019/IMG_2.jpg", content_of(2));
  a.drag("Personal/Photos/2019/IMG_1.jpg", "Personal/Photos/2021/Holiday.jpg");
  a.drag("Personal/Photos/2019/IMG_2.jpg", "Holiday2.jpg");

  auto r = maintenance::run_reorganize(a.db());
  ASSERT_EQ(r.healed.size(), 1u) << r.to_json().dump(2);
  EXPECT_EQ(r.healed[0]["id"], id);
  EXPECT_EQ(orvane::testing::file_md5(a.library() / "Photos/2019/IMG_1.jpg"),
            md5_hex(content_of(1)));
  EXPECT_EQ(a.row(id)["rel_path"].as_text(), "Photos/2019/IMG_1.jpg");
  ASSERT_EQ(r.missing.size(), 1u);
  EXPECT_EQ(r.missing[0]["id"], top);
  EXPECT_TRUE(stdfs::exists(a.master() / "Holiday2.jpg")) << "a file outside the libraries stays";
}

// Two files sit in each other's media folder while b.jpg is where it belongs. Two healed entries
// for three rows show that an untouched neighbour in a disturbed folder is not reported or moved.
TEST(Reorganize, MixedPhotoAndVideoFoldersAreSortedByContent) {
  ReorgArchive a;
  int64_t photo = a.add("Photos/2019/a.jpg", content_of(1));
  int64_t video = a.add("Videos/2019/clip.mp4", content_of(2), "video");
  int64_t other = a.add("Photos/2019/b.jpg", content_of(3));
  // Somebody swapped the folders' contents around.
  a.drag("Personal/Videos/2019/clip.mp4", "Personal/Photos/2019/clip.mp4");
  a.drag("Personal/Photos/2019/a.jpg", "Personal/Videos/2019/a.jpg");

  auto r = maintenance::run_reorganize(a.db());
  EXPECT_EQ(r.healed.size(), 2u) << r.to_json().dump(2);
  EXPECT_TRUE(r.missing.empty()) << r.to_json().dump(2);
  EXPECT_TRUE(r.orphaned.empty()) << r.to_json().dump(2);
  // The number in each tuple is the one its content was made from, so the loop checks the row's
  // path and the bytes lying there together. Checking paths alone would pass even if two files had
  // ended up under each other's names.
  for (auto [id, rel, n] :
       {std::tuple{photo, "Photos/2019/a.jpg", 1}, std::tuple{video, "Videos/2019/clip.mp4", 2},
        std::tuple{other, "Photos/2019/b.jpg", 3}}) {
    EXPECT_EQ(a.row(id)["rel_path"].as_text(), rel);
    EXPECT_EQ(orvane::testing::file_md5(a.library() / rel), md5_hex(content_of(n))) << rel;
  }
  EXPECT_FALSE(stdfs::exists(a.library() / "Photos/2019/clip.mp4"));
  expect_quiet_second_run(a);
}

// Both rows claim a.jpg, but the second row's content lies beside it as a_1.jpg. Within the same
// folder the row follows the file, so the index is corrected and the disk stays as it is.
TEST(Reorganize, TwoRowsExpectingOneFileEachKeepTheirOwnContentWithoutMoves) {
  ReorgArchive a;
  int64_t first = a.add("Photos/2019/a.jpg", content_of(1));
  int64_t second = a.add("Photos/2019/a.jpg", content_of(2), "photo", false);
  orvane::testing::write_bytes(a.library() / "Photos/2019/a_1.jpg", content_of(2));
  // Taken after a_1.jpg is written, so the comparison covers the run alone.
  auto tree = a.tree();

  auto r = maintenance::run_reorganize(a.db());
  EXPECT_EQ(a.tree(), tree) << "no file moved or renamed";
  EXPECT_EQ(a.row(first)["rel_path"].as_text(), "Photos/2019/a.jpg");
  EXPECT_EQ(a.row(second)["rel_path"].as_text(), "Photos/2019/a_1.jpg");
  EXPECT_EQ(a.row(second)["path"].as_text(), "Photos/2019/a_1.jpg");
  // A healed entry does not imply a moved file: here it stands for a row whose rel_path and path
  // were corrected.
  ASSERT_EQ(r.healed.size(), 1u) << r.to_json().dump(2);
  EXPECT_EQ(r.healed[0]["id"], second);
  expect_quiet_second_run(a);
}

// Of the files without a row, two count as strays: notes.txt under Photos and stray.mov under
// Videos. Those under Originals, .thumbs and a hidden folder inside Photos have no row either, yet
// must stay where they are.
TEST(Reorganize, StrayFilesAreSweptAsideNeverDeletedAndHiddenOrOriginalsStay) {
  ReorgArchive a;
  a.add("Photos/2020/IMG_1.jpg", content_of(1));
  a.put("Personal/Photos/2020/notes.txt", "shopping list");
  // Occupies the name the other notes.txt would get when swept aside. The newcomer must become
  // notes_1.txt, and the older stray must keep both its name and its bytes.
  a.put("unorganized/Personal/Photos/2020/notes.txt", "an older stray");
  a.put("Personal/Videos/2018/sub/stray.mov", "a stray clip");
  a.put("Personal/Originals/2019/raw.nef", "an original nobody knows");
  a.put("Personal/.thumbs/ab/abcdef.s.jpg", "thumb");
  a.put("Personal/Photos/.hidden/x.jpg", "hidden");
  // Fingerprints are compared instead of paths, because the sweep is meant to change paths but
  // must not lose, overwrite or double a file.
  auto before = contents(a.tree());

  auto r = maintenance::run_reorganize(a.db());
  ASSERT_EQ(r.orphaned.size(), 2u) << r.to_json().dump(2);
  auto unorg = a.master() / "unorganized" / "Personal";
  // Both strays come from the same library, so this holds whichever of them is listed first.
  EXPECT_EQ(r.orphaned[0]["library_id"], a.personal_id());
  EXPECT_EQ(orvane::testing::file_md5(unorg / "Photos/2020/notes_1.txt"), md5_hex("shopping list"));
  EXPECT_EQ(orvane::testing::file_md5(unorg / "Photos/2020/notes.txt"), md5_hex("an older stray"));
  EXPECT_EQ(orvane::testing::file_md5(unorg / "Videos/2018/sub/stray.mov"),
            md5_hex("a stray clip"));
  EXPECT_TRUE(stdfs::exists(a.library() / "Originals/2019/raw.nef"));
  EXPECT_TRUE(stdfs::exists(a.library() / ".thumbs/ab/abcdef.s.jpg"));
  EXPECT_TRUE(stdfs::exists(a.library() / "Photos/.hidden/x.jpg"));
  EXPECT_EQ(contents(a.tree()), before) << "every file is still somewhere, once";
  expect_quiet_second_run(a);
}

TEST(Reorganize, DuplicatesGoToTheTrashAndExtraCopiesAside) {
  ReorgArchive a;
  int64_t keeper = a.add("Photos/2019/a.jpg", content_of(1));
  // b.jpg's own content is gone; what lies under its name is a's content.
  int64_t dup = a.add("Photos/2019/b.jpg", content_of(2), "photo", false);
  orvane::testing::write_bytes(a.library() / "Photos/2019/b.jpg", content_of(1));
  a.put("Personal/Photos/2019/copy of a.jpg", content_of(1));
  auto before = contents(a.tree());

  auto r = maintenance::run_reorganize(a.db());
  ASSERT_EQ(r.duplicates.size(), 1u) << r.to_json().dump(2);
  EXPECT_EQ(r.duplicates[0]["id"], dup);
  EXPECT_EQ(r.duplicates[0]["same_as"], keeper);
  EXPECT_EQ(r.duplicates[0]["same_as_file"], "a.jpg");
  auto row = a.row(dup);
  EXPECT_EQ(row["deleted_reason"].as_text(), "duplicate");
  ASSERT_FALSE(row["trashed_path"].as_text().empty());
  stdfs::path trashed = row["trashed_path"].as_text();
  EXPECT_EQ(trashed.parent_path(), a.master() / ".orvane" / "trash");
  // The row's id is part of the name in the trash; with id 2 the name would end in "-2-b.jpg".
  // What comes before that is left open here.
  EXPECT_TRUE(trashed.filename().string().ends_with("-" + std::to_string(dup) + "-b.jpg"));
  EXPECT_EQ(orvane::testing::file_md5(trashed), md5_hex(content_of(1)));

  ASSERT_EQ(r.copies.size(), 1u) << r.to_json().dump(2);
  EXPECT_EQ(r.copies[0]["to"],
            (a.master() / "unorganized/Exact copies/Personal/Photos/2019/copy of a.jpg").string());
  EXPECT_TRUE(stdfs::exists(a.library() / "Photos/2019/a.jpg"));
  // The duplicate's bytes now lie in the trash folder and still have to be counted, so moving it
  // there must not cost a file.
  EXPECT_EQ(contents(a.tree()), before);
  expect_quiet_second_run(a);
}

// Three rows whose recorded fingerprint no longer matches a file. The first two may take over a
// new one, since the file is at its place or is the sole candidate with its name. The third has
// two candidates, so it keeps its old hash and is reported missing instead of being tied to the
// wrong picture.
TEST(Reorganize, EditedFilesGetTheirNewFingerprintOnlyWhenThereIsOneSafeChoice) {
  ReorgArchive a;
  // Date written by the user into the file at its place.
  int64_t dated = a.add("Photos/2019/d.jpg", content_of(1));
  {
    db::Transaction tx(a.db());
    a.db().execute("UPDATE media SET date_source = 'user' WHERE id = ?", {dated});
    tx.commit();
  }
  orvane::testing::write_bytes(a.library() / "Photos/2019/d.jpg", content_of(1, "edited"));
  // Edited and moved out of the media folders under its own name: the only plausible guess.
  int64_t guessed = a.add("Photos/2018/g.jpg", content_of(2));
  // Removed and written anew instead of dragged, because both the folder and the bytes must
  // differ. A search by the old fingerprint then finds nothing, and the name is what remains.
  stdfs::remove(a.library() / "Photos/2018/g.jpg");
  a.put("Personal/Edits/g.jpg", content_of(2, "edited"));
  // Two same-named candidates of unknown content: no safe choice.
  int64_t unsure = a.add("Photos/2017/u.jpg", content_of(3));
  stdfs::remove(a.library() / "Photos/2017/u.jpg");
  a.put("Elsewhere/one/u.jpg", "unknown one");
  a.put("Elsewhere/two/u.jpg", "unknown two");

  auto r = maintenance::run_reorganize(a.db());
  EXPECT_EQ(a.row(dated)["hash"].as_text(), md5_hex(content_of(1, "edited")));
  EXPECT_EQ(a.row(guessed)["hash"].as_text(), md5_hex(content_of(2, "edited")));
  EXPECT_EQ(orvane::testing::file_md5(a.library() / "Photos/2018/g.jpg"),
            md5_hex(content_of(2, "edited")));
  // The old fingerprint must survive an undecided case; it is what a later search by content would
  // need to recognise the real file.
  EXPECT_EQ(a.row(unsure)["hash"].as_text(), md5_hex(content_of(3)));
  EXPECT_TRUE(stdfs::exists(a.master() / "Elsewhere/one/u.jpg"));
  EXPECT_TRUE(stdfs::exists(a.master() / "Elsewhere/two/u.jpg"));
  // Collected into sets so that the order of the report does not matter. An item with a new
  // fingerprint appears under healed with its rehashed mark set, even when its file was already at
  // its place, as with d.jpg.
  std::set<int64_t> rehashed, missing;
  for (const auto& h : r.healed)
    if (h["rehashed"].get<bool>()) rehashed.insert(h["id"].get<int64_t>());
  for (const auto& m : r.missing) missing.insert(m["id"].get<int64_t>());
  EXPECT_EQ(rehashed, (std::set<int64_t>{dated, guessed})) << r.to_json().dump(2);
  EXPECT_EQ(missing, (std::set<int64_t>{unsure}));
  EXPECT_EQ(r.summary()["rehashed"], 2);
}

// The last argument of the first run asks for rows without a file to be put in the trash. That
// marks the row instead of removing it, which is why a later plain run can still match its
// fingerprint to a file and clear the marks.
TEST(Reorganize, PurgeMissingTrashesRowsWithoutFilesAndALaterRunBringsThemBack) {
  ReorgArchive a;
  int64_t kept = a.add("Photos/2019/a.jpg", content_of(1));
  int64_t gone = a.add("Photos/2019/b.jpg", content_of(2), "photo", false);

  auto r = maintenance::run_reorganize(a.db(), false, true);
  ASSERT_EQ(r.purged.size(), 1u) << r.to_json().dump(2);
  EXPECT_EQ(r.purged[0]["id"], gone);
  auto row = a.row(gone);
  EXPECT_FALSE(row["deleted_at"].is_null());
  EXPECT_EQ(row["deleted_reason"].as_text(), "missing");
  // There was no file to move, so no trash path is recorded. A row trashed as a duplicate, in
  // contrast, does get one.
  EXPECT_TRUE(row["trashed_path"].is_null());
  EXPECT_TRUE(a.row(kept)["deleted_at"].is_null());

  // Its content turns up again in a media folder, under another name.
  a.put("Personal/Photos/2022/found.jpg", content_of(2));
  auto back = maintenance::run_reorganize(a.db());
  ASSERT_EQ(back.healed.size(), 1u) << back.to_json().dump(2);
  EXPECT_TRUE(back.healed[0]["brought_back"].get<bool>());
  EXPECT_EQ(back.summary()["brought_back"], 1);
  row = a.row(gone);
  EXPECT_TRUE(row["deleted_at"].is_null());
  EXPECT_TRUE(row["deleted_reason"].is_null());
  // The path is read from the row instead of being spelled out: what matters is that the row and
  // the disk agree on a place holding the right bytes.
  EXPECT_EQ(orvane::testing::file_md5(a.master() / "Personal" / row["rel_path"].as_text()),
            md5_hex(content_of(2)));
  expect_quiet_second_run(a);
}

// The dry run must predict the real one, so both work on the same starting state, with one file
// dragged inside Photos, one dragged to a folder outside Photos and Videos, one stray and one row
// without a file.
TEST(Reorganize, DryRunChangesNothingAndReportsWhatARealRunDoes) {
  ReorgArchive a;
  a.add("Photos/2019/IMG_1.jpg", content_of(1));
  a.add("Photos/2019/IMG_2.jpg", content_of(2));
  // Added without a file, so that the purge has something to do in the real run.
  a.add("Videos/2019/v.mp4", content_of(3), "video", false);
  a.drag("Personal/Photos/2019/IMG_1.jpg", "Personal/Photos/2020/IMG_1.jpg");
  a.drag("Personal/Photos/2019/IMG_2.jpg", "Personal/Misc/IMG_2.jpg");
  // Its name begins with that of the dragged photo beside it, but it has no row and must still be
  // treated as a stray.
  a.put("Personal/Photos/2020/IMG_1.jpg.txt", "stray");
  db::config_set(a.db(), "reorganize_needed", "1");
  auto tree = a.tree();
  auto rows = a.dump_rows();

  // Purging is requested here too, yet the dry run must leave its purged list empty and the rows
  // as they were.
  auto dry = maintenance::run_reorganize(a.db(), true, true);
  EXPECT_EQ(a.tree(), tree);
  EXPECT_EQ(a.dump_rows(), rows);
  EXPECT_EQ(db::config_get(a.db(), "reorganize_needed"), "1");
  EXPECT_TRUE(dry.purged.empty());

  auto real = maintenance::run_reorganize(a.db(), false, true);
  // These two fields have to differ: dry_run is true in one report and false in the other, and
  // purged has no entries in one and a single entry in the other. Everything else, target paths
  // included, must match.
  auto strip = [](ojson j) {
    j.erase("dry_run");
    j.erase("purged");
    return j;
  };
  EXPECT_EQ(strip(dry.to_json()), strip(real.to_json()));
  EXPECT_EQ(real.healed.size(), 2u) << real.to_json().dump(2);
  EXPECT_EQ(real.orphaned.size(), 1u);
  EXPECT_EQ(real.purged.size(), 1u);
}

// With no usable master folder the run must stop early, or it would take each row for missing.
// Both path settings are pointed at a folder that does not exist.
TEST(Reorganize, NoMasterFolderChangesNothing) {
  ReorgArchive a;
  a.add("Photos/2019/a.jpg", content_of(1));
  db::config_set(a.db(), "master_path", (a.master() / "gone").string());
  db::config_set(a.db(), "orvane_path", (a.master() / "gone").string());
  auto r = maintenance::run_reorganize(a.db());
  ASSERT_EQ(r.missing.size(), 1u);
  // The problem is reported through the missing list as an entry with an error and no id, so code
  // that reads this list cannot count on an id being there.
  EXPECT_EQ(r.missing[0], ojson({{"error", "master_path not set or missing"}}));
  EXPECT_TRUE(r.healed.empty());
}

// How the lock was taken decides what a second run does. One taken with try_acquire makes it give
// up with ArchiveBusy, while one taken with try_acquire_briefly makes it wait until the lock is
// free or the caller cancels.
TEST(Reorganize, RefusesWhileAnotherHolderHasTheArchiveLockAndWaitsForItsOwnBackgroundCheck) {
  ReorgArchive a;
  auto held =
      platform::JobLock::try_acquire(a.master() / ".orvane" / maintenance::ARCHIVE_LOCK_FILE);
  ASSERT_TRUE(held);
  EXPECT_THROW(maintenance::run_reorganize(a.db()), maintenance::ArchiveBusy);
  // Dropping the holder frees the lock, so the next run must succeed straight away.
  held.reset();
  EXPECT_NO_THROW(maintenance::run_reorganize(a.db()));

  // The agent's own background check holds it for a moment: waited for, not refused.
  auto lock_file = a.master() / ".orvane" / maintenance::ARCHIVE_LOCK_FILE;
  auto brief = platform::JobLock::try_acquire_briefly(lock_file);
  ASSERT_TRUE(brief);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    brief.reset();
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(maintenance::run_reorganize(a.db()));
  // The clock starts after the releasing thread does, so the run may see a little less than the
  // 600 ms hold. A limit of 500 ms leaves room for that and still proves that it waited.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  // The thread resets brief through a reference, so it must have ended before brief is assigned
  // again below.
  release.join();

  // A cancel while it waits ends the wait.
  brief = platform::JobLock::try_acquire_briefly(lock_file);
  ASSERT_TRUE(brief);
  // The lock stays held during this call and the callback asks to cancel from the start, so the
  // run must end as cancelled and not as busy.
  EXPECT_THROW(maintenance::run_reorganize(a.db(), false, false, {}, [] { return true; }),
               maintenance::ReorganizeCancelled);
}

// Rebuilds by hand what a run killed halfway leaves behind: rows whose rel_path is a placeholder,
// and a journal with the plan. Where the file actually lies decides: a.jpg has reached its target,
// so its row takes the 2021 path, while b.jpg is still at its start, so its row returns to 2019.
TEST(Reorganize, PlaceholdersLeftByAKilledRunAreSettledByWhereTheFileIs) {
  ReorgArchive a;
  int64_t moved = a.add("Photos/2019/a.jpg", content_of(1));
  int64_t not_moved = a.add("Photos/2019/b.jpg", content_of(2));
  int64_t no_journal = a.add("Photos/2019/c.jpg", content_of(3));
  // The state after the plan was written and the first row's file moved, before its row was.
  orvane::testing::write_bytes(a.library() / "Photos/2021/a.jpg", content_of(1));
  stdfs::remove(a.library() / "Photos/2019/a.jpg");
  ojson rows = ojson::array();
  auto lib = a.library();
  // A plan entry carries both the old and the new place, so the row can be settled in either
  // direction. The third row is deliberately left out of the plan.
  rows.push_back({{"id", moved},
                  {"from", (lib / "Photos/2019/a.jpg").string()},
                  {"to", (lib / "Photos/2021/a.jpg").string()},
                  {"old_rel", "Photos/2019/a.jpg"},
                  {"old_path", "Photos/2019/a.jpg"},
                  {"new_rel", "Photos/2021/a.jpg"},
                  {"new_path", "Photos/2021/a.jpg"},
                  {"bring_back", false}});
  rows.push_back({{"id", not_moved},
                  {"from", (lib / "Photos/2019/b.jpg").string()},
                  {"to", (lib / "Photos/2021/b.jpg").string()},
                  {"old_rel", "Photos/2019/b.jpg"},
                  {"old_path", "Photos/2019/b.jpg"},
                  {"new_rel", "Photos/2021/b.jpg"},
                  {"new_path", "Photos/2021/b.jpg"},
                  {"bring_back", false}});
  // The plan is one complete line of JSON, followed by a line cut off in the middle, as when the
  // process dies while writing. The broken tail must not prevent the plan from being used.
  orvane::testing::write_bytes(a.master() / ".orvane" / maintenance::JOURNAL_FILE,
                               ojson({{"op", "plan"}, {"rows", rows}}).dump() + "\n{\"op\":\"tra");
  {
    db::Transaction tx(a.db());
    // The placeholder is built from the row's id, so rows waiting for their final path cannot
    // collide with each other.
    for (int64_t id : {moved, not_moved, no_journal})
      a.db().execute("UPDATE media SET rel_path = ? WHERE id = ?",
                     {"~reorganize/" + std::to_string(id), id});
    tx.commit();
  }

  // This is a dry run, yet the rows are settled and the journal removed: cleaning up after a
  // killed run is not part of what a dry run holds back.
  auto r = maintenance::run_reorganize(a.db(), true);
  EXPECT_EQ(a.row(moved)["rel_path"].as_text(), "Photos/2021/a.jpg");
  EXPECT_EQ(a.row(not_moved)["rel_path"].as_text(), "Photos/2019/b.jpg");
  // No plan entry names this row; it still has to come back to the place where its file lies.
  EXPECT_EQ(a.row(no_journal)["rel_path"].as_text(), "Photos/2019/c.jpg");
  EXPECT_TRUE(r.missing.empty()) << r.to_json().dump(2);
  EXPECT_FALSE(stdfs::exists(a.master() / ".orvane" / maintenance::JOURNAL_FILE));
}

// Purging is on, so a row wrongly judged missing would end up in the trash. The first row has no
// local file but is marked original_elsewhere. The second belongs to no library and has no
// rel_path, just a link to a file outside the master folder.
TEST(Reorganize, ItemsKeptOnlyInTheCloudOrIndexedInPlaceAreLeftAlone) {
  ReorgArchive a;
  int64_t cloud = a.add("Photos/2019/c.jpg", content_of(1), "photo", false);
  orvane::testing::write_bytes(a.master() / "../in place/p.jpg", content_of(2));
  int64_t in_place;
  {
    db::Transaction tx(a.db());
    a.db().execute("UPDATE media SET original_elsewhere = 1 WHERE id = ?", {cloud});
    in_place = a.db()
                   .execute(
                       "INSERT INTO media (hash, path, filename, source_type, media_type, "
                       "retrieval_link) VALUES (?, 'p.jpg', 'p.jpg', 'local', 'photo', ?)",
                       {md5_hex(content_of(2)), (a.master() / "../in place/p.jpg").string()})
                   .lastrowid;
    tx.commit();
  }
  auto r = maintenance::run_reorganize(a.db(), false, true);
  EXPECT_TRUE(r.missing.empty()) << r.to_json().dump(2);
  EXPECT_TRUE(r.healed.empty());
  EXPECT_TRUE(a.row(cloud)["deleted_at"].is_null());
  EXPECT_TRUE(a.row(in_place)["deleted_at"].is_null());
}

// The library's root is an absolute path beside the master folder, so looking for its files below
// the master folder would find nothing. Purging is on to make such a mistake visible as a trashed
// row.
TEST(Reorganize, FilesOfALibraryOutsideTheMasterFolderAreNotMissing) {
  ReorgArchive a;
  auto outside = a.master().parent_path() / "Old library";
  orvane::testing::write_bytes(outside / "Photos/2010/old.jpg", content_of(1));
  int64_t id;
  {
    db::Transaction tx(a.db());
    int64_t lib = a.db()
                      .execute(
                          "INSERT INTO libraries (name, slug, root_path, created_at) VALUES "
                          "('Old', 'old', ?, datetime('now'))",
                          {outside.string()})
                      .lastrowid;
    id = a.db()
             .execute(
                 "INSERT INTO media (hash, path, filename, source_type, media_type, library_id, "
                 "rel_path) VALUES (?, 'Photos/2010/old.jpg', 'old.jpg', 'local', 'photo', ?, "
                 "'Photos/2010/old.jpg')",
                 {md5_hex(content_of(1)), lib})
             .lastrowid;
    tx.commit();
  }
  auto r = maintenance::run_reorganize(a.db(), false, true);
  EXPECT_TRUE(r.missing.empty()) << r.to_json().dump(2);
  EXPECT_TRUE(a.row(id)["deleted_at"].is_null());
  EXPECT_TRUE(stdfs::exists(outside / "Photos/2010/old.jpg"));
}

// Two files wait in Inbox and one target folder refuses changes. The failure must stay with its
// own row, and the other file must still be brought home.
TEST(Reorganize, AMoveThatFailsReportsTheRowMissingAndTheRunGoesOn) {
  ReorgArchive a;
  int64_t blocked = a.add("Photos/2019/a.jpg", content_of(1));
  int64_t fine = a.add("Photos/2018/b.jpg", content_of(2));
  a.drag("Personal/Photos/2019/a.jpg", "Personal/Inbox/a.jpg");
  a.drag("Personal/Photos/2018/b.jpg", "Personal/Inbox/b.jpg");
  // Has to come after the drags, since a.jpg could not be taken out of a folder that is already
  // immutable.
  orvane::testing::ImmutableFolder frozen(a.library() / "Photos/2019");
  if (!frozen.ok()) GTEST_SKIP() << "cannot make a folder immutable here";

  auto r = maintenance::run_reorganize(a.db());
  ASSERT_EQ(r.missing.size(), 1u) << r.to_json().dump(2);
  EXPECT_EQ(r.missing[0]["id"], blocked);
  EXPECT_FALSE(r.missing[0]["error"].get<std::string>().empty());
  EXPECT_TRUE(stdfs::exists(a.library() / "Inbox/a.jpg")) << "the file stays where it was";
  // The row keeps its home path although the file is still in Inbox, so the index does not claim a
  // move that failed.
  EXPECT_EQ(a.row(blocked)["rel_path"].as_text(), "Photos/2019/a.jpg");
  ASSERT_EQ(r.healed.size(), 1u);
  EXPECT_EQ(r.healed[0]["id"], fine);
  EXPECT_TRUE(stdfs::exists(a.library() / "Photos/2018/b.jpg"));
}

// No row here lacks a file and no file lacks a row, so nothing hints at a disturbance, and the
// swapped bytes go unreported. In the mixed-folder test, by contrast, dragging leaves the places
// of a.jpg and clip.mp4 empty.
TEST(Reorganize, AFolderWhereEveryRowHasItsFileIsNotExaminedByContent) {
  ReorgArchive a;
  a.add("Photos/2019/a.jpg", content_of(1));
  a.add("Photos/2019/b.jpg", content_of(2));
  // Bytes swapped between neighbours: every place still has a file, so the folder is left alone.
  orvane::testing::write_bytes(a.library() / "Photos/2019/a.jpg", content_of(2));
  orvane::testing::write_bytes(a.library() / "Photos/2019/b.jpg", content_of(1));
  auto tree = a.tree();
  auto rows = a.dump_rows();
  auto r = maintenance::run_reorganize(a.db());
  EXPECT_TRUE(r.healed.empty()) << r.to_json().dump(2);
  EXPECT_EQ(a.tree(), tree);
  EXPECT_EQ(a.dump_rows(), rows);
}

// Progress comes at multiples of fifty and has no closing call: 120 rows give 50 and 100 but not
// 120, and 60 strays give 50. The heal phase passes the number of rows as its total, while the
// orphans phase passes 0, so a caller must not divide by it.
TEST(Reorganize, ProgressEveryFiftyRowsAndOrphans) {
  ReorgArchive a;
  {
    db::Transaction tx(a.db());
    for (int i = 0; i < 120; ++i)
      a.add("Photos/2019/IMG_" + std::to_string(i) + ".jpg", content_of(i));
    tx.commit();
  }
  for (int i = 0; i < 60; ++i)
    a.put("Personal/Videos/2019/stray_" + std::to_string(i) + ".txt", "stray " + std::to_string(i));
  std::vector<std::tuple<std::string, int64_t, int64_t>> calls;
  auto r = maintenance::run_reorganize(
      a.db(), false, false, [&](const std::string& phase, int64_t processed, int64_t total) {
        calls.emplace_back(phase, processed, total);
      });
  EXPECT_EQ(r.orphaned.size(), 60u);
  using Call = std::tuple<std::string, int64_t, int64_t>;
  EXPECT_EQ(calls, (std::vector<Call>{{"heal", 50, 120}, {"heal", 100, 120}, {"orphans", 50, 0}}));
}

// The cancel callback answers true from its first call, so the dragged file must still be in
// Inbox. The flag stays at "1" because the work is not done, and no journal may be left for the
// next run to settle.
TEST(Reorganize, ACancelledRunStopsBetweenItemsAndKeepsTheBanner) {
  ReorgArchive a;
  a.add("Photos/2019/IMG_1.jpg", content_of(1));
  a.drag("Personal/Photos/2019/IMG_1.jpg", "Personal/Inbox/IMG_1.jpg");
  db::config_set(a.db(), "reorganize_needed", "1");
  EXPECT_THROW(maintenance::run_reorganize(a.db(), false, false, {}, [] { return true; }),
               maintenance::ReorganizeCancelled);
  EXPECT_TRUE(stdfs::exists(a.library() / "Inbox/IMG_1.jpg"));
  EXPECT_EQ(db::config_get(a.db(), "reorganize_needed"), "1");
  EXPECT_FALSE(stdfs::exists(a.master() / ".orvane" / maintenance::JOURNAL_FILE));
}

// Two rows whose content lies in their own folder under another name, so each would take over that
// name in the index. What happens depends on who holds it: a trashed row gives way and is renamed,
// while a live row keeps its name and the claim is refused.
TEST(Reorganize, NamesHeldInTheIndexAreRenamedAsideInTheTrashOrRefusedForALiveRow) {
  ReorgArchive a;
  // x.jpg's content now lies in its folder as a.jpg, a name a trashed row still holds.
  int64_t live = a.add("Photos/2019/x.jpg", content_of(1), "photo", false);
  orvane::testing::write_bytes(a.library() / "Photos/2019/a.jpg", content_of(1));
  int64_t trashed = a.add("Photos/2019/a.jpg", content_of(2), "photo", false);
  // y.jpg's content lies as b.jpg, a name another live row holds in the index.
  int64_t blocked = a.add("Photos/2019/y.jpg", content_of(3), "photo", false);
  orvane::testing::write_bytes(a.library() / "Photos/2019/b.jpg", content_of(3));
  int64_t cloud = a.add("Photos/2019/b.jpg", content_of(4), "photo", false);
  {
    db::Transaction tx(a.db());
    // The deletion date is what puts this row in the trash. It still holds the name a.jpg in the
    // index, which stands in the way of the live row.
    a.db().execute(
        "UPDATE media SET deleted_at = datetime('now'), trashed_path = '/elsewhere' WHERE id = ?",
        {trashed});
    // Without this mark the row for b.jpg, which has no file with its own content, could be
    // reported missing as well, and the single entry expected below would no longer hold.
    a.db().execute("UPDATE media SET original_elsewhere = 1 WHERE id = ?", {cloud});
    tx.commit();
  }
  auto r = maintenance::run_reorganize(a.db());
  EXPECT_EQ(a.row(live)["rel_path"].as_text(), "Photos/2019/a.jpg");
  // The id keeps the new name distinct; for id 2 the row would become a~in-trash-2.jpg, with the
  // extension kept at the end.
  EXPECT_EQ(a.row(trashed)["rel_path"].as_text(),
            "Photos/2019/a~in-trash-" + std::to_string(trashed) + ".jpg");
  EXPECT_EQ(a.row(blocked)["rel_path"].as_text(), "Photos/2019/y.jpg");
  ASSERT_EQ(r.missing.size(), 1u) << r.to_json().dump(2);
  // Missing here does not mean the file is gone: it was found as b.jpg and stays there, but the
  // row could not be pointed at it. The error text names the path in the way.
  EXPECT_EQ(r.missing[0]["id"], blocked);
  EXPECT_EQ(r.missing[0]["error"], "its file's name Photos/2019/b.jpg belongs to another photo");
  EXPECT_TRUE(stdfs::exists(a.library() / "Photos/2019/b.jpg"));
}
