// The tunnel: provisioning at the identity stand-in, the stand-in `cloudflared` as a supervised
// child, the endpoints, and the agent's start-up restart, all over real sockets and processes.
#include "cloud/tunnel.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "agent/run.h"
#include "api/window_hooks.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "cloud/device.h"
#include "cloud_fixture.h"
#include "support/log_capture.h"

using namespace orvane;
using orvane::testing::CloudWorld;
using orvane::testing::LogCapture;
using orvane::testing::ScopedEnv;
using orvane::testing::TempDir;
using orvane::testing::TempHome;
namespace stdfs = std::filesystem;

namespace {

std::string standin_path() {
  return (orvane::testing::standin_binary("cloudflared").parent_path()).string() + ":/usr/bin:/bin";
}

// Polls every 20 ms against the monotonic clock, so a change of the system time can't shorten or
// stretch the wait. The call after the loop counts a condition that came true during the last
// sleep.
bool wait_until(const std::function<bool()>& f, double seconds) {
  double end = monotonic_seconds() + seconds;
  while (monotonic_seconds() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

// A file of /proc, or "" once its process is gone (reading then fails with ESRCH).
std::string proc_file(const std::string& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    // The iterators read the stream buffer directly, so in libstdc++ a failed read arrives as an
    // exception and not as a stream state. A file that can't be opened simply reads as empty.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return "";
  }
}

// Splits the NUL-terminated entries of cmdline and environ: "a\0b\0" gives a and b. Empty entries
// are kept, and text after the last NUL is dropped.
std::vector<std::string> nul_list(const std::string& path) {
  std::string text = proc_file(path);
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\0') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

// Alive and not a zombie waiting for its parent.
bool process_alive(long pid) {
  std::string stat = proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  // The command name stands in parentheses and may itself contain spaces or a ")", so the fields
  // are counted from the last one. In "42 (a) b) S 1" the state is the S two characters after it.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

long parent_of(long pid) {
  std::string stat = proc_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // What follows the name starts with the state letter and then the parent's id.
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  long ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

// Living processes whose parent is `parent` and whose program is the stand-in client.
std::vector<long> cloudflared_children(long parent) {
  std::vector<long> out;
  for (const auto& e : stdfs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    // Only names made up of digits are processes; /proc holds other entries as well.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    long pid = std::stol(name);
    // A process may end between the listing and these reads. parent_of then gives -1 and
    // process_alive false, so it is passed over.
    if (parent_of(pid) != parent || !process_alive(pid)) continue;
    auto argv = nul_list("/proc/" + name + "/cmdline");
    if (!argv.empty() && stdfs::path(argv[0]).filename() == "cloudflared") out.push_back(pid);
  }
  return out;
}

bool thread_named(const std::string& name) {
  // The kernel keeps at most 15 characters of a thread name, and a longer one would never match
  // here; "cloudflared-log" has exactly 15.
  for (const auto& e : stdfs::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) return true;
  }
  return false;
}

// A connector token of the form the stand-in client accepts.
std::string connector_token(const std::string& tunnel_id) {
  // The random part makes every token different, so a search for one in logs or files can't hit
  // the token of another test.
  json t = {{"a", "acct"}, {"t", tunnel_id}, {"s", base64url_encode(random_hex(16))}};
  return base64url_encode(t.dump());
}

// Lets a test have a provisioned tunnel without going through the identity service. Each call
// makes a new token, so two states from here are not equal.
cloud::TunnelState sample_state() {
  return {"tun-sample", "sample.tunnel.test", connector_token("tun-sample"),
          "2026-01-01T00:00:00+00:00"};
}

// Files under `root` that hold `secret` and that another user could read.
std::vector<std::string> readable_by_others_with(const stdfs::path& root,
                                                 const std::string& secret) {
  std::vector<std::string> out;
  std::error_code ec;
  // With an error code the walk stops quietly where it can't go on instead of throwing, as files
  // may vanish while it runs.
  for (auto it = stdfs::recursive_directory_iterator(root, ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::string text;
    try {
      // A file that can't be read throws here and is skipped.
      text = read_file(it->path());
    } catch (...) {
      continue;
    }
    // Keeps any file with a permission bit for group or others: 0600 & 077 is 0, while 0644 & 077
    // is 044.
    if (text.find(secret) != std::string::npos && (orvane::testing::file_mode(it->path()) & 077))
      out.push_back(it->path().string());
  }
  return out;
}

// Each test leaves the process's one runner without a child.
class Tunnel : public ::testing::Test {
 protected:
  // Runs even after a failed ASSERT. The runner belongs to the process, so a child left running
  // would turn up in the next test.
  void TearDown() override { cloud::tunnel_runner().stop(0.5); }
  // Set before the test body and restored after TearDown; a test that needs another PATH puts its
  // own ScopedEnv on top for a while.
  ScopedEnv path_{"PATH", standin_path()};
};

}  // namespace

// Follows one tunnel through its whole life: provision, stop, start, revoke. The response, the
// saved file, the request sent and the running process are each checked on the way, and the search
// for leaked tokens comes last, when all output has been made.
TEST_F(Tunnel, ProvisionRunsTheChildWithItsTokenOnlyInTheEnvironment) {
  LogCapture logs;
  CloudWorld w;
  // Signing in also registers the device, whose id becomes the host name and whose token
  // authorises the provisioning call.
  w.sign_in();
  auto reg = cloud::load_device();
  ASSERT_TRUE(reg);

  auto prov = w.app.post("/api/cloud/tunnel/provision");
  ASSERT_EQ(prov.status, 200) << prov.raw;
  std::string hostname = reg->id + ".tunnel.test";
  EXPECT_EQ(prov.body["linked"], true);
  EXPECT_EQ(prov.body["provisioned"], true);
  EXPECT_EQ(prov.body["hostname"], hostname);
  EXPECT_EQ(prov.body["tunnel_url"], "https://" + hostname);
  EXPECT_EQ(prov.body["running"], true);
  EXPECT_TRUE(prov.body["last_error"].is_null());
  EXPECT_EQ(prov.body["cloudflared_available"], true);
  // The address is kept in the database too, apart from tunnel.json, so revoking has to clear
  // both.
  EXPECT_EQ(db::config_get(w.app.db(), "cloud_tunnel_url"), "https://" + hostname);

  // The file: keys in order, two-space indentation, only this user may read it.
  auto file = w.orvane() / "tunnel.json";
  EXPECT_EQ(orvane::testing::file_mode(file), 0600);
  auto text = read_file(file);
  // Ordered, so the keys come out as written and their order can be checked.
  auto parsed = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"tunnel_id", "hostname", "connector_token",
                                            "provisioned_at"}));
  EXPECT_NE(text.find("\n  \"hostname\": \"" + hostname + "\""), std::string::npos) << text;
  std::string token = parsed["connector_token"];
  auto served = w.identity.state()["devices"][0];
  EXPECT_EQ(served["metadata"]["tunnel_url"], "https://" + hostname);
  EXPECT_TRUE(w.leftovers().empty());

  // The provisioning call carried the device token and no body.
  auto calls = w.identity.requests_to("POST", "/api/v1/devices/self/tunnel");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["headers"]["Authorization"], "Bearer " + reg->device_token);
  EXPECT_EQ(calls[0]["headers"]["Accept"], "application/json");
  EXPECT_EQ(calls[0]["headers"]["User-Agent"], "orvane-organizer/0.1");
  EXPECT_EQ(calls[0]["body"], "");

