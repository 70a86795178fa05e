// Files written whole or not at all.
#include "base/fs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "support/temp_dir.h"

using orvane::testing::TempDir;
namespace stdfs = std::filesystem;

namespace {

std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(WriteFileAtomic, ReplacesTheFileWithItsModeAndLeavesNothingElse) {
  TempDir dir;
  auto p = dir / "state.json";
  orvane::write_file_atomic(p, "old");
  orvane::write_file_atomic(p, "new content", 0600);
  EXPECT_EQ(orvane::read_file(p), "new content");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

// A write the system refuses part-way (here the process's file-size limit, as a full disk would)
// reports the failure and leaves the good file as it was, with no temporary beside it.
TEST(WriteFileAtomic, AFailedWriteLeavesTheOldFileAndReportsTheError) {
  TempDir dir;
  auto p = dir / "preferences.json";
  orvane::write_file_atomic(p, "{\"kept\": true}");
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::error_code failure;
  try {
    orvane::write_file_atomic(p, std::string(4096, 'x'));
  } catch (const std::system_error& e) {
    failure = e.code();
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_EQ(failure, std::errc::file_too_large);
  EXPECT_EQ(orvane::read_file(p), "{\"kept\": true}");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"preferences.json"});
}

// Renaming onto a folder fails after everything was written: the folder stays, the temporary goes.
TEST(WriteFileAtomic, AFailedRenameLeavesNoTemporary) {
  TempDir dir;
  stdfs::create_directories(dir / "taken" / "inside");
  EXPECT_THROW(orvane::write_file_atomic(dir / "taken", "data"), std::system_error);
  EXPECT_TRUE(stdfs::is_directory(dir / "taken" / "inside"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});
}
