/*
 * Obtains and revokes this PC's tunnel at the identity service, and runs the cloudflared child
 * that serves it. Provisioning saves the answered id, host name and token; the runner loads them
 * when it starts without a given state, finds the executable and passes the token through the
 * environment. A detached thread copies the child's output to the log until the pipe closes.
 * Failures come back as error texts in the result or in the runner's last error.
 */
#include "cloud/tunnel.h"

#include <chrono>
#include <thread>

#include "base/errors.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/time.h"
#include "cloud/device.h"
#include "cloud/http_client.h"
#include "cloud/identity.h"
#include "platform/child_process.h"
#include "platform/program.h"

namespace orvane::cloud {

std::string tunnel_url_for(const TunnelState& state) {
  return "https://" + state.hostname;
}

static std::string tunnel_endpoint(const DeviceRegistration& reg) {
  return strip_trailing_slash(reg.identity_url) + "/api/v1/devices/self/tunnel";
}

static bool has_text(const json& j, const char* key) {
  return j.contains(key) && j[key].is_string() && !j[key].get<std::string>().empty();
}

// Each failing step returns early with `error` set; `ok` turns true only after the state has been
// saved. A caller can therefore rely on a later start finding the same tunnel in the file.
ProvisionResult provision_tunnel() {
  ProvisionResult r;
  auto reg = load_device();
  if (!reg) {
    r.error = "This organizer isn't linked yet.";
    return r;
  }
  HttpAnswer a;
  try {
    a = identity_request("POST", tunnel_endpoint(*reg), reg->device_token);
  } catch (const HttpUnreachable& e) {
    r.error = std::string("Could not reach Identity: ") + e.what();
    return r;
  } catch (const std::exception& e) {
    r.error = e.what();
    return r;
  }
  if (a.status == 503) {
    r.error =
        "Cloud access is not enabled on Identity yet. Ask the admin to set CLOUDFLARE_* env vars.";
    return r;
  }
  if (!a.ok()) {
    r.error = "Identity returned " + std::to_string(a.status) + ": " +
              (a.body.empty() ? a.reason : a.body);
    return r;
  }
  json j = json::object();
  // A blank body leaves the empty object in place, so it is reported below as missing fields and
  // not as broken JSON.
  if (!trim(a.body).empty()) {
    // The last argument turns parse exceptions off; bad text yields a discarded value instead,
    // which must be tested before any field is read.
    j = json::parse(a.body, nullptr, false);
    if (j.is_discarded()) {
      r.error = "Identity answered with text that is not JSON.";
      return r;
    }
  }
  if (!j.is_object() || !has_text(j, "tunnel_id") || !has_text(j, "hostname") ||
      !has_text(j, "connector_token")) {
    r.error = "Identity response missing tunnel fields.";
    return r;
  }
  TunnelState s;
  s.tunnel_id = j["tunnel_id"].get<std::string>();
  s.hostname = j["hostname"].get<std::string>();
  s.connector_token = j["connector_token"].get<std::string>();
  if (j.contains("provisioned_at") && j["provisioned_at"].is_string())
    s.provisioned_at = j["provisioned_at"].get<std::string>();
  try {
    save_tunnel_state(s);
  } catch (const std::exception& e) {
    r.error = e.what();
    return r;
  }
  log("tunnel", "provisioned " + s.hostname + " (tunnel " + s.tunnel_id + ")");
  r.ok = true;
  r.state = std::move(s);
  return r;
}

// The service is asked first and the local file goes second, because an unreachable service must
// leave the file for another try. A 404 means the tunnel is already gone and counts as success.
// Any other refusal becomes a warning, and the local state is still deleted. A PC without a
// registration skips the request.
ProvisionResult revoke_tunnel() {
  ProvisionResult r;
  auto reg = load_device();
  if (reg) {
    HttpAnswer a;
    try {
      a = identity_request("DELETE", tunnel_endpoint(*reg), reg->device_token);
    } catch (const HttpUnreachable& e) {
      // The file stays, so that the user can try again later.
      r.error = std::string("Could not reach Identity: ") + e.what();
      return r;
    } catch (const std::exception& e) {
      r.error = e.what();
      return r;
    }
    if (!a.ok() && a.status != 404)
      r.warning = "Identity returned " + std::to_string(a.status) + ": " + a.reason +
                  ". Local state was cleared; the Cloudflare tunnel row may need admin cleanup.";
  }
  // A connector token whose tunnel may be gone already could only make cloudflared fail.
  try {
    delete_tunnel_state();
  } catch (const std::exception& e) {
    r.error = e.what();
    return r;
  }
  log("tunnel", "tunnel revoked" + (r.warning ? " (" + *r.warning + ")" : std::string()));
  r.ok = true;
  return r;
}

std::vector<fs::path> cloudflared_search_dirs() {
  std::vector<fs::path> dirs;
  // Keeps the order of insertion and drops repeats, so a source root that is also the executable's
  // folder is searched once.
  auto add = [&](const fs::path& d) {
    for (const auto& have : dirs)
      if (have == d) return;
    dirs.push_back(d);
  };
  auto exe = platform::executable_path();
  if (!exe) return dirs;
  // The packaged program keeps its resources beside itself: the resource folder and the
  // executable's folder are one.
  fs::path exe_dir = exe->parent_path();
  add(exe_dir);
  // A development tree: the executable sits in a build folder below the source root.
  std::error_code ec;
  fs::path d = exe_dir;
  // Looks at the executable's folder and at most three parents: from root/build/bin the root is
  // reached on the third round.
  for (int i = 0; i < 4 && !d.empty(); ++i) {
    // Both files must be there, so an unrelated project with its own CMakeLists.txt is not taken
    // for the source root.
    if (fs::is_regular_file(d / "CMakeLists.txt", ec) &&
        fs::is_regular_file(d / "src" / "main_agent.cpp", ec)) {
      add(d);
      break;
    }
    // A file system root is its own parent; without this stop the same folder would be tested
    // again.
    if (d == d.parent_path()) break;
    d = d.parent_path();
  }
  return dirs;
}

std::optional<fs::path> find_cloudflared(const std::vector<fs::path>& dirs) {
  for (const auto& d : dirs) {
    std::error_code ec;
    fs::path candidate = d / CLOUDFLARED_NAME;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return find_executable(CLOUDFLARED_NAME);
}

std::optional<fs::path> find_cloudflared() {
  return find_cloudflared(cloudflared_search_dirs());
}

namespace {

// Undecodable bytes become U+FFFD, so a line always reaches the log as valid text.
std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k)
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      // The shift leaves the payload bits of the first byte: 0x1F for two bytes, 0x0F for three,
      // 0x07 for four. E2 82 AC starts with 2, and adding six bits twice gives 0x20AC.
      uint32_t cp = c & (0x7F >> len);
      for (size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      // Smallest code point that needs each length. C0 80 decodes to 0, below 0x80, and is refused
      // as overlong; the next line also refuses surrogates and values past 0x10FFFF.
      static constexpr uint32_t MIN[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= MIN[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      // Skips one byte and not the presumed length, so a good character after a broken one is
      // kept: E2 82 41 gives two replacement characters and then "A".
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

void relay_line(std::string_view raw) {
  // Lines arrive cut at '\n', so a child that writes "\r\n" leaves a '\r' here to be trimmed.
  size_t end = raw.size();
  while (end > 0 && (raw[end - 1] == ' ' || raw[end - 1] == '\t' || raw[end - 1] == '\r' ||
                     raw[end - 1] == '\n' || raw[end - 1] == '\v' || raw[end - 1] == '\f'))
    --end;
  try {
    log("cloudflared", valid_utf8(raw.substr(0, end)));
  } catch (...) {
    // One lost log line is not worth stopping the drain for.
  }
}

// Reads the child's joined output until the pipe closes, that is until the child has ended.
void drain(std::shared_ptr<platform::OutputPipe> out) {
  platform::set_current_thread_name(LOG_THREAD_NAME);
  // Holds the unfinished line between reads, as a block may end in the middle of one.
  std::string pending;
  char buf[8192];
  while (size_t got = out->read(buf, sizeof buf)) {
    pending.append(buf, got);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      relay_line(std::string_view(pending).substr(start, nl - start));
    // Erases once after all complete lines are out; the views passed to relay_line point into this
    // buffer and must not outlive it.
    pending.erase(0, start);
    // A child that never ends a line cannot make us hold its output without bound.
    if (pending.size() > 64 * 1024) {
      relay_line(pending);
      pending.clear();
    }
  }
  // The child may end without a final newline; its last words are often the reason it ended.
  if (!pending.empty()) relay_line(pending);
}

}  // namespace

CloudflaredRunner::CloudflaredRunner() = default;

CloudflaredRunner::~CloudflaredRunner() {
  // Where both mutexes are held, op_mu_ is taken first; the reverse order could deadlock with
  // start or stop.
  std::lock_guard op(op_mu_);
  std::lock_guard l(mu_);
  child_.reset();
}

// Holds op_mu_ for the whole launch but mu_ only around the fields, so status calls need not wait
// for the file, the search or the process start. A child that has exited by itself does not count
// as running and is replaced.
bool CloudflaredRunner::start(const std::optional<TunnelState>& given) {
  std::lock_guard op(op_mu_);
  {
    std::lock_guard l(mu_);
    if (child_ && !child_->has_exited()) return true;
  }
  // Takes mu_ itself, so it must not be called with mu_ held: std::mutex is not recursive.
  auto fail = [&](std::string error) {
    log("tunnel", "cloudflared not started: " + error);
    std::lock_guard l(mu_);
    last_error_ = std::move(error);
    return false;
  };
  std::optional<TunnelState> state = given ? given : load_tunnel_state();
  if (!state) return fail("No tunnel provisioned yet.");
  auto exe = find_cloudflared();
  if (!exe) return fail("cloudflared binary not found.");
  platform::ChildLaunch launch;
  launch.program = *exe;
  // The token goes in the environment: every local user can read a command line.
  launch.args = {"tunnel", "--no-autoupdate", "run"};
  launch.env = {{TOKEN_ENV, state->connector_token}};
  std::shared_ptr<platform::SupervisedChild> child;
  try {
    child = platform::SupervisedChild::start(launch);
  } catch (const std::exception& e) {
    return fail(std::string("Failed to launch cloudflared: ") + e.what());
  }
  if (child->tie_error())
    log("tunnel", "could not tie cloudflared to this process: " + *child->tie_error());
  // Started right after the launch, because a child whose output pipe fills up would block on its
  // next write. The thread holds its own reference to the pipe, so it can finish reading after
  // `child_` is dropped.
  std::thread(drain, child->output()).detach();
  log("tunnel",
      "cloudflared started for " + state->hostname + " (pid " + std::to_string(child->pid()) + ")");
  std::lock_guard l(mu_);
  child_ = std::move(child);
  // A successful start wipes the error of an earlier attempt.
  last_error_.reset();
  return true;
}

// Asks the child to end, polls until it has exited or the timeout passes, then kills it. The wait
// runs on a local copy without mu_, so is_running and pid still answer meanwhile, while another
// start or stop waits on op_mu_.
void CloudflaredRunner::stop(double timeout_s) {
  std::lock_guard op(op_mu_);
  std::shared_ptr<platform::SupervisedChild> child;
  {
    std::lock_guard l(mu_);
    child = child_;
  }
  if (!child) return;
  if (!child->has_exited()) {
    child->terminate();
    double deadline = monotonic_seconds() + timeout_s;
    while (!child->has_exited() && monotonic_seconds() < deadline)
      std::this_thread::sleep_for(std::chrono::duration<double>(STOP_POLL_S));
    if (!child->has_exited()) {
      log("tunnel", "cloudflared ignored the stop request; killing it");
      child->kill();
    } else {
      log("tunnel", "cloudflared stopped");
    }
  }
  std::lock_guard l(mu_);
  child_.reset();
}

bool CloudflaredRunner::is_running() {
  std::lock_guard l(mu_);
  // `child_` stays set after the process ends by itself, so the pointer alone does not prove that
  // it runs.
  return child_ && !child_->has_exited();
}

std::optional<std::string> CloudflaredRunner::last_error() {
  std::lock_guard l(mu_);
  return last_error_;
}

std::optional<long> CloudflaredRunner::pid() {
  std::lock_guard l(mu_);
  if (!child_ || child_->has_exited()) return std::nullopt;
  return child_->pid();
}

CloudflaredRunner& tunnel_runner() {
  // Never destroyed: daemon threads and the quit path may reach it until the process ends.
  static CloudflaredRunner* runner = new CloudflaredRunner();
  return *runner;
}

}  // namespace orvane::cloud
