// Housekeeping over a real archive and index: moved files are reconnected, lost ones come back from
// the gateway stand-in over real sockets, the rest are set aside into the trash, and a picture of
// the disk that looks wrong changes nothing.
#include "maintenance/housekeeping.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/time.h"
#include "cloud/auth.h"
#include "cloud/gateway.h"
#include "db/database.h"
#include "support/mover_fixtures.h"
#include "support/reorganize_fixtures.h"
#include "support/standins.h"
#include "support/temp_dir.h"

using namespace orvane;
using orvane::testing::content_of;
using orvane::testing::ReorgArchive;
using orvane::testing::write_bytes;
namespace stdfs = std::filesystem;

namespace {

const std::string TOKEN = "hk-gateway-token-51c2";
const std::string ARROW = "\xE2\x86\x92";

// One row of the housekeeping log. The media id is optional because a "paused" row is about the
// whole pass and belongs to no single entry.
struct LogRow {
  std::string action;
  std::optional<int64_t> media_id;
  std::string filename, detail;
};

// Ordered by id, which is the order of writing, so tests can tell what a pass did first.
std::vector<LogRow> log_rows(db::Database& db) {
  std::vector<LogRow> out;
  for (const auto& r :
       db.fetchall("SELECT action, media_id, filename, detail FROM housekeeping_log ORDER BY id"))
    out.push_back({r.get("action").as_text(), r.get("media_id").opt_int(),
                   r.get("filename").as_text(), r.get("detail").as_text()});
  return out;
}

std::string log_text(db::Database& db) {
  std::string s;
  for (const auto& r : log_rows(db)) s += r.action + ": " + r.detail + "\n";
  return s;
}

// Files below `dir` whose names mark them as unfinished downloads.
std::vector<std::string> leftovers(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (name.find(".download") != std::string::npos || name.ends_with(".part"))
      out.push_back(e.path().string());
  }
  return out;
}

// Records an upload without sending anything, so a test can also set up an entry that was uploaded
// once but is no longer on the gateway. Hash and size are copied from the media row, which must
// therefore exist already.
void mark_uploaded(ReorgArchive& a, int64_t id, const std::string& key) {
  auto row = a.row(id);
  a.db().execute(
      "INSERT INTO cloud_uploads (media_id, hash, cloud_key, size_bytes) VALUES (?, ?, ?, ?)",
      {id, row.get("hash"), key, row.get("file_size")});
}

// The gateway stand-in with this PC's sign-in, and the download function built the way the sync
// loop builds it: renewed credentials, get_file, NotInCloud turned into NotInCloudCopy.
struct Cloud {
  orvane::testing::TempHome home;
  orvane::testing::TempDir root{"orvane-hk-gw"};
  orvane::testing::TempDir work{"orvane-hk-work"};
  // The gateway serves from the root folder and gets its path on the command line, so root has to
  // be declared above it. The token given here is the one the credentials carry.
  orvane::testing::Standin gw{"gateway", {"--root", root.path().string(), "--token", TOKEN}};
  cloud::Credentials creds;
  int calls = 0;

  Cloud() {
    creds.gateway_url = gw.url() + "/";
    creds.identity_url = "http://127.0.0.1:9";
    creds.access_token = TOKEN;
    // An hour ahead, so the sign-in counts as current and the tests do not depend on an identity
    // service, for which none is started here.
    creds.expires_at = static_cast<int64_t>(unix_now()) + 3600;
    creds.sub = "user-1";
  }
  void put(const std::string& key, const std::string& content) {
    // The same work file is overwritten for each upload. The content then goes up through the
    // normal client call, so a later download meets the gateway's own record of it.
    auto p = work.path() / "upload.bin";
    write_bytes(p, content);
    cloud::put_file(creds, key, p);
  }
  // The returned function holds a pointer to this object and must not outlive it. It returns the
  // MD5 of the received bytes, which lets housekeeping judge whether the right file arrived.
  maintenance::Download download() {
    return [this](const std::string& key, const stdfs::path& dest) {
      // Counted before the request, so failed attempts count as well. Comparing this number before
      // and after a pass shows whether the cloud was asked at all.
      ++calls;
      cloud::refresh_if_needed(creds, 60);
      try {
        return cloud::get_file(creds, key, dest).md5;
      } catch (const cloud::NotInCloud& e) {
        // "Not there" is a firm answer and lets the entry be set aside. Other exceptions pass
        // through unchanged and leave the entry missing, so the two must not be mixed up.
        throw maintenance::NotInCloudCopy(e.what());
      }
    };
  }
};

}  // namespace