  // The child: the bare command line, the token in its environment alone.
  auto pid = cloud::tunnel_runner().pid();
  ASSERT_TRUE(pid);
  std::string proc = "/proc/" + std::to_string(*pid);
  auto argv = nul_list(proc + "/cmdline");
  // An exact count, because an extra argument could be the token, and on a usual Linux system
  // other users can read a command line.
  ASSERT_EQ(argv.size(), 4u);
  EXPECT_EQ(stdfs::path(argv[0]), orvane::testing::standin_binary("cloudflared"));
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
            (std::vector<std::string>{"tunnel", "--no-autoupdate", "run"}));
  auto env = nul_list(proc + "/environ");
  // The counterpart of the check above: the token must get to the child somehow, and this is the
  // one way.
  EXPECT_NE(std::find(env.begin(), env.end(), "TUNNEL_TOKEN=" + token), env.end());
  EXPECT_EQ(orvane::testing::file_mode(proc + "/environ") & 077, 0);
  // Its standard input is the null device.
  EXPECT_EQ(stdfs::read_symlink(proc + "/fd/0"), "/dev/null");
  // Equal link targets mean that both outputs go into the same pipe, so errors reach the log as
  // well.
  EXPECT_EQ(stdfs::read_symlink(proc + "/fd/1"), stdfs::read_symlink(proc + "/fd/2"));

  // Its output reaches the log, line by line, through the named reader thread.
  EXPECT_TRUE(logs.wait_for("[cloudflared] ", 5)) << logs.text();
  // The output arrives through another thread, so it has to be waited for and can't be looked up
  // at once.
  EXPECT_TRUE(logs.wait_for("Registered tunnel connection connIndex=1", 5)) << logs.text();
  EXPECT_TRUE(thread_named("cloudflared-log"));

  // Stop, start again, revoke.
  auto stopped = w.app.post("/api/cloud/tunnel/stop");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body["running"], false);
  EXPECT_EQ(stopped.body["provisioned"], true);
  // Checked without polling: stop must not return before the child has ended and been reaped, as a
  // zombie doesn't count as alive but a dying process does.
  EXPECT_FALSE(process_alive(*pid));
  EXPECT_TRUE(logs.wait_for("Initiated graceful shutdown", 5)) << logs.text();

  auto started = w.app.post("/api/cloud/tunnel/start");
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(started.body["running"], true);
  auto second = cloud::tunnel_runner().pid();
  ASSERT_TRUE(second);
  // Starting again uses the saved state but makes a new process.
  EXPECT_NE(*second, *pid);

  auto revoked = w.app.post("/api/cloud/tunnel/revoke");
  EXPECT_EQ(revoked.status, 200) << revoked.raw;
  EXPECT_EQ(revoked.body["provisioned"], false);
  EXPECT_EQ(revoked.body["running"], false);
  EXPECT_TRUE(revoked.body["hostname"].is_null());
  EXPECT_TRUE(revoked.body["last_error"].is_null());
  EXPECT_FALSE(stdfs::exists(file));
  EXPECT_FALSE(process_alive(*second));
  // The setting is emptied, not deleted: the lookup still finds a value.
  EXPECT_EQ(db::config_get(w.app.db(), "cloud_tunnel_url"), "");
  EXPECT_FALSE(w.identity.state()["devices"][0]["metadata"].contains("tunnel_url"));
  EXPECT_EQ(w.identity.requests_to("DELETE", "/api/v1/devices/self/tunnel").size(), 1u);

  // The connector token never reached a log line or a file others may read.
  EXPECT_EQ(logs.text().find(token), std::string::npos);
  // tunnel.json has been deleted by now, so this looks for copies elsewhere, such as temporary
  // files or logs.
  EXPECT_TRUE(readable_by_others_with(w.home.path(), token).empty());
  EXPECT_TRUE(readable_by_others_with(w.app.master(), token).empty());
}

