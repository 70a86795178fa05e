// The settings endpoints through the real HTTP application: configuration rows, sources, storage
// figures, reorganize as a job, and the master-folder state, initialise and switch (which refuse
// unsafe targets and then change nothing).
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "db/database.h"
#include "db/paths.h"
#include "support/app_fixture.h"
#include "support/duplicates_fixtures.h"
#include "support/import_fixtures.h"
#include "support/temp_dir.h"

using namespace orvane;
using orvane::testing::AppFixture;
using orvane::testing::TempDir;
namespace stdfs = std::filesystem;

namespace {

// Drives the settings endpoints against a real application and checks each answer against what the
// database and the disk then hold. Tests seed rows and files directly, call an endpoint, and
// compare the JSON with the master folder, the configuration rows or the saved preferences. A
// reorganize runs in the background after its start request has answered, so its results may be
// read only after polling the status until the job has stopped. The application, its home folder
// and the scratch folder are shared state within one test, and the order of the members fixes
// their lifetimes.
class SettingsApiTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so a job left behind by a failed ASSERT ends while the
  // application and its folders still exist.
  void TearDown() override { wait_until_idle(); }

  // Polls the status every 20 ms and returns the whole last body, so callers can read "needed" and
  // "reason" beside the job. After 120 seconds it records a failure and still returns, which keeps
  // a stuck job from hanging the test run.
  json wait_until_idle() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      auto st = app.get("/api/reorganize/status");
      EXPECT_EQ(st.status, 200);
      // Any status but "running" ends the wait, a cancelled job included, so callers must check
      // the status they expect themselves.
      if (st.body["job"]["status"] != "running") return st.body;
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "reorganize still running: " << st.raw;
        return st.body;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The slug must exist, because the fetched row is used without a check for an empty result.
  int64_t library_id(const std::string& slug) {
    return app.db().fetchone("SELECT id FROM libraries WHERE slug = ?", {slug})->get("id").as_int();
  }

  // Writes the file and a matching row: the hash and size are computed from the same content, and
  // rel serves as both path and rel_path. A trashed item differs only in its deleted_at; its file
  // is written all the same. Returns the id of the new row.
  int64_t add_item(const std::string& rel, const std::string& content, bool trashed = false) {
    orvane::testing::write_bytes(app.master() / "Personal" / rel, content);
    db::Transaction tx(app.db());
    auto cur = app.db().execute(
        "INSERT INTO media (hash, path, filename, source_type, media_type, file_size, library_id, "
        "rel_path, deleted_at) VALUES (?, ?, ?, 'local', 'photo', ?, ?, ?, ?)",
        {md5_hex(content), rel, stdfs::path(rel).filename().string(),
         static_cast<int64_t>(content.size()), library_id("personal"), rel,
         trashed ? db::Value("2026-01-01 00:00:00") : db::Value()});
    tx.commit();
    return cur.lastrowid;
  }

  // A missing file reads as "(none)", so comparing two calls notices a newly created file as well
  // as a changed one.
  std::string prefs() const {
    auto p = home.path() / ".orvane" / "preferences.json";
    return stdfs::exists(p) ? read_file(p) : std::string("(none)");
  }

  // Members are built in this order and destroyed in reverse. The scratch folder must come first
  // because the home folder lies inside it, and the application last so that it starts with that
  // home in place and is gone before the folders are.
  TempDir scratch{"orvane-settings"};
  orvane::testing::IsolatedHome home{scratch / "home"};
  AppFixture app;
};

}  // namespace

