#pragma once
// Runs the stand-ins of the maker's services (testing/) as real child processes on loopback
// ports of their own, and points this test's per-user folder at a temporary one.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/temp_dir.h"

namespace orvane::testing {

// A child process with its output in a file; SIGTERM (then SIGKILL) and reaped when it goes.
class StandinChild {
 public:
  StandinChild(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::filesystem::path& output);
  ~StandinChild();
  StandinChild(const StandinChild&) = delete;
  StandinChild& operator=(const StandinChild&) = delete;
  pid_t pid() const { return pid_; }
  // Waits for the exit; the exit code, or -1 when it did not end within `timeout_s`.
  int wait(double timeout_s);
  void terminate();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

class Standin {
 public:
  // `program` is "identity", "messaging" or "gateway"; `args` are passed on.
  explicit Standin(const std::string& program, const std::vector<std::string>& args = {});
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // Service settings and faults (see testing/common/standin.h).
  void config(const json& settings);
  void fault(const json& fault);
  void clear_faults();
  json requests();
  // Requests received for one path, oldest first.
  std::vector<json> requests_to(const std::string& method, const std::string& path);
  json state();
  std::string output() const;

 private:
  TempDir dir_;
  std::unique_ptr<StandinChild> child_;
  int port_ = 0;
};

// HOME (the per-user folder's parent) set to a temporary folder for the test's life; the
// credential store made unreachable unless `keep_credential_store`.
class TempHome {
 public:
  explicit TempHome(bool keep_credential_store = false);
  ~TempHome();
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path orvane() const { return dir_.path() / ".orvane"; }

 private:
  TempDir dir_;
  std::optional<std::string> old_home_, old_bus_;
};

// Sets an environment variable for the scope; the old value comes back after.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::optional<std::string>& value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::filesystem::path standin_binary(const std::string& name);
// A GET without following redirects: status and Location.
struct Fetched {
  int status = 0;
  std::string location;
  std::string body;
};
Fetched fetch(const std::string& url, const std::map<std::string, std::string>& headers = {});
// The query parameters of a URL.
std::map<std::string, std::string> query_of(const std::string& url);
// "/path?query" of an absolute URL.
std::string path_of(const std::string& url);

}  // namespace orvane::testing
