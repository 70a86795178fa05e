// Starts the real agent executable. It serves on port 8765, so each test runs in a network of its
// own (only loopback), where no other program holds that port.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/fs.h"
#include "base/time.h"
#include "db/database.h"
#include "support/private_network.h"
#include "support/temp_dir.h"

extern char** environ;

using orvane::testing::TempDir;
namespace stdfs = std::filesystem;

namespace {

struct Child {
  pid_t pid = -1;
  stdfs::path out, err;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Exit code, or -1 if still running after `seconds`.
  int wait_exit(double seconds) {
    double end = orvane::monotonic_seconds() + seconds;
    while (orvane::monotonic_seconds() < end) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
};

std::unique_ptr<Child> start_agent(const TempDir& home, const std::vector<std::string>& env_extra) {
  auto c = std::make_unique<Child>();
  c->out = home / "stdout.txt";
  c->err = home / "stderr.txt";
  std::vector<std::string> env = {"HOME=" + home.path().string(), "PATH=/usr/bin:/bin"};
  for (const auto& e : env_extra) env.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = std::string(ORVANE_BINARY_DIR) + "/orvane-agent";
  char* argv[] = {exe.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, c->out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, c->err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int rc = posix_spawn(&c->pid, exe.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start agent");
  return c;
}

bool wait_for_port(double seconds) {
  double end = orvane::monotonic_seconds() + seconds;
  while (orvane::monotonic_seconds() < end) {
    httplib::Client c("127.0.0.1", 8765);
    c.set_connection_timeout(0, 200000);
    if (auto r = c.Get("/api/stats"); r && r->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class AgentProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = orvane::testing::enter_private_network())
      GTEST_SKIP() << "No private network namespace here (" << *why
                   << "): these tests need port 8765 to themselves, so they are skipped.";
  }
};

}  // namespace

TEST_F(AgentProcess, CreatesArchiveInOrvanePathAndServesHeadless) {
  TempDir home;
  auto master = home / "Fresh archive";
  auto agent = start_agent(home, {"ORVANE_PATH=" + master.string()});
  ASSERT_TRUE(wait_for_port(60)) << orvane::read_file(agent->err);
  httplib::Client c("127.0.0.1", 8765);
  auto stats = c.Get("/api/stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->body, R"({"total":0,"photos":0,"videos":0,"total_size_mb":0.0,"years":[]})");
  auto gated = c.Get("/api/stats", {{"cf-ray", "x"}});
  ASSERT_TRUE(gated);
  EXPECT_EQ(gated->status, 401);
  EXPECT_TRUE(stdfs::is_directory(master / "Personal" / "Photos"));
  EXPECT_TRUE(stdfs::is_directory(master / "Family" / "Videos"));
  orvane::db::ScopedDatabase db(master / ".orvane" / "orvane.db");
  EXPECT_EQ(db->fetchone("SELECT slug FROM libraries WHERE is_default = 1")->values()[0].as_text(),
            "personal");
  EXPECT_EQ(agent->wait_exit(0.3), -1) << "a headless agent keeps serving";
}

TEST_F(AgentProcess, UnmigratableDatabaseFailsFastWithSummaryOnStderr) {
  TempDir home;
  auto master = home / "Broken";
  stdfs::create_directories(master / ".orvane");
  // A file that is not a database at all cannot be opened or migrated.
  orvane::write_file_atomic(master / ".orvane" / "orvane.db", std::string(8192, 'x'));
  auto agent = start_agent(home, {"ORVANE_PATH=" + master.string()});
  // It fails rather than waits: a bound no loaded machine comes near.
  EXPECT_EQ(agent->wait_exit(60), 1);
  auto err = orvane::read_file(agent->err);
  EXPECT_NE(err.find("Backend failed to start on 127.0.0.1:8765."), std::string::npos) << err;
  EXPECT_NE(err.find("DatabaseError: "), std::string::npos) << err;
}

TEST_F(AgentProcess, InvalidPreferencesAreIgnoredAndPreferredFolderGetsNewArchive) {
  TempDir home;
  stdfs::create_directories(home / ".orvane");
  orvane::write_file_atomic(home / ".orvane" / "preferences.json", "{not json");
  auto agent = start_agent(home, {});
  ASSERT_TRUE(wait_for_port(60)) << orvane::read_file(agent->err);
  EXPECT_TRUE(stdfs::exists(home / "Master library" / ".orvane" / "orvane.db"));
}

TEST_F(AgentProcess, SecondAgentOnTheSameArchiveExitsAndTheFirstKeepsServing) {
  TempDir home;
  auto master = home / "Archive";
  auto first = start_agent(home, {"ORVANE_PATH=" + master.string()});
  ASSERT_TRUE(wait_for_port(20)) << orvane::read_file(first->err);
  double start = orvane::monotonic_seconds();
  auto second = start_agent(home, {"ORVANE_PATH=" + master.string()});
  EXPECT_EQ(second->wait_exit(10), 0);
  EXPECT_LT(orvane::monotonic_seconds() - start, 2.0);
  EXPECT_EQ(orvane::read_file(second->out).find("Serving"), std::string::npos);
  EXPECT_EQ(first->wait_exit(0.2), -1);
  httplib::Client c("127.0.0.1", 8765);
  auto stats = c.Get("/api/stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->status, 200);
}

TEST_F(AgentProcess, AnotherUsersAgentCannotShareThePort) {
  TempDir home, other;
  auto first = start_agent(home, {"ORVANE_PATH=" + (home / "A").string()});
  ASSERT_TRUE(wait_for_port(20)) << orvane::read_file(first->err);
  // Another home: the instance guard does not see the first, the port does.
  auto second = start_agent(other, {"ORVANE_PATH=" + (other / "B").string()});
  EXPECT_EQ(second->wait_exit(40), 1);
  EXPECT_NE(orvane::read_file(second->err).find("address already in use"), std::string::npos)
      << orvane::read_file(second->err);
  EXPECT_EQ(first->wait_exit(0.2), -1);
}
