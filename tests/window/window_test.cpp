// The real status window on a private X display, fed by a local server that answers the status
// endpoints over a real socket.
#include <QCheckBox>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QSystemTrayIcon>
#include <fstream>

#include "agent/window/agent_window.h"
#include "api/window_hooks.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/time.h"
#include "cloud/auth.h"
#include "cloud/cloud_sync.h"
#include "cloud/push_job.h"
#include "cloud/sync_state.h"
#include "db/preferences.h"
#include "support/app_fixture.h"
#include "support/import_fixtures.h"
#include "support/standins.h"
#include "support/temp_dir.h"
#include "window/gui_env.h"
#include "window/status_server.h"

using namespace orvane::testing;
using orvane::json;
using orvane::agent::BackendState;
using orvane::agent::window::AgentWindow;
using orvane::agent::window::RootWindow;
namespace stdfs = std::filesystem;

namespace {

// Registered during static initialisation, before any test runs; googletest owns the object, and
// the constant only gives the call a place to happen.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

// A fresh HOME per test so preferences and logs never leak between tests.
struct Home {
  TempDir dir{"orvane-window"};
  std::string old;
  // UTC makes the clock times in the backup row predictable: an answer of 14:20+00:00 must read
  // "14:20" on any machine. TZ is not put back, so it stays UTC for the rest of the program.
  Home() {
    if (const char* h = std::getenv("HOME")) old = h;
    ::setenv("HOME", dir.path().c_str(), 1);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // The body runs before `dir` is destroyed, so HOME no longer points at the temporary folder when
  // that goes.
  ~Home() { ::setenv("HOME", old.c_str(), 1); }
};

// A status window with everything it points to. `root` and `state` are declared before `w` because
// the AgentWindow is given pointers to both and must not outlive them.
struct Window {
  // Becomes null by itself when Quit destroys the window, which tests check and the destructor
  // relies on.
  QPointer<RootWindow> root = new RootWindow();
  BackendState state;
  std::unique_ptr<AgentWindow> w;
  bool quit_seen = false;
  explicit Window(int port) {
    state.set_master(stdfs::path("/srv/photos/Master library"));
    w = std::make_unique<AgentWindow>(root.data(), "127.0.0.1", port, &state);
    // Only notes the quit, so the test program carries on; set before start() so that no quit can
    // come too early to be seen.
    w->on_quit = [this] { quit_seen = true; };
    w->start();
  }
  // The AgentWindow goes first, while its root still exists. After a Quit `root` is already null
  // and the delete does nothing. The last turn of the event loop handles what the teardown posted,
  // before the next test builds its window.
  ~Window() {
    w.reset();
    delete root.data();
    QApplication::processEvents();
  }
  std::string text(const char* name) const { return text_of(root, name); }
  QPushButton* button(const char* name) const { return child<QPushButton>(root, name); }
};

// One row of the state table: the four endpoint answers and what the window must show for them.
// Only widgets named in `expect` have their text compared, but whether "remaining_label" and
// "current_label" are listed also decides if those two lines must be visible.
struct StateCase {
  const char* name;
  json account, device, tunnel, sync;
  std::map<std::string, std::string> expect;  // widget name → text
  const char* button;                         // pair button text, nullptr = hidden
  bool button_enabled;
  bool bar_visible;
  // In thousandths, cut off and not rounded: a fraction of 0.4237 gives 423. Compared only when
  // `bar_visible` is set.
  int bar_value;
  // Whether the backup row must carry the warning colour #b3261e.
  bool backup_attention;
};

// An unpaired PC has null for time and name, not absent keys, as in the server's own default
// answer.
json dev(bool paired, bool advertised) {
  return {{"paired", paired},
          {"paired_at", paired ? json("2026-12-20T10:00:00+00:00") : json(nullptr)},
          {"device_name", paired ? json("Kitchen PC") : json(nullptr)},
          {"advertised_pair_token", advertised}};
}
// `running` is independent of `provisioned`, so a tunnel that is set up but stopped, with its last
// error, can be described too.
json tun(bool provisioned, bool running, json last_error = nullptr) {
  return {{"provisioned", provisioned},
          {"hostname", provisioned ? json("pc-1234.tunnel.example") : json(nullptr)},
          {"running", running},
          {"last_error", last_error}};
}
// Starts from a quiet answer and overwrites it key by key. The merge is shallow: a "progress"
// object in `extra` replaces the null as a whole.
json syn(const char* state, json extra = json::object()) {
  json s = {{"state", state},           {"last_synced_at", nullptr}, {"summary", ""},
            {"needs_attention", false}, {"progress", nullptr},       {"progress_text", ""},
            {"current_text", ""},       {"last_error", nullptr}};
  for (auto& [k, v] : extra.items()) s[k] = v;
  return s;
}

// Counts the paint events a widget receives.
struct PaintCounter : QObject {
  int count = 0;
  QPointer<QWidget> target;
  // The guarded pointer lets the destructor skip the removal when the widget was destroyed first.
  explicit PaintCounter(QWidget* w) : target(w) { w->installEventFilter(this); }
  ~PaintCounter() override {
    if (target) target->removeEventFilter(this);
  }
  // Returning false passes the event on, so the widget still paints and the count does not change
  // what is measured.
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++count;
    return false;
  }
};

// A quit step that only does something while a test wants it to: quit steps stay registered for
// the life of the program, and a later test's Quit must not reach into a finished one.
std::shared_ptr<std::function<void()>> quit_probe() {
  // The registered step holds its own reference, so the function object outlives the test. While
  // it is empty the step does nothing; a test fills it in and must set it back to nullptr before
  // the locals it captured go out of scope.
  auto probe = std::make_shared<std::function<void()>>();
  orvane::api::add_quit_step([probe] {
    if (*probe) (*probe)();
  });
  return probe;
}

}  // namespace