TEST_F(SettingsApiTest, ConfigurationRowsAreStoredListedAndReadBack) {
  auto put = app.put("/api/config/anything", {{"value", "some text"}});
  ASSERT_EQ(put.status, 200) << put.raw;
  EXPECT_EQ(put.body, json({{"key", "anything"}, {"value", "some text"}}));
  auto got = app.get("/api/config/anything");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, json({{"key", "anything"}, {"value", "some text"}}));
  EXPECT_EQ(app.put("/api/config/anything", {{"value", "changed"}}).status, 200);
  EXPECT_EQ(app.get("/api/config/anything").body["value"], "changed");

  // The list carries updated_at for each row, while the answers for a single key above hold
  // exactly key and value.
  auto all = app.get("/api/config");
  ASSERT_EQ(all.status, 200);
  std::vector<std::string> keys;
  for (const auto& item : all.body["items"]) {
    keys.push_back(item["key"]);
    EXPECT_TRUE(item.contains("value") && item["updated_at"].is_string()) << item;
  }
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_NE(std::find(keys.begin(), keys.end(), "anything"), keys.end());
  // This test doesn't store master_path, so the row has to come from setting up the archive.
  EXPECT_NE(std::find(keys.begin(), keys.end(), "master_path"), keys.end());

  auto missing = app.get("/api/config/nothing-here");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["detail"], "Config key not found: nothing-here");
  // A missing value and a number are both refused with 422: the value has to be a string, and 3
  // isn't turned into "3".
  EXPECT_EQ(app.put("/api/config/x", json::object()).status, 422);
  EXPECT_EQ(app.put("/api/config/x", {{"value", 3}}).status, 422);
}

TEST_F(SettingsApiTest, SourcesAndStorageFigures) {
  {
    db::Transaction tx(app.db());
    app.db().execute(
        "INSERT INTO sources (source_type, name, root_path, total_files, created_at, label) VALUES "
        "('local', 'Card', '/media/card', 3, datetime('now'), 'Card')");
    tx.commit();
  }
  auto sources = app.get("/api/sources");
  ASSERT_EQ(sources.status, 200);
  ASSERT_EQ(sources.body["sources"].size(), 1u);
  EXPECT_EQ(sources.body["sources"][0]["root_path"], "/media/card");
  // The insert above names no mode, so this is what a source gets when none was given.
  EXPECT_EQ(sources.body["sources"][0]["mode"], "one_time");

  // The sizes are chosen to give a round figure: 1048576 + 524288 = 1572864 bytes, which is 1.5 MB
  // at 1048576 bytes each. Counting the trashed 2097152 bytes as well would give 3.5.
  add_item("Photos/2019/a.jpg", std::string(1048576, 'a'));
  add_item("Photos/2019/b.jpg", std::string(524288, 'b'));
  add_item("Photos/2019/c.jpg", std::string(2097152, 'c'), true);
  auto st = app.get("/api/storage");
  ASSERT_EQ(st.status, 200) << st.raw;
  EXPECT_EQ(st.body["db_path"], app.db_path().string());
  EXPECT_GT(st.body["db_size_mb"].get<double>(), 0.0);
  EXPECT_EQ(st.body["orvane_path"], app.master().string());
  // A new archive has two libraries with personal first, so the checks below go by position.
  ASSERT_EQ(st.body["libraries"].size(), 2u);
  auto personal = st.body["libraries"][0];
  EXPECT_EQ(personal["slug"], "personal");
  EXPECT_EQ(personal["is_default"], true);
  EXPECT_EQ(personal["root_path"], (app.master() / "Personal").string());
  EXPECT_EQ(personal["item_count"], 2) << "trashed items are not counted";
  EXPECT_EQ(personal["size_mb"], 1.5);
  EXPECT_EQ(st.body["libraries"][1]["is_default"], false);
  EXPECT_EQ(st.body["libraries"][1]["item_count"], 0);
}

