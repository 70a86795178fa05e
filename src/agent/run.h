#pragma once
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace orvane::api {
class App;
}

namespace orvane::agent {

inline constexpr const char* DEFAULT_HOST = "127.0.0.1";
inline constexpr int DEFAULT_PORT = 8765;
inline constexpr const char* RESTART_ENV = "ORVANE_AGENT_RESTART";
inline constexpr const char* INSTANCE_NAME = "OrvaneAgent";
inline constexpr const char* PICKER_FLAG = "--orvane-pick-folder";
// How long Quit or an orderly server stop waits for a backup step under way.
inline constexpr double SYNC_STOP_WAIT_S = 3.0;
// How long a restarted agent waits for its predecessor to let go of the port and the instance
// name.
inline constexpr double RESTART_WAIT_S = 15.0;

// Written by the backend thread, read by the main thread; fields are only ever set.
class BackendState {
 public:
  void set_db(const std::filesystem::path& p);
  void set_master(const std::optional<std::filesystem::path>& p);
  void set_error(const std::string& summary, const std::string& traceback);
  // Set once this process's server holds the port: another program answering on it is not us.
  void set_serving();
  bool serving() const;
  std::optional<std::filesystem::path> db() const;
  std::optional<std::filesystem::path> master() const;
  std::optional<std::string> error_summary() const;
  std::optional<std::string> error_traceback() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::filesystem::path> db_, master_;
  std::optional<std::string> error_summary_, error_traceback_;
  bool serving_ = false;
};

// TCP connect test against host:port.
bool port_is_up(const std::string& host, int port, double timeout_s = 0.4);
// The readiness test of start-up: this process's backend holds the port and it accepts.
bool backend_is_up(const BackendState& state, const std::string& host, int port,
                   double timeout_s = 0.4);

// The toolkit's part of start-up, supplied by a build with the window; run() itself stays free
// of the toolkit. The backend runs on its own thread, all of these on the main thread.
struct WindowShell {
  // Creates the one root window; false when no display is available.
  std::function<bool()> open;
  // Shows the splash until the backend is up (true), has failed or 30 s have passed (false).
  std::function<bool(const BackendState&, const std::string& host, int port)> wait_with_splash;
  // Shows the failure window; returns when it is closed.
  std::function<void(const BackendState&, const std::string& host, int port)> show_failure;
  // Runs the status window until Quit.
  std::function<void(const BackendState&, const std::string& host, int port)> run_window;
};

// Starts the automatic backup loop on the application's archive, ended by Quit and by an
// orderly stop of the application's server.
void start_sync_loop(api::App& app);

// Starts the tunnel child when this PC has a provisioned tunnel, and has Quit stop it; failures
// are logged, never thrown.
void restart_tunnel();

// Without a window the process lives as long as the server: waits for the backend thread to end
// and returns the exit code, 1 with the failure on standard error when the server ended by
// failing.
int live_with_backend(std::thread& backend, const BackendState& state, const std::string& host,
                      int port);

// Runs the agent: single instance, backend thread, wait for readiness, then the status window
// when `shell` opens one. Returns the exit code.
int run(const std::string& host = DEFAULT_HOST, int port = DEFAULT_PORT,
        const std::optional<std::filesystem::path>& db_path = std::nullopt,
        const WindowShell* shell = nullptr);

// Process entry of the desktop program: the picker child check, log redirection, then run().
// `folder_dialog` is the picker child's dialog (empty in a build without one).
int agent_main(
    int argc, char** argv, const WindowShell* shell = nullptr,
    const std::function<std::optional<std::string>(const std::string&, const std::string&)>&
        folder_dialog = {});

}  // namespace orvane::agent