// Each way of finding a moved file, with a decoy that must stay where it is.
TEST(Housekeeping, MovedFileIsReconnectedInEachOfTheThreeWays) {
  struct Case {
    const char* how;
    std::string expected_rel;           // inside Personal
    std::vector<std::string> disk_ops;  // "from>to" drags, relative to the master folder
    std::vector<std::pair<std::string, std::string>> extra;  // other files written (rel, content)
    std::string found_rel;                                   // relative to the master folder
    bool content_changes = false;  // the file found is not byte-identical to the entry
  };
  std::vector<Case> cases = {
      {"same file, moved",
       "Photos/2019/IMG_1.jpg",
       {"Personal/Photos/2019/IMG_1.jpg>Personal/Photos/2021/img_1.JPG"},
       // Same name, other content, found first in path order: the fingerprint decides.
       {{"Family/Photos/2018/IMG_1.jpg", content_of(50)}},
       "Personal/Photos/2021/img_1.JPG",
       false},
      {"only file with this name",
       "Photos/2019/IMG_2.jpg",
       {"Personal/Photos/2019/IMG_2.jpg>unorganized/Personal/Photos/2019/IMG_2.jpg"},
       {{"unorganized/Personal/Photos/2019/IMG_2.jpg", content_of(51)}},
       "unorganized/Personal/Photos/2019/IMG_2.jpg",
       true},
      {"renamed with a number",
       "Photos/2019/IMG_5.jpg",
       {"Personal/Photos/2019/IMG_5.jpg>Personal/Photos/2019/IMG_5_1.JPG"},
       // Another numbered name, but of another extension or stem, is no rival.
       {{"Personal/Photos/2019/IMG_5_2.png", content_of(52)},
        {"Personal/Photos/2019/IMG_55_1.jpg", content_of(53)}},
       "Personal/Photos/2019/IMG_5_1.JPG",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    ReorgArchive a;
    int64_t id = a.add(c.expected_rel, content_of(1));
    a.add("Photos/2019/keep.jpg", content_of(2));
    // Each entry is "from>to" and is split at the sign. The drags run before the extra files are
    // written, because in the second case the extra file overwrites the dragged one at the same
    // path and gives it other content.
    for (const auto& op : c.disk_ops) {
      auto sep = op.find('>');
      a.drag(op.substr(0, sep), op.substr(sep + 1));
    }
    for (const auto& [rel, content] : c.extra) a.put(rel, content);
    // Taken before the pass, which moves the file away from this place.
    std::string found_md5 = md5_hex(read_file(a.master() / c.found_rel));

    auto r = maintenance::run_housekeeping(a.db());
    EXPECT_EQ(r.state, "ok");
    EXPECT_EQ(r.reconnected, 1);
    EXPECT_EQ(r.set_aside, 0);
    EXPECT_EQ(r.still_missing, 0);
    EXPECT_TRUE(r.changed());

    // The file goes back to the path the entry names, spelling included: img_1.JPG becomes
    // IMG_1.jpg again, and the place where it was found is left empty.
    auto at = a.library() / c.expected_rel;
    ASSERT_TRUE(stdfs::exists(at));
    EXPECT_EQ(md5_hex(read_file(at)), found_md5);
    EXPECT_FALSE(stdfs::exists(a.master() / c.found_rel));
    for (const auto& [rel, content] : c.extra)
      if (rel != c.found_rel) {
        EXPECT_EQ(read_file(a.master() / rel), content) << rel;
      }
    auto row = a.row(id);
    EXPECT_TRUE(row.get("deleted_at").is_null());
    // The row takes on the fingerprint of the file that was found. In the second case that differs
    // from the old one, and keeping the old hash would make the entry disagree with its own file.
    EXPECT_EQ(row.get("hash").as_text(), found_md5);
    // Checks the case table itself: a case marked as changed must really have brought in other
    // bytes.
    EXPECT_EQ(c.content_changes, found_md5 != md5_hex(content_of(1)));

    auto logged = log_rows(a.db());
    ASSERT_EQ(logged.size(), 1u) << log_text(a.db());
    EXPECT_EQ(logged[0].action, "reconnected");
    EXPECT_EQ(logged[0].media_id, id);
    EXPECT_EQ(logged[0].filename, stdfs::path(c.expected_rel).filename().string());
    EXPECT_EQ(logged[0].detail,
              c.found_rel + " " + ARROW + " Personal/" + c.expected_rel + " (" + c.how + ")");

    // A repaired archive gives the next pass nothing to do. Repeating the repair or its log row
    // would fill the log with each pass.
    auto again = maintenance::run_housekeeping(a.db());
    EXPECT_FALSE(again.changed());
    EXPECT_EQ(log_rows(a.db()).size(), 1u);
  }
}

// Files the search must never take: each entry is set aside and the file stays as it was.
TEST(Housekeeping, FilesThatAreNotTheEntrysAreNeverTaken) {
  // Says which further row a case needs besides the lost entry: none, a trashed entry with the
  // same content as the file, or a live entry that owns the file's path.
  enum class Setup { Plain, TrashedRowWithContent, OtherEntrysFile };
  struct Case {
    const char* what;
    std::string file_rel;  // relative to the master folder
    std::string content;
    Setup setup = Setup::Plain;
  };
  std::vector<Case> cases = {
      {"a copy of another entry's content", "unorganized/IMG_1.jpg", content_of(2)},
      {"content of a trashed entry", "unorganized/IMG_1.jpg", content_of(60),
       Setup::TrashedRowWithContent},
      // Its row's fingerprint is stale and its bytes are the lost entry's: still not ours to take.
      {"another entry's own file", "Personal/Photos/2020/IMG_1.jpg", content_of(1),
       Setup::OtherEntrysFile},
      {"a file in a dot folder", "Personal/.stash/IMG_1.jpg", content_of(1)},
      {"an empty file", "unorganized/IMG_1.jpg", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReorgArchive a;
    // The last argument leaves the file unwritten, so the entry is lost from the start.
    int64_t id = a.add("Photos/2019/IMG_1.jpg", content_of(1), "photo", false);
    a.add("Photos/2019/other.jpg", content_of(2));
    if (c.setup == Setup::OtherEntrysFile) a.add("Photos/2020/IMG_1.jpg", content_of(61));
    if (c.setup == Setup::TrashedRowWithContent) {
      int64_t t = a.add("Photos/2017/gone.jpg", c.content, "photo", false);
      // Puts the entry in the trash through deleted_at, with its hash still in the row. Its
      // content stays spoken for: reconnecting the file would give a lost entry the photo that the
      // user had thrown away.
      a.db().execute("UPDATE media SET deleted_at = datetime('now') WHERE id = ?", {t});
    }
    // Written after the rows, because adding the other entry also writes its file. Here that file,
    // first content_of(61), is overwritten with the lost entry's bytes, so the row's hash is stale
    // and only ownership of the path protects it.
    a.put(c.file_rel, c.content);

    auto r = maintenance::run_housekeeping(a.db());
    EXPECT_EQ(r.reconnected, 0);
    EXPECT_EQ(r.set_aside, 1);
    EXPECT_FALSE(stdfs::exists(a.library() / "Photos/2019/IMG_1.jpg"));
    EXPECT_EQ(read_file(a.master() / c.file_rel), c.content);
    auto row = a.row(id);
    EXPECT_EQ(row.get("deleted_reason").as_text(), "missing");
    // Setting aside leaves the recorded fingerprint alone, so the row still says which content was
    // lost.
    EXPECT_EQ(row.get("hash").as_text(), md5_hex(content_of(1)));
    auto logged = log_rows(a.db());
    ASSERT_EQ(logged.size(), 1u) << log_text(a.db());
    EXPECT_EQ(logged[0].action, "set_aside");
    EXPECT_EQ(logged[0].media_id, id);
    EXPECT_EQ(logged[0].filename, "IMG_1.jpg");
    EXPECT_EQ(logged[0].detail, "the file is missing and there's no cloud copy");
  }
}

TEST(Housekeeping, NumberedNamesThatAreNotUniqueReconnectNothing) {
  ReorgArchive a;
  int64_t id = a.add("Photos/2019/IMG_5.jpg", content_of(1), "photo", false);
  // Two numbered names fit IMG_5.jpg equally well and neither has the entry's content, so nothing
  // tells which is the right one. Taking either could attach the wrong photo to the entry, so both
  // stay.
  a.put("Personal/Photos/2019/IMG_5_1.jpg", content_of(70));
  a.put("Personal/Photos/2019/IMG_5_2.jpg", content_of(71));
  auto r = maintenance::run_housekeeping(a.db());
  EXPECT_EQ(r.reconnected, 0);
  EXPECT_EQ(r.set_aside, 1);
  EXPECT_EQ(read_file(a.library() / "Photos/2019/IMG_5_1.jpg"), content_of(70));
  EXPECT_EQ(read_file(a.library() / "Photos/2019/IMG_5_2.jpg"), content_of(71));
  EXPECT_EQ(a.row(id).get("deleted_reason").as_text(), "missing");
}

// A found file that cannot be moved ends the pass with the failure; what was done before stays.
TEST(Housekeeping, AFileThatCannotBeMovedEndsThePassAndKeepsEarlierRepairs) {
  ReorgArchive a;
  int64_t first = a.add("Photos/2019/a.jpg", content_of(1), "photo", false);
  int64_t second = a.add("Photos/2019/b.jpg", content_of(2), "photo", false);
  a.put("unorganized/x/a.jpg", content_of(1));
  a.put("unorganized/locked/b.jpg", content_of(2));
  // Entries cannot be taken out of an immutable folder, so the file is found but the move fails.
  // The lock is declared after the archive and so goes out of scope before it.
  orvane::testing::ImmutableFolder lock(a.master() / "unorganized/locked");
  if (!lock.ok()) GTEST_SKIP() << "this file system cannot make a folder immutable";

  // The failure reaches the caller instead of being counted as a missing file. Otherwise the entry
  // would go on to be set aside although its file is there, as the check of deleted_at confirms.
  EXPECT_THROW(maintenance::run_housekeeping(a.db()), std::filesystem::filesystem_error);
  EXPECT_EQ(read_file(a.library() / "Photos/2019/a.jpg"), content_of(1));
  EXPECT_EQ(read_file(a.master() / "unorganized/locked/b.jpg"), content_of(2));
  EXPECT_FALSE(stdfs::exists(a.library() / "Photos/2019/b.jpg"));
  EXPECT_TRUE(a.row(second).get("deleted_at").is_null());
  // The first repair was logged before the second file was tried, so the log still tells what was
  // done when a pass breaks off.
  auto logged = log_rows(a.db());
  ASSERT_EQ(logged.size(), 1u) << log_text(a.db());
  EXPECT_EQ(logged[0].media_id, first);
  EXPECT_EQ(logged[0].action, "reconnected");
}

// Lost files and the cloud copy, over real HTTP: what can come back does, byte-identical; what is
// not in the cloud goes to the trash; a passing fault or damaged bytes change nothing.
TEST(Housekeeping, LostFilesComeBackFromTheCloudOrGoToTheTrash) {
  Cloud cloud;
  ReorgArchive a;
  std::string lost_bytes = content_of(3) + std::string(3 * 1024 * 1024, 'q');  // several blocks
  int64_t lost = a.add("Photos/2019/lost.jpg", lost_bytes, "photo", false);
  mark_uploaded(a, lost, "personal/Photos/2019/lost.jpg");
  cloud.put("personal/Photos/2019/lost.jpg", lost_bytes);

  int64_t emptied = a.add("Videos/2020/clip.mp4", content_of(4), "video", false);
  // Adds an empty file at the entry's path. It exists, but with no bytes it counts as lost, and
  // the download has to replace it.
  write_bytes(a.library() / "Videos/2020/clip.mp4", "");
  mark_uploaded(a, emptied, "personal/Videos/2020/clip.mp4");
  cloud.put("personal/Videos/2020/clip.mp4", content_of(4));

  int64_t gone = a.add("Photos/2019/gone.jpg", content_of(5), "photo", false);
  mark_uploaded(a, gone, "personal/Photos/2019/gone.jpg");  // uploaded once, not there now

  int64_t never = a.add("Photos/2019/never.jpg", content_of(6), "photo", false);
  // An empty file as well, but without an upload record, so there is nothing to fetch. Its reason
  // becomes "unreadable" and not "missing", because a file is there.
  int64_t empty_local = a.add("Photos/2019/blank.jpg", content_of(7), "photo", false);
  write_bytes(a.library() / "Photos/2019/blank.jpg", "");
  a.add("Photos/2019/fine.jpg", content_of(8));

  // Five of the six entries are lost, yet the state stays "ok": a high share counts as suspicious
  // only together with a larger number of lost files.
  auto r = maintenance::run_housekeeping(a.db(), cloud.download());
  EXPECT_EQ(r.state, "ok");
  EXPECT_EQ(r.redownloaded, 2);
  EXPECT_EQ(r.set_aside, 3);
  EXPECT_EQ(r.still_missing, 0);
  EXPECT_EQ(read_file(a.library() / "Photos/2019/lost.jpg"), lost_bytes);
  EXPECT_EQ(read_file(a.library() / "Videos/2020/clip.mp4"), content_of(4));
  EXPECT_TRUE(leftovers(a.master()).empty());

  // The deleted_reason and log detail wanted for each entry. Empty strings stand for an entry that
  // came back and must still be live.
  std::map<int64_t, std::pair<std::string, std::string>> expect = {
      {lost, {"", ""}},
      {emptied, {"", ""}},
      {gone, {"missing", "the file is missing and there's no cloud copy"}},
      {never, {"missing", "the file is missing and there's no cloud copy"}},
      {empty_local, {"unreadable", "the file is empty and can't be opened"}},
  };
  auto logged = log_rows(a.db());
  ASSERT_EQ(logged.size(), 5u) << log_text(a.db());
  std::map<int64_t, LogRow> by_id;
  // Looked up by entry because the order in which the pass handles them is not part of what is
  // tested.
  for (const auto& l : logged) by_id[*l.media_id] = l;
  EXPECT_EQ(by_id[lost].action, "redownloaded");
  EXPECT_EQ(by_id[lost].detail,
            "Personal/Photos/2019/lost.jpg downloaded again from the cloud copy");
  EXPECT_EQ(by_id[emptied].detail,
            "Personal/Videos/2020/clip.mp4 downloaded again from the cloud copy");
  for (const auto& [id, want] : expect) {
    auto row = a.row(id);
    EXPECT_EQ(row.get("deleted_reason").as_text(), want.first) << id;
    EXPECT_EQ(row.get("deleted_at").is_null(), want.first.empty()) << id;
    // No file was moved into a trash folder, so there is no path to record, not even for the empty
    // file that still lies in its place.
    EXPECT_TRUE(row.get("trashed_path").is_null());
    if (!want.first.empty()) {
      EXPECT_EQ(by_id[id].action, "set_aside");
      EXPECT_EQ(by_id[id].detail, want.second);
    }
  }
  // The empty file set aside stays where it was: nothing is deleted.
  EXPECT_TRUE(stdfs::exists(a.library() / "Photos/2019/blank.jpg"));

  // A second pass finds nothing left to do and asks the cloud nothing.
  int before = cloud.calls;
  auto again = maintenance::run_housekeeping(a.db(), cloud.download());
  EXPECT_FALSE(again.changed());
  EXPECT_EQ(cloud.calls, before);
}

TEST(Housekeeping, PassingGatewayFaultsAndDamagedBytesLeaveTheEntryMissing) {
  struct Case {
    // The setting does two jobs: with a "status" it is a fault that answers the request with an
    // error, without one it changes how the gateway behaves, so that the download succeeds with
    // wrong bytes.
    const char* what;
    json setting;  // stand-in configuration, or a fault when it has a "status"
  };
  std::vector<Case> cases = {
      {"gateway fault",
       {{"method", "GET"}, {"path", "/v1/media/*"}, {"status", 503}, {"body", "later"}}},
      {"gateway error", {{"method", "GET"}, {"path", "/v1/media/*"}, {"status", 500}}},
      {"damaged bytes", {{"corrupt_downloads", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Cloud cloud;
    ReorgArchive a;
    int64_t id = a.add("Photos/2019/lost.jpg", content_of(3), "photo", false);
    mark_uploaded(a, id, "personal/Photos/2019/lost.jpg");
    cloud.put("personal/Photos/2019/lost.jpg", content_of(3));
    if (c.setting.contains("status"))
      cloud.gw.fault(c.setting);
    else
      cloud.gw.config(c.setting);

    auto r = maintenance::run_housekeeping(a.db(), cloud.download());
    // None of these answers says that the copy is gone, so the entry stays live and is tried again
    // on the next pass. Setting it aside would send a photo to the trash because of a short
    // outage.
    EXPECT_EQ(r.still_missing, 1);
    EXPECT_EQ(r.redownloaded, 0);
    EXPECT_EQ(r.set_aside, 0);
    EXPECT_FALSE(r.changed());
    EXPECT_FALSE(stdfs::exists(a.library() / "Photos/2019/lost.jpg"));
    // Damaged bytes do arrive on disk before they can be judged, so a rejected download has to be
    // cleaned up as well.
    EXPECT_TRUE(leftovers(a.master()).empty());
    auto row = a.row(id);
    EXPECT_TRUE(row.get("deleted_at").is_null());
    EXPECT_EQ(row.get("hash").as_text(), md5_hex(content_of(3)));
    // A passing fault is silent; bytes that are not the photo are told, once.
    auto logged = log_rows(a.db());
    if (c.setting.contains("status")) {
      EXPECT_TRUE(logged.empty()) << log_text(a.db());
    } else {
      ASSERT_EQ(logged.size(), 1u) << log_text(a.db());
      EXPECT_EQ(logged[0].action, maintenance::MISMATCH_ACTION);
      EXPECT_EQ(logged[0].media_id, id);
      EXPECT_EQ(logged[0].detail,
                std::string("Personal/Photos/2019/lost.jpg") + maintenance::MISMATCH_DETAIL);
      // The second pass downloads again and gets the same wrong bytes, but the log keeps its
      // single row. Without that, a lasting fault would add a row with each pass.
      EXPECT_EQ(maintenance::run_housekeeping(a.db(), cloud.download()).still_missing, 1);
      EXPECT_EQ(log_rows(a.db()).size(), 1u) << log_text(a.db());
    }

    // Once the gateway is well again, the next pass brings the file back.
    cloud.gw.clear_faults();
    // Faults and settings are separate, so both are reset whichever one the case had used.
    cloud.gw.config({{"corrupt_downloads", false}});
    auto again = maintenance::run_housekeeping(a.db(), cloud.download());
    EXPECT_EQ(again.redownloaded, 1);
    EXPECT_EQ(read_file(a.library() / "Photos/2019/lost.jpg"), content_of(3));
  }
}

// An original that never went up (a RAW photo, an old video) whose viewing copy did: never set
// aside while that copy may still be in the cloud; fetched again, it makes the entry a copy-only
// item, as a restore does.
TEST(Housekeeping, AnOriginalThatNeverWentUpIsKeptThroughItsViewingCopyInTheCloud) {
  const std::string copy_bytes = content_of(41) + std::string(200 * 1024, 'v');
  // The first fields set the scene: what the gateway holds, a possible fault, whether there is a
  // download function and whether the copy is already on disk. The rest is what the first pass
  // must lead to.
  struct Case {
    const char* what;
    std::optional<std::string> in_cloud;  // the bytes the gateway holds at the copy's key
    json fault;                           // a gateway fault for the first pass, or null
    bool signed_in = true;
    bool copy_on_this_pc = false;
    // After the first pass:
    int64_t still_missing = 0, set_aside = 0, redownloaded = 0;
    bool elsewhere = false;
    std::vector<std::string> logged;  // actions
  };
  // Three cases cannot get the copy for now and stay missing. With the copy on this PC the entry
  // just gets its mark, without a download or a log row; a fetched copy is logged and marked. The
  // entry is set aside only when the cloud says that the copy is not there.
  std::vector<Case> cases = {
      {"passing gateway fault",
       copy_bytes,
       {{"method", "GET"}, {"path", "/v1/media/*"}, {"status", 503}, {"times", 0}},
       true,
       false,
       1,
       0,
       0,
       false,
       {}},
      {"damaged copy",
       copy_bytes + "x",
       nullptr,
       true,
       false,
       1,
       0,
       0,
       false,
       {maintenance::MISMATCH_ACTION}},
      {"signed out", copy_bytes, nullptr, false, false, 1, 0, 0, false, {}},
      {"copy still on this PC", std::nullopt, nullptr, false, true, 0, 0, 0, true, {}},
      {"copy fetched", copy_bytes, nullptr, true, false, 0, 0, 1, true, {"redownloaded"}},
      {"not in the cloud", std::nullopt, nullptr, true, false, 0, 1, 0, false, {"set_aside"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Cloud cloud;
    ReorgArchive a;
    std::string original = content_of(7);
    int64_t id = a.add("Originals/2019/IMG_7.CR2", original, "photo", false);
    std::string hash = md5_hex(original);
    // The copy lies under the first two characters of the original's hash: for a hash that starts
    // with ab12 the path starts with .playable/ab/ab12. The cloud key is the same path behind
    // "personal/".
    std::string copy_rel = ".playable/" + hash.substr(0, 2) + "/" + hash + ".jpg";
    std::string copy_key = "personal/" + copy_rel;
    stdfs::path copy_file = a.library() / copy_rel;
    a.db().execute("UPDATE media SET playable_status = 'ok', playable_ext = 'jpg' WHERE id = ?",
                   {id});
    // The copy has a row in cloud_derived, while the original has none in cloud_uploads. The hash
    // here is the original's and not the copy's, so of the recorded values only the size can show
    // that a copy is wrong; the damaged one is a single byte longer.
    a.db().execute(
        "INSERT INTO cloud_derived (cloud_key, hash, kind, size_bytes) VALUES (?, ?, 'playable', "
        "?)",
        {copy_key, hash, static_cast<int64_t>(copy_bytes.size())});
    if (c.in_cloud) cloud.put(copy_key, *c.in_cloud);
    if (c.copy_on_this_pc) write_bytes(copy_file, copy_bytes);
    if (!c.fault.is_null()) cloud.gw.fault(c.fault);
    // An empty function stands for being signed out. The cloud cannot be asked then, and the entry
    // is kept as missing because its copy may still be there.
    auto download = c.signed_in ? cloud.download() : maintenance::Download{};

    auto r = maintenance::run_housekeeping(a.db(), download);
    EXPECT_EQ(r.still_missing, c.still_missing);
    EXPECT_EQ(r.set_aside, c.set_aside);
    EXPECT_EQ(r.redownloaded, c.redownloaded);
    auto row = a.row(id);
    // Live entries have no deleted_at, so it must be null in each case except the one set aside.
    EXPECT_EQ(row.get("deleted_at").is_null(), c.set_aside == 0);
    // original_elsewhere is set when the viewing copy is on disk, and from then on the lost
    // original no longer counts as missing.
    EXPECT_EQ(row.get("original_elsewhere").as_int(), c.elsewhere ? 1 : 0);
    EXPECT_EQ(stdfs::exists(copy_file), c.elsewhere);
    if (c.elsewhere) {
      EXPECT_EQ(read_file(copy_file), copy_bytes);
    }
    EXPECT_TRUE(leftovers(a.master()).empty());
    auto logged = log_rows(a.db());
    ASSERT_EQ(logged.size(), c.logged.size()) << log_text(a.db());
    for (size_t i = 0; i < logged.size(); ++i) {
      EXPECT_EQ(logged[i].action, c.logged[i]);
      EXPECT_EQ(logged[i].media_id, id);
    }
    if (c.logged == std::vector<std::string>{"redownloaded"}) {
      EXPECT_EQ(logged[0].detail, "Personal/" + copy_rel + " downloaded again from the cloud copy");
    }
    if (c.logged == std::vector<std::string>{maintenance::MISMATCH_ACTION}) {
      EXPECT_EQ(logged[0].detail, "Personal/" + copy_rel + maintenance::MISMATCH_DETAIL);
      // Told once: the next pass tries again and adds no second row.
      auto again = maintenance::run_housekeeping(a.db(), download);
      EXPECT_EQ(again.still_missing, 1);
      EXPECT_EQ(log_rows(a.db()).size(), 1u) << log_text(a.db());
    }
    // The rest is about recovery and applies to the cases that were left waiting.
    if (c.still_missing == 0) continue;

    // Once the cloud answers with the right copy, the next pass makes it a copy-only item.
    cloud.gw.clear_faults();
    // Uploaded again for all three: it replaces the damaged copy and leaves the other two with the
    // same bytes as before.
    cloud.put(copy_key, copy_bytes);
    // Asks for a new download function, because the one from the signed-out case is empty.
    auto healed = maintenance::run_housekeeping(a.db(), cloud.download());
    EXPECT_EQ(healed.redownloaded, 1);
    EXPECT_EQ(healed.set_aside, 0);
    EXPECT_EQ(read_file(copy_file), copy_bytes);
    EXPECT_EQ(a.row(id).get("original_elsewhere").as_int(), 1);
    EXPECT_TRUE(a.row(id).get("deleted_at").is_null());
    // And then it is no longer missing: nothing more is asked of the cloud.
    int before = cloud.calls;
    auto after = maintenance::run_housekeeping(a.db(), cloud.download());
    EXPECT_FALSE(after.changed());
    EXPECT_EQ(after.still_missing, 0);
    EXPECT_EQ(cloud.calls, before);
  }
}

// Without a download function the cloud step is skipped: an uploaded entry is set aside too.
TEST(Housekeeping, WithoutSignInUploadedEntriesAreSetAside) {
  ReorgArchive a;
  int64_t id = a.add("Photos/2019/lost.jpg", content_of(3), "photo", false);
  mark_uploaded(a, id, "personal/Photos/2019/lost.jpg");
  auto r = maintenance::run_housekeeping(a.db());
  // The upload record alone does not hold the entry back, unlike the record of a viewing copy,
  // which keeps an entry missing while signed out.
  EXPECT_EQ(r.set_aside, 1);
  EXPECT_EQ(a.row(id).get("deleted_reason").as_text(), "missing");
}

TEST(Housekeeping, ManyMissingAtOnceSetsNothingAsideAndPauses) {
  struct Case {
    int live;
    int missing;
    bool suspicious;
  };
  // Two limits must both be passed: more than 20 missing and more than half of the live entries.
  // 21 of 30 passes both; 20 of 25 is a larger share but too few files; 51 of 100 passes both,
  // while 50 is exactly half and does not.
  std::vector<Case> cases = {{30, 21, true}, {25, 20, false}, {100, 51, true}, {100, 50, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.missing) + " of " + std::to_string(c.live));
    ReorgArchive a;
    std::vector<int64_t> ids;
    // The first entries, those numbered below the missing count, get no file; the others do.
    for (int i = 0; i < c.live; ++i)
      ids.push_back(a.add("Photos/2019/p" + std::to_string(i) + ".jpg", content_of(i), "photo",
                          i >= c.missing));
    // One of the missing was only moved: even a suspicious pass puts it back.
    a.put("Personal/Photos/2018/p0.jpg", content_of(0));

    auto r = maintenance::run_housekeeping(a.db());
    // Putting a found file back loses nothing, so it happens even when the picture of the disk
    // looks wrong. Only setting aside is held back.
    EXPECT_EQ(r.reconnected, 1);
    EXPECT_EQ(read_file(a.library() / "Photos/2019/p0.jpg"), content_of(0));
    auto logged = log_rows(a.db());
    if (c.suspicious) {
      EXPECT_EQ(r.state, "suspicious");
      EXPECT_EQ(r.set_aside, 0);
      // One fewer than were lost, since p0.jpg has been found.
      EXPECT_EQ(r.still_missing, c.missing - 1);
      for (auto id : ids) EXPECT_TRUE(a.row(id).get("deleted_at").is_null());
      ASSERT_EQ(logged.size(), 2u) << log_text(a.db());
      // The second row, after the reconnected one. It belongs to no entry, so both the media id
      // and the file name are null; the name is read straight from the table because LogRow turns
      // it into text.
      EXPECT_EQ(logged[1].action, "paused");
      EXPECT_FALSE(logged[1].media_id.has_value());
      EXPECT_TRUE(a.db()
                      .fetchone("SELECT filename FROM housekeeping_log WHERE action = 'paused'")
                      ->get("filename")
                      .is_null());
      // The message gives the number missing at the start of the pass, so p0.jpg is still counted
      // although it has been put back by then.
      EXPECT_EQ(logged[1].detail, std::to_string(c.missing) + " of " + std::to_string(c.live) +
                                      " photos have no file; that looks like a folder problem, "
                                      "so nothing was set aside");
    } else {
      EXPECT_EQ(r.state, "ok");
      EXPECT_EQ(r.set_aside, c.missing - 1);
      EXPECT_EQ(r.still_missing, 0);
      // One reconnected row and one for each entry set aside: with 20 missing that is 1 + 19.
      ASSERT_EQ(logged.size(), static_cast<size_t>(c.missing)) << log_text(a.db());
      for (size_t i = 1; i < logged.size(); ++i) EXPECT_EQ(logged[i].action, "set_aside");
    }
  }
}

TEST(Housekeeping, AbsentFoldersAreReportedAndLeftAlone) {
  ReorgArchive a;
  int64_t family =
      a.db().fetchone("SELECT id FROM libraries WHERE slug = 'family'")->get("id").as_int();
  // The row is written directly, so this entry has no file. It would be set aside if its library
  // were looked at.
  auto cur = a.db().execute(
      "INSERT INTO media (hash, filename, media_type, library_id, rel_path) VALUES (?, 'f.jpg', "
      "'photo', ?, 'Photos/2019/f.jpg')",
      {md5_hex("family photo"), family});
  int64_t fid = cur.lastrowid;
  // A library with nowhere to be is skipped without a word.
  a.db().execute(
      "INSERT INTO libraries (name, slug, folder, is_default, created_at) VALUES ('Nowhere', "
      "'nowhere', NULL, 0, datetime('now'))");
  // With the library's folder gone, none of its files can be seen, which says nothing about the
  // files themselves. The library is reported as unavailable and its entries stay live.
  stdfs::remove_all(a.master() / "Family");

  auto r = maintenance::run_housekeeping(a.db());
  EXPECT_EQ(r.state, "ok");
  EXPECT_EQ(r.unavailable_libraries, std::vector<std::string>{"Family"});
  EXPECT_TRUE(a.row(fid).get("deleted_at").is_null());
  EXPECT_TRUE(log_rows(a.db()).empty());

  // No master folder at all: nothing is looked at or written.
  int64_t pid = a.add("Photos/2019/p.jpg", content_of(1), "photo", false);
  // Both settings are pointed at a folder that does not exist, as when an external drive is
  // unplugged. The entry added just before has no file, so a pass that went on regardless would
  // set it aside and write to the log.
  db::config_set(a.db(), "master_path", (a.master() / "unplugged").string());
  db::config_set(a.db(), "orvane_path", (a.master() / "unplugged").string());
  auto off = maintenance::run_housekeeping(a.db());
  EXPECT_EQ(off.state, "folder_unavailable");
  EXPECT_FALSE(off.changed());
  EXPECT_TRUE(a.row(pid).get("deleted_at").is_null());
  EXPECT_TRUE(log_rows(a.db()).empty());
}

TEST(Housekeeping, OriginalKeptElsewhereIsNotMissingAndItsReturnClearsTheMark) {
  ReorgArchive a;
  int64_t id = a.add("Originals/2019/clip.avi", content_of(1), "video", false);
  // The mark says that the missing original is expected, so a pass must leave both the entry and
  // the mark as they are.
  a.db().execute("UPDATE media SET original_elsewhere = 1 WHERE id = ?", {id});
  auto r = maintenance::run_housekeeping(a.db());
  EXPECT_EQ(r.state, "ok");
  EXPECT_EQ(r.set_aside, 0);
  EXPECT_EQ(a.row(id).get("original_elsewhere").as_int(), 1);

  write_bytes(a.library() / "Originals/2019/clip.avi", content_of(1));
  // The file is back and the mark is cleared. That is bookkeeping and no repair, so the pass
  // reports no change and logs nothing.
  r = maintenance::run_housekeeping(a.db());
  EXPECT_FALSE(r.changed());
  EXPECT_EQ(a.row(id).get("original_elsewhere").as_int(), 0);
  EXPECT_TRUE(a.row(id).get("deleted_at").is_null());
  EXPECT_TRUE(log_rows(a.db()).empty());
}

TEST(Housekeeping, LogIsKeptToItsNewestRowsAndListedNewestFirst) {
  ReorgArchive a;
  std::vector<db::Params> rows;
  for (int i = 0; i < 2100; ++i)
    rows.push_back(
        {"playable_made", "v" + std::to_string(i) + ".avi", "made " + std::to_string(i)});
  // One transaction for all 2100 rows, committed before the pass so that the pass finds them in
  // the table.
  db::Transaction tx(a.db());
  a.db().executemany("INSERT INTO housekeeping_log (action, filename, detail) VALUES (?, ?, ?)",
                     rows);
  tx.commit();
  // One lost entry makes the pass write a row of its own, the 2101st, and the log is then cut to
  // its newest LOG_KEEP rows.
  a.add("Photos/2019/gone.jpg", content_of(1), "photo", false);
  maintenance::run_housekeeping(a.db());

  auto count = a.db().fetchone("SELECT COUNT(*) AS n FROM housekeeping_log")->get("n").as_int();
  EXPECT_EQ(count, maintenance::LOG_KEEP);
  auto newest = maintenance::activity(a.db(), 3);
  ASSERT_EQ(newest.size(), 3u);
  EXPECT_EQ(newest[0]["action"], "set_aside");
  EXPECT_EQ(newest[0]["filename"], "gone.jpg");
  EXPECT_EQ(newest[1]["detail"], "made 2099");
  EXPECT_EQ(newest[2]["detail"], "made 2098");
  std::vector<std::string> keys;
  // The keys are collected in the order they come out, so the order is checked as well and the
  // internal id must not show up.
  for (auto it = newest[0].begin(); it != newest[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"at", "action", "filename", "detail"}));
  EXPECT_FALSE(newest[0]["at"].get<std::string>().empty());
  // The oldest rows went.
  EXPECT_FALSE(a.db().fetchone("SELECT 1 FROM housekeeping_log WHERE detail = 'made 100'"));
  // Of 2101 rows, "made 0" to "made 100" are the 101 oldest and are dropped, which leaves 2000;
  // "made 101" is the oldest survivor.
  EXPECT_TRUE(a.db().fetchone("SELECT 1 FROM housekeeping_log WHERE detail = 'made 101'"));

  // The limit is held between 1 and 1000, so 0 and negative numbers still give one row. Without a
  // limit the list has 200 rows.
  EXPECT_EQ(maintenance::activity(a.db(), 0).size(), 1u);
  EXPECT_EQ(maintenance::activity(a.db(), -5).size(), 1u);
  EXPECT_EQ(maintenance::activity(a.db(), 5000).size(), 1000u);
  EXPECT_EQ(maintenance::activity(a.db()).size(), 200u);
}