TEST_F(SettingsApiTest, ReorganizeRunsAsAJobAndReportsItsSummary) {
  auto idle = app.get("/api/reorganize/status");
  ASSERT_EQ(idle.status, 200);
  EXPECT_TRUE(idle.body.contains("needed") && idle.body.contains("reason"));
  add_item("Photos/2019/IMG_1.jpg", "one");
  add_item("Photos/2019/IMG_2.jpg", "two");
  // Moves the file behind the application's back: the row still says 2019 while the file lies in
  // 2021. This is the one item the run has to heal.
  stdfs::create_directories(app.master() / "Personal/Photos/2021");
  stdfs::rename(app.master() / "Personal/Photos/2019/IMG_1.jpg",
                app.master() / "Personal/Photos/2021/IMG_1.jpg");
  // A file without a row, which the real run must move out of the library.
  orvane::testing::write_bytes(app.master() / "Personal/Photos/2019/readme.txt", "stray");
  // The flag is set by hand so that the test can see the dry run leave it alone and the real run
  // clear it.
  db::config_set(app.db(), "reorganize_needed", "1");
  db::config_set(app.db(), "reorganize_reason", "A media file wasn't at its expected location.");

  auto dry = app.post("/api/reorganize/start", {{"dry_run", true}});
  ASSERT_EQ(dry.status, 200) << dry.raw;
  EXPECT_EQ(dry.body, json({{"started", true}, {"dry_run", true}, {"purge_missing", false}}));
  auto after_dry = wait_until_idle();
  EXPECT_EQ(after_dry["job"]["status"], "done") << after_dry;
  // The dry run counts the repair it would make, but the file is still in 2021 and the flag still
  // set afterwards, so the real run finds the same work to do.
  EXPECT_EQ(after_dry["job"]["summary"]["healed"], 1);
  EXPECT_EQ(after_dry["job"]["summary"]["dry_run"], true);
  EXPECT_EQ(after_dry["needed"], true);
  EXPECT_TRUE(stdfs::exists(app.master() / "Personal/Photos/2021/IMG_1.jpg"));

  // An empty body is enough: both options are false when left out.
  auto start = app.post("/api/reorganize/start", json::object());
  ASSERT_EQ(start.status, 200) << start.raw;
  EXPECT_EQ(start.body, json({{"started", true}, {"dry_run", false}, {"purge_missing", false}}));
  auto done = wait_until_idle();
  auto job = done["job"];
  EXPECT_EQ(job["status"], "done") << done;
  EXPECT_EQ(job["error"], nullptr);
  EXPECT_TRUE(job["started_at"].is_string() && job["finished_at"].is_string());
  // The three scanned files are the moved IMG_1.jpg, IMG_2.jpg and readme.txt. The first is
  // healed, the second was already in place and the third is orphaned; nothing is missing because
  // the moved file was found.
  EXPECT_EQ(job["summary"], json({{"brought_back", 0},
                                  {"healed", 1},
                                  {"rehashed", 0},
                                  {"missing", 0},
                                  {"orphaned", 1},
                                  {"purged", 0},
                                  {"duplicates", 0},
                                  {"copies", 0},
                                  {"scanned_files", 3},
                                  {"dry_run", false},
                                  {"purge_missing", false}}));
  EXPECT_EQ(done["needed"], false);
  // The reason text outlives the flag, so only "needed" tells whether a reorganize is due.
  EXPECT_EQ(done["reason"], "A media file wasn't at its expected location.");
  EXPECT_TRUE(stdfs::exists(app.master() / "Personal/Photos/2019/IMG_1.jpg"));
  // A stray file keeps its library folder and its path below "unorganized", so its origin can
  // still be told from where it lies.
  EXPECT_TRUE(stdfs::exists(app.master() / "unorganized/Personal/Photos/2019/readme.txt"));

  EXPECT_EQ(app.post("/api/reorganize/start", {{"dry_run", "yes"}}).status, 422);
}