// Whatever goes wrong while provisioning, no state file, no child and no saved address may remain.
TEST_F(Tunnel, ProvisioningFailuresKeepEverythingAsItWas) {
  struct Case {
    const char* name;
    // Settings laid over the defaults that the loop restores first; an empty object changes
    // nothing.
    json config;
    // Null when the settings alone cause the failure.
    json fault;
    int status;
    std::string detail;
  };
  std::vector<Case> cases = {
      {"tunnels not enabled",
       {{"tunnels_enabled", false}},
       nullptr,
       502,
       "Cloud access is not enabled on Identity yet. Ask the admin to set CLOUDFLARE_* env vars."},
      {"no connector token",
       {{"omit_connector_token", true}},
       nullptr,
       502,
       "Identity response missing tunnel fields."},
      {"error status with body",
       json::object(),
       {{"method", "POST"},
        {"path", "/api/v1/devices/self/tunnel"},
        {"status", 500},
        {"body", "boom"}},
       502,
       "Identity returned 500: boom"},
      {"error status without body",
       json::object(),
       {{"method", "POST"}, {"path", "/api/v1/devices/self/tunnel"}, {"status", 403}},
       502,
       "Identity returned 403: Forbidden"},
      {"not JSON",
       json::object(),
       {{"method", "POST"}, {"path", "/api/v1/devices/self/tunnel"}, {"malformed", true}},
       502,
       "Identity answered with text that is not JSON."},
  };
  CloudWorld w;
  // Not linked yet: the endpoint refuses before any call.
  auto unlinked = w.app.post("/api/cloud/tunnel/provision");
  EXPECT_EQ(unlinked.status, 409);
  EXPECT_EQ(unlinked.body["detail"],
            "Link this organizer to Tessaly before enabling cloud access.");
  // Below the endpoint the same condition gives another message: the endpoint words its refusal
  // for the user and answers 409 before it gets this far.
  auto direct = cloud::provision_tunnel();
  EXPECT_FALSE(direct.ok);
  EXPECT_EQ(direct.error, "This organizer isn't linked yet.");
  w.sign_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One world serves all cases, so the previous fault and both settings are reset before this
    // case adds its own.
    w.identity.clear_faults();
    w.identity.config({{"tunnels_enabled", true}, {"omit_connector_token", false}});
    w.identity.config(c.config);
    if (!c.fault.is_null()) w.identity.fault(c.fault);
    auto a = w.app.post("/api/cloud/tunnel/provision");
    EXPECT_EQ(a.status, c.status) << a.raw;
    EXPECT_EQ(a.body["detail"], c.detail);
    EXPECT_FALSE(stdfs::exists(w.orvane() / "tunnel.json"));
    EXPECT_FALSE(cloud::tunnel_runner().is_running());
    // A setting that was never written and an empty one both mean there is no address.
    EXPECT_EQ(db::config_get(w.app.db(), "cloud_tunnel_url").value_or(""), "");
  }

  // Unreachable: the service stays silent past the (shortened) limit.
  w.identity.clear_faults();
  w.identity.config({{"tunnels_enabled", true}, {"omit_connector_token", false}});
  // Shortens the wait for a service that never answers. It is lifted right after the call, before
  // any check.
  cloud::set_timeout_override(0.5);
  w.identity.fault({{"method", "POST"}, {"path", "/api/v1/devices/self/tunnel"}, {"stall", true}});
  auto stalled = w.app.post("/api/cloud/tunnel/provision");
  cloud::set_timeout_override(std::nullopt);
  EXPECT_EQ(stalled.status, 502);
  // Only the start is fixed; what follows is the transport's own wording.
  EXPECT_TRUE(stalled.body["detail"].get<std::string>().starts_with("Could not reach Identity: "))
      << stalled.raw;
  EXPECT_FALSE(stdfs::exists(w.orvane() / "tunnel.json"));

  // An answer without provisioned_at stores an empty one.
  w.identity.clear_faults();
  // The stalling fault was cleared first, or this call would hang on it as well.
  w.identity.config({{"omit_provisioned_at", true}});
  auto ok = cloud::provision_tunnel();
  ASSERT_TRUE(ok.ok) << ok.error.value_or("");
  auto saved = cloud::load_tunnel_state();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->provisioned_at, "");
  // Reads the raw JSON too, since the loaded state alone doesn't show that the key is in the file
  // as a string and not as null.
  EXPECT_TRUE(json::parse(read_file(w.orvane() / "tunnel.json"))["provisioned_at"].is_string());
}