// All cases share one server, but each opens a fresh window after its answers are in place, so no
// row can pass with text left from the case before.
TEST(StatusWindow, ShowsEachStateAsTheEndpointsAnswer) {
  Home home;
  const json signed_in = {{"connected", true}};
  const json signed_out = {{"connected", false}};
  const std::vector<StateCase> cases = {
      {"signed_out",
       signed_out,
       dev(false, false),
       tun(false, false),
       syn("signed_out"),
       {{"link_label", "Not linked"},
        {"tunnel_label", "Not set up"},
        {"pair_label", "Not advertised"},
        {"backup_label", "Paused: click Sign in to Tessaly"}},
       "Pair this PC",
       true,
       false,
       0,
       false},
      {"signed_in",
       signed_in,
       dev(false, false),
       tun(false, false),
       syn("empty"),
       {{"link_label", "Not linked"},
        {"tunnel_label", "Not set up"},
        {"backup_label", "Nothing to back up yet (archive is empty)"}},
       "Pair this PC",
       true,
       false,
       0,
       false},
      {"tunnel_up",
       signed_in,
       dev(true, false),
       tun(true, true),
       syn("up_to_date", {{"last_synced_at", "2026-05-03T14:20:00+00:00"}}),
       {{"link_label", "Linked as Kitchen PC"},
        {"tunnel_label", "Running ✓ pc-1234.tunnel.example"},
        {"pair_label", "Not advertised"},
        {"backup_label", "Up to date ✓ (last synced 03.05. 14:20)"}},
       "Pair this PC",
       true,
       false,
       0,
       false},
      {"pair_code_shown",
       signed_in,
       dev(true, true),
       tun(true, false, "cloudflared exited with code 1"),
       syn("waiting"),
       {{"pair_label", "Advertised ✓"},
        {"tunnel_label", "Stopped ✗ pc-1234.tunnel.example — cloudflared exited with code 1"},
        {"backup_label", "Changes waiting, syncing in a few minutes"}},
       nullptr,
       false,
       false,
       0,
       false},
      {"backup_running",
       signed_in,
       dev(true, true),
       tun(true, true),
       syn("syncing", {{"progress", {{"fraction_done", 0.4237}, {"pending_files", 180}}},
                       {"progress_text", "180 of 300 photos left (1.2 GB)"},
                       {"current_text", "Uploading IMG_0042.JPG"}}),
       {{"backup_label", "Backing up your photos…"},
        {"remaining_label", "180 of 300 photos left (1.2 GB)"},
        {"current_label", "Uploading IMG_0042.JPG"}},
       nullptr,
       false,
       true,
       423,
       false},
      {"backup_failed",
       signed_in,
       dev(true, true),
       tun(true, true),
       syn("error", {{"last_error", "GatewayError: the gateway refused the upload"},
                     {"needs_attention", true}}),
       {{"backup_label", "Stopped: GatewayError: the gateway refused the upload"}},
       nullptr,
       false,
       false,
       0,
       true},
      // The account is the only thing missing: the button asks for the sign-in alone.
      {"signed_out_rest_done",
       signed_out,
       dev(true, true),
       tun(true, true),
       syn("retrying", {{"summary", "3 photos could not be sent; trying again soon."},
                        {"last_synced_at", "2026-05-03T14:20:00+00:00"}}),
       {{"backup_label",
         "3 photos could not be sent; trying again soon. (last backup 03.05. "
         "14:20)"}},
       "Sign in to Tessaly",
       true,
       false,
       0,
       false},
      // Progress without a fraction: the text lines without the bar.
      {"progress_without_fraction",
       signed_in,
       dev(true, true),
       tun(true, true),
       syn("syncing", {{"progress", json::object()}, {"progress_text", "Preparing…"}}),
       {{"backup_label", "Backing up your photos…"}, {"remaining_label", "Preparing…"}},
       nullptr,
       false,
       false,
       0,
       false},
  };
  StatusServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The lock ends with this block, before the window starts: the server's handlers need the
      // same mutex to answer its polls.
      std::lock_guard l(server.mu);
      server.account = c.account;
      server.device = c.device;
      server.tunnel = c.tunnel;
      server.sync = c.sync;
    }
    Window win(server.port());
    EXPECT_EQ(win.root->windowTitle().toStdString(), "Orvane Agent");
    // Rows fill in as their answers arrive, so this waits until all listed texts and the running
    // status are there at the same moment.
    bool shown = wait_until([&] {
      for (auto& [name, text] : c.expect)
        if (win.text(name.c_str()) != text) return false;
      return win.text("status_label") == "Running ✓";
    });
    // Compared again before the assertion stops the test, so after a timeout the report names each
    // differing row and its actual text.
    for (auto& [name, text] : c.expect) EXPECT_EQ(win.text(name.c_str()), text) << name;
    ASSERT_TRUE(shown);
    EXPECT_EQ(win.text("folder_label"), "/srv/photos/Master library");
    EXPECT_EQ(win.text("url_label"), "http://127.0.0.1:" + std::to_string(server.port()));
    auto* pair = win.button("pair_button");
    // A null `button` means nothing is left to set up and the button must be hidden; its text and
    // enabled state are then not looked at.
    if (c.button) {
      EXPECT_TRUE(pair->isVisible());
      EXPECT_EQ(pair->text().toStdString(), c.button);
      EXPECT_EQ(pair->isEnabled(), c.button_enabled);
    } else {
      EXPECT_FALSE(pair->isVisible());
    }
    auto* bar = child<QProgressBar>(win.root, "backup_bar");
    EXPECT_EQ(bar->isVisible(), c.bar_visible);
    if (c.bar_visible) EXPECT_EQ(bar->value(), c.bar_value);
    // The case with progress but no fraction lists only "remaining_label": that line must show
    // while the bar and the empty current line stay hidden.
    bool progress = c.expect.count("remaining_label") > 0;
    EXPECT_EQ(child(win.root, "remaining_label")->isVisible(), progress);
    EXPECT_EQ(child(win.root, "current_label")->isVisible(), c.expect.count("current_label") > 0);
    // The colour follows needs_attention and not the state alone: "retrying" without the flag
    // stays plain, "error" with it turns red.
    EXPECT_EQ(child(win.root, "backup_label")->styleSheet().contains("#b3261e"),
              c.backup_attention);
    screenshot(win.root, std::string("state_") + c.name);
  }
}