TEST_F(SettingsApiTest, SecondStartWhileRunningIs409AndCancelStopsTheRun) {
  add_item("Photos/2019/IMG_1.jpg", "one");
  {
    // The run waits for the index while we hold it, so it is surely still running below.
    std::unique_lock hold(app.db().mutex());
    auto first = app.post("/api/reorganize/start", json::object());
    ASSERT_EQ(first.status, 200) << first.raw;
    // Other options make no difference: one run at a time, whatever it was asked to do.
    auto second = app.post("/api/reorganize/start", {{"purge_missing", true}});
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(second.body["detail"], "Reorganize already running");
    // Cancelling answers 200 while the run is still held up by the lock; the job reaches
    // "cancelled" only later.
    auto cancel = app.post("/api/reorganize/cancel");
    EXPECT_EQ(cancel.status, 200) << cancel.raw;
  }
  // Must stay outside the block above. While the lock is held the run can't go on, and this wait
  // would last until its deadline.
  auto end = wait_until_idle();
  EXPECT_EQ(end["job"]["status"], "cancelled") << end;
  EXPECT_TRUE(end["job"]["finished_at"].is_string());
  auto none = app.post("/api/reorganize/cancel");
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.body["detail"], "No reorganize running");
  // A later start runs normally again.
  ASSERT_EQ(app.post("/api/reorganize/start", json::object()).status, 200);
  EXPECT_EQ(wait_until_idle()["job"]["status"], "done");
}

TEST_F(SettingsApiTest, MasterPathStateNamesTheOpenArchive) {
  auto st = app.get("/api/master-path");
  ASSERT_EQ(st.status, 200);
  EXPECT_EQ(st.body["current"], app.master().string());
  EXPECT_EQ(st.body["current_exists"], true);
  EXPECT_EQ(st.body["db_exists"], true);
  // Only the type is checked here; the initialise test below pins the value once a path has been
  // saved.
  EXPECT_TRUE(st.body["suggested_default"].is_string());
}

