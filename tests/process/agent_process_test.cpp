// Starts the real agent executable. It serves on port 8765, so each test runs in a network of its
// own (only loopback), where no other program holds that port.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "agent/run.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/time.h"
#include "db/database.h"
#include "organizer/import/pipeline.h"
#include "support/import_fixtures.h"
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

// Starts one of the built programs (or a system program by its full path) with HOME and PATH set
// (`env_extra` may replace them), its output in files of `home` named after `tag`.
std::unique_ptr<Child> start_program(const std::string& program,
                                     const std::vector<std::string>& args, const TempDir& home,
                                     const std::vector<std::string>& env_extra,
                                     const std::string& tag) {
  auto c = std::make_unique<Child>();
  c->out = home / (tag + "-stdout.txt");
  c->err = home / (tag + "-stderr.txt");
  std::map<std::string, std::string> vars = {{"HOME", home.path().string()},
                                             {"PATH", "/usr/bin:/bin"}};
  for (const auto& e : env_extra) {
    auto eq = e.find('=');
    vars[e.substr(0, eq)] = e.substr(eq + 1);
  }
  std::vector<std::string> env;
  for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe =
      program.starts_with("/") ? program : std::string(ORVANE_BINARY_DIR) + "/" + program;
  std::vector<std::string> words = {exe};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, c->out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, c->err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int rc = posix_spawn(&c->pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + program);
  return c;
}

std::unique_ptr<Child> start_agent(const TempDir& home, const std::vector<std::string>& env_extra,
                                   const std::string& tag = "agent") {
  return start_program("orvane-agent", {}, home, env_extra, tag);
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
  auto second = start_agent(home, {"ORVANE_PATH=" + master.string()}, "second");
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
  auto second = start_agent(other, {"ORVANE_PATH=" + (other / "B").string()}, "second");
  EXPECT_EQ(second->wait_exit(40), 1);
  EXPECT_NE(orvane::read_file(second->err).find("address already in use"), std::string::npos)
      << orvane::read_file(second->err);
  EXPECT_EQ(first->wait_exit(0.2), -1);
}