TEST(StatusWindow, EndpointsNotThereLeaveRowsCheckingAndTheWindowUsable) {
  Home home;
  // A backend that answers every status call with 404, as one without those modules does.
  httplib::Server bare;
  // Binding before the thread starts makes the port known in time for the window.
  int port = bare.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { bare.listen_after_bind(); });
  Window win(port);
  // A 404 is still an answer, so the backend counts as running even though no status endpoint
  // exists.
  ASSERT_TRUE(wait_until([&] { return win.text("status_label") == "Running ✓"; }));
  // Leaves time for replies to come in, so the rows are shown to stay at "(checking…)" and not
  // merely to start there.
  pump(0.5);
  for (const char* row : {"link_label", "tunnel_label", "pair_label", "backup_label"})
    EXPECT_EQ(win.text(row), "(checking…)") << row;
  auto* pair = win.button("pair_button");
  EXPECT_TRUE(pair->isVisible());
  // Shown but not clickable: with no status known, the window cannot tell which set-up steps
  // remain.
  EXPECT_FALSE(pair->isEnabled());
  EXPECT_EQ(pair->text().toStdString(), "Pair this PC");
  screenshot(win.root, "state_endpoints_missing");

  // The backend goes away: the status flips, the rows keep their text.
  bare.stop();
  // Once the listening thread has ended nothing answers on the port, so the next polls must fail.
  serving.join();
  ASSERT_TRUE(wait_until([&] { return win.text("status_label") == "Stopped ✗"; }, 5));
  EXPECT_EQ(win.text("link_label"), "(checking…)");
  // Still usable: Hide hides at once.
  win.button("hide_button")->click();
  // One second is the limit because hiding must not wait for a request to the backend that has
  // gone.
  EXPECT_TRUE(wait_until([&] { return !win.root->isVisible(); }, 1));
}

TEST(StatusWindow, RealApplicationAnswersEveryStatusCall) {
  Home home;
  // The real application: sign-in, pairing, tunnel and backup status all answer. No backup loop
  // runs in a test's application, and this PC is not signed in.
  AppFixture app;
  Window win(app.port());
  ASSERT_TRUE(wait_until([&] { return win.text("status_label") == "Running ✓"; }));
  // The running status can appear before the rows have their answers, so the link row is awaited
  // separately.
  ASSERT_TRUE(wait_until([&] { return win.text("link_label") != "(checking…)"; }));
  pump(0.5);
  EXPECT_EQ(win.text("link_label"), "Not linked");
  EXPECT_EQ(win.text("pair_label"), "Not advertised");
  EXPECT_EQ(win.text("tunnel_label"), "Not set up");
  // The real backup status brings its own sentence and asks for attention. The table's signed_out
  // case has an empty summary and no such flag, and so shows the window's own wording without the
  // colour.
  EXPECT_EQ(win.text("backup_label"), "Backup is paused: this PC needs to sign in to Tessaly.");
  EXPECT_TRUE(child(win.root, "backup_label")->styleSheet().contains("#b3261e"));
  EXPECT_FALSE(child<QProgressBar>(win.root, "backup_bar")->isVisible());
  auto* pair = win.button("pair_button");
  EXPECT_TRUE(pair->isVisible());
  EXPECT_TRUE(pair->isEnabled());
  EXPECT_EQ(pair->text().toStdString(), "Pair this PC");
  screenshot(win.root, "state_real_signed_out");

  // The backend goes away: the status flips, the rows keep their text.
  app.app().stop();
  // Only the status row may change: the rows below keep the last known answers while the backend
  // is away.
  ASSERT_TRUE(wait_until([&] { return win.text("status_label") == "Stopped ✗"; }, 5));
  EXPECT_EQ(win.text("link_label"), "Not linked");
  EXPECT_EQ(win.text("tunnel_label"), "Not set up");
}

