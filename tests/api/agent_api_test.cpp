#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "api/window_hooks.h"
#include "cloud/pairing.h"
#include "support/app_fixture.h"

using namespace orvane;
using orvane::testing::AppFixture;

namespace {

// Hooks like the status window's, counting what they were asked to do.
struct FakeWindowHooks {
  std::atomic<int> shown{0}, quits{0};
  FakeWindowHooks() {
    api::install_window_hooks(api::WindowHooks{[this] { ++shown; }, [this] { ++quits; }});
  }
  ~FakeWindowHooks() { api::clear_window_hooks(); }
};

void add_pairing(db::Database& db, const std::string& token) {
  db.execute("INSERT INTO pairings (token_hash, label) VALUES (?, 'test')",
             {cloud::token_hash(token)});
}

}  // namespace

TEST(AgentControl, ShowAndQuitOnlyFromThisPcAndOnlyWithAWindow) {
  AppFixture app;
  api::clear_window_hooks();
  auto no_window = app.post("/api/agent/show");
  EXPECT_EQ(no_window.status, 409);
  EXPECT_EQ(no_window.body["detail"], "No agent window in this process.");
  auto no_quit = app.post("/api/agent/quit");
  EXPECT_EQ(no_quit.status, 409);
  EXPECT_EQ(no_quit.body["detail"], "No agent window to quit in this process.");

  FakeWindowHooks hooks;
  auto shown = app.post("/api/agent/show");
  EXPECT_EQ(shown.status, 200);
  EXPECT_EQ(shown.body, json({{"ok", true}}));
  EXPECT_EQ(hooks.shown, 1);

  // Through the tunnel: the gate first, then even a valid token is not enough.
  add_pairing(app.db(), "ABCD-EFGH-JKLM");
  EXPECT_EQ(app.post("/api/agent/quit", json::object(), {{"cf-ray", "1"}}).status, 401);
  auto tunnel_show = app.post("/api/agent/show", json::object(),
                              {{"cf-ray", "1"}, {"X-Orvane-Pair", "ABCD-EFGH-JKLM"}});
  EXPECT_EQ(tunnel_show.status, 403);
  EXPECT_EQ(tunnel_show.body["detail"], "Only programs on this PC can do this.");
  auto foreign_quit =
      app.post("/api/agent/quit", json::object(),
               {{"Origin", "https://evil.example"}, {"X-Orvane-Pair", "ABCD-EFGH-JKLM"}});
  EXPECT_EQ(foreign_quit.status, 403);
  EXPECT_EQ(foreign_quit.body["detail"], "Only programs on this PC can quit the agent.");
  EXPECT_EQ(hooks.quits, 0);

  auto quit = app.post("/api/agent/quit");
  EXPECT_EQ(quit.status, 200);
  EXPECT_EQ(quit.body, json({{"ok", true}}));
  // The quit starts once the answer has left, so it may come a moment after the caller read it.
  for (int i = 0; i < 200 && hooks.quits == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(hooks.quits, 1);
}
