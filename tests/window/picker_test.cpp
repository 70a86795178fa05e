// The folder picker over HTTP: the real application, the real agent program as the picker child
// and its real dialog on the test's X display, driven with synthetic key presses.
#include <fstream>

#include "agent/window/agent_window.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"
#include "platform/pick_folder.h"
#include "support/app_fixture.h"
#include "support/temp_dir.h"
#include "window/gui_env.h"

using namespace orvane::testing;
using orvane::json;
namespace stdfs = std::filesystem;

namespace {

// Gives the dialog titled `title` the keyboard; its window id, empty when it never came.
std::string focus_dialog(const std::string& title) {
  std::string wid = find_window(title);
  if (!wid.empty()) xdo({"windowfocus", "--sync", wid});
  return wid;
}

// The picker child this test process's job started, found by parent and flag.
pid_t picker_child() {
  for (const auto& e : stdfs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat, cmd;
    try {
      stat = orvane::read_file(e.path() / "stat");
      cmd = orvane::read_file(e.path() / "cmdline");
    } catch (...) {
      continue;
    }
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    auto fields = orvane::split(stat.substr(close + 2), ' ');
    if (fields.size() > 1 && std::stoi(fields[1]) == ::getpid() &&
        cmd.find("--orvane-pick-folder") != std::string::npos)
      return std::stoi(name);
  }
  return -1;
}

struct PickerApp : AppFixture {
  // A temporary folder of its own, so the answer files other tests' pickers leave for a moment
  // are not counted here.
  TempDir tmp{"orvane-pick-tmp"};
  std::string old_tmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  PickerApp() {
    orvane::platform::set_picker_program(stdfs::path(ORVANE_BINARY_DIR) / "orvane-agent");
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
  }
  ~PickerApp() {
    if (old_tmp.empty())
      ::unsetenv("TMPDIR");
    else
      ::setenv("TMPDIR", old_tmp.c_str(), 1);
  }
  // One poll: true once the job has left "running", with that answer in `out`.
  bool finished(const std::string& id, Answer& out) {
    out = get("/api/agent/pick-folder/" + id);
    return !(out.status == 200 && out.body.value("status", "") == "running");
  }
  // Polls until the job leaves "running"; the last answer.
  Answer wait_job(const std::string& id, double seconds = 20) {
    Answer a;
    wait_until(
        [&] {
          a = get("/api/agent/pick-folder/" + id);
          return !(a.status == 200 && a.body.value("status", "") == "running");
        },
        seconds);
    return a;
  }
};

}  // namespace