// The path under test: the click posts connect, the browser opens the returned address, which
// marks the account connected, a poll notices that, and the chain goes on with link, provision and
// pair token. Provisioning is refused the first time, so the second click shows where a retry
// picks up.
TEST(StatusWindow, PairThisPcRunsSignInThenTheSetUpChainAndReportsAFailedStep) {
  Home home;
  // The desktop's browser: it records the address and completes the sign-in there.
  TempDir record("orvane-browser-record");
  auto opened = record / "opened.txt";
  // Writes down the address it was given, then fetches it. That request reaches the server's
  // /authorize route, which is what completes the sign-in.
  TestBrowser browser("echo \"$1\" >> '" + opened.string() + "'\ncurl -s -o /dev/null \"$1\"\n");

  StatusServer server;
  // The window is expected to show the `detail` text of this answer, not the status code or the
  // raw JSON.
  server.failures["/api/cloud/tunnel/provision"] = {
      502, R"({"detail":"Could not reach Identity: connection refused"})"};
  Window win(server.port());
  ASSERT_TRUE(wait_until([&] { return win.button("pair_button")->isEnabled(); }));
  DialogAnswerer dialogs;
  dialogs.shot_prefix = "pair_dialog_";
  win.button("pair_button")->click();
  // Disabled already when click() returns, before any reply, so a second click cannot start
  // another chain beside this one.
  EXPECT_FALSE(win.button("pair_button")->isEnabled());
  // Sign-in in the browser, noticed by the poll, then link; provisioning fails.
  ASSERT_TRUE(wait_until([&] { return !dialogs.seen.empty(); }, 10))
      << win.button("pair_button")->text().toStdString();
  EXPECT_EQ(dialogs.seen[0].title, "Set up cloud access failed");
  EXPECT_EQ(dialogs.seen[0].text,
            "Set up cloud access failed.\n\nCould not reach Identity: connection refused\n\nClick "
            "the setup button again to retry from this step.");
  // Shows that the browser got the auth_url from the connect answer and not an address the window
  // made up.
  EXPECT_NE(orvane::read_file(opened).find("/authorize?state=abc"), std::string::npos);
  ASSERT_TRUE(wait_until([&] { return win.button("pair_button")->isEnabled(); }));
  EXPECT_EQ(win.button("pair_button")->text().toStdString(), "Pair this PC");
  // The link step succeeded before provisioning was refused, and its result must stay visible
  // after the failure.
  ASSERT_TRUE(wait_until([&] { return win.text("link_label").starts_with("Linked as "); }));
  EXPECT_EQ(win.text("tunnel_label"), "Not set up");

  // The retry continues at the failed step: no second link.
  {
    // The server's threads search this map on every POST, so it is only changed under the lock.
    std::lock_guard l(server.mu);
    server.failures.clear();
  }
  win.button("pair_button")->click();
  ASSERT_TRUE(wait_until([&] { return dialogs.seen.size() == 2; }, 10));
  EXPECT_EQ(dialogs.seen[1].title, "Setup complete");
  EXPECT_EQ(dialogs.seen[1].text,
            "This PC is linked, cloud access is up, and a pair code has been advertised. Open the "
            "Nimbrel in your browser — this PC should now appear in the picker.");
  // One connect, one link, two provisions, one token: the retry repeated the refused step and
  // nothing before it. call_paths() locks `mu` itself, which is why it is called outside the
  // locked block below.
  EXPECT_EQ(server.call_paths(),
            (std::vector<std::string>{"/api/account/connect", "/api/identity/device/link",
                                      "/api/cloud/tunnel/provision", "/api/cloud/tunnel/provision",
                                      "/api/pair/token"}));
  {
    std::lock_guard l(server.mu);
    // The indexes follow the list above: 0 connect, 1 link, 2 the refused provision, 4 the token.
    // The device name depends on the machine, so it only has to be non-empty.
    EXPECT_EQ(server.calls[0].body, json({{"redirect_to", "/"}}));
    EXPECT_FALSE(server.calls[1].body.value("device_name", "").empty());
    EXPECT_EQ(server.calls[2].body, json::object());
    EXPECT_EQ(server.calls[4].body, json({{"label", "Nimbrel"}}));
  }
  // The rows catch up through the poll and the button goes away.
  ASSERT_TRUE(wait_until([&] { return !win.button("pair_button")->isVisible(); }, 5));
  EXPECT_EQ(win.text("pair_label"), "Advertised ✓");
  EXPECT_EQ(win.text("tunnel_label"), "Running ✓ pc-1234.tunnel.example");
  screenshot(win.root, "pair_done");
}

TEST(StatusWindow, SignInThatCannotStartSaysSoAndFreesTheButton) {
  Home home;
  StatusServer server;
  // Refuses the very first step, so no browser is opened and none is set up here.
  server.failures["/api/account/connect"] = {
      503, R"({"detail":"The identity service is not configured."})"};
  Window win(server.port());
  ASSERT_TRUE(wait_until([&] { return win.button("pair_button")->isEnabled(); }));
  DialogAnswerer dialogs;
  win.button("pair_button")->click();
  ASSERT_TRUE(wait_until([&] { return !dialogs.seen.empty(); }));
  EXPECT_EQ(dialogs.seen[0].title, "Sign-in failed");
  EXPECT_EQ(dialogs.seen[0].text,
            "Could not start the Tessaly sign-in flow.\n\nThe identity service is not configured.");
  // The button must come back after the failure, or the user could not try again without a
  // restart.
  ASSERT_TRUE(wait_until([&] { return win.button("pair_button")->isEnabled(); }));
  EXPECT_EQ(win.button("pair_button")->text().toStdString(), "Pair this PC");
}