// Any answer from the service clears the local state, even an error, which is then reported in
// last_error. Only when there is no answer is the file kept, so that the revocation can be tried
// again.
TEST_F(Tunnel, RevocationOutcomes) {
  CloudWorld w;
  w.sign_in();
  struct Case {
    const char* name;
    json fault;
    int status;
    // Whether tunnel.json is still there afterwards.
    bool file_kept;
    // Looked at only for status 200; a 502 carries its reason in "detail".
    std::optional<std::string> last_error;
  };
  std::vector<Case> cases = {
      {"accepted", nullptr, 200, false, std::nullopt},
      {"no tunnel there",
       {{"method", "DELETE"}, {"path", "/api/v1/devices/self/tunnel"}, {"status", 404}},
       200,
       false,
       std::nullopt},
      {"refused",
       {{"method", "DELETE"}, {"path", "/api/v1/devices/self/tunnel"}, {"status", 500}},
       200,
       false,
       "Identity returned 500: Internal Server Error. Local state was cleared; the Cloudflare "
       "tunnel row may need admin cleanup."},
      {"unreachable",
       {{"method", "DELETE"}, {"path", "/api/v1/devices/self/tunnel"}, {"stall", true}},
       502,
       true,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w.identity.clear_faults();
    // The case before has removed the tunnel, so each one provisions its own. The faults name the
    // DELETE method and therefore don't disturb this POST.
    auto prov = w.app.post("/api/cloud/tunnel/provision");
    ASSERT_EQ(prov.status, 200) << prov.raw;
    // Needed for the check after the revocation, which would otherwise pass without a child ever
    // having run.
    ASSERT_EQ(prov.body["running"], true);
    if (!c.fault.is_null()) w.identity.fault(c.fault);
    cloud::set_timeout_override(0.5);
    auto a = w.app.post("/api/cloud/tunnel/revoke");
    cloud::set_timeout_override(std::nullopt);
    EXPECT_EQ(a.status, c.status) << a.raw;
    EXPECT_EQ(stdfs::exists(w.orvane() / "tunnel.json"), c.file_kept);
    EXPECT_FALSE(cloud::tunnel_runner().is_running()) << "revoke stops the child first";
    if (c.status == 200) {
      EXPECT_EQ(a.body["provisioned"], false);
      // JSON null becomes an empty optional, so both outcomes fit one comparison.
      EXPECT_EQ(a.body["last_error"].is_null()
                    ? std::nullopt
                    : std::optional(a.body["last_error"].get<std::string>()),
                c.last_error);
    } else {
      EXPECT_TRUE(a.body["detail"].get<std::string>().starts_with("Could not reach Identity: "))
          << a.raw;
    }
  }
  // Without a registration only the local file goes.
  w.identity.clear_faults();
  cloud::save_tunnel_state(sample_state());
  // With the registration gone there is no device token to call the service with, so the count of
  // DELETE requests must stay the same.
  ASSERT_TRUE(cloud::delete_device());
  auto before = w.identity.requests_to("DELETE", "/api/v1/devices/self/tunnel").size();
  auto local = w.app.post("/api/cloud/tunnel/revoke");
  EXPECT_EQ(local.status, 200);
  EXPECT_EQ(local.body["linked"], false);
  EXPECT_FALSE(stdfs::exists(w.orvane() / "tunnel.json"));
  EXPECT_EQ(w.identity.requests_to("DELETE", "/api/v1/devices/self/tunnel").size(), before);
}

TEST_F(Tunnel, StartStopAndStatusOfTheRunner) {
  // A home of its own, so the saved state doesn't land in the real one and nothing is provisioned
  // at the beginning.
  TempHome home;
  auto& runner = cloud::tunnel_runner();
  // Nothing provisioned.
  EXPECT_FALSE(runner.start());
  EXPECT_EQ(runner.last_error(), "No tunnel provisioned yet.");
  EXPECT_FALSE(runner.is_running());
  runner.stop();  // no child: nothing to do

  // Two starts run one child.
  cloud::save_tunnel_state(sample_state());
  EXPECT_TRUE(runner.start());
  EXPECT_FALSE(runner.last_error());
  auto pid = runner.pid();
  ASSERT_TRUE(pid);
  // Starting while a child runs reports success and changes nothing; the unchanged pid shows that
  // no second process took its place.
  EXPECT_TRUE(runner.start());
  EXPECT_EQ(runner.pid(), pid);
  // A new state given to a running child waits for the next start.
  auto other = sample_state();
  // A token the client would not accept: had the running child been replaced, it would show.
  other.connector_token = "not-a-valid-token";
  EXPECT_TRUE(runner.start(other));
  EXPECT_EQ(runner.pid(), pid);
  // Counts the real processes and doesn't rely on what the runner says about itself.
  EXPECT_EQ(cloudflared_children(::getpid()), std::vector<long>{*pid});
  runner.stop(2.0);
  EXPECT_FALSE(runner.is_running());
  EXPECT_FALSE(process_alive(*pid));
  EXPECT_TRUE(cloudflared_children(::getpid()).empty());

  // No executable anywhere.
  {
    TempDir empty("orvane-no-cloudflared");
    ScopedEnv no_path("PATH", empty.path().string());
    // The search also covers folders besides PATH, so an empty PATH alone doesn't guarantee that
    // nothing is found.
    ASSERT_FALSE(cloud::find_cloudflared()) << "a cloudflared beside the test program";
    EXPECT_FALSE(runner.start());
    EXPECT_EQ(runner.last_error(), "cloudflared binary not found.");
    EXPECT_FALSE(runner.is_running());
    EXPECT_TRUE(cloud::load_tunnel_state()) << "the provisioned state is kept";
  }
  // An executable that cannot be run.
  {
    TempDir broken("orvane-broken-cloudflared");
    // Begins like an ELF file and has the execute bit, so the search accepts it and only the
    // launch fails. The literal is split because "\x7fE" would be read as one longer hex escape;
    // the length is 1 + 11 = 12 bytes.
    write_file_atomic(broken / cloud::CLOUDFLARED_NAME,
                      std::string("\x7f"
                                  "ELF garbage",
                                  12),
                      0700);
    ScopedEnv broken_path("PATH", broken.path().string());
    EXPECT_FALSE(runner.start());
    auto error = runner.last_error().value_or("");
    EXPECT_TRUE(error.starts_with("Failed to launch cloudflared: ")) << error;
    // The system's text for the failed exec has to come back to the caller of start, and not just
    // show up as a child that ended early.
    EXPECT_NE(error.find("Exec format error"), std::string::npos) << error;
    EXPECT_FALSE(runner.is_running());
    EXPECT_TRUE(cloudflared_children(::getpid()).empty());
  }
  // A failed start is cleared by the next good one.
  EXPECT_TRUE(runner.start());
  // The old message is gone, so last_error speaks only of the latest start.
  EXPECT_FALSE(runner.last_error());
  runner.stop(2.0);
}

TEST_F(Tunnel, StartEndpointWithoutTunnelAndMissingExecutableInStatus) {
  CloudWorld w;
  // With no saved state the request itself is wrong and gets a 409, unlike a launch that fails
  // further down.
  auto a = w.app.post("/api/cloud/tunnel/start");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body["detail"], "No tunnel provisioned. Run provision first.");
  auto s = w.app.get("/api/cloud/tunnel/status");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body["linked"], false);
  EXPECT_EQ(s.body["provisioned"], false);
  EXPECT_TRUE(s.body["tunnel_url"].is_null());
  EXPECT_EQ(s.body["cloudflared_available"], true);

  cloud::save_tunnel_state(sample_state());
  TempDir empty("orvane-no-cloudflared");
  ScopedEnv no_path("PATH", empty.path().string());
  auto started = w.app.post("/api/cloud/tunnel/start");
  // A failed launch still answers 200; the caller learns of it from running and last_error in the
  // body.
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(started.body["running"], false);
  EXPECT_EQ(started.body["cloudflared_available"], false);
  EXPECT_EQ(started.body["last_error"], "cloudflared binary not found.");
  // The address comes from the saved host name, so it is shown whether or not a child runs.
  EXPECT_EQ(started.body["tunnel_url"], "https://sample.tunnel.test");
}

