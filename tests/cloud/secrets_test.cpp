/*
 * Two end-to-end tests about secrets staying out of view. The first drives a whole cloud account
 * through sign-in, renewal, pair codes and a refused renewal, gathering secrets as it goes while
 * stdout and stderr are captured. It then searches the files on disk, the index and the captured
 * log for those strings. The second runs a cloudflared binary as a child process and judges it by
 * its output file, its JSON record and its exit code.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "base/time.h"
#include "cloud/auth.h"
#include "cloud/device.h"
#include "cloud_fixture.h"

using namespace orvane;
using orvane::testing::CloudWorld;

namespace {

// A file that can't be opened yields an empty string, not an error, so callers can poll a log that
// doesn't exist yet.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Every secret handed out during a sign-in, a renewal, a link and the pair codes stays out of
// the log, out of the archive index (which goes to the cloud) and out of files others can read.
TEST(Secrets, NoTokenReachesTheLogTheIndexOrAReadableFile) {
  // A set, so repeated values collapse and the size check near the end counts distinct secrets.
  // Both variables sit outside the block because they are used after the world is destroyed.
  std::set<std::string> secrets;
  std::string log;
  {
    CloudWorld w;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(w.sign_in().status, 302);
    auto creds = *cloud::load_credentials();
    secrets.insert(creds.access_token);
    secrets.insert(*creds.refresh_token);
    secrets.insert(cloud::load_device()->device_token);
    // The leading "?" lets the form body be parsed as a query string. This runs before the
    // renewals below, so it sees the requests made during sign-in.
    for (const auto& r : w.identity.requests_to("POST", "/token")) {
      auto form = orvane::testing::query_of("?" + r["body"].get<std::string>());
      secrets.insert(form["code"]);
      secrets.insert(form["code_verifier"]);
    }
    secrets.insert(w.identity.state()["devices"][0]["metadata"]["pair_token"].get<std::string>());
    // A renewal, then a refused one that signs out.
    creds.expires_at = static_cast<int64_t>(unix_now()) - 1;
    // The saved expiry is one second in the past, so the status call has to renew to stay
    // connected. The new tokens are then read back from storage.
    cloud::save_credentials(creds);
    EXPECT_EQ(w.app.get("/api/account/status").body["connected"], true);
    auto renewed = *cloud::load_credentials();
    secrets.insert(renewed.access_token);
    secrets.insert(*renewed.refresh_token);
    for (int i = 0; i < 2; ++i)
      secrets.insert(
          w.app.post("/api/pair/token", {{"label", "x"}}).body["token"].get<std::string>());
    EXPECT_EQ(w.app.post("/api/identity/device/metadata/refresh").status, 200);
    renewed.expires_at = 0;
    cloud::save_credentials(renewed);
    w.identity.config({{"refresh_status", 401}});
    EXPECT_EQ(w.app.get("/api/account/status").body["connected"], false);
    // A failing advertisement logs its error text.
    w.identity.fault({{"path", "/api/v1/devices/self"}, {"status", 500}, {"body", "nope"}});
    secrets.insert(w.app.post("/api/pair/token").body["token"].get<std::string>());
    // Fetching the output also ends the capture, so later assertion failures print normally.
    log = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();

    for (const auto& e : std::filesystem::directory_iterator(w.orvane())) {
      // The mask keeps the group and other bits: 0600 gives 0 and passes, 0644 gives 044 and
      // fails.
      EXPECT_EQ(orvane::testing::file_mode(e.path()) & 077, 0) << e.path();
      if (e.path().filename() == "device.json")
        for (const auto& s : secrets)
          if (s.size() == 14)
            EXPECT_EQ(slurp(e.path()).find(s), std::string::npos) << "pair code in device.json";
    }
    std::string index;
    for (const auto& e : std::filesystem::directory_iterator(w.app.master() / ".orvane"))
      if (e.is_regular_file()) index += slurp(e.path());
    for (const auto& s : secrets)
      EXPECT_EQ(index.find(s), std::string::npos) << "secret in the index";
  }
  // With one token request, sign-in adds six values, the renewal two and the pair calls three, so
  // eleven if all differ.
  EXPECT_GE(secrets.size(), 10u);
  EXPECT_NE(log.find("[auth] Tessaly refused to renew"), std::string::npos) << log;
  EXPECT_NE(log.find("not advertised"), std::string::npos) << log;
  for (const auto& s : secrets) {
    // An empty string is found in any text at position 0, so it would show up below as a false
    // leak.
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(log.find(s), std::string::npos) << "secret in the log: " << s;
  }
}

// The stand-in client takes its connector token from the environment, never shows it, and ends
// on a signal or by itself when told to.
TEST(CloudflaredStandin, TokenFromTheEnvironmentSignalsAndSwitches) {
  orvane::testing::TempDir dir("orvane-cloudflared");
  std::string token = "eyJhIjoic3RhbmRpbi1hY2NvdW50IiwidCI6InR1bi0xIiwicyI6InNlY3JldCJ9";
  auto exe = orvane::testing::standin_binary("cloudflared").string();
  auto log_path = dir.path() / "out.log";
  auto record = dir.path() / "record.json";
  {
    orvane::testing::StandinChild c(
        {exe, "tunnel", "--no-autoupdate", "run"},
        {{"TUNNEL_TOKEN", token}, {"STANDIN_CLOUDFLARED_RECORD", record.string()}}, log_path);
    // Waits about two seconds at most (200 polls of 10 ms), so that SIGTERM arrives after the
    // connection is registered.
    for (int i = 0;
         i < 200 && slurp(log_path).find("Registered tunnel connection") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(c.pid(), SIGTERM);
    EXPECT_EQ(c.wait(5), 0);
  }
  auto out = slurp(log_path);
  EXPECT_NE(out.find("INF Starting tunnel tunnelID=tun-1"), std::string::npos) << out;
  EXPECT_NE(out.find("INF Registered tunnel connection connIndex=0"), std::string::npos);
  EXPECT_NE(out.find("Tunnel server stopped"), std::string::npos);
  EXPECT_EQ(out.find(token), std::string::npos);
  auto rec = json::parse(slurp(record));
  EXPECT_EQ(rec["token_source"], "env");
  // The recorded arguments leave out the program path.
  EXPECT_EQ(rec["argv"], json({"tunnel", "--no-autoupdate", "run"}));

  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    int exit_code;
    const char* line;
  } cases[] = {
      {"bad token", {{"TUNNEL_TOKEN", "bm90IGpzb24"}}, 1, "Provided Tunnel token is not valid."},
      {"no token", {{"TUNNEL_TOKEN", ""}}, 1, "requires the ID or name"},
      {"exits by itself",
       {{"TUNNEL_TOKEN", token},
        {"STANDIN_CLOUDFLARED_EXIT_AFTER_MS", "50"},
        {"STANDIN_CLOUDFLARED_EXIT_CODE", "3"}},
       3,
       "Serve tunnel error"},
  };
  // Each case writes to its own log, named after the case, so output from one can't satisfy
  // another.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto p = dir.path() / (std::string(k.name) + ".log");
    orvane::testing::StandinChild c({exe, "tunnel", "--no-autoupdate", "run"}, k.env, p);
    EXPECT_EQ(c.wait(10), k.exit_code);
    EXPECT_NE(slurp(p).find(k.line), std::string::npos) << slurp(p);
  }
  // Told to ignore SIGTERM, only a kill ends it.
  orvane::testing::StandinChild stubborn(
      {exe, "tunnel", "--no-autoupdate", "run"},
      {{"TUNNEL_TOKEN", token}, {"STANDIN_CLOUDFLARED_IGNORE_SIGTERM", "1"}},
      dir.path() / "stubborn.log");
  // Gives the child time to start ignoring SIGTERM; before that, the signal's default action would
  // end it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::kill(stubborn.pid(), SIGTERM);
  // Here -1 means the child was still running when the 0.3 seconds ran out.
  EXPECT_EQ(stubborn.wait(0.3), -1);
  ::kill(stubborn.pid(), SIGKILL);
  // Death by signal is reported as 128 plus the signal number, so SIGKILL (9) gives 137.
  EXPECT_EQ(stubborn.wait(5), 128 + SIGKILL);
}