TEST(StatusWindow, StalledBackendNeverFreezesTheWindow) {
  Home home;
  StatusServer server;
  Window win(server.port());
  // Waits for a complete first answer, so the stall hits a window in normal use and not one still
  // starting.
  ASSERT_TRUE(wait_until([&] { return win.text("backup_label") != "(checking…)"; }));
  server.stalled = true;
  // Let a poll walk into the stall, then measure the main loop while it hangs there.
  ASSERT_TRUE(wait_until([&] { return server.stalled_requests > 0; }, 5));
  // Paint events the window really gets while it asks for one each turn of the loop.
  PaintCounter painted(win.root);
  // `worst` is the longest time between two turns of the loop. A healthy turn costs the 20 ms
  // sleep plus about 20 ms of events, so 3.5 s gives some 80 turns or more. A request waited for
  // on this thread would hold a turn far beyond the 1 s limit, as the server stalls for up to 20
  // s.
  double worst = 0, last = orvane::monotonic_seconds(), end = last + 3.5;
  while (orvane::monotonic_seconds() < end) {
    // update() only asks for a paint; the event arrives when the loop turns. Counting those that
    // arrive shows that the window really redraws.
    win.root->update();
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    double now = orvane::monotonic_seconds();
    worst = std::max(worst, now - last);
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Read before the Hide click, so only paints from the measured stretch count.
  int paints = painted.count;
  EXPECT_LT(worst, 1.0) << "the main loop was blocked";
  EXPECT_GT(paints, 20);
  // It still answers clicks: Hide hides at once.
  win.button("hide_button")->click();
  EXPECT_TRUE(wait_until([&] { return !win.root->isVisible(); }, 1));
  screenshot(win.root, "stalled_backend");
  // The window is declared after the server and so is destroyed first; lifting the stall here
  // keeps its pending request from hanging on while it goes.
  server.stalled = false;
}

// One window goes through the whole life of the close question: cancelled, answered and
// remembered, applied without asking, and finally ended by a quit from another thread. The steps
// build on each other, so their order matters.
TEST(StatusWindow, CloseQuestionRemembersTheAnswerAndTheTrayBringsTheWindowBack) {
  Home home;
  GuiEnvironment::start_tray_host();
  StatusServer server;
  Window win(server.port());
  // The tray host needs a moment to register on the display, and without one the window puts up no
  // icon.
  ASSERT_TRUE(wait_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 5));

  // Cancel leaves everything as it was.
  {
    DialogAnswerer dialogs;
    dialogs.shot_prefix = "close_question_";
    // Picks the button by object name, so the choice does not depend on the button's label.
    dialogs.press = [](QDialog* d) { return d->findChild<QPushButton*>("cancel_button"); };
    win.root->close();
    ASSERT_TRUE(wait_until([&] { return !dialogs.seen.empty(); }));
    EXPECT_EQ(dialogs.seen[0].title, "Close Orvane Agent?");
    // Gives a wrong hide time to happen before the window is checked to be still there.
    pump(0.2);
    EXPECT_TRUE(win.root->isVisible());
    // A cancelled question must leave no preference behind, or the next close would no longer ask.
    EXPECT_FALSE(orvane::db::read_preference("agent_close_action"));
  }
  // "Keep running in background" with the box ticked: hidden to the tray and remembered.
  {
    DialogAnswerer dialogs;
    dialogs.press = [](QDialog* d) -> QAbstractButton* {
      // Ticked before the button is handed back, because pressing that button ends the dialog and
      // the box is read with the answer.
      d->findChild<QCheckBox*>("remember_box")->setChecked(true);
      return d->findChild<QPushButton*>("keep_button");
    };
    win.root->close();
    ASSERT_TRUE(wait_until([&] { return !win.root->isVisible() && win.w->tray(); }));
    EXPECT_EQ(orvane::db::read_preference("agent_close_action"), "hide");
  }
  QSystemTrayIcon* tray = win.w->tray();
  EXPECT_TRUE(tray->isVisible());
  EXPECT_EQ(tray->toolTip().toStdString(), "Orvane Agent");
  // One point near the corner and one in the centre are enough to tell the drawn icon from an
  // empty or transparent picture.
  EXPECT_EQ(tray->icon().pixmap(64, 64).toImage().pixelColor(2, 2), QColor(38, 99, 151));
  EXPECT_EQ(tray->icon().pixmap(64, 64).toImage().pixelColor(32, 32), QColor(Qt::white));
  std::vector<std::string> items;
  // Separators have no text, so they are written as "-" to have their place in the menu checked
  // too.
  for (QAction* a : tray->contextMenu()->actions())
    items.push_back(a->isSeparator() ? "-" : a->text().toStdString());
  EXPECT_EQ(items, (std::vector<std::string>{"Show window", "Open Nimbrel", "-", "Quit"}));
  // Index 0 is "Show window", as the comparison above has just confirmed.
  tray->contextMenu()->actions()[0]->trigger();
  EXPECT_TRUE(wait_until([&] { return win.root->isVisible(); }));

  // The remembered answer: no question, straight to the tray.
  DialogAnswerer none;
  win.root->close();
  EXPECT_TRUE(wait_until([&] { return !win.root->isVisible(); }));
  pump(0.2);
  // The pump gives a late question time to appear; the remembered "hide" must have kept it away.
  EXPECT_TRUE(none.seen.empty());

  // Show and Quit from another thread go through the hooks onto the main loop.
  std::thread([] { EXPECT_TRUE(orvane::api::request_show_window()); }).join();
  // The requesting thread was joined while the main loop stood still, so the request can only have
  // been queued. The window appears once the loop turns here.
  EXPECT_TRUE(wait_until([&] { return win.root->isVisible(); }));
  bool step_ran = false;
  auto probe = quit_probe();
  *probe = [&] { step_ran = true; };
  // join() blocks the main thread, so request_quit() must return without waiting for the quit to
  // be carried out; otherwise both threads would wait for each other.
  std::thread([] { EXPECT_TRUE(orvane::api::request_quit()); }).join();
  EXPECT_TRUE(wait_until([&] { return win.quit_seen; }));
  *probe = nullptr;
  // The step is checked once on_quit has been seen: the quit steps have to be through by then.
  EXPECT_TRUE(step_ran);
  EXPECT_TRUE(wait_until([&] { return win.root.isNull(); })) << "Quit destroys the window";
  // The hook must go with the window, or a later request would reach a destroyed object.
  EXPECT_FALSE(orvane::api::request_show_window()) << "no window, no hook";
}

// Tray Quit takes the icon away before the quit steps run: they may take seconds, and an icon
// left behind would still answer clicks.
TEST(StatusWindow, TrayQuitDropsTheIconBeforeTheQuitSteps) {
  Home home;
  GuiEnvironment::start_tray_host();
  // Written before the close, so the window goes to the tray without a question that nobody here
  // would answer.
  orvane::db::write_preference("agent_close_action", "hide");
  StatusServer server;
  Window win(server.port());
  ASSERT_TRUE(wait_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 5));
  win.root->close();
  ASSERT_TRUE(wait_until([&] { return !win.root->isVisible() && win.w->tray(); }));
  // A guarded pointer, so the test can watch the icon being destroyed without touching freed
  // memory.
  QPointer<QSystemTrayIcon> icon = win.w->tray();
  ASSERT_TRUE(icon->isVisible());
  // `icon_shown` starts true and the others false, so none of the checks below can pass if the
  // quit step never ran.
  bool stepped = false, icon_forgotten = false, icon_shown = true;
  auto probe = quit_probe();
  *probe = [&] {
    stepped = true;
    // Looked at from inside the quit step, the moment that counts: the window must already have
    // let go of its icon.
    icon_forgotten = win.w->tray() == nullptr;
    // The icon may be gone altogether or only hidden at this point; both count as not shown.
    icon_shown = icon && icon->isVisible();
  };
  auto actions = icon->contextMenu()->actions();
  ASSERT_EQ(actions.back()->text().toStdString(), "Quit");
  actions.back()->trigger();
  EXPECT_TRUE(wait_until([&] { return win.quit_seen; }));
  *probe = nullptr;
  EXPECT_TRUE(stepped);
  EXPECT_TRUE(icon_forgotten);
  EXPECT_FALSE(icon_shown);
  EXPECT_TRUE(wait_until([&] {
    // Objects given to deleteLater() are not reliably destroyed by merely processing events from
    // the same loop level, so the pending deletions are carried out explicitly.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return icon.isNull();
  })) << "the icon is gone";
}