TEST_F(Tunnel, AChildThatEndsByItselfIsNotRunningAndNotRestarted) {
  TempHome home;
  LogCapture logs;
  auto& runner = cloud::tunnel_runner();
  cloud::save_tunnel_state(sample_state());
  {
    // The child gets its copy of the environment when it starts, so the variable can go right
    // afterwards. The later start in this test then makes a child that stays.
    ScopedEnv quit_soon("STANDIN_CLOUDFLARED_EXIT_AFTER_MS", std::string("300"));
    ASSERT_TRUE(runner.start());
  }
  auto pid = runner.pid();
  ASSERT_TRUE(pid);
  EXPECT_TRUE(wait_until([&] { return !runner.is_running(); }, 5));
  // last_error is for starts that failed; this one worked and ended later.
  EXPECT_FALSE(runner.last_error()) << "an exit by itself is no start failure";
  EXPECT_TRUE(logs.wait_for("[cloudflared] ", 2));
  EXPECT_TRUE(logs.wait_for("stand-in told to stop", 2)) << logs.text();
  // Nothing brings it back by itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // The pause before this gives an automatic restart the time to show itself.
  EXPECT_FALSE(runner.is_running());
  EXPECT_TRUE(cloudflared_children(::getpid()).empty());
  // The next start does.
  EXPECT_TRUE(runner.start());
  EXPECT_TRUE(runner.is_running());
  EXPECT_NE(runner.pid(), pid);
}

