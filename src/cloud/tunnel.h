#pragma once
// The tunnel through which the cloud web app reaches this PC: provisioning and revocation at the
// identity service (with the device token), and the supervised `cloudflared` child that runs it.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloud/tunnel_state.h"

namespace orvane::platform {
class SupervisedChild;
}

namespace orvane::cloud {

inline constexpr double STOP_GRACE_S = 5.0;
inline constexpr double STOP_POLL_S = 0.1;
inline constexpr const char* LOG_THREAD_NAME = "cloudflared-log";
#ifdef _WIN32
inline constexpr const char* CLOUDFLARED_NAME = "cloudflared.exe";
#else
inline constexpr const char* CLOUDFLARED_NAME = "cloudflared";
#endif
// The tunnel client reads its connector token from here when no --token is given.
inline constexpr const char* TOKEN_ENV = "TUNNEL_TOKEN";

struct ProvisionResult {
  bool ok = false;
  std::optional<TunnelState> state;
  std::optional<std::string> error;
  std::optional<std::string> warning;
};

// "https://" followed by the host name exactly as the service gave it.
std::string tunnel_url_for(const TunnelState& state);

ProvisionResult provision_tunnel();
// Does not stop the child; the caller does.
ProvisionResult revoke_tunnel();

// Folders searched for the executable before the search path, first match wins.
std::vector<std::filesystem::path> cloudflared_search_dirs();
// The first of `dirs` holding a regular file of the executable's name, else the first on PATH.
std::optional<std::filesystem::path> find_cloudflared(
    const std::vector<std::filesystem::path>& dirs);
std::optional<std::filesystem::path> find_cloudflared();

class CloudflaredRunner {
 public:
  CloudflaredRunner();
  ~CloudflaredRunner();
  CloudflaredRunner(const CloudflaredRunner&) = delete;
  CloudflaredRunner& operator=(const CloudflaredRunner&) = delete;

  // Loads the tunnel file when no state is given; answers true at once when the child runs (a
  // state given now applies from the next start).
  bool start(const std::optional<TunnelState>& state = std::nullopt);
  void stop(double timeout_s = STOP_GRACE_S);
  bool is_running();
  std::optional<std::string> last_error();
  // The running child's process id, for the status of a supervisor and for tests.
  std::optional<long> pid();

 private:
  std::mutex op_mu_;  // start and stop, one at a time
  std::mutex mu_;     // the fields below
  std::shared_ptr<platform::SupervisedChild> child_;
  std::optional<std::string> last_error_;
};

// The one runner of this process, shared by the endpoints, the start-up code and the window.
CloudflaredRunner& tunnel_runner();

}  // namespace orvane::cloud