TEST(StatusWindow, RememberedHideWithoutATrayHostStillHides) {
  Home home;
  // An earlier test in this program may have started one.
  GuiEnvironment::stop_tray_host();
  // Waits until Qt has noticed that the host is gone, or the window might still put up an icon.
  ASSERT_TRUE(wait_until([] { return !QSystemTrayIcon::isSystemTrayAvailable(); }, 5));
  orvane::db::write_preference("agent_close_action", "hide");
  StatusServer server;
  Window win(server.port());
  win.root->close();
  EXPECT_TRUE(wait_until([&] { return !win.root->isVisible(); }));
  // Lets further events run, so a window that came back or was destroyed just after hiding would
  // be caught.
  pump(0.2);
  EXPECT_TRUE(win.root) << "hidden, not destroyed";
  EXPECT_FALSE(win.root->isVisible());
  EXPECT_EQ(win.w->tray(), nullptr) << "no tray host, no icon";
}

TEST(StatusWindow, SignInWithEverythingElseDoneRunsNoSetUp) {
  Home home;
  TestBrowser browser("curl -s -o /dev/null \"$1\"\n");
  StatusServer server;
  {
    std::lock_guard l(server.mu);
    // Device, tunnel and pair code are all in place, which leaves the account as the only open
    // point. Set before the window exists, so its first poll already sees it.
    server.device = dev(true, true);
    server.tunnel = tun(true, true);
  }
  Window win(server.port());
  ASSERT_TRUE(wait_until(
      [&] { return win.button("pair_button")->text().toStdString() == "Sign in to Tessaly"; }));
  DialogAnswerer dialogs;
  win.button("pair_button")->click();
  // The button goes once a poll sees the account connected, as nothing else is left to do.
  EXPECT_TRUE(wait_until([&] { return !win.button("pair_button")->isVisible(); }, 8));
  pump(0.3);
  // A single connect call: the set-up chain must not link or provision again a PC that already has
  // both.
  EXPECT_EQ(server.call_paths(), std::vector<std::string>{"/api/account/connect"});
  EXPECT_TRUE(dialogs.seen.empty());
}

TEST(StatusWindow, ChangeFolderStartsAnArchiveThereAndViewLogSaysWhenThereIsNone) {
  Home home;
  StatusServer server;
  Window win(server.port());
  // A folder that is there, and the name of one that is not yet: both start an archive.
  auto existing = home.dir / "New archive";
  stdfs::create_directories(existing);
  auto fresh = home.dir / "Fresh archive";
  stdfs::path target;
  DialogAnswerer dialogs;
  dialogs.shot_prefix = "change_folder_";
  // Answers three kinds of dialog. The folder chooser gets typed keys and no button, since the
  // Enter key closes it; the restart question gets No, so the test program is not restarted; a box
  // without a No button gets OK.
  dialogs.press = [&](QDialog* d) -> QAbstractButton* {
    if (auto* fd = qobject_cast<QFileDialog*>(d)) {
      // What a user does: type the folder into the name field and press Enter.
      QTimer::singleShot(200, fd, [fd, &target] {
        // Synthetic keys go to whichever window has the focus, so the chooser is given it first.
        // The delay before this lets the dialog appear, and tying the timer to `fd` cancels it if
        // the dialog goes sooner.
        xdo({"windowfocus", "--sync", std::to_string(fd->winId())});
        // Selects what the name field already holds, so the typed path replaces it and is not
        // added to it.
        xdo({"key", "ctrl+a"});
        xdo({"type", "--delay", "15", target.string()});
        xdo({"key", "Return"});
      });
      return nullptr;
    }
    if (auto* box = qobject_cast<QMessageBox*>(d)) {
      if (auto* no = box->button(QMessageBox::No)) return no;
      return box->button(QMessageBox::Ok);
    }
    return nullptr;
  };
  for (const auto& folder : {existing, fresh}) {
    SCOPED_TRACE(folder.string());
    // The answerer holds `target` by reference and reads it when the keys are typed, so it must be
    // set before the click.
    target = folder;
    // Each round adds two dialogs, the chooser and the restart question: indexes 0 and 1 for the
    // first folder, 2 and 3 for the second. The log message further down is therefore number 4.
    size_t before = dialogs.seen.size();
    win.button("change_folder_button")->click();
    ASSERT_TRUE(wait_until([&] { return dialogs.seen.size() >= before + 2; }, 15))
        << dialogs.seen.size() << " " << (dialogs.seen.empty() ? "" : dialogs.seen.back().title)
        << " " << win.text("folder_label");
    EXPECT_EQ(dialogs.seen[before].title,
              "Choose a master folder — use New folder to start a fresh archive");
    EXPECT_EQ(dialogs.seen[before + 1].title, "Restart Orvane Agent?");
    EXPECT_EQ(dialogs.seen[before + 1].text,
              "Orvane will use this master folder after a restart:\n\n" + folder.string() +
                  "\n\nRestart now? The Nimbrel reconnects by itself within a minute.");
    // Declining the restart does not undo the choice: the label shows the new folder with a note,
    // and the preference already holds it.
    EXPECT_EQ(win.text("folder_label"), folder.string() + "  (restart required)");
    // The archive is started at once and not at the next start, also in a folder that did not
    // exist before.
    EXPECT_TRUE(stdfs::is_regular_file(folder / ".orvane" / "orvane.db"));
    EXPECT_EQ(orvane::db::read_preference("master_path"), folder.string());
    EXPECT_TRUE(win.root->isVisible()) << "No: the agent keeps running";
    // The question is recorded before it has closed; clicking again while it is still modal would
    // not reach the window.
    ASSERT_TRUE(wait_until([] { return !QApplication::activeModalWidget(); }));
  }

  win.button("view_log_button")->click();
  ASSERT_TRUE(wait_until([&] { return dialogs.seen.size() == 5; }));
  EXPECT_EQ(dialogs.seen[4].title, "No log file");
  // The path comes from HOME, which this test has pointed at its own folder, so a log of a real
  // agent on the machine cannot be found here.
  EXPECT_EQ(dialogs.seen[4].text, "No log file at " +
                                      (home.dir / ".orvane" / "agent.log").string() +
                                      " yet. The agent only writes one when launched as a "
                                      "windowed bundle without a console.");
}