TEST_F(Tunnel, AChildIgnoringTheStopSignalIsKilledAfterTheGracePeriod) {
  TempHome home;
  LogCapture logs;
  auto& runner = cloud::tunnel_runner();
  cloud::save_tunnel_state(sample_state());
  {
    // Needed only while the child is being started, as it keeps its own copy.
    ScopedEnv stubborn("STANDIN_CLOUDFLARED_IGNORE_SIGTERM", std::string("1"));
    ASSERT_TRUE(runner.start());
  }
  auto pid = runner.pid();
  ASSERT_TRUE(pid);
  // Once it has set up its signals it ignores the polite request.
  ASSERT_TRUE(logs.wait_for("Registered tunnel connection connIndex=1", 5)) << logs.text();
  double t0 = monotonic_seconds();
  runner.stop(0.6);
  double took = monotonic_seconds() - t0;
  // The lower bound shows that the whole grace period was granted before the kill; the upper one
  // that stop didn't wait for the child without limit.
  EXPECT_GE(took, 0.6);
  EXPECT_LT(took, 5.0);
  EXPECT_FALSE(runner.is_running());
  EXPECT_FALSE(process_alive(*pid));
  // A killed process can't write its farewell line; finding it would mean that the child had
  // obeyed the signal after all.
  EXPECT_EQ(logs.text().find("Initiated graceful shutdown"), std::string::npos);
}

