#pragma once
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace orvane::agent {

inline constexpr const char* DEFAULT_HOST = "127.0.0.1";
inline constexpr int DEFAULT_PORT = 8765;
inline constexpr const char* RESTART_ENV = "ORVANE_AGENT_RESTART";
inline constexpr const char* INSTANCE_NAME = "OrvaneAgent";
inline constexpr const char* PICKER_FLAG = "--orvane-pick-folder";

// Written by the backend thread, read by the main thread; fields are only ever set.
class BackendState {
 public:
  void set_db(const std::filesystem::path& p);
  void set_master(const std::optional<std::filesystem::path>& p);
  void set_error(const std::string& summary, const std::string& traceback);
  std::optional<std::filesystem::path> db() const;
  std::optional<std::filesystem::path> master() const;
  std::optional<std::string> error_summary() const;
  std::optional<std::string> error_traceback() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::filesystem::path> db_, master_;
  std::optional<std::string> error_summary_, error_traceback_;
};

// TCP connect test against host:port.
bool port_is_up(const std::string& host, int port, double timeout_s = 0.4);

// Runs the agent: single instance, backend thread, wait for readiness. Returns the exit code.
int run(const std::string& host = DEFAULT_HOST, int port = DEFAULT_PORT,
        const std::optional<std::filesystem::path>& db_path = std::nullopt);

// Process entry of the desktop program: log redirection, then run().
int agent_main(int argc, char** argv);

}  // namespace orvane::agent
