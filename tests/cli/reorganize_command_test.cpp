// `orvane reorganize` as a user runs it: a dry run that changes nothing, a run that heals, a
// mistyped database that is bad usage and creates nothing, and a busy archive that is refused.
#include <gtest/gtest.h>

#include "base/process.h"
#include "maintenance/reorganize.h"
#include "platform/job_lock.h"
#include "support/reorganize_fixtures.h"

using namespace orvane;
using orvane::testing::content_of;
using orvane::testing::ReorgArchive;
namespace stdfs = std::filesystem;

namespace {

// Runs the built program as its own process, with the subcommand put in front of the given
// arguments. A run longer than 120 s fails the test, but the result still comes back, so the
// caller's own checks go on.
ProcessResult orvane_cli(const std::vector<std::string>& args) {
  std::vector<std::string> argv{ORVANE_BINARY_DIR "/orvane", "reorganize"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult r = run_process(argv, std::chrono::seconds(120));
  EXPECT_FALSE(r.timed_out);
  return r;
}

// Progress lines may come before the JSON, so parsing starts at the last line that opens with a
// brace; inner braces that are indented do not match. Without such a line the whole text is tried,
// and bad JSON gives a discarded value instead of a throw.
json summary_of(const std::string& out) {
  auto brace = out.rfind("\n{");
  return json::parse(brace == std::string::npos ? out : out.substr(brace + 1), nullptr, false);
}

}  // namespace

TEST(ReorganizeCommand, DryRunThenRealRun) {
  ReorgArchive a;
  a.add("Photos/2019/IMG_1.jpg", content_of(1));
  a.drag("Personal/Photos/2019/IMG_1.jpg", "Personal/Photos/2020/IMG_1.jpg");
  std::string db = a.db_path().string();

  auto dry = orvane_cli({"--dry-run", "--db", db});
  ASSERT_EQ(dry.exit_code, 0) << dry.out << dry.err;
  auto s = summary_of(dry.out);
  EXPECT_EQ(s["healed"], 1) << dry.out;
  EXPECT_EQ(s["dry_run"], true);
  // The file still sits where the drag left it, so the dry run only counted the heal.
  EXPECT_TRUE(stdfs::exists(a.library() / "Photos/2020/IMG_1.jpg"));

  auto real = orvane_cli({"--db", db, "--report"});
  ASSERT_EQ(real.exit_code, 0) << real.out << real.err;
  auto report = summary_of(real.out);
  // With --report, "healed" is a list of moves; in the plain summary above it is a number.
  ASSERT_EQ(report["healed"].size(), 1u) << real.out;
  EXPECT_EQ(report["healed"][0]["to"], (a.library() / "Photos/2019/IMG_1.jpg").string());
  EXPECT_TRUE(stdfs::exists(a.library() / "Photos/2019/IMG_1.jpg"));
  EXPECT_NE(real.out.find("[reorganize] moved "), std::string::npos) << real.out;
}

TEST(ReorganizeCommand, AMistypedDatabaseIsBadUsageAndCreatesNothing) {
  ReorgArchive a;
  auto wrong = a.master() / "nowhere" / "orvane.db";
  auto r = orvane_cli({"--db", wrong.string()});
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("No archive database at"), std::string::npos) << r.err;
  EXPECT_FALSE(stdfs::exists(wrong));
  // The parent is checked too: making just the folder would also count as creating something.
  EXPECT_FALSE(stdfs::exists(wrong.parent_path()));
}

TEST(ReorganizeCommand, ABusyArchiveIsRefused) {
  ReorgArchive a;
  a.add("Photos/2019/IMG_1.jpg", content_of(1));
  a.drag("Personal/Photos/2019/IMG_1.jpg", "Personal/Photos/2020/IMG_1.jpg");
  // Held by this process until the test ends, so the child process meets a taken lock.
  auto held =
      platform::JobLock::try_acquire(a.master() / ".orvane" / maintenance::ARCHIVE_LOCK_FILE);
  ASSERT_TRUE(held);
  auto r = orvane_cli({"--db", a.db_path().string()});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find(maintenance::ARCHIVE_BUSY_MESSAGE), std::string::npos) << r.err;
  EXPECT_TRUE(stdfs::exists(a.library() / "Photos/2020/IMG_1.jpg")) << "nothing was moved";
}