TEST_F(SettingsApiTest, InitializeCreatesAnArchiveAndSavesItForTheNextStart) {
  auto target = scratch / "New archive";
  // The two names differ only in case, so both lead to the slug "work" and the second must get a
  // number.
  auto r = app.post("/api/master-path/initialize",
                    {{"path", target.string()}, {"libraries", {"Work", "work"}}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, json({{"path", target.string()}, {"restart_required", true}}));
  ASSERT_TRUE(stdfs::exists(target / ".orvane/orvane.db"));
  {
    // The inner block ends this connection before the folder's fingerprints are taken further
    // down.
    db::ScopedDatabase made(target / ".orvane/orvane.db");
    std::vector<std::string> slugs;
    for (const auto& row : made->fetchall("SELECT slug FROM libraries ORDER BY id"))
      slugs.push_back(row["slug"].as_text());
    EXPECT_EQ(slugs, (std::vector<std::string>{"work", "work-2"}));
  }
  EXPECT_NE(prefs().find(target.string()), std::string::npos) << prefs();
  EXPECT_EQ(app.get("/api/master-path").body["suggested_default"], target.string());
  // The running process keeps its own archive.
  EXPECT_EQ(db::config_get(app.db(), "master_path"), app.master().string());

  // Again on the same folder: success, the archive as it was.
  auto tree = orvane::testing::tree_fingerprints(target);
  // Sends no library names this time; the existing libraries must stay as they are.
  auto again = app.post("/api/master-path/initialize", {{"path", target.string()}});
  EXPECT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(again.body["restart_required"], true);
  EXPECT_EQ(orvane::testing::tree_fingerprints(target), tree);

  // An empty list makes an archive without libraries; "~" is the home folder.
  auto bare = app.post("/api/master-path/initialize",
                       {{"path", "~/Bare archive"}, {"libraries", json::array()}});
  ASSERT_EQ(bare.status, 200) << bare.raw;
  // The answer holds the expanded path, not the "~" that was sent.
  EXPECT_EQ(bare.body["path"], (home.path() / "Bare archive").string());
  db::Database made(home.path() / "Bare archive/.orvane/orvane.db");
  // Only connects and sets up no schema, so the count below works only if the endpoint itself
  // created the libraries table.
  made.connect();
  EXPECT_EQ(made.fetchone("SELECT COUNT(*) FROM libraries")->values()[0].as_int(), 0);
  made.close();
}

TEST_F(SettingsApiTest, InitializeAndSwitchRefuseUnsafeTargetsAndChangeNothing) {
  orvane::testing::write_bytes(scratch / "a file", "not a folder");
  stdfs::create_directories(scratch / "empty folder");
  // Both snapshots are taken after the file and the empty folder were made, so any later
  // difference comes from a request.
  auto before_prefs = prefs();
  auto before_tree = orvane::testing::tree_files(scratch.path());

  // Only the start of the detail is compared, which leaves room for further text after it, such as
  // a system error message.
  struct Case {
    std::string endpoint, path, detail_prefix;
  };
  std::string no_db = ". Use Initialize to create one.";
  // Initialise may create the last folder of a path but not its parent, hence the refusal below
  // "no such drive". Switch gives the same answer for an empty folder, a plain file and a missing
  // path: what counts is whether the database file is there.
  const std::vector<Case> cases = {
      {"initialize", (scratch / "a file").string(), "Could not initialize: "},
      {"initialize", (scratch / "a file" / "inside").string(), "Could not initialize: "},
      {"initialize", (scratch / "no such drive" / "Photos").string(),
       "Could not initialize: The folder " + (scratch / "no such drive").string() +
           " does not exist."},
      {"switch", (scratch / "empty folder").string(),
       "No Orvane DB at " + (scratch / "empty folder/.orvane/orvane.db").string() + no_db},
      {"switch", (scratch / "a file").string(),
       "No Orvane DB at " + (scratch / "a file/.orvane/orvane.db").string() + no_db},
      {"switch", (scratch / "missing").string(),
       "No Orvane DB at " + (scratch / "missing/.orvane/orvane.db").string() + no_db},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint + " " + c.path);
    auto r = app.post("/api/master-path/" + c.endpoint, {{"path", c.path}});
    EXPECT_EQ(r.status, 400) << r.raw;
    std::string detail = r.body["detail"];
    EXPECT_TRUE(detail.starts_with(c.detail_prefix)) << detail;
    // Checked after each case rather than once at the end, so that a failure names the request
    // that changed something.
    EXPECT_EQ(prefs(), before_prefs);
    EXPECT_EQ(orvane::testing::tree_files(scratch.path()), before_tree);
  }
  // The target folder itself would be acceptable; only the library name leads out of it. The
  // unchanged tree below shows that not even "Fresh" is left behind.
  auto escape = app.post("/api/master-path/initialize",
                         {{"path", (scratch / "Fresh").string()}, {"libraries", {"../Escape"}}});
  EXPECT_EQ(escape.status, 400) << escape.raw;
  EXPECT_TRUE(escape.body["detail"].get<std::string>().starts_with(
      "Could not initialize: Library name can't be used as a folder name: ../Escape"))
      << escape.raw;
  EXPECT_EQ(orvane::testing::tree_files(scratch.path()), before_tree);
  EXPECT_EQ(prefs(), before_prefs);
  // A body without a path is a malformed request, 422, and not an unsuitable target, 400.
  EXPECT_EQ(app.post("/api/master-path/switch", json::object()).status, 422);
}

TEST_F(SettingsApiTest, SwitchSavesAnotherArchiveForTheNextStartOnly) {
  auto other = db::init_orvane(scratch / "Other archive");
  // The library list has no bearing on a switch: the request still succeeds and the answer is the
  // same as without it.
  auto r = app.post("/api/master-path/switch",
                    json{{"path", other.string()}, {"libraries", json::array({"X"})}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, json({{"path", other.string()}, {"restart_required", true}}));
  EXPECT_NE(prefs().find(other.string()), std::string::npos) << prefs();
  // The saved path counts from the next start; until then both the configuration row and the
  // endpoint name the archive that is open.
  EXPECT_EQ(db::config_get(app.db(), "master_path"), app.master().string());
  EXPECT_EQ(app.get("/api/master-path").body["current"], app.master().string());
}