// A parent-death signal belongs to the thread that started the child: a request thread that ends
// must not take the tunnel with it.
TEST_F(Tunnel, TheChildOutlivesTheThreadThatStartedIt) {
  TempHome home;
  auto& runner = cloud::tunnel_runner();
  cloud::save_tunnel_state(sample_state());
  bool started = false;
  // Joined at once, so the starting thread is gone before the child is looked at, and started can
  // be read without a lock.
  std::thread([&] { started = runner.start(); }).join();
  ASSERT_TRUE(started);
  auto pid = runner.pid();
  ASSERT_TRUE(pid);
  // Time for a parent-death signal to arrive and take effect, if one was tied to the thread that
  // has ended.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(runner.is_running());
  EXPECT_TRUE(process_alive(*pid));
}

TEST_F(Tunnel, ExecutableSearchOrder) {
  TempDir a("orvane-cf-a"), b("orvane-cf-b"), c("orvane-cf-c");
  // A folder of that name is no candidate; a regular file is.
  stdfs::create_directories(a / cloud::CLOUDFLARED_NAME);
  write_file_atomic(b / cloud::CLOUDFLARED_NAME, "#!/bin/sh\n", 0700);
  write_file_atomic(c / cloud::CLOUDFLARED_NAME, "#!/bin/sh\n", 0700);
  // The folder in a is passed over, and b wins over c only because it is listed first; the next
  // line turns the order round.
  EXPECT_EQ(cloud::find_cloudflared({a.path(), b.path(), c.path()}), b / cloud::CLOUDFLARED_NAME);
  EXPECT_EQ(cloud::find_cloudflared({c.path(), b.path()}), c / cloud::CLOUDFLARED_NAME);
  // None there: the search path.
  EXPECT_EQ(cloud::find_cloudflared({a.path()}), orvane::testing::standin_binary("cloudflared"));
  ScopedEnv no_path("PATH", a.path().string() + "/nothing");
  // Neither the listed folder nor PATH offers a file, so the result is empty.
  EXPECT_FALSE(cloud::find_cloudflared({a.path()}));
  // The program's own folder comes first.
  auto dirs = cloud::cloudflared_search_dirs();
  ASSERT_FALSE(dirs.empty());
  EXPECT_EQ(dirs[0], stdfs::path(ORVANE_BINARY_DIR));
  EXPECT_NE(std::find(dirs.begin(), dirs.end(), stdfs::path(ORVANE_SOURCE_DIR)), dirs.end());
}

TEST_F(Tunnel, StartUpRestartsAProvisionedTunnelAndQuitStopsIt) {
  TempHome home;
  LogCapture logs;
  agent::restart_tunnel();  // nothing provisioned: nothing started, nothing logged as a failure
  EXPECT_FALSE(cloud::tunnel_runner().is_running());
  // Having no tunnel is the normal state for many users and must not look like a failure in the
  // log.
  EXPECT_EQ(logs.text().find("auto-start skipped"), std::string::npos);

  cloud::save_tunnel_state(sample_state());
  {
    TempDir empty("orvane-no-cloudflared");
    ScopedEnv no_path("PATH", empty.path().string());
    // A failed start is logged and doesn't throw, so the agent can go on starting up without its
    // tunnel.
    agent::restart_tunnel();
    EXPECT_NE(logs.text().find("[agent] tunnel auto-start skipped: cloudflared binary not found."),
              std::string::npos)
        << logs.text();
  }
  // The PATH of the fixture is back in force, so the same call now succeeds.
  agent::restart_tunnel();
  auto pid = cloud::tunnel_runner().pid();
  ASSERT_TRUE(pid);
  // The steps run when the user quits must have ended the child by the time they return.
  api::run_quit_steps();
  EXPECT_FALSE(cloud::tunnel_runner().is_running());
  EXPECT_FALSE(process_alive(*pid));
}

