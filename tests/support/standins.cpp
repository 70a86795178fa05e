#include "support/standins.h"

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/fs.h"
#include "cloud/http_client.h"

extern char** environ;

namespace orvane::testing {

namespace {
std::optional<std::string> getenv_opt(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}
void setenv_opt(const std::string& name, const std::optional<std::string>& v) {
  if (v)
    ::setenv(name.c_str(), v->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}
}  // namespace

StandinChild::StandinChild(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env,
                           const std::filesystem::path& output) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto name = kv.substr(0, kv.find('='));
    if (!env.count(name)) envs.push_back(kv);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  int rc = posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

int StandinChild::wait(double timeout_s) {
  if (reaped_) return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(timeout_s * 1000));
  while (true) {
    pid_t r = ::waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void StandinChild::terminate() {
  if (reaped_ || pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (wait(5) < 0) {
    ::kill(pid_, SIGKILL);
    wait(5);
  }
}

StandinChild::~StandinChild() {
  terminate();
}

std::filesystem::path standin_binary(const std::string& name) {
  if (name == "cloudflared") return std::filesystem::path(ORVANE_BINARY_DIR) / "standin-bin" / name;
  return std::filesystem::path(ORVANE_BINARY_DIR) / "testing" / ("orvane-standin-" + name);
}

Standin::Standin(const std::string& program, const std::vector<std::string>& args)
    : dir_("orvane-standin") {
  auto port_file = dir_.path() / "port";
  std::vector<std::string> argv = {standin_binary(program).string(), "--port-file",
                                   port_file.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  child_ = std::make_unique<StandinChild>(argv, std::map<std::string, std::string>{},
                                          dir_.path() / "output.log");
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(port_file);
    if (in >> port_) return;
    if (child_->wait(0) >= 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error(program + " stand-in did not start: " + output());
}

std::string Standin::output() const {
  std::ifstream in(dir_.path() / "output.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

static json control(int port, const std::string& method, const std::string& path,
                    const json& body = nullptr) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(10, 0);
  httplib::Result r = method == "GET"      ? c.Get(path)
                      : method == "DELETE" ? c.Delete(path)
                                           : c.Post(path, body.dump(), "application/json");
  if (!r || r->status != 200) throw std::runtime_error("stand-in control " + path + " failed");
  return json::parse(r->body);
}

void Standin::config(const json& settings) {
  control(port_, "POST", "/_standin/config", settings);
}
void Standin::fault(const json& f) {
  control(port_, "POST", "/_standin/faults", f);
}
void Standin::clear_faults() {
  control(port_, "DELETE", "/_standin/faults");
}
json Standin::requests() {
  return control(port_, "GET", "/_standin/requests");
}
std::vector<json> Standin::requests_to(const std::string& method, const std::string& path) {
  std::vector<json> out;
  for (const auto& r : requests())
    if (r["method"] == method && r["path"] == path) out.push_back(r);
  return out;
}
json Standin::state() {
  return control(port_, "GET", "/_standin/state");
}

TempHome::TempHome(bool keep_credential_store) : dir_("orvane-home") {
  old_home_ = getenv_opt("HOME");
  old_bus_ = getenv_opt("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("HOME", dir_.path().c_str(), 1);
  // A test must never write into the developer's own keyring.
  if (!keep_credential_store)
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvane-test-bus", 1);
}

TempHome::~TempHome() {
  setenv_opt("HOME", old_home_);
  setenv_opt("DBUS_SESSION_BUS_ADDRESS", old_bus_);
}

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value)
    : name_(name), old_(getenv_opt(name.c_str())) {
  setenv_opt(name, value);
}
ScopedEnv::~ScopedEnv() {
  setenv_opt(name_, old_);
}

Fetched fetch(const std::string& url, const std::map<std::string, std::string>& headers) {
  auto scheme_end = url.find("://");
  auto path_start = url.find('/', scheme_end + 3);
  std::string base = url.substr(0, path_start);
  std::string path = path_start == std::string::npos ? "/" : url.substr(path_start);
  httplib::Client c(base);
  c.set_follow_location(false);
  c.set_read_timeout(30, 0);
  httplib::Headers h;
  for (const auto& [k, v] : headers) h.emplace(k, v);
  auto r = c.Get(path, h);
  if (!r) throw std::runtime_error("GET " + url + " failed");
  return {r->status, r->get_header_value("Location"), r->body};
}

std::map<std::string, std::string> query_of(const std::string& url) {
  std::map<std::string, std::string> out;
  auto q = url.find('?');
  if (q == std::string::npos) return out;
  std::string rest = url.substr(q + 1);
  std::stringstream ss(rest);
  std::string part;
  while (std::getline(ss, part, '&')) {
    auto eq = part.find('=');
    std::string k = cloud::form_decode(part.substr(0, eq));
    std::string v = eq == std::string::npos ? "" : cloud::form_decode(part.substr(eq + 1));
    if (!out.count(k)) out[k] = v;
  }
  return out;
}

std::string path_of(const std::string& url) {
  auto scheme_end = url.find("://");
  auto path_start = url.find('/', scheme_end + 3);
  return path_start == std::string::npos ? "/" : url.substr(path_start);
}

}  // namespace orvane::testing
