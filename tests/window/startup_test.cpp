// Start-up faces of the window (splash, failure window) and the real agent program handing its
// main thread to the window while the backend serves from its own thread.
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <QPlainTextEdit>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "support/temp_dir.h"
#include "window/gui_env.h"

using namespace orvane::testing;
using orvane::json;
namespace stdfs = std::filesystem;

namespace {

int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

QWidget* root_window() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == "orvane_root") return w;
  return nullptr;
}

// Runs `fn` on a thread that joined the network namespace of process `pid`.
template <typename F>
void in_netns_of(pid_t pid, F fn) {
  std::thread t([&] {
    int fd = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    fn();
  });
  t.join();
}

std::string netns_of(pid_t pid) {
  std::error_code ec;
  return stdfs::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", ec).string();
}

// Starts the real agent program with a display in a network namespace of its own, so no other
// agent on this machine can answer for it on 8765.
pid_t start_windowed_agent(const stdfs::path& home, const stdfs::path& master,
                           const stdfs::path& log) {
  std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin",
                                  "DISPLAY=" + GuiEnvironment::display(), "QT_QPA_PLATFORM=xcb",
                                  "ORVANE_PATH=" + master.string()};
  if (const char* asan = std::getenv("ASAN_OPTIONS"))
    env.push_back(std::string("ASAN_OPTIONS=") + asan);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Its own network namespace, so no other agent on this machine can answer for it on 8765.
  std::string exe = std::string(ORVANE_BINARY_DIR) + "/orvane-agent";
  std::string unshare = "/usr/bin/unshare", n = "-n", sh = "/bin/sh", dash_c = "-c",
              script = "ip link set lo up && exec \"$0\"";
  char* argv[] = {unshare.data(), n.data(),   sh.data(), dash_c.data(),
                  script.data(),  exe.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, unshare.c_str(), &fa, nullptr, argv, envp.data()) != 0)
    throw std::runtime_error("cannot start the agent");
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

}  // namespace

TEST(StartupFaces, SplashWaitsForTheBackendThenMakesRoom) {
  int port = free_port();
  httplib::Server late;
  late.Get("/",
           [](const httplib::Request&, httplib::Response& r) { r.set_content("", "text/plain"); });
  std::thread server([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    late.listen("127.0.0.1", port);
  });
  orvane::agent::BackendState state;
  state.set_serving();  // the stand-in server plays this process's backend
  std::string title, hint;
  bool close_ignored = false;
  QTimer::singleShot(250, [&] {
    QWidget* root = root_window();
    ASSERT_TRUE(root);
    title = text_of(root, "splash_title");
    for (QLabel* l : root->findChildren<QLabel*>())
      if (l->objectName().isEmpty()) hint = l->text().toStdString();
    screenshot(root, "splash");
    root->close();
    close_ignored = root->isVisible();
  });
  double start = orvane::monotonic_seconds();
  bool up = GuiEnvironment::shell().wait_with_splash(state, "127.0.0.1", port);
  double took = orvane::monotonic_seconds() - start;
  EXPECT_TRUE(up);
  EXPECT_GT(took, 0.5);
  EXPECT_LT(took, 5.0);
  EXPECT_EQ(title, "Starting Orvane Agent…");
  EXPECT_EQ(hint, "This can take a few seconds.");
  EXPECT_TRUE(close_ignored) << "the close button does nothing while the splash shows";
  EXPECT_FALSE(root_window()->findChild<QLabel*>("splash_title")) << "splash content removed";
  late.stop();
  server.join();
}

TEST(StartupFaces, FailureIsNoticedAtOnceAndShownWithSummaryAndTrace) {
  int port = free_port();
  orvane::agent::BackendState state;
  std::thread([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    state.set_error("DatabaseError: file is not a database",
                    "Traceback (most recent call last):\n  backend start-up\nDatabaseError: file "
                    "is not a database");
  }).detach();
  double start = orvane::monotonic_seconds();
  EXPECT_FALSE(GuiEnvironment::shell().wait_with_splash(state, "127.0.0.1", port));
  EXPECT_LT(orvane::monotonic_seconds() - start, 2.0) << "not the full 30 s";

  std::string head, summary, summary_style, trace;
  QTimer::singleShot(200, [&] {
    QWidget* root = root_window();
    head = text_of(root, "failure_head");
    summary = text_of(root, "failure_summary");
    summary_style = child(root, "failure_summary")->styleSheet().toStdString();
    auto* box = child<QPlainTextEdit>(root, "failure_trace");
    trace = box->toPlainText().toStdString();
    EXPECT_TRUE(box->isReadOnly());
    EXPECT_EQ(box->lineWrapMode(), QPlainTextEdit::NoWrap);
    screenshot(root, "failure_window");
    child<QPushButton>(root, "failure_close")->click();
  });
  GuiEnvironment::shell().show_failure(state, "127.0.0.1", port);
  EXPECT_EQ(head, "The Orvane backend failed to start on 127.0.0.1:" + std::to_string(port) + ".");
  EXPECT_EQ(summary, "DatabaseError: file is not a database");
  EXPECT_NE(summary_style.find("#b00020"), std::string::npos);
  EXPECT_NE(trace.find("Traceback (most recent call last):"), std::string::npos);
  EXPECT_FALSE(root_window()->isVisible()) << "Close closes it";
}