namespace {

// Ends and reaps the agent when a failed ASSERT leaves the test early. The check for a positive
// pid is vital: kill with -1 would signal every process this user may signal.
struct AgentProcess {
  pid_t pid = -1;
  ~AgentProcess() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

}  // namespace

// The real program, in a network namespace of its own so that its fixed port is its own: a
// provisioned tunnel comes back at start-up, and no child outlives the agent however it ends.
TEST_F(Tunnel, AgentRestartStartsTheChildAndItsEndTakesTheChildAlong) {
  // SIGKILL can't be caught, so no code of the agent runs and the child's end must come about
  // without it. SIGTERM can be handled, so it may take another way to the same result.
  for (int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir home("orvane-tunnel-agent");
    stdfs::create_directories(home / ".orvane");
    {
      // HOME points to the new folder only while the state is saved, so the file lands where the
      // agent will look for it.
      ScopedEnv h("HOME", home.path().string());
      cloud::save_tunnel_state(sample_state());
    }
    std::string token = json::parse(read_file(home / ".orvane" / "tunnel.json"))["connector_token"];
    // This is the agent's whole environment; nothing else is inherited from the test, so settings
    // of the machine can't change the outcome.
    std::vector<std::string> env = {"HOME=" + home.path().string(), "PATH=" + standin_path(),
                                    "ORVANE_PATH=" + (home / "Master library").string()};
    if (const char* asan = std::getenv("ASAN_OPTIONS"))
      env.push_back(std::string("ASAN_OPTIONS=") + asan);
    std::vector<char*> envp;
    // These pointers lead into the strings of env, which must not be changed or go away before the
    // spawn.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = std::string(ORVANE_BINARY_DIR) + "/orvane-agent";
    // The loopback device of a new network namespace starts out down, hence the ip command. "$0"
    // is the argument after the script, the agent's path. Both unshare and the shell replace
    // themselves by exec, so the spawned pid ends up as the agent's own, which the search for
    // children and the signals rely on.
    std::string unshare = "/usr/bin/unshare", n = "-n", sh = "/bin/sh", dash_c = "-c",
                script = "ip link set lo up && exec \"$0\"";
    char* argv[] = {unshare.data(), n.data(),   sh.data(), dash_c.data(),
                    script.data(),  exe.data(), nullptr};
    auto out = home / "agent-output.txt";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard output is opened first and standard error copied from it; the other way round,
    // errors would go to the test's own output.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    AgentProcess agent;
    ASSERT_EQ(posix_spawn(&agent.pid, unshare.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);

    std::vector<long> children;
    // The agent needs time to start up, and the child appears under its pid only after that; if it
    // doesn't, the agent's output is printed.
    ASSERT_TRUE(wait_until(
        [&] {
          children = cloudflared_children(agent.pid);
          return !children.empty();
        },
        30))
        << read_file(out);
    ASSERT_EQ(children.size(), 1u);
    auto args = nul_list("/proc/" + std::to_string(children[0]) + "/cmdline");
    EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()),
              (std::vector<std::string>{"tunnel", "--no-autoupdate", "run"}));
    // Shows that the child's output passes through the agent into its log, so the search for the
    // token below has something to search.
    ASSERT_TRUE(
        wait_until([&] { return read_file(out).find("[cloudflared] ") != std::string::npos; }, 10))
        << read_file(out);

    ::kill(agent.pid, sig);
    ::waitpid(agent.pid, nullptr, 0);
    // Already reaped, and the pid may be given to another process, so the destructor must leave it
    // alone.
    agent.pid = -1;
    // The child isn't ours to wait for, so its end can only be polled.
    EXPECT_TRUE(wait_until([&] { return !process_alive(children[0]); }, 5))
        << "cloudflared outlived the agent";
    auto log = read_file(out);
    // The saved token was used by a real run here, so neither the agent nor its child may have
    // printed it.
    EXPECT_EQ(log.find(token), std::string::npos);
    EXPECT_TRUE(readable_by_others_with(home.path(), token).empty());
  }
}
