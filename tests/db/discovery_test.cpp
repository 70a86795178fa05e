#include "db/discovery.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/fs.h"
#include "db/paths.h"
#include "db/preferences.h"
#include "platform/power.h"
#include "support/temp_dir.h"

using namespace orvane;
using orvane::testing::TempDir;
namespace stdfs = std::filesystem;

namespace {
// Each test gets its own home and working folder, so nothing of the real user is touched.
class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("ORVANE_PATH");
    old_cwd = stdfs::current_path();
    stdfs::create_directories(home / "work");
    stdfs::current_path(home / "work");
  }
  void TearDown() override { stdfs::current_path(old_cwd); }
  TempDir home;
  stdfs::path old_cwd;
};
}  // namespace

TEST_F(DiscoveryTest, OrvanePathWithoutDatabaseGetsNewArchiveThere) {
  auto target = home / "From env";
  ::setenv("ORVANE_PATH", target.c_str(), 1);
  EXPECT_FALSE(db::discover_orvane());
  auto found = db::discover_or_setup();
  EXPECT_EQ(found.db, resolve_path(target) / ".orvane" / "orvane.db");
  EXPECT_TRUE(stdfs::is_directory(target / "Personal"));
  EXPECT_TRUE(stdfs::is_directory(target / "Family"));
  // The second time it is found, not created.
  EXPECT_EQ(db::discover_orvane()->master, resolve_path(target));
}

TEST_F(DiscoveryTest, PreferenceWithoutDatabaseYieldsNewArchiveInThatFolder) {
  auto target = home / "Preferred";
  db::save_master_preference(target);
  auto found = db::discover_or_setup();
  EXPECT_EQ(found.master, resolve_path(target));
  EXPECT_TRUE(stdfs::exists(target / ".orvane" / "orvane.db"));
}

TEST_F(DiscoveryTest, WorkingFolderAndItsParentsAreSearched) {
  auto master = db::init_orvane(home / "Arch");
  stdfs::create_directories(master / "Personal" / "Photos" / "2020");
  stdfs::current_path(master / "Personal" / "Photos" / "2020");
  auto found = db::discover_orvane();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->master, master);
}

TEST_F(DiscoveryTest, BareDatabaseInWorkingFolderHasNoMaster) {
  { db::ScopedDatabase db(home / "work" / "orvane.db"); }
  auto found = db::discover_orvane();
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->master);
  EXPECT_EQ(found->db.filename(), "orvane.db");
}

TEST_F(DiscoveryTest, NothingFoundMeansDefaultMasterFolder) {
  EXPECT_FALSE(db::discover_orvane());
  EXPECT_EQ(db::default_master_path(), resolve_path(home / "Master library"));
  auto found = db::discover_or_setup();
  EXPECT_EQ(found.master, resolve_path(home / "Master library"));
}

TEST_F(DiscoveryTest, BrokenPreferencesAreReplacedByAValidObject) {
  stdfs::create_directories(home / ".orvane");
  write_file_atomic(home / ".orvane" / "preferences.json", "[1, 2");
  EXPECT_FALSE(db::load_master_preference());
  db::write_preference("agent_close_action", "hide");
  auto saved = json::parse(read_file(home / ".orvane" / "preferences.json"));
  EXPECT_EQ(saved, json({{"agent_close_action", "hide"}}));
  db::save_master_preference(home / "X");
  saved = json::parse(read_file(home / ".orvane" / "preferences.json"));
  EXPECT_EQ(saved["agent_close_action"], "hide");
  EXPECT_EQ(saved["master_path"], resolve_path(home / "X").string());
}

// A preferences file that is there but cannot be read (here a link that leads nowhere but to
// itself) holds no preferences for a reader, and a writer refuses to replace it.
TEST_F(DiscoveryTest, UnreadablePreferencesAreNotReplaced) {
  stdfs::create_directories(home / ".orvane");
  auto prefs = home / ".orvane" / "preferences.json";
  stdfs::create_symlink("preferences.json", prefs);
  EXPECT_FALSE(db::read_preference("agent_close_action"));
  EXPECT_FALSE(db::load_master_preference());
  EXPECT_THROW(db::write_preference("agent_close_action", "hide"), std::system_error);
  EXPECT_TRUE(stdfs::is_symlink(prefs));
  EXPECT_EQ(stdfs::read_symlink(prefs), "preferences.json");
}

TEST(Awake, PassesResultAndFailureThrough) {
  auto doubled = platform::awake([](int x) { return x * 2; });
  EXPECT_EQ(doubled(21), 42);
  auto failing = platform::awake([] { throw std::runtime_error("job failed"); });
  EXPECT_THROW(failing(), std::runtime_error);
}