// The real sign-in, device, tunnel and pairing endpoints of the application, against the identity
// stand-in; once without a tunnel client on this PC, which the cloud access row says, once with
// the stand-in cloudflared, which brings the tunnel up. No backup loop has checked yet.
TEST(StatusWindow, PairThisPcAgainstTheRealEndpointsAndTheIdentityStandIn) {
  // The browser follows the stand-in's redirect back to the agent's callback.
  TestBrowser browser("curl -s -L -o /dev/null \"$1\"\n");
  for (bool client : {false, true}) {
    SCOPED_TRACE(client ? "with cloudflared" : "without cloudflared");
    TempHome home;
    Standin identity{"identity"};
    ScopedEnv id_env{"ORVANE_IDENTITY_URL", identity.url()};
    ScopedEnv gw_env{"ORVANE_GATEWAY_URL", std::string("http://127.0.0.1:9/gateway/")};
    ScopedEnv be_env{"ORVANE_BACKEND_URL", std::nullopt};
    std::string path = std::getenv("PATH");
    if (client) path = standin_binary("cloudflared").parent_path().string() + ":" + path;
    ScopedEnv path_env{"PATH", path};
    // Created after the environment is set, so the application sees these addresses and this PATH
    // from its start.
    AppFixture app;
    Window win(app.port());
    ASSERT_TRUE(wait_until([&] { return win.button("pair_button")->isEnabled(); }))
        << win.text("link_label");
    EXPECT_EQ(win.text("link_label"), "Not linked");
    EXPECT_EQ(win.text("pair_label"), "Not advertised");
    EXPECT_EQ(win.text("tunnel_label"), "Not set up");
    if (!client) screenshot(win.root, "real_signed_out");

    DialogAnswerer dialogs;
    dialogs.shot_prefix = client ? "real_tunnel_pair_dialog_" : "real_pair_dialog_";
    win.button("pair_button")->click();
    ASSERT_TRUE(wait_until([&] { return !dialogs.seen.empty(); }, 15))
        << win.button("pair_button")->text().toStdString() << "\n"
        << identity.output();
    // Both rounds end with the same message: a tunnel client that cannot be started does not fail
    // the set-up chain. The difference shows only in the cloud access row.
    EXPECT_EQ(dialogs.seen[0].title, "Setup complete");
    EXPECT_EQ(dialogs.seen[0].text,
              "This PC is linked, cloud access is up, and a pair code has been advertised. Open "
              "the Nimbrel in your browser \u2014 this PC should now appear in the picker.");
    ASSERT_TRUE(wait_until([&] { return win.text("link_label").starts_with("Linked as "); }, 5));
    if (client) {
      // The tunnel runs and the pair code is out: the PC is reachable for pairing.
      ASSERT_TRUE(
          wait_until([&] { return win.text("tunnel_label").starts_with("Running ✓ "); }, 10))
          << win.text("tunnel_label");
      ASSERT_TRUE(wait_until([&] { return win.text("pair_label") == "Advertised ✓"; }, 5))
          << win.text("pair_label");
      // Nothing is left to set up, so the button goes.
      EXPECT_TRUE(wait_until([&] { return !win.button("pair_button")->isVisible(); }));
      screenshot(win.root, "real_tunnel_up_pair_code_shown");
      // Ends the tunnel through the application's own endpoint while the application is still
      // there to do it.
      app.post("/api/cloud/tunnel/stop");
    } else {
      // Signed in, linked and provisioned for real; the child could not start here.
      ASSERT_TRUE(
          wait_until([&] { return win.text("tunnel_label").starts_with("Stopped ✗ "); }, 5));
      // The row joins the host name and the tunnel's last error, so the reason is searched for
      // inside the text and not compared as a whole.
      EXPECT_NE(win.text("tunnel_label").find("cloudflared binary not found."), std::string::npos)
          << win.text("tunnel_label");
      screenshot(win.root, "real_signed_in_linked");
    }
    // Signed in now, and no loop has checked yet.
    EXPECT_TRUE(wait_until([&] { return win.text("backup_label") == "Checking your photos…"; }, 5))
        << win.text("backup_label");
    // Asks the application directly, so the sign-in is confirmed apart from what the window shows.
    EXPECT_EQ(app.get("/api/account/status").body.value("connected", false), true);
  }
}