namespace {

// Waits (bounded) until `done` holds.
bool eventually(double seconds, const std::function<bool()>& done) {
  double end = orvane::monotonic_seconds() + seconds;
  while (orvane::monotonic_seconds() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// Files of a library's media folders, hidden names included.
std::set<std::string> media_files(const stdfs::path& library) {
  std::set<std::string> out;
  for (const char* top : {"Photos", "Videos", "Originals"})
    for (const auto& f : orvane::testing::tree_files(library / top))
      out.insert(std::string(top) + "/" + f);
  return out;
}

}  // namespace

TEST_F(AgentProcess, ConsoleImportBesideTheAgentsImportIsRefusedThenFindsItsFilesAsDuplicates) {
  TempDir home;
  const auto master = home / "Archive";
  const auto library = master / "Personal";
  const auto src = home / "Camera";
  // The agent's first video probe waits for the test: its import holds the archive while the
  // console tries. Then the real ffmpeg (when there is one) does the work.
  const auto bin = home / "bin";
  stdfs::create_directories(bin);
  orvane::write_file_atomic(bin / "ffmpeg",
                            "#!/bin/sh\n"
                            ": > '" +
                                (home / "ffmpeg-started").string() +
                                "'\n"
                                "n=0\n"
                                "while [ ! -e '" +
                                (home / "gate-open").string() +
                                "' ] && [ $n -lt 600 ]; do\n"
                                "  sleep 0.05; n=$((n+1))\n"
                                "done\n"
                                "if [ -x /usr/bin/ffmpeg ]; then exec /usr/bin/ffmpeg \"$@\"; fi\n"
                                "exit 1\n",
                            0755);
  // Sorted first, the film is the first item: nothing is filed while it waits.
  orvane::testing::write_bytes(src / "0_clip.mp4", "not much of a film");
  for (int i = 1; i <= 3; ++i)
    orvane::testing::write_bytes(src / ("IMG_" + std::to_string(i) + ".jpg"),
                                 orvane::testing::dated_jpeg(2020, 3, i, i));

  auto agent = start_agent(
      home, {"ORVANE_PATH=" + master.string(), "PATH=" + bin.string() + ":/usr/bin:/bin"});
  ASSERT_TRUE(wait_for_port(60)) << orvane::read_file(agent->err);
  httplib::Client c("127.0.0.1", 8765);
  c.set_read_timeout(30, 0);
  orvane::ojson start;
  start["source_path"] = src.string();
  auto started = c.Post("/api/import/start", start.dump(), "application/json");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  ASSERT_TRUE(eventually(60, [&] { return stdfs::exists(home / "ffmpeg-started"); }))
      << orvane::read_file(agent->err);
  auto status = [&] {
    auto r = c.Get("/api/import/status");
    return r ? orvane::ojson::parse(r->body) : orvane::ojson();
  };
  ASSERT_EQ(status()["status"], "running");

  const std::vector<std::string> console_env = {"ORVANE_PATH=" + master.string()};
  const std::vector<std::string> console_args = {"import", src.string(), "--label", "Console"};
  {
    auto console = start_program("orvane", console_args, home, console_env, "console-1");
    EXPECT_EQ(console->wait_exit(120), 1);  // EXIT_FAILED
    const std::string err = orvane::read_file(console->err);
    EXPECT_NE(err.find(orvane::organizer::ARCHIVE_IN_USE_MESSAGE), std::string::npos) << err;
    EXPECT_EQ(orvane::read_file(console->out).find("  + "), std::string::npos);
  }
  {
    // Nothing of the console's run was written: no label on the source, no row, no file.
    orvane::db::ScopedDatabase db(master / ".orvane" / "orvane.db");
    auto sources = db->fetchall("SELECT label FROM sources");
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_TRUE(sources[0]["label"].is_null());
    EXPECT_EQ(db->fetchone("SELECT COUNT(*) FROM media")->values()[0].as_int(), 0);
    for (const auto& f : media_files(library))
      EXPECT_NE(stdfs::path(f).filename().string().rfind('.', 0), std::string::npos)
          << f << ": only hidden unfinished copies of the agent's own run";
  }

  orvane::write_file_atomic(home / "gate-open", "");
  ASSERT_TRUE(eventually(120, [&] { return status()["status"] == "done"; }))
      << status().dump() << orvane::read_file(agent->err);
  const orvane::ojson after_agent = status();
  EXPECT_EQ(after_agent["imported"], 4) << after_agent.dump();
  EXPECT_EQ(after_agent["errors"], 0) << after_agent.dump();
  const std::set<std::string> files = media_files(library);
  EXPECT_EQ(files.size(), 4u);

  auto console = start_program("orvane", console_args, home, console_env, "console-2");
  EXPECT_EQ(console->wait_exit(120), 0) << orvane::read_file(console->err);
  const std::string out = orvane::read_file(console->out);
  EXPECT_NE(out.find("Imported new files: 0"), std::string::npos) << out;
  EXPECT_NE(out.find("Skipped duplicates: 4"), std::string::npos) << out;
  EXPECT_EQ(media_files(library), files) << "no stray copy";
  orvane::db::ScopedDatabase db(master / ".orvane" / "orvane.db");
  EXPECT_EQ(db->fetchone("SELECT COUNT(*) FROM media")->values()[0].as_int(), 4);
  EXPECT_EQ(agent->wait_exit(0.2), -1) << "the agent keeps serving";
}

TEST_F(AgentProcess, TheAgentRunsItsBackupLoopFromTheStart) {
  TempDir home;
  auto master = home / "Archive";
  // Signed in (to a gateway nobody answers), on an archive with nothing in it: only a check by
  // the loop itself can tell that there is nothing to back up.
  stdfs::create_directories(home / ".orvane");
  orvane::write_file_atomic(
      home / ".orvane" / "credentials.json",
      R"({"gateway_url":"http://127.0.0.1:9/","identity_url":"http://127.0.0.1:9",
                                "access_token":"proc-token-77c1","expires_at":4102444800,
                                "sub":"user-proc"})");
  auto agent = start_agent(home, {"ORVANE_PATH=" + master.string()});
  ASSERT_TRUE(wait_for_port(60)) << orvane::read_file(agent->err);
  httplib::Client c("127.0.0.1", 8765);
  orvane::json status;
  EXPECT_TRUE(eventually(30,
                         [&] {
                           if (auto r = c.Get("/api/cloud/sync/status"); r && r->status == 200)
                             status = orvane::json::parse(r->body);
                           return status.is_object() && status["state"] == "empty";
                         }))
      << status.dump() << orvane::read_file(agent->out);
  EXPECT_EQ(status["summary"], "No photos yet.");
  EXPECT_EQ(status["enabled"], true);
}

namespace {

// A display number no X server on this machine answers on (no socket file for it).
int unused_display_number() {
  for (int n = 99; n < 1000; ++n)
    if (!stdfs::exists("/tmp/.X11-unix/X" + std::to_string(n))) return n;
  return 99;
}

}  // namespace

// A display that is named but gone (an ssh session that ended, an X server that stopped) must
// not take the agent down with the toolkit: it serves without a window and says why.
TEST_F(AgentProcess, NamedDisplayThatDoesNotAnswerServesHeadless) {
  std::string n = std::to_string(unused_display_number());
  struct Case {
    std::vector<std::string> env;
    std::string why;
  };
  const std::vector<Case> cases = {
      {{"DISPLAY=:" + n}, "the X display :" + n + " does not accept connections"},
      {{"DISPLAY=unix:" + n + ".0"}, "the X display unix:" + n + ".0 does not accept connections"},
      {{"DISPLAY=localhost:" + n}, "the X display localhost:" + n + " does not accept connections"},
      {{"WAYLAND_DISPLAY=wayland-gone", "XDG_RUNTIME_DIR=/nonexistent/orvane-run"},
       "the Wayland display wayland-gone does not accept connections"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.front());
    TempDir home;
    auto env = c.env;
    env.push_back("ORVANE_PATH=" + (home / "Archive").string());
    auto agent = start_agent(home, env);
    ASSERT_TRUE(wait_for_port(60)) << orvane::read_file(agent->err);
    EXPECT_EQ(agent->wait_exit(0.5), -1) << orvane::read_file(agent->err);
    auto out = orvane::read_file(agent->out);
    EXPECT_NE(out.find("[agent] running without a window: " + c.why), std::string::npos) << out;
    // Without a window the quit hook is absent, exactly as on a PC with no display.
    httplib::Client cli("127.0.0.1", 8765);
    auto quit = cli.Post("/api/agent/quit", "", "application/json");
    ASSERT_TRUE(quit);
    EXPECT_EQ(quit->status, 409);
    ::kill(agent->pid, SIGKILL);
    agent->wait_exit(10);
  }
}

// The restarted agent waits while its predecessor still serves, then serves itself and holds the
// instance name: a later launch brings it forward instead of failing on the port. The name may be
// let go of after the port; the second case holds it a moment longer than the port.
TEST_F(AgentProcess, RestartedAgentTakesOverThePortAndTheInstanceName) {
  for (bool name_outlives_port : {false, true}) {
    SCOPED_TRACE(name_outlives_port ? "instance name let go of after the port" : "old agent ends");
    TempDir home;
    std::vector<std::string> env = {"ORVANE_PATH=" + (home / "Archive").string()};
    std::unique_ptr<Child> old_agent, holder;
    if (name_outlives_port) {
      stdfs::create_directories(home / ".orvane");
      holder = start_program("/usr/bin/flock",
                             {(home / ".orvane" / "OrvaneAgent.lock").string(), "sleep", "2"}, home,
                             {}, "holder");
      ASSERT_TRUE(
          eventually(5, [&] { return stdfs::exists(home / ".orvane" / "OrvaneAgent.lock"); }));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } else {
      old_agent = start_agent(home, env, "old");
      ASSERT_TRUE(wait_for_port(60)) << orvane::read_file(old_agent->err);
    }
    auto restart_env = env;
    restart_env.push_back("ORVANE_AGENT_RESTART=1");
    auto restarted = start_agent(home, restart_env, "restarted");
    if (old_agent) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      EXPECT_EQ(restarted->wait_exit(0), -1) << "it waits while the old agent serves";
      EXPECT_EQ(orvane::read_file(restarted->out).find("Serving on"), std::string::npos);
      ::kill(old_agent->pid, SIGKILL);
      old_agent->wait_exit(10);
    }
    ASSERT_TRUE(eventually(
        30,
        [&] { return orvane::read_file(restarted->out).find("Serving on") != std::string::npos; }))
        << orvane::read_file(restarted->out) << orvane::read_file(restarted->err);
    ASSERT_TRUE(wait_for_port(10));
    if (holder) EXPECT_EQ(holder->wait_exit(10), 0);

    auto later = start_agent(home, env, "later");
    EXPECT_EQ(later->wait_exit(20), 0) << orvane::read_file(later->err);
    EXPECT_EQ(orvane::read_file(later->out).find("Serving"), std::string::npos);
    EXPECT_EQ(restarted->wait_exit(0.2), -1);
    ASSERT_TRUE(wait_for_port(5));
  }
}

// Without a window the process lives exactly as long as its server: when the backend thread ends
// the wait returns, with 1 and the failure on standard error when the server failed.
TEST(HeadlessLife, EndsWhenTheBackendThreadEnds) {
  for (bool failed : {false, true}) {
    SCOPED_TRACE(failed ? "server failed" : "server stopped");
    orvane::agent::BackendState state;
    state.set_serving();
    std::thread backend([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      if (failed) state.set_error("OSError: the listener went away", "Traceback: listener");
    });
    ::testing::internal::CaptureStderr();
    double start = orvane::monotonic_seconds();
    int code = orvane::agent::live_with_backend(backend, state, "127.0.0.1", 8765);
    double took = orvane::monotonic_seconds() - start;
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(backend.joinable());
    EXPECT_GE(took, 0.35) << "it waits for the thread";
    EXPECT_LT(took, 5.0);
    EXPECT_EQ(code, failed ? 1 : 0);
    if (failed) {
      EXPECT_NE(err.find("Backend on 127.0.0.1:8765 stopped."), std::string::npos) << err;
      EXPECT_NE(err.find("OSError: the listener went away"), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
}