// The real program on the agent's fixed port: with a display, the window owns the main thread
// while the server answers; the picker answers through the same server.
TEST(AgentWithWindow, WindowAndServerRunTogetherAndThePickerAnswers) {
  TempDir home("orvane-window-agent");
  auto master = home / "Master library";
  auto log = home / "agent-output.txt";
  Spawned agent;
  agent.pid = start_windowed_agent(home.path(), master, log);
  ASSERT_TRUE(wait_until([&] { return netns_of(agent.pid) != netns_of(::getpid()); }, 10));

  auto get = [&](const std::string& path) {
    httplib::Result r{nullptr, httplib::Error::Unknown};
    in_netns_of(agent.pid, [&] {
      httplib::Client c("127.0.0.1", 8765);
      c.set_connection_timeout(0, 300000);
      c.set_read_timeout(10, 0);
      r = c.Get(path);
    });
    return r;
  };
  ASSERT_TRUE(wait_until(
      [&] {
        auto r = get("/api/stats");
        return r && r->status == 200;
      },
      30))
      << orvane::read_file(log);
  std::string window;
  ASSERT_TRUE(wait_until(
      [&] {
        window = xdo({"search", "--onlyvisible", "--name", "^Orvane Agent$"});
        return !window.empty();
      },
      20))
      << orvane::read_file(log);
  // The server still answers with the window up: they do not share a thread.
  auto stats = get("/api/stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->status, 200);

  httplib::Result start{nullptr, httplib::Error::Unknown};
  in_netns_of(agent.pid, [&] {
    httplib::Client c("127.0.0.1", 8765);
    start = c.Post("/api/agent/pick-folder?title=Agent%20picker", "", "application/json");
  });
  ASSERT_TRUE(start);
  ASSERT_EQ(start->status, 200) << start->body;
  std::string id = json::parse(start->body).value("job_id", "");
  json answer;
  ASSERT_TRUE(answer_dialog("Agent picker", master.string(), [&] {
    auto r = get("/api/agent/pick-folder/" + id);
    if (!r) return false;
    answer = json::parse(r->body, nullptr, false);
    return answer.value("status", "") != "running";
  }));
  EXPECT_EQ(answer, json({{"status", "done"},
                          {"cancelled", false},
                          {"path", master.string()},
                          {"error", nullptr}}));
}

TEST(AgentWithWindow, BrokenArchiveShowsTheFailureWindowAndExitsWithOne) {
  TempDir home("orvane-window-agent");
  auto master = home / "Broken";
  stdfs::create_directories(master / ".orvane");
  orvane::write_file_atomic(master / ".orvane" / "orvane.db", std::string(8192, 'x'));
  auto log = home / "agent-output.txt";
  Spawned agent;
  agent.pid = start_windowed_agent(home.path(), master, log);
  std::string window;
  ASSERT_TRUE(wait_until(
      [&] {
        window = xdo({"search", "--onlyvisible", "--name", "^Orvane Agent$"});
        return !window.empty();
      },
      20))
      << orvane::read_file(log);
  // Its one button has the keyboard: pressing it closes the window and ends the program. The
  // splash shows in the same window first, so keep pressing until the program is gone.
  int status = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        if (::waitpid(agent.pid, &status, WNOHANG) == agent.pid) return true;
        xdo({"windowfocus", "--sync", orvane::split(window, '\n').front()});
        xdo({"key", "space"});
        pump(0.3);
        return ::waitpid(agent.pid, &status, WNOHANG) == agent.pid;
      },
      15))
      << orvane::read_file(log);
  agent.pid = -1;
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

// The installer's quit: a program on this PC asks, gets its answer, and then the agent ends.
TEST(AgentWithWindow, LocalQuitAnswersAndThenTheProgramEnds) {
  TempDir home("orvane-window-agent");
  auto log = home / "agent-output.txt";
  Spawned agent;
  agent.pid = start_windowed_agent(home.path(), home / "Master library", log);
  ASSERT_TRUE(wait_until([&] { return netns_of(agent.pid) != netns_of(::getpid()); }, 10));
  // Until the status window has taken over from the splash there is no window to quit: 409.
  httplib::Result quit{nullptr, httplib::Error::Unknown};
  ASSERT_TRUE(wait_until(
      [&] {
        in_netns_of(agent.pid, [&] {
          httplib::Client c("127.0.0.1", 8765);
          c.set_connection_timeout(0, 300000);
          c.set_read_timeout(10, 0);
          quit = c.Post("/api/agent/quit", "", "application/json");
        });
        return quit && quit->status != 409;
      },
      30))
      << orvane::read_file(log);
  EXPECT_EQ(quit->status, 200);
  EXPECT_EQ(json::parse(quit->body, nullptr, false), json({{"ok", true}})) << quit->body;
  int status = 0;
  ASSERT_TRUE(wait_until([&] { return ::waitpid(agent.pid, &status, WNOHANG) == agent.pid; }, 15))
      << orvane::read_file(log);
  agent.pid = -1;
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << orvane::read_file(log);
}