// The backup row against the real application, the backup loop's own decisions and the gateway
// stand-in: a push on its way with its progress, then a run whose upload the gateway refused.
TEST(StatusWindow, BackupRunningThenFailedAgainstTheRealLoopAndGateway) {
  Home home;
  // An address with no bus behind it keeps the test away from the desktop session's D-Bus and the
  // services there.
  ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", std::string("unix:path=/nonexistent/orvane-test-bus")};
  const std::string token = "window-gw-token-3c7a";
  TempDir gw_root("orvane-window-gw");
  Standin gw{"gateway", {"--root", gw_root.path().string(), "--token", token}};
  AppFixture app;
  // Sync state and push job belong to the whole process, so whatever earlier tests left in them
  // has to go first.
  orvane::cloud::reset_sync_for_tests();
  orvane::cloud::push_job().clear_for_tests();
  orvane::cloud::Credentials creds;
  creds.gateway_url = gw.url() + "/";
  creds.identity_url = "http://127.0.0.1:9";
  creds.access_token = token;
  creds.expires_at = static_cast<int64_t>(orvane::unix_now()) + 3600;
  creds.sub = "user-1";
  orvane::cloud::save_credentials(creds);
  auto library = app.db().fetchone("SELECT id FROM libraries WHERE slug = 'personal'");
  int variant = 0;
  // Adds a photo the way an import leaves it: the file on disk and a media row whose hash and size
  // come from the same bytes. Each call raises `variant`, which gives a new name (p1.jpg, p2.jpg,
  // …) and different picture data.
  auto add_photo = [&] {
    auto rel = "Photos/2020/p" + std::to_string(++variant) + ".jpg";
    auto bytes = dated_jpeg(2020, 5, 1, variant, 400);
    write_bytes(app.master() / "Personal" / rel, bytes);
    app.db().execute(
        "INSERT INTO media (hash, path, rel_path, filename, media_type, library_id, file_size, "
        "taken_at) VALUES (?, ?, ?, ?, 'photo', ?, ?, '2020-05-01T12:00:00')",
        {orvane::md5_hex(bytes), rel, rel, stdfs::path(rel).filename().string(), library->get("id"),
         static_cast<int64_t>(bytes.size())});
  };
  for (int i = 0; i < 4; ++i) add_photo();
  // Every upload takes a while, so the window sees the push on its way.
  gw.fault({{"method", "PUT"}, {"path", "/v1/media/personal/*"}, {"delay_ms", 700}, {"times", 0}});

  Window win(app.port());
  ASSERT_TRUE(wait_until([&] { return win.text("backup_label") == "Checking your photos…"; }))
      << win.text("backup_label");
  // The base of the loop's clock. No backup loop runs in this application, so the test calls
  // tick() itself and passes the time, which lets it skip waiting periods.
  double t0 = orvane::monotonic_seconds();
  orvane::cloud::tick(app.db(), t0);
  // The first tick finds four photos to send and must have started the push by the time it
  // returns.
  ASSERT_TRUE(orvane::cloud::push_job().running()) << orvane::cloud::sync_state().phase;
  auto* bar = child<QProgressBar>(win.root, "backup_bar");
  // All three signs have to be there at once, while the push is still going; the delayed uploads
  // keep that stretch long enough for a poll to fall into it.
  ASSERT_TRUE(wait_until([&] {
    return win.text("backup_label") == "Backing up your photos…" && bar->isVisible() &&
           win.text("remaining_label").find(" left · ") != std::string::npos;
  })) << win.text("backup_label")
      << " | " << win.text("remaining_label");
  EXPECT_FALSE(child(win.root, "backup_label")->styleSheet().contains("#b3261e"));
  screenshot(win.root, "state_real_backup_running");
  ASSERT_TRUE(wait_until([] { return !orvane::cloud::push_job().running(); }, 30));
  EXPECT_EQ(orvane::cloud::push_job().snapshot().failed_files, 0);
  // The push ends on its own, but the loop only takes in the result at a tick, so one more is made
  // a tick length later.
  orvane::cloud::tick(app.db(), t0 + orvane::cloud::TICK_S);
  ASSERT_TRUE(wait_until([&] { return win.text("backup_label").starts_with("All your photos"); }))
      << win.text("backup_label");
  EXPECT_FALSE(bar->isVisible());

  // The next change: the gateway refuses its upload, and the loop plans a retry.
  gw.clear_faults();
  // The earlier rule was cleared first, so this refusal is the only one that applies to uploads
  // now.
  gw.fault({{"method", "PUT"},
            {"path", "/v1/media/personal/*"},
            {"status", 400},
            {"body", "{\"error\":\"bad_request\"}"},
            {"times", 0}});
  add_photo();
  // Reports the change at 30 s on the test's clock. The next tick comes QUIET_S + 1 seconds after
  // that, just past the quiet time the loop keeps after a change, so the push starts without a
  // real wait.
  orvane::cloud::mark_dirty("/api/import/start", t0 + 30);
  double later = t0 + 30 + orvane::cloud::QUIET_S + 1;
  orvane::cloud::tick(app.db(), later);
  ASSERT_TRUE(wait_until([] { return !orvane::cloud::push_job().running(); }, 30));
  // Exactly one: the four photos already uploaded are not sent again, only the new one is tried
  // and refused.
  ASSERT_EQ(orvane::cloud::push_job().snapshot().failed_files, 1);
  // This tick takes in the failed run and turns it into a planned retry, which the phase below
  // confirms.
  orvane::cloud::tick(app.db(), later + orvane::cloud::TICK_S);
  ASSERT_EQ(orvane::cloud::sync_state().phase, "retrying");
  // The minutes count from the loop's clock, which this test has moved ahead of the real one.
  ASSERT_TRUE(wait_until([&] {
    // The number of minutes is left open; only the words around it and the count of one remaining
    // photo are fixed.
    auto t = win.text("backup_label");
    return t.starts_with("Backup was interrupted; trying again in ") &&
           t.find(" min. 1 photo(s) and video(s) still to go.") != std::string::npos;
  })) << win.text("backup_label");
  // What is left still shows below it: four of five photos are in the cloud.
  EXPECT_TRUE(bar->isVisible());
  // Four of five is 0.8, so about 800 on the bar's scale of a thousand. The range leaves room for
  // the exact way the fraction is worked out.
  EXPECT_GT(bar->value(), 700);
  EXPECT_LT(bar->value(), 900);
  EXPECT_NE(win.text("remaining_label").find(" · 1 file"), std::string::npos)
      << win.text("remaining_label");
  screenshot(win.root, "state_real_backup_failed");
  // Leaves no planned retry in the process-wide state for the tests that follow.
  orvane::cloud::reset_sync_for_tests();
}