TEST(FolderPicker, ChosenFolderCancelAndBusyDialogOverHttp) {
  PickerApp app;
  TempDir dir("orvane-pick");
  stdfs::create_directories(dir / "Photos to import");

  auto start =
      app.post("/api/agent/pick-folder?title=Pick%20a%20source&initial=" + dir.path().string());
  ASSERT_EQ(start.status, 200) << start.raw;
  std::string id = start.body.value("job_id", "");
  EXPECT_EQ(id.size(), 11u) << "8 random bytes, URL-safe";
  EXPECT_EQ(
      id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  // While it is open: polls say running, and a second dialog is refused.
  auto running = app.get("/api/agent/pick-folder/" + id);
  EXPECT_EQ(running.status, 200);
  EXPECT_EQ(
      running.body,
      json({{"status", "running"}, {"cancelled", nullptr}, {"path", nullptr}, {"error", nullptr}}));
  auto second = app.post("/api/agent/pick-folder");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body.value("detail", ""), "A folder dialog is already open on this Agent.");

  std::string chosen = (dir / "Photos to import").string();
  PickerApp::Answer done;
  ASSERT_TRUE(answer_dialog("Pick a source", chosen, [&] { return app.finished(id, done); }))
      << "the dialog never answered";
  EXPECT_EQ(done.status, 200) << done.raw;
  EXPECT_EQ(done.body,
            json({{"status", "done"}, {"cancelled", false}, {"path", chosen}, {"error", nullptr}}));
  EXPECT_EQ(app.get("/api/agent/pick-folder/" + id).status, 404) << "delivered once";

  // The name of a folder that is not there yet, in one that is: the user means to start it.
  std::string fresh = (dir / "Not there yet").string();
  auto named =
      app.post("/api/agent/pick-folder?title=Name%20a%20folder&initial=" + dir.path().string());
  ASSERT_EQ(named.status, 200) << named.raw;
  PickerApp::Answer typed;
  ASSERT_TRUE(answer_dialog("Name a folder", fresh, [&] {
    return app.finished(named.body.value("job_id", ""), typed);
  })) << "the dialog never answered";
  EXPECT_EQ(typed.body,
            json({{"status", "done"}, {"cancelled", false}, {"path", fresh}, {"error", nullptr}}));
  EXPECT_FALSE(stdfs::exists(fresh)) << "choosing is not creating";

  // Cancel, with the default title.
  auto again = app.post("/api/agent/pick-folder");
  ASSERT_EQ(again.status, 200) << again.raw;
  PickerApp::Answer cancelled;
  ASSERT_TRUE(answer_dialog("Choose your Orvane folder", "", [&] {
    return app.finished(again.body.value("job_id", ""), cancelled);
  }));
  EXPECT_EQ(cancelled.body,
            json({{"status", "done"}, {"cancelled", true}, {"path", nullptr}, {"error", nullptr}}));
  EXPECT_EQ(app.get("/api/agent/pick-folder/" + again.body.value("job_id", "")).status, 404);
  EXPECT_EQ(app.get("/api/agent/pick-folder/no-such-job").body.value("detail", ""),
            "Unknown pick-folder job");
  for (const auto& e : stdfs::directory_iterator(app.tmp.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("orvane-pick-") &&
                 e.path().extension() == ".json")
        << e.path() << ": answer files are removed";
}

TEST(FolderPicker, ChildThatDiesOrHasNoDisplayIsReportedAsUnavailable) {
  PickerApp app;
  auto start = app.post("/api/agent/pick-folder?title=Doomed");
  ASSERT_EQ(start.status, 200);
  ASSERT_FALSE(focus_dialog("Doomed").empty());
  pid_t child = picker_child();
  ASSERT_GT(child, 0);
  ::kill(child, SIGKILL);
  auto died = app.wait_job(start.body.value("job_id", ""));
  EXPECT_EQ(died.status, 503);
  EXPECT_EQ(died.body.value("detail", ""),
            "Folder picker unavailable on this Agent: The folder dialog closed without an answer.");
  EXPECT_EQ(app.get("/api/agent/pick-folder/" + start.body.value("job_id", "")).status, 404);

  // A PC without a display: the child answers with its error, the poll with 503.
  std::string display = std::getenv("DISPLAY");
  ::unsetenv("DISPLAY");
  auto headless = app.post("/api/agent/pick-folder");
  ASSERT_EQ(headless.status, 200);
  auto answer = app.wait_job(headless.body.value("job_id", ""));
  ::setenv("DISPLAY", display.c_str(), 1);
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body.value("detail", ""),
            "Folder picker unavailable on this Agent: PickerUnavailable: No display is "
            "available "
            "for a folder dialog on this PC.");
  // The lock went with the job: a new dialog may open.
  ::unsetenv("DISPLAY");
  auto next = app.post("/api/agent/pick-folder");
  EXPECT_EQ(next.status, 200);
  app.wait_job(next.body.value("job_id", ""));
  ::setenv("DISPLAY", display.c_str(), 1);
}

TEST(FolderPicker, ChildProtocolWithoutADialog) {
  TempDir dir("orvane-pick-child");
  auto result = dir / "answer.json";
  EXPECT_FALSE(orvane::platform::run_from_argv({"orvane-agent"}, {}));
  EXPECT_FALSE(orvane::platform::run_from_argv({"orvane-agent", "--other"}, {}));
  EXPECT_TRUE(orvane::platform::run_from_argv(
      {"orvane-agent", "--orvane-pick-folder", result.string(), "T"}, {}));
  EXPECT_EQ(orvane::read_file(result),
            R"({"error":"PickerUnavailable: This Agent was built without a folder dialog."})");
  // The dialog's answer and the initial folder reach the file as given.
  std::string seen_initial = "unset";
  EXPECT_TRUE(orvane::platform::run_from_argv(
      {"orvane-agent", "--orvane-pick-folder", result.string(), "T"},
      [&](const std::string&, const std::string& initial) -> std::optional<std::string> {
        seen_initial = initial;
        return "/home/a/Bilder \xC3\xA4";
      }));
  EXPECT_EQ(seen_initial, "");
  EXPECT_EQ(json::parse(orvane::read_file(result)), json({{"path", "/home/a/Bilder \xC3\xA4"}}));
  EXPECT_TRUE(orvane::platform::run_from_argv(
      {"orvane-agent", "--orvane-pick-folder", result.string(), "T", "/x"},
      [](const std::string&, const std::string&) -> std::optional<std::string> { return ""; }));
  EXPECT_EQ(json::parse(orvane::read_file(result)), json({{"path", nullptr}}));
}
